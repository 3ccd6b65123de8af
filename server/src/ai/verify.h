// Trial compiles of a proposed file text (POST /api/p/:id/ai/verify and /ai/diagnose): the
// project mirrored into a scratch folder under the data directory (links to every entry but the
// folders on the way to the file, the file itself written fresh), compiled there under Landlock
// with writes kept to the scratch folder and reads to what a compile needs, and removed again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "compile/compile.h"
#include "compile/layout.h"
#include "core/fail.h"
#include "core/reply.h"
#include "core/request.h"
#include "core/runner.h"

namespace quor {

struct AppState;
struct Project;

enum class TrialMode { verify, diagnose };

// The outcome of one trial compile.
struct VerifyRun {
  CompileResult result;
  uint64_t ms = 0;  // choosing the engine and compiling
};

// A request's file path as its parts: "/" and "\" separate, "." and empty parts are dropped
// (".." stays for safe_project_path to refuse). "./main.tex", "a//b.tex" and "a\b.tex" give
// "main.tex", "a/b.tex", "a/b.tex".
std::string normalize_request_file(std::string_view file);

// "ai.verifyFailed" "编译校验没能进行" with `detail`.
Fail verify_failed(std::string_view detail);

// Mirrors `source` into `target`: real folders along `parts` (the path of the edited file), a
// link to the absolute source entry for every other entry, ".quor" and ".git" left out, the
// edited file itself skipped. A real folder whose sub-folders are all links also gets an empty
// hidden folder, so that TeX's file search still looks below those links.
std::error_code copy_project_tree(const std::filesystem::path& source,
                                  const std::filesystem::path& target,
                                  const std::vector<std::string>& parts);

// The folders a trial compile may read beneath (besides those it may write to): the system
// folders, the TeX trees of the tool environment, the font folders and fontconfig's cache, the
// devices TeX reads, the project and the scratch folder.
std::vector<std::filesystem::path> trial_read_folders(const std::filesystem::path& project,
                                                      const std::filesystem::path& scratch);

// The TeX set-up of a trial compile in `scratch`: writes only beneath its "out", its "src" (the
// mirror) and its "texmf-var" (made here), the trial's own variable tree, and to the null
// device, never to the scratch folder itself; so nothing a proposed text writes outlives the
// request or reaches the trees later builds read. The user's own TEXMFVAR trees are searched
// first, read-only, and its TEXMFCONFIG trees are readable.
struct TrialTex {
  Confinement confinement;
  std::vector<std::filesystem::path> aux_trees;
  std::vector<std::filesystem::path> read;
};
TrialTex trial_tex(const std::filesystem::path& scratch);

// The project's own texmf trees as the build takes them (project_texmf_trees of the project
// folder, as the mirror's links hide them), each from `mirror` instead where the mirror holds it
// as a real folder (the edited file lies in it), so that the proposed text is read.
std::vector<std::filesystem::path> trial_texmf_trees(const std::filesystem::path& project,
                                                     const std::filesystem::path& mirror);

// Runs the trial compile of `text` as the file `parts` of `project`, compiling `entry`; the
// scratch folder is removed on every path. Without Landlock it fails "ai.verifyFailed" and never
// compiles.
Result<VerifyRun> run_verify_compile(AppState& state, const Project& project,
                                     const std::string& text, const std::string& entry,
                                     const std::vector<std::string>& parts, TrialMode mode);

// The layout problems of `fresh` that `baseline` lacks: each baseline item absorbs at most one
// new item of its kind whose pt differs by less than 0.5.
std::vector<Layout> new_layout_items(const std::vector<Layout>& fresh,
                                     std::vector<Layout> baseline);

Reply handle_ai_verify(AppState& state, Request& request);
Reply handle_ai_diagnose(AppState& state, Request& request);

}  // namespace quor
