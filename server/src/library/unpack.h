// What every archive reader shares when it writes entries into a destination folder: the limits
// of one unpacking, the failures they raise, the check for names that would overwrite each other
// once unpacked, and a writer that can only create entries below its folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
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

// The work of one unpacking, drawn from its limits in one place. Every reader draws each kind of
// work here before doing it: each header or entry, the bytes it writes or declares, the holes and
// the map chunks of sparse files, the blocks that carry maps, the names it reads and the folders
// it makes. So no kind of entry can make an archive cost more than its limits allow.
class UnpackBudget {
 public:
  enum class Work {
    kEntry,   // a header or entry: one towards max_entries
    kBytes,   // bytes written, declared, copied, left as holes or read as names or maps
    kChunk,   // a chunk of a sparse file's map, empty or not: kChunkCost bytes
    kFolder,  // a folder made while unpacking: kFolderCost bytes
  };
  // A sparse file counts as at least this many bytes for each chunk of its map: the block in
  // which tar tools find data, so that a map of real data never costs more than its file.
  static constexpr uint64_t kChunkCost = 512;
  // A folder counts as one block.
  static constexpr uint64_t kFolderCost = 512;

  explicit UnpackBudget(const UnpackLimits& limits) : limits_(limits) {}

  // Draws `count` of `work`. Past max_entries: "import.tooMany" ("文件超过上限 <max> 个", params
  // `count`, the entries so far with these, and `max`); past max_bytes: import_too_big of the
  // bytes so far with these. Nothing is drawn on failure.
  Status draw(Work work, uint64_t count = 1);

  uint64_t bytes() const { return bytes_; }
  const UnpackLimits& limits() const { return limits_; }

 private:
  UnpackLimits limits_;
  uint64_t entries_ = 0;
  uint64_t bytes_ = 0;
};

// A 128-bit digest (BLAKE2b) of a text: what the readers keep of a path instead of the path, so
// that what they remember of each entry stays small however long its name.
struct PathDigest {
  uint64_t high = 0;
  uint64_t low = 0;
  bool operator==(const PathDigest&) const = default;
};
PathDigest path_digest(std::string_view text);
struct PathDigestHash {
  size_t operator()(const PathDigest& digest) const { return static_cast<size_t>(digest.low); }
};

class UnpackTree;

// The file paths of one unpacking, each kept as two digests: of its folded form (composed, then
// lower-cased) and of its text.
class CaseSeen {
 public:
  // Remembers the file path `rel` ("/" between components), which is then written into `tree`.
  // Fails with "import.caseClash" (params `a` the path seen first, `b` this one) when an earlier
  // path differs from it only in letter case or in the Unicode composition of its characters,
  // since both would land on one file of a case-insensitive or normalising file system. The
  // path seen first is found again in `tree`, where it was written. The same path twice passes.
  Status check(std::string_view rel, const UnpackTree& tree);

 private:
  std::unordered_map<PathDigest, PathDigest, PathDigestHash> seen_;
};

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

  // The path ("/" between components) of a file below the root whose components fold (composed,
  // then lower-cased) as those of `parts` do and whose text digests to `text`; none when there is
  // none. Links are never followed, and each listing is closed before the next is opened.
  std::optional<std::string> find_folded(const std::vector<std::string>& parts,
                                         const PathDigest& text) const;

  // The folders made since the last call; each reader draws them from its budget.
  uint64_t take_folders_made() { return std::exchange(folders_made_, 0); }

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
  uint64_t folders_made_ = 0;
};

// The components joined by "/".
std::string join_parts(const std::vector<std::string>& parts);

}  // namespace quor
