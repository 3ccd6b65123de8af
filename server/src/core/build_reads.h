// What one build reads of the files its tools wrote or named, between passes and after them:
// the .aux files and those their "\@input" lines name, the .bcf, .blg, .idx, .nlo and glossary
// files, the recorder file and the sources it lists. Each is read only where the tool could have
// written or read it for this build, through a descriptor that follows no link and reads nothing
// but a regular file; all of them draw on one byte budget per build and stop at the build's
// deadline.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/runner.h"

namespace quor {

// The bytes one build may read of those files: far above what a real document needs (a book's
// .aux files are kilobytes, read a few times per pass), far below what a document that names one
// large file many times would make it read.
inline constexpr uint64_t kBuildReadBudget = 512ULL << 20;

// The most bytes of one line that BuildReads::lines_beneath hands on: far longer than any line
// TeX or a tool writes of what a build looks for (TeX breaks its log's lines at 79 characters).
inline constexpr size_t kMostLineBytes = 64 * 1024;

// Splits the pieces of a text into lines, keeping at most kMostLineBytes of the line under way.
class LineSplitter {
 public:
  // Hands `line` every line that ends in `piece`.
  template <typename Line>
  void feed(std::string_view piece, Line& line) {
    while (!piece.empty()) {
      const size_t end = piece.find('\n');
      keep(piece.substr(0, end));
      if (end == std::string_view::npos) return;
      line(std::string_view(open_), cut_);
      open_.clear();
      cut_ = false;
      piece.remove_prefix(end + 1);
    }
  }
  // Hands `line` the last line when the text did not end with "\n".
  template <typename Line>
  void finish(Line& line) {
    if (!open_.empty() || cut_) line(std::string_view(open_), cut_);
    open_.clear();
    cut_ = false;
  }

 private:
  void keep(std::string_view part) {
    const size_t room = kMostLineBytes - open_.size();
    if (part.size() > room) {
      cut_ = true;
      part = part.substr(0, room);
    }
    open_.append(part);
  }
  std::string open_;
  bool cut_ = false;
};

// The budget, deadline and counters of one build's reads. Not shared between threads.
class BuildReads {
 public:
  // What a read came to.
  enum class Read {
    Done,     // the whole file is in the text
    Missing,  // no regular file there (none, a folder, a FIFO, a device), or it cannot be read
    Refused,  // a name the tool could not have written there: absolute, climbing out with "..",
              // or through a link
    Spent,    // the file is longer than what is left of the budget: not read
    Late,     // the deadline passed before the file was read to its end
  };

  // `deadline`: the build's (a fixed point in time becomes one of its own); never by default.
  explicit BuildReads(TimeLimit deadline = TimeLimit(), uint64_t budget = kBuildReadBudget);

  // Reads the file `rel` beneath the folder open as `dir` into `text`: a relative name, opened
  // with no link followed anywhere on its way (open_beneath_no_links), a regular file only.
  // `info` gets its status when it was opened. The bytes come from the budget, and the deadline
  // is checked before every MiB.
  Read read_beneath(int dir, std::string_view rel, std::string& text,
                    struct stat* info = nullptr);

  // read_beneath for a name a tool's output gives: each file (device and inode) is read once per
  // `seen`, however it is spelled; a later name of a file already read gives Missing. With
  // `links_beneath`, links are followed while they stay beneath `dir` (open_beneath), as TeX
  // follows the project's own links to the sources it reads; a link leading out is Refused. A
  // file longer than `most` bytes gives Missing, unread.
  Read read_once(int dir, std::string_view rel, std::string& text,
                 std::set<std::pair<dev_t, ino_t>>& seen, bool links_beneath = false,
                 uint64_t most = UINT64_MAX);

  // read_beneath that hands the bytes to `feed` (called with a std::string_view) in pieces of at
  // most a MiB instead of keeping them.
  template <typename Feed>
  Read feed_beneath(int dir, std::string_view rel, struct stat& info, Feed&& feed) {
    using F = std::remove_reference_t<Feed>;
    return open_and_read(dir, rel, info, nullptr, nullptr, false, UINT64_MAX, &feed,
                         [](void* state, std::string_view piece) {
                           (*static_cast<F*>(state))(piece);
                         });
  }

  // feed_beneath that hands `line` (called with a std::string_view and a bool) each line of the
  // file, without its "\n", and whether it was cut: a line longer than kMostLineBytes is handed
  // on as its first kMostLineBytes bytes. A last line without "\n" counts; an empty rest after
  // the final "\n" does not. What the reader holds at once is one piece and one line, however
  // long the file.
  // `size` gets the file's size when it was opened.
  template <typename Line>
  Read lines_beneath(int dir, std::string_view rel, Line&& line, uint64_t* size = nullptr) {
    LineSplitter split;
    struct stat info {};
    Read read = feed_beneath(dir, rel, info, [&](std::string_view piece) {
      split.feed(piece, line);
    });
    if (read == Read::Done) split.finish(line);
    if (size) *size = S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
    return read;
  }

  // Takes `bytes` from the budget for a read of a file the caller opens itself; false, and
  // nothing taken, when that is more than is left.
  bool draw(uint64_t bytes);

  // Whether the deadline has passed (tested now), or did while reading.
  bool late();
  // Whether a read was refused for the budget.
  bool spent() const { return spent_; }
  // What is left of the budget.
  uint64_t left() const { return left_; }

  // A key for a tool's input that this build could not read (past the budget, or a name it may
  // not read): the same within this build, so the tool runs once for it, and matching no key of
  // another build, so the next build runs the tool again too.
  uint64_t unknown(uint64_t known) const { return known ^ salt_; }

 private:
  // Opens `rel` as read_beneath does and reads it to its end into `text` or `feed`; with `seen`,
  // a file in it already gives Missing, and the file is added.
  Read open_and_read(int dir, std::string_view rel, struct stat& info, std::string* text,
                     std::set<std::pair<dev_t, ino_t>>* seen, bool links_beneath,
                     uint64_t most, void* feed_state, void (*feed)(void*, std::string_view));

  TimeLimit deadline_;
  uint64_t left_;
  bool spent_ = false;
  bool late_ = false;
  uint64_t salt_;
};

// Counters of what builds in this process read through BuildReads: bytes, files read to their end,
// names refused (absolute, climbing out, through a link) and reads refused for a spent budget.
struct BuildReadWork {
  uint64_t bytes = 0;
  uint64_t files = 0;
  uint64_t refused = 0;
  uint64_t spent = 0;
};
BuildReadWork build_read_work();
// Adds to those counters the bytes and whole files of a read done outside BuildReads.
void count_build_read(uint64_t bytes, uint64_t files);

// `name` as a folder-relative name without "." and empty parts; none when it is absolute,
// climbs out with "..", or names no file or folder below the folder.
std::optional<std::string> relative_beneath(std::string_view name);

}  // namespace quor
