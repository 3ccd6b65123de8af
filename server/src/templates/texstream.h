// Reading TeX sources piece by piece, so a template with a source of many megabytes is checked
// and scanned in a bounded window instead of being held whole (several times over) in memory:
// a UTF-8 check, the comment removal of strip_comments and the command scan of
// parse_tex_commands, each fed one piece at a time with the same result as on the whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "templates/scan.h"

namespace quor {

// The size of the pieces a source is read in.
inline constexpr size_t kTexPiece = size_t{64} << 10;

// Checks UTF-8 piece by piece: the bytes of a sequence cut by a piece's end are carried over to
// the next piece.
class Utf8Stream {
 public:
  // False once the text is known to be invalid.
  bool feed(std::string_view bytes);
  // Whether everything fed is valid UTF-8 (no sequence left unfinished).
  bool finish() const { return valid_ && carry_.empty(); }

 private:
  std::string carry_;
  bool valid_ = true;
};

// strip_comments piece by piece: feed appends to `out` what is known of the result so far;
// finish appends the rest. The concatenation equals strip_comments of the whole text.
class CommentStripper {
 public:
  void feed(std::string_view bytes, std::string& out);
  void finish(std::string& out);

 private:
  void put(char c, std::string& out);
  bool in_comment_ = false;
  bool escape_ = false;
  bool pending_cr_ = false;  // a "\r" that is dropped when a "\n" follows
  bool line_open_ = false;   // bytes since the last "\n"
};

// parse_tex_commands over comment-free text fed piece by piece; every command is handed to the
// sink in order. A command waits for more text only while what it spans stays within
// kTexWindow bytes: an argument longer than that counts as one whose closing brace or bracket
// never comes, so memory stays bounded whatever the source holds.
class TexCommandStream {
 public:
  static constexpr size_t kTexWindow = size_t{1} << 20;

  explicit TexCommandStream(std::function<void(TexCommand&&)> sink) : sink_(std::move(sink)) {}
  void feed(std::string_view stripped);
  void finish();

 private:
  // Finds `close` at or after the buffer index `from`, or npos; remembers the span already known
  // to hold none so that no byte is searched twice.
  struct Finder {
    char close;
    uint64_t none_from = UINT64_MAX;  // absolute offsets: no `close` in [none_from, none_to)
    uint64_t none_to = 0;
  };
  size_t find_close(Finder& finder, size_t from);
  void run(bool final);

  std::function<void(TexCommand&&)> sink_;
  std::string buffer_;
  uint64_t base_ = 0;  // absolute offset of buffer_[0]
  Finder braces_{'}'};
  Finder brackets_{']'};
  uint64_t looked_ = 0;  // bytes looked at in this run, added to the process's count at its end
};

// The work of every TexCommandStream in this process, for tests and measurements.
struct TexStreamWork {
  uint64_t bytes = 0;  // text bytes looked at, each search counted over the stretch it covered
};
TexStreamWork tex_stream_work();

// Reads the open regular file `fd` from its start in pieces of kTexPiece bytes and hands each to
// `piece`, which may stop the reading by returning false. False when reading fails.
bool read_pieces(int fd, const std::function<bool(std::string_view)>& piece);

// Whether the open regular file `fd` is valid UTF-8 throughout.
bool fd_is_utf8(int fd);

// The commands of the comment-free text of the open regular file `fd`, handed to `sink` in
// order. False when reading fails.
bool scan_fd_commands(int fd, const std::function<void(TexCommand&&)>& sink);

}  // namespace quor
