// SyncTeX: the reader of the uncompressed .synctex file that the engines write next to a job's
// PDF, the two lookups between PDF points and source lines, and a cache of the parsed file of
// each project.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/fail.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

namespace fs = std::filesystem;

// One positioned record of the typeset document. Coordinates are PDF points with the file's
// origin and axes (y grows downwards): the box spans [x, x + width] horizontally and
// [y - height, y + depth] vertically.
struct SyncRecord {
  std::optional<uint32_t> parent;  // innermost "(" box open when read; index into records
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double depth = 0;
  uint32_t page = 0;  // sheet in force when read; 0 before the first sheet
  uint32_t tag = 0;   // input tag of the source file
  uint32_t line = 0;  // source line
  char kind = 'x';    // one of $ ( [ g h k r v x
};

// Memory for long record lists. A parse fills its list once, front to back; blocks of 4 MiB and
// more are aligned to 2 MiB and offered to the system as huge pages, so that a list of a million
// records costs a few dozen page faults instead of tens of thousands.
void* allocate_records(size_t bytes);
void free_records(void* p, size_t bytes);
template <class T>
struct RecordAllocator {
  using value_type = T;
  static constexpr size_t kHuge = size_t{2} << 20;
  RecordAllocator() = default;
  template <class U>
  RecordAllocator(const RecordAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_records(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { free_records(p, n * sizeof(T)); }
  bool operator==(const RecordAllocator&) const { return true; }
};
using SyncRecords = std::vector<SyncRecord, RecordAllocator<SyncRecord>>;

// The result of reading one SyncTeX file.
struct SyncTexData {
  SyncRecords records;  // in file order; a record is its index here
  // Input tag -> project-relative path ("/"-joined, no leading "/" or "./"); only files inside
  // the project have an entry.
  std::map<uint32_t, std::string> inputs;
};

// Parses SyncTeX text. `root` is the project's canonical folder, the engines' working folder.
// Never fails: lines that do not fit the grammar are skipped.
SyncTexData parse_synctex(std::string_view text, const fs::path& root);

// The project-relative path of an Input: line's path text, or none when it lies outside `root`
// (canonical). The path is normalised lexically; only when that leaves the project is it resolved
// on disk, so a file reached through a link into the project still maps when it exists.
std::optional<std::string> match_synctex_input(const fs::path& root, std::string_view path);

// The next comma-separated piece of a record's dimension part as a number, consuming it from
// `rest`; 0 when nothing is left (rest is none) or the piece is not a number.
double next_dimension(std::optional<std::string_view>& rest);

// The .synctex file of a PDF: its path with the extension replaced.
fs::path synctex_path_for(const fs::path& pdf);

// A source position (edit answer) and a PDF rectangle (view answer).
struct SyncSource {
  std::string file;
  uint32_t line = 0;
};
struct SyncSpot {
  uint32_t page = 0;
  double x = 0;  // left edge
  double y = 0;  // top edge
  double w = 0;
  double h = 0;
};

// PDF -> source: the project file and line under point (x, y) of `page` (a number turned into a
// page by dropping the fraction, negative and NaN giving 0, saturating at 4294967295). None when
// no record of a project file answers.
std::optional<SyncSource> synctex_edit(const SyncTexData& data, double page, double x, double y);

// Source -> PDF: the page and rectangle of the boxes of `line` of `file` (compared byte for byte
// with the paths of `inputs`), or of the nearest typeset line after it (else before it).
std::optional<SyncSpot> synctex_view(const SyncTexData& data, std::string_view file,
                                     uint32_t line);

// A query parameter read as a decimal 64-bit float (no surrounding blanks); none when it is
// absent or not a number.
std::optional<double> query_number(const Request& request, std::string_view name);

// A query parameter read as an unsigned 32-bit decimal (digits after an optional "+"); none when
// it is absent or not such a number.
std::optional<uint32_t> query_u32(const Request& request, std::string_view name);

// Keeps the parsed SyncTeX file last read for each project, so that repeated lookups in one
// job's output skip the read and the parse. An entry answers only while the file at the path has
// the same device, inode, size and modification time as when it was read; otherwise the file is
// read again and replaces the entry. The entries together stay within a byte budget (least
// recently used first out); a file whose data alone exceeds it is never kept. Thread-safe; the
// lock is never held while a file is read or parsed.
class SyncTexCache {
 public:
  static constexpr size_t kDefaultBudget = size_t{256} << 20;
  explicit SyncTexCache(size_t budget_bytes = kDefaultBudget) : budget_(budget_bytes) {}
  SyncTexCache(const SyncTexCache&) = delete;
  SyncTexCache& operator=(const SyncTexCache&) = delete;

  // The data of the SyncTeX file at `path` for the project `project_id` with canonical folder
  // `root`. Errors are finished replies: 501 "synctex.unavailable" (param `engine` = `compiler`)
  // when the path is not a regular file, 500 "synctex.readFailed" when it cannot be read.
  std::variant<std::shared_ptr<const SyncTexData>, Reply> load(std::string_view project_id,
                                                               const fs::path& root,
                                                               const fs::path& path,
                                                               std::string_view compiler);

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    fs::path root;
    fs::path path;
    Stamp stamp;
    std::shared_ptr<const SyncTexData> data;
    size_t bytes = 0;
    uint64_t used = 0;  // tick of the last answer, for eviction
  };
  void keep(std::string_view project_id, Entry entry);

  const size_t budget_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mutex_
  size_t total_ = 0;                                    // bytes of all entries; guarded by mutex_
  uint64_t tick_ = 0;                                   // guarded by mutex_
};

}  // namespace quor
