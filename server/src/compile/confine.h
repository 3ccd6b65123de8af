// Where a compile's programs may write: the output and project folders, the TeX variable and
// cache trees of the tool environment and /dev, nothing else.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/runner.h"

namespace quor {

// The confinement of a compile that writes into `out_dir` and runs in `project_dir`, from the
// current tool environment: writes allowed beneath `out_dir`, `project_dir`, TEXMFVAR,
// TEXMFCONFIG, TEXMFCACHE and VARTEXFONTS (the tool environment's values, or kpathsea's own
// when it sets none: the per-user tree's var folders and where mktexpk/mktextfm write fonts),
// fontconfig's per-user cache and /dev. Reads are not restricted. kpathsea is asked at most once per tool environment (a
// kpsewhich run of at most 10 s, no lock held across it); folders that do not exist are kept and
// skipped when the rules are built.
Confinement compile_confinement(const std::filesystem::path& out_dir,
                                const std::filesystem::path& project_dir);

// The job-log line of a compile that ran without confinement because the kernel has no
// Landlock; written once per compile.
inline constexpr std::string_view kUnconfinedText =
    "注意：本机内核不支持 Landlock，这次编译的程序没有文件写入限制。\n";

// Sets the confinement and TMPDIR (the confinement's first write folder, the output folder) of
// one compile child.
void confine_compile_command(Command& command, const Confinement& confinement);

}  // namespace quor
