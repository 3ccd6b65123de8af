// SyncTeX: the reader of the uncompressed .synctex file that the engines write next to a job's
// PDF, the two lookups between PDF points and source lines, and a cache of the parsed file of
// each project.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <future>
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

// The records of one file, kept compact: the engines write every position and size as a whole
// number of scaled points, and such a record is kept as those numbers (44 bytes, where its line
// in the file takes about 29), in blocks that never move, and converted to PDF points when it is
// read. A record whose values are not such numbers (made by hand, or an odd file) is kept whole
// beside them. Reading gives SyncRecord values; the page, kind and tag of a record are read
// without converting it.
class SyncRecordList {
 public:
  SyncRecordList() = default;
  SyncRecordList(std::initializer_list<SyncRecord> records) { *this = records; }
  SyncRecordList& operator=(std::initializer_list<SyncRecord> records);
  SyncRecordList(SyncRecordList&&) = default;
  SyncRecordList& operator=(SyncRecordList&&) = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  SyncRecord operator[](size_t i) const;
  uint32_t page(size_t i) const { return at(i).page; }
  char kind(size_t i) const { return at(i).kind; }
  uint32_t tag(size_t i) const { return at(i).tag; }
  uint32_t line(size_t i) const { return at(i).line; }
  // The innermost box of either kind ("(" or "[") open when the record was read; for a record
  // appended whole, its `parent`.
  std::optional<uint32_t> container(size_t i) const;

  // A record's position and sizes in the file's own units (scaled points for a file the engines
  // wrote), and a PDF point in those units, cut to a whole number as the synctex tool does.
  struct Units {
    double h = 0;
    double v = 0;
    double width = 0;
    double height = 0;
    double depth = 0;
  };
  Units units(size_t i) const;
  std::pair<double, double> point_units(double x, double y) const;

  // Appends a record as given.
  void push_back(const SyncRecord& record);
  // Appends a record read from a file: positions and sizes in scaled points, converted with the
  // scale below when read.
  // `parent` is the innermost "(" box open, `container` the innermost box of either kind.
  void push_scaled(char kind, uint32_t tag, uint32_t line, double h, double v, double w,
                   double height, double depth, uint32_t page, std::optional<uint32_t> parent,
                   std::optional<uint32_t> container);
  // The conversion of push_scaled's values: x = (h + x_offset) × factor, y = (v + y_offset) ×
  // factor, sizes × factor; the offsets are in the positions' own units (XeTeX writing XDV puts
  // the one-inch origin there, 4736287 sp, instead of into every position as it does when it
  // writes a PDF, and the sums are then the very numbers of a PDF run). Set before the first
  // push_scaled.
  void set_scale(double factor, double x_offset, double y_offset);

  // The consecutive records of one page in file order: [begin, end).
  struct PageRun {
    uint32_t page = 0;
    size_t begin = 0;
    size_t end = 0;
  };
  const std::deque<PageRun>& page_runs() const { return runs_; }

  // The bytes the list holds on the heap.
  size_t memory_bytes() const;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SyncRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = SyncRecord;
    const_iterator(const SyncRecordList* list, size_t i) : list_(list), i_(i) {}
    SyncRecord operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return i_ == other.i_; }

   private:
    const SyncRecordList* list_;
    size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  static constexpr uint32_t kNoParent = 0xffffffffu;
  static constexpr size_t kBlockBits = 12;  // 4,096 records (160 KiB) a block
  // Plain, so that a block's records are left untouched (and cost no memory) until written.
  struct Packed {
    int32_t h;  // with `wide`: the index into wide_
    int32_t v;
    int32_t w;
    int32_t height;
    int32_t depth;
    uint32_t page;
    uint32_t tag;
    uint32_t line;
    uint32_t parent;     // kNoParent for none
    uint32_t container;  // kNoParent for none
    char kind;
    bool wide;
  };
  const Packed& at(size_t i) const { return blocks_[i >> kBlockBits][i & ((1u << kBlockBits) - 1)]; }
  void append(const Packed& packed);

  std::vector<std::unique_ptr<Packed[]>> blocks_;
  size_t size_ = 0;
  // Grown in blocks rather than by doubling, so that what they hold is what they cost.
  std::deque<SyncRecord> wide_;  // the records kept whole
  // The containers of records kept whole that differ from their `parent` (a "[" box).
  std::map<size_t, std::optional<uint32_t>> containers_;
  std::deque<PageRun> runs_;
  double factor_ = 1;
  double x_offset_ = 0;
  double y_offset_ = 0;
};
using SyncRecords = SyncRecordList;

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
// recently used first out); a file whose data alone exceeds it is never kept. Lookups of a file
// that is being read meanwhile wait for that read and share its result, so one file is parsed
// once however many lookups ask for it at the same time. Thread-safe; the lock is never held
// while a file is read or parsed.
//
// Everything parsed through one cache and still alive (kept, in the hands of a lookup, or being
// read) is also held within a second budget, whatever the file holds: a read that would go past
// it pushes kept entries out, and when that frees too little it stops and the lookup answers
// "synctex.unavailable", rather than the service growing with a hostile or huge file.
class SyncTexCache {
 public:
  static constexpr size_t kDefaultBudget = size_t{256} << 20;
  explicit SyncTexCache(size_t budget_bytes = kDefaultBudget,
                        size_t live_budget_bytes = kDefaultBudget)
      : budget_(budget_bytes), live_budget_(live_budget_bytes) {}
  SyncTexCache(const SyncTexCache&) = delete;
  SyncTexCache& operator=(const SyncTexCache&) = delete;

  // The data of the SyncTeX file at `path` for the project `project_id` with canonical folder
  // `root`. Errors are finished replies: 501 "synctex.unavailable" (param `engine` = `compiler`)
  // when the path is not a regular file or its data does not fit the budget of live data, 500
  // "synctex.readFailed" when it cannot be read.
  std::variant<std::shared_ptr<const SyncTexData>, Reply> load(std::string_view project_id,
                                                               const fs::path& root,
                                                               const fs::path& path,
                                                               std::string_view compiler);

  // The bytes of parsed data alive now, and the most there have been at one time.
  size_t live_bytes() const { return account_->live.load(); }
  size_t peak_live_bytes() const { return account_->peak.load(); }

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
  using Loaded = std::variant<std::shared_ptr<const SyncTexData>, Reply>;
  // A file being read and parsed for one lookup, which others of the same file wait for.
  struct Flight {
    fs::path root;
    fs::path path;
    Stamp stamp;
    std::shared_future<Loaded> done;
  };
  // The live bytes, shared with the data handed out, which give their bytes back when the last
  // lookup lets go of them (possibly after the cache is gone).
  struct Account {
    std::atomic<size_t> live{0};
    std::atomic<size_t> peak{0};
  };
  // Reads and parses the file, keeping the result when it fits the budget.
  Loaded read(std::string_view project_id, const fs::path& root, const fs::path& path,
              std::string_view compiler);
  void keep(std::string_view project_id, Entry entry);
  // Takes `bytes` more of the live budget, pushing kept entries out for room; false when even
  // then they do not fit.
  bool reserve(size_t bytes);

  const size_t budget_;
  const size_t live_budget_;
  const std::shared_ptr<Account> account_ = std::make_shared<Account>();
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mutex_
  size_t total_ = 0;                                    // bytes of all entries; guarded by mutex_
  uint64_t tick_ = 0;                                   // guarded by mutex_
  std::vector<std::shared_ptr<Flight>> flights_;        // reads under way; guarded by mutex_
};

}  // namespace quor
