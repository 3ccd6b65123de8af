// Project-relative paths that provably stay inside their project folder, the stricter rule of
// the file-tree operations, and the text helpers every path reply shares.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fail.h"

namespace quor {

namespace fs = std::filesystem;

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid
// subpart, as the Unicode recommendation for substitution has it). Valid text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// The path with every byte except ASCII letters, digits, "-", "_", ".", "~" and "/" written as
// "%" and two upper-case hex digits: a trash record's "Path=" value and a file URI's path.
std::string percent_encode_path(std::string_view path);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// The code points of UTF-8 text with the byte offset where each begins; an invalid byte reads as
// one U+FFFD.
std::vector<std::pair<char32_t, size_t>> decode_utf8(std::string_view text);

// The text without Unicode White_Space at either end; a view into `text`.
std::string_view trim_white_space(std::string_view text);

// Whether `path` is `root` or lies below it, compared component by component (so /a/bc is not
// inside /a/b). Both paths are taken as they are: callers pass canonical paths.
bool path_within(const fs::path& root, const fs::path& path);

// The last component of a "/"-separated path as a path sees it: empty and "." parts do not
// count, so "a/b.tex/" and "a/b.tex/." give "b.tex"; "" when nothing is left. ".." is returned
// as it is, for the caller to refuse.
std::string_view last_path_component(std::string_view path);

// Every "\" turned into "/", then leading "/" removed, then leading "./" pairs removed
// repeatedly; nothing else changes (".." parts stay for safe_project_path to refuse).
std::string normalize_rel_path(std::string_view text);

// The root joined with the text after its leading "/" and "\" (not resolved: links are
// followed later by the caller), or a Fail for status 400: "path.parent" for a ".." part,
// "path.invalid" for a text holding NUL or when no ancestor exists, "path.unresolvable" when the
// nearest existing path cannot be resolved, "path.outside" when it resolves outside `root`.
// `root` must be canonical. Creates nothing.
Result<fs::path> safe_project_path(const fs::path& root, std::string_view text);

// The path a file-tree operation may touch: the text trimmed of "/" and "\" at both ends must
// not be empty ("file.rootUntouchable") nor hold an empty, blank or "." part or a NUL
// ("file.badName", param `path` = the trimmed text); then safe_project_path of the trimmed text.
Result<fs::path> check_file_path(const fs::path& root, std::string_view text);

// "file.renameFailed" with the error's text in the message and in param `detail`; status 500.
Fail rename_failed(const std::error_code& error);

// Copies a regular file (content and permission bits, replacing a destination file) or a folder
// recursively into `destination`, which for a folder must not exist yet. Symbolic links (the
// source itself included), devices and sockets are skipped; entries that cannot be listed or
// typed are skipped. Returns the first error of a creation, listing or copy, leaving the partial
// copy in place.
std::error_code copy_tree(const fs::path& source, const fs::path& destination);

// The first byte at or after `pos` that does not begin a Unicode White_Space character
// (`text.size()` when there is none).
size_t skip_white_space(std::string_view text, size_t pos);

// The lines of a text: split at "\n", a "\r" right before it dropped; a last line without "\n"
// counts, and a final "\n" starts no further line. Views into `text`.
std::vector<std::string_view> text_lines(std::string_view text);

}  // namespace quor
