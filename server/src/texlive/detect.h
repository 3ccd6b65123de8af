// The missing-input detector: what a compile lacked, read from its captured output, its TeX log
// and the project: missing files, weaker hints, a missing Ghostscript and files the project
// itself holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/build_reads.h"
#include "texlive/records.h"
#include "texlive/requirements.h"

namespace quor {

// What the detector needs of a build's TeX log, kept as the log is read line by line: the
// logical lines (unwrap_log_lines) that begin with "Package biblatex Info: " and name a file not
// found, one for each name that push_file_name would take (a name noted again is not kept
// again), and the lines that begin with "File: " and tell of an EPS or PS graphic, each list at
// most kMostTexLogLines long, each line at most kMostLineBytes. However long the log, that is all
// that is held of it.
struct TexLogLines {
  std::vector<std::string> biblatex;
  std::vector<std::string> graphics;
  // How the read ended: Done, or Missing (no log: nothing found), or Late or Spent when the
  // build's deadline or read budget ended it first (the lines are then those read before).
  BuildReads::Read read = BuildReads::Read::Missing;
  uint64_t bytes = 0;  // the log's size when it was opened
};
inline constexpr size_t kMostTexLogLines = 1000;

// Reads <entry stem>.log in the output folder `out_dir` in pieces through `reads` (its budget and
// deadline, no link followed) and keeps what the detector needs of it.
TexLogLines read_tex_log_lines(const std::filesystem::path& out_dir, std::string_view entry,
                               BuildReads& reads);

// Reads the build's output `log` (all passes and tools) and, for a failed build (`ok` false),
// the file, font, Ghostscript and hint messages and the compatibility fixes that `engine` needs;
// of the TeX log, what `tex_log` kept. Never fails; unreadable files count as empty. The project
// is read at `project_root`: for a compile that ran in a folder it opened, that folder's
// descriptor path (inherited_folder_path), so that what is read is what was compiled.
MissingInputs detect_missing_inputs(const std::filesystem::path& project_root,
                                    std::string_view entry, const TexLogLines& tex_log,
                                    std::string_view log, bool ok, std::string_view engine);

// The same, reading the TeX log, <entry stem>.log in `out_dir`, with a read budget of its own and
// no deadline.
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
