// The cleaning of a candidate template folder before it is stored: by-products, editor backups,
// system junk, hidden folders and links are deleted and reported; files of a kind a template may
// not hold, files whose content contradicts their extension and TeX sources that are not UTF-8
// refuse the whole folder; the kept files are counted against the copy limits; and a main file
// with \documentclass and \begin{document} must stand at the top.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fail.h"
#include "templates/copy.h"

namespace quor {

// One item of the folder walk.
struct ListedEntry {
  std::string path;             // relative, "/" between components, invalid UTF-8 replaced
  std::filesystem::path full;   // the folder joined with the item's name
  bool remove = false;          // a folder to be removed whole; false for a file
};

// What the cleaning kept and removed.
struct CleanReport {
  std::string entry;                 // the main file, relative to the folder
  std::vector<std::string> dropped;  // deleted files, and folders with a trailing "/"; byte order
  uint64_t files = 0;                // kept files
  uint64_t bytes = 0;                // their total size
};

// Why a file refuses the folder.
enum class RejectReason { kType, kMismatch, kEncoding };

// Walks `folder` depth-first below `root`, appending files and the folders to remove whole
// (".*", "node_modules", "__MACOSX", not entered); deletes every link found (not listed). Fails
// "template.tooDeep" for a folder at `depth` above 8 and "template.copy" for a failed listing or
// type lookup.
Status list_template_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                           std::vector<ListedEntry>& list, int depth);

// True when `bytes` begins with one of `signatures`.
bool match_signature(const std::vector<std::string_view>& signatures, std::string_view bytes);

// True when "%PDF" occurs anywhere in `bytes`.
bool find_pdf_marker(std::string_view bytes);

// None when the first 4096 bytes of the file hold no NUL and contain "<svg"; else kMismatch.
std::optional<RejectReason> sniff_svg(const std::filesystem::path& path);

// Cleans and checks `folder` in place and answers what it kept, or the first failure of the
// walk or the limits, a refusal ("template.mismatch", "template.encoding", "template.badFiles",
// each with `files` (the first five paths) and `count`) or "template.noEntry". Deleted items
// stay deleted whatever the answer. Text files are read in fixed-size pieces, never whole.
Result<CleanReport> clean_template_folder(const std::filesystem::path& folder);

}  // namespace quor
