// The missing-input detector: what a compile lacked, read from its captured output, its TeX log
// and the project: missing files, weaker hints, a missing Ghostscript and files the project
// itself holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "texlive/records.h"
#include "texlive/requirements.h"

namespace quor {

// Reads the build's output `log` (all passes and tools) and, for a failed build (`ok` false),
// the file, font, Ghostscript and hint messages and the compatibility fixes that `engine` needs;
// the TeX log is <entry stem>.log in `out_dir`. Never fails; unreadable files count as empty.
// The project is read at `project_root`: for a compile that ran in a folder it opened, that
// folder's descriptor path (inherited_folder_path), so that what is read is what was compiled.
MissingInputs detect_missing_inputs(const std::filesystem::path& project_root,
                                    std::string_view entry, const std::filesystem::path& out_dir,
                                    std::string_view log, bool ok, std::string_view engine);

// The text after the first `prefix` up to the first `suffix` after it.
std::optional<std::string> text_between(std::string_view text, std::string_view prefix,
                                        std::string_view suffix);

// Appends a plausible file name (1–128 bytes of ASCII letters, digits, "+-._", not beginning
// with ".") that the list does not hold.
void push_file_name(std::vector<std::string>& list, std::string_view name);

// The EPS or PS source of a graphics package's converted copy (fig-eps-converted-to.pdf →
// fig.eps), or none.
std::optional<std::string> eps_source_name(std::string_view name);

}  // namespace quor
