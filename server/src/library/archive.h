// Unpacking an uploaded archive (ZIP through libzip, tar and gzip through the tar reader) into a
// staging folder under the import limits, and the look at the result that the import needs: the
// clean-up of macOS litter and links, the folder that holds the sources, and whether any .tex
// file is there.
// The limits and how folders are reached in full: docs/archives.md.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fail.h"
#include "library/unpack.h"

namespace quor {

// Unpacks `bytes` into the existing folder `target`, then runs clean_unpacked on it. Bytes that
// begin with "PK" are read as ZIP; anything else goes to read_tar_archive, whose failure is
// returned as it is. ZIP failures: "import.notZip" (cannot be opened), "import.tooMany" (more
// entries than the limit), "import.tooBig" (declared sizes, and again the bytes actually
// written, above the limit), "import.unzipFailed" (an entry cannot be read or written, is
// encrypted or compressed other than stored or deflate (said in Chinese, naming the entry, the
// password or the method, and what to do), or its checksum fails; its local header names or
// sizes another file than its central record; the central directory does not read exactly one
// way, or not as libzip reads it), "import.caseClash". ZIP entry names are read from the
// archive's own bytes, decided once for the whole archive: UTF-8 where flagged so and valid, the
// Unicode path field's name where its CRC matches, and the rest as UTF-8 when all of them are
// valid UTF-8, else as code page 936 when all of them are valid there and at least half of
// their two-byte characters are GB2312's hanzi (lead byte B0 to F7, trail byte A1 to FE; the
// rows of symbols, kana, Greek and Cyrillic do not count), else as code page 437. Names are
// decoded one at a time as their entries are written, and libzip reads the upload in place, shown
// the names that are not UTF-8 with their bytes above 7F masked, so that it keeps no converted
// copy of them (and opens archives where such names carry the UTF-8 flag). Every entry and the
// bytes written draw from one UnpackBudget of `limits`; the central records with their names,
// extra fields and comments, the local headers and the folders made draw from its work
// allowance. libzip is shown only the end record chosen here (the others hidden, where they lie
// outside every entry's data and name) and, of each central record's extra field, only the
// fields that it or this reader reads (the rest folded into one field), so that what it parses
// is what was read and counted here; the search for the end record reads at most twice the
// archive's size of directory records ("import.unzipFailed" past that), and no directory that
// reads is "import.notZip" without libzip. A depth limit of `limits` is checked for every entry
// before anything is written. What was done is added to `counts` when given.
// Names are split at "/" and "\"; drive letters are dropped, ".." removes the part before it,
// and a name that climbs out anyway, holds NUL, or holds "\" and a drive letter is skipped, as
// are symbolic-link entries. A clean-up failure is "import.sanitize". Whatever was written stays
// on failure: the caller discards `target`.
Status unpack_archive(std::string_view bytes, const std::filesystem::path& target,
                      const UnpackLimits& limits = kImportLimits, UnpackCounts* counts = nullptr);

// Removes, everywhere below `folder`, every symbolic link (never followed), everything named
// ".DS_Store" (a folder with its content), every folder named "__MACOSX" with its content and
// every AppleDouble file: a regular file named "._" and more whose content begins with 00 05 16
// 07 (other "._" files are the user's). Returns the first error of a listing or a removal. Each
// folder's listing is read whole and closed before the walk goes on, and the folders still to
// visit wait as paths, so a deep tree costs no more memory per level than its names.
std::error_code clean_unpacked(const std::filesystem::path& folder);

// The folder that holds the sources: while a folder holds exactly one entry and that is a real
// folder (a link does not count), that folder, at every level; `folder` itself when it holds
// anything else or cannot be listed.
std::filesystem::path archive_root(const std::filesystem::path& folder);

// Whether any entry below `folder` that is not a folder has the extension "tex" in lower case.
// Links to folders are not entered; unreadable folders count as holding none. Walks as
// clean_unpacked does.
bool has_tex_deep(const std::filesystem::path& folder);

// Whether `folder` and everything below it is what the readers make: folders and regular files
// owned by this process's user, each file with a single link, none writable by every user or by
// its group, and
// no set-user-id, set-group-id or sticky bit anywhere (folders included). Anything else (a link,
// FIFO, socket or device node, a hard link, another owner, such a mode) fails with
// "import.unpackFailed" "解压失败：解压结果里有不该有的东西" whose `detail` names the first such
// entry (its path below `folder`, "." for `folder` itself) and what it is. Walks as has_tex_deep
// does, adding each entry looked at (`folder` too) to `entries` when given; a folder that cannot
// be listed fails too.
Status check_unpacked_tree(const std::filesystem::path& folder, uint64_t* entries = nullptr);

// The folder names that the walks of this process (clean_unpacked, has_tex_deep,
// check_unpacked_tree) have looked up to open folders: one for a folder opened from the one
// visited just before, every name of its path below the walk's folder (and that folder) for one
// opened by its path. For tests and measurements.
uint64_t walk_steps_here();

// "import.unzipFailed" "解压失败: <text>" with `detail` the text: a reader error.
Fail unzip_failed(const std::string& text);
// The same for an input/output error.
Fail unzip_io_failed(const std::error_code& error);

}  // namespace quor
