// What every archive reader shares when it writes entries into a destination folder: the limits
// of one unpacking, the failures they raise, the check for names that would overwrite each other
// once unpacked, and a writer that can only create entries below its folder.
// The limits, their codes and messages in full: docs/archives.md.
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

// The limits of one unpacking. Two of them are the users': the number of entries and the total
// size of their content. Beside them stands an allowance for the work that is not content
// (UnpackBudget::Work), so that names, headers and folders never take from the content limit,
// and a depth limit for callers that have one.
struct UnpackLimits {
  uint64_t max_bytes = 0;
  uint64_t max_entries = 0;
  // The work allowance in bytes; 0 gives work_allowance(max_entries).
  uint64_t max_work = 0;
  // When not 0: the deepest folder level an entry may reach below the folder that archive_root
  // gives after the unpacking, not counting the levels at and below a folder whose name
  // `depth_skips` accepts (the folders the caller leaves out); beyond it `too_deep()` is the
  // failure, raised before the entry is written (see DepthCheck).
  int max_depth = 0;
  bool (*depth_skips)(std::string_view folder) = nullptr;
  Fail (*too_deep)() = nullptr;
  // When not 0: the most folders the unpacking makes (UnpackTree::limit_folders); the folder
  // past them is not made, and `too_many_folders()` is the failure. Only the tar reader has it.
  uint64_t max_folders = 0;
  Fail (*too_many_folders)() = nullptr;
};

// The limits of a project import: 500 MiB of content in at most 10000 entries.
inline constexpr UnpackLimits kImportLimits{524288000, 10000};

// The limits of a TeX package snapshot: 4 GiB of content in at most 100000 headers. Here, below
// both the snapshot import and the unpacking child that runs its reader.
inline constexpr UnpackLimits kSnapshotLimits{4294967296, 100000};

// The work allowance that goes with an entry limit: 64 MiB for every 10,000 entries or part of
// them. 64 MiB holds 16,384 folders, or a header, a folder and a 2 KiB name for each of 10,000
// entries.
uint64_t work_allowance(uint64_t max_entries);

// "import.tooBig": "解压后 <mb> MB，超过上限 <max> MB" with params `mb` and `max`, both the byte
// counts divided by 1048576 and rounded down.
Fail import_too_big(uint64_t bytes, uint64_t max_bytes);

// "import.tooBig" for the work allowance `max_work`: "文件夹、文件名和记录超过上限 <max> MB（不含
// 文件内容）" with params `max` (the allowance in MiB, rounded down) and `limit` "work". It names
// no size of content, which may be far below the content limit.
Fail import_too_much_work(uint64_t max_work);

// What one unpacking did, for tests and measurements: every system call that opens a folder,
// every folder made, every ZIP central-directory record read (over every end record tried) and
// end record tried, the entries, work and content drawn, and what libzip was given to do: the
// bytes it read of the archive and the extra fields (of central records and local headers) it
// was shown, each of which it parses into an allocation of its own.
struct UnpackCounts {
  uint64_t folders_opened = 0;
  uint64_t folders_made = 0;
  uint64_t directory_records = 0;
  uint64_t end_records = 0;
  uint64_t entries = 0;
  uint64_t work = 0;
  uint64_t content = 0;
  uint64_t libzip_bytes = 0;
  uint64_t libzip_fields = 0;
};

// The work of one unpacking, drawn from its limits in one place. Every reader draws each kind of
// work here before doing it: each header or entry and the bytes it writes or declares from the
// users' limits; the folders it makes, the chunks of sparse maps and the bytes of headers, names,
// map blocks, extra fields and comments from the work allowance. So no kind of entry can make an
// archive cost more than its limits allow, and an archive whose content is within the users'
// limits is refused only when its other work passes an allowance no real archive comes near.
class UnpackBudget {
 public:
  enum class Work {
    kEntry,   // a header or entry: one towards max_entries
    kBytes,   // content: bytes written, declared, copied or left as holes
    kChunk,   // work: a chunk of a sparse file's map, empty or not, kChunkCost bytes
    kFolder,  // work: a folder made while unpacking, kFolderCost bytes
    kRecord,  // work: bytes of headers, names, map blocks, extra fields and comments
  };
  // A chunk of a sparse map counts as the block in which tar tools find data.
  static constexpr uint64_t kChunkCost = 512;
  // A folder counts as the block it takes on disk.
  static constexpr uint64_t kFolderCost = 4096;

  explicit UnpackBudget(const UnpackLimits& limits, UnpackCounts* counts = nullptr);

  // Draws `count` of `work`. Past max_entries: "import.tooMany" ("文件超过上限 <max> 个", params
  // `count`, the entries so far with these, and `max`); past max_bytes: import_too_big of the
  // bytes so far with these; past the work allowance: import_too_much_work. Nothing is drawn on
  // failure.
  Status draw(Work work, uint64_t count = 1);

  uint64_t bytes() const { return bytes_; }
  uint64_t work() const { return work_; }
  const UnpackLimits& limits() const { return limits_; }

 private:
  UnpackLimits limits_;
  UnpackCounts* counts_;
  uint64_t entries_ = 0;
  uint64_t bytes_ = 0;
  uint64_t work_ = 0;
};

// The depth limit of UnpackLimits, checked for each entry before it is written: an entry's
// folders stand at levels 1, 2 and so on below the unpacking's folder; archive_root later takes
// away at most the levels that every entry kept so far shares (entries below "__MACOSX" or
// ".DS_Store", and "._" files at the top, may be cleaned away and share nothing), so a level
// counts only past those. The first entry that reaches deeper than max_depth, outside folders
// that `depth_skips` accepts, fails; an archive that fails here would fail the same limit after
// its unpacking.
class DepthCheck {
 public:
  explicit DepthCheck(const UnpackLimits& limits) : limits_(limits) {}
  // `parts` is the entry's path; `folder` says whether the entry is a folder (else its last
  // component is a file).
  Status check(const std::vector<std::string>& parts, bool folder);

 private:
  const UnpackLimits& limits_;
  // The levels that archive_root may take away at most: while `capped_` is false every entry so
  // far lies on this one chain of folders, which later entries may still lengthen.
  std::vector<std::string> shared_;
  bool capped_ = false;
  uint64_t deepest_ = 0;  // the deepest level counted below `shared_` of the entries so far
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

// A folder that entries are written into through descriptors opened below it, never following a
// symbolic link, so no entry can land outside it whatever already stands inside. An entry's
// folder is reached in one system call whatever its depth (openat2 confined below the root, no
// link followed), where the kernel has openat2; a folder that is missing is found in a few more
// (a halving search for the deepest one present) and only the missing ones below it are made,
// one at a time. Without openat2 each folder is opened from the one above it. Components are plain names: never empty, ".", ".." or holding "/" or NUL (the
// readers make them so). An entry whose whole path (the folder's path, "/" and the entry's path)
// is longer than the system accepts for a path fails with ENAMETOOLONG, as making it by its path
// would: the tree unpacked stays one that path-based tools (and the clean-up) can reach.
class UnpackTree {
 public:
  // Opens `root`, which must be an existing folder; `error()` tells whether that failed. The
  // folders it opens and makes are added to `counts` when given.
  explicit UnpackTree(const std::filesystem::path& root, UnpackCounts* counts = nullptr);
  ~UnpackTree();
  UnpackTree(const UnpackTree&) = delete;
  UnpackTree& operator=(const UnpackTree&) = delete;

  std::error_code error() const { return open_error_; }

  // Makes at most `max` folders from now on (0: no bound): the folder past them is not made, the
  // call that would make it fails with EMLINK, and `folders_refused()` is true from then on.
  void limit_folders(uint64_t max) {
    max_folders_ = max;
    folders_at_limit_ = counts_->folders_made;
  }
  bool folders_refused() const { return folders_refused_; }

  // Creates the folder `parts` with its missing parents (mode 0700: what an upload brings is the
  // user's alone, whatever the umask or a default ACL).
  std::error_code make_folder(const std::vector<std::string>& parts);

  // Creates or truncates the file `parts` (mode 0600, as folders are 0700) after creating its
  // missing parent folders, and returns its open descriptor for writing, or -1 with `ec` set.
  int create_file(const std::vector<std::string>& parts, std::error_code& ec);

  // The path ("/" between components) of a file below the root whose components fold (composed,
  // then lower-cased) as those of `parts` do and whose text digests to `text`; none when there is
  // none. Links are never followed, and each listing is closed before the next is opened.
  std::optional<std::string> find_folded(const std::vector<std::string>& parts,
                                         const PathDigest& text) const;

  // The folders made since the last call; each reader draws them from its budget.
  uint64_t take_folders_made() {
    return counts_->folders_made - std::exchange(folders_taken_, counts_->folders_made);
  }

  // What the tree has done so far.
  const UnpackCounts& counts() const { return *counts_; }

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

  // Opens the folder made of the first `count` components of `parts` in one call, or -1 with
  // errno set (ENOSYS where the kernel lacks openat2).
  int open_beneath(const std::vector<std::string>& parts, size_t count);

  int root_fd_ = -1;
  size_t root_length_ = 0;
  std::error_code open_error_;
  // The folders most recently opened for a file, the latest first, at most kCachedFolders:
  // entries of one folder tend to come together, or alternate between a few folders, and
  // reaching a deep folder again costs a walk of its whole path in the kernel.
  static constexpr size_t kCachedFolders = 8;
  struct CachedFolder {
    std::vector<std::string> parts;
    int fd = -1;
  };
  std::vector<CachedFolder> cached_;
  uint64_t folders_taken_ = 0;  // the folders made that take_folders_made has given
  uint64_t max_folders_ = 0;     // limit_folders
  uint64_t folders_at_limit_ = 0;  // the folders made when it was called
  bool folders_refused_ = false;

  // Whether one more folder may be made; the first refusal sets `folders_refused_`.
  bool may_make_folder();
  UnpackCounts own_counts_;
  UnpackCounts* counts_;
};

// The components joined by "/".
std::string join_parts(const std::vector<std::string>& parts);

}  // namespace quor
