// What every archive reader shares when it writes entries into a destination folder: the limits
// of one unpacking, the failures they raise, the check for names that would overwrite each other
// once unpacked, and a writer that can only create entries below its folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/fail.h"

namespace quor {

// The limits of one unpacking: the number of entries and the total size of their content.
struct UnpackLimits {
  uint64_t max_bytes = 0;
  uint64_t max_entries = 0;
};

// The limits of a project import: 500 MiB of content in at most 10000 entries.
inline constexpr UnpackLimits kImportLimits{524288000, 10000};

// "import.tooBig": "解压后 <mb> MB，超过上限 <max> MB" with params `mb` and `max`, both the byte
// counts divided by 1048576 and rounded down.
Fail import_too_big(uint64_t bytes, uint64_t max_bytes);

// Lower-cased path text (after Unicode composition) → the path text as first seen; lives for one
// unpacking.
using CaseSeen = std::unordered_map<std::string, std::string>;

// Remembers the file path `rel` ("/" between components). Fails with "import.caseClash" (params
// `a` the path seen first, `b` this one) when an earlier path differs from it only in letter case
// or in the Unicode composition of its characters, since both would land on one file of a
// case-insensitive or normalising file system. The same path twice passes.
Status check_case_clash(CaseSeen& seen, std::string_view rel);

// A folder that entries are written into through descriptors opened below it, one component at a
// time and never following a symbolic link, so no entry can land outside it whatever already
// stands inside. Components are plain names: never empty, ".", ".." or holding "/" or NUL (the
// readers make them so). An entry whose whole path (the folder's path, "/" and the entry's path)
// is longer than the system accepts for a path fails with ENAMETOOLONG, as making it by its path
// would: the tree unpacked stays one that path-based tools (and the clean-up) can reach.
class UnpackTree {
 public:
  // Opens `root`, which must be an existing folder; `error()` tells whether that failed.
  explicit UnpackTree(const std::filesystem::path& root);
  ~UnpackTree();
  UnpackTree(const UnpackTree&) = delete;
  UnpackTree& operator=(const UnpackTree&) = delete;

  std::error_code error() const { return open_error_; }

  // Creates the folder `parts` with its missing parents (mode 0777 before the umask).
  std::error_code make_folder(const std::vector<std::string>& parts);

  // Creates or truncates the file `parts` (mode 0666 before the umask) after creating its missing
  // parent folders, and returns its open descriptor for writing, or -1 with `ec` set.
  int create_file(const std::vector<std::string>& parts, std::error_code& ec);

  // Opens the regular file `parts` for reading and returns its descriptor, or -1 with `ec` set
  // (ELOOP for a link, EINVAL for anything but a regular file).
  int open_file(const std::vector<std::string>& parts, std::error_code& ec);

 private:
  // An open descriptor of the folder made of the first `count` components of `parts`.
  int open_folder(const std::vector<std::string>& parts, size_t count, std::error_code& ec);

  // Opens the last component of `parts` with `flags` (and `mode` when it is created) in its
  // folder, which is made with its missing parents.
  int open_in_folder(const std::vector<std::string>& parts, int flags, mode_t mode,
                     std::error_code& ec);

  // ENAMETOOLONG when the root's path joined with `parts` is too long for a path.
  std::error_code check_length(const std::vector<std::string>& parts) const;

  int root_fd_ = -1;
  size_t root_length_ = 0;
  std::error_code open_error_;
  // The folder most recently opened for a file: entries of one folder tend to come together.
  std::vector<std::string> cached_parts_;
  int cached_fd_ = -1;
};

// The components joined by "/".
std::string join_parts(const std::vector<std::string>& parts);

}  // namespace quor
