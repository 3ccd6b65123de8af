/*
 * Runs TeX sources through small state machines, so a file never has to be held whole. read_pieces
 * drives the reading: fd_is_utf8 feeds its pieces to a Utf8Stream, while scan_fd_commands passes
 * them through a CommentStripper into a TexCommandStream. Each stream keeps its state between
 * pieces and needs finish after the last one.
 */
#include "templates/texstream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/paths.h"

namespace quor {

bool Utf8Stream::feed(std::string_view bytes) {
  if (!valid_) return false;
  carry_.append(bytes);
  size_t complete = carry_.size();
  // Keep back an unfinished last sequence: at most 3 bytes after its lead byte.
  for (size_t back = 1; back <= 3 && back <= carry_.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(carry_[carry_.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // With E4 B8 of a three-byte character at the end, back reaches 2 at E4 and need is 3, so both
    // bytes wait for the next piece.
    if (need > back) complete = carry_.size() - back;
    break;
  }
  if (!is_valid_utf8(std::string_view(carry_).substr(0, complete))) valid_ = false;
  carry_.erase(0, complete);
  return valid_;
}

void CommentStripper::put(char c, std::string& out) {
  if (in_comment_) return;
  // The byte after a backslash is copied unexamined, so "\%" stays text, while in "\\%" the second
  // backslash is used up and the percent sign opens a comment.
  if (escape_) {
    out.push_back(c);
    escape_ = false;
  } else if (c == '\\') {
    out.push_back(c);
    escape_ = true;
  } else if (c == '%') {
    in_comment_ = true;
  } else {
    out.push_back(c);
  }
}

void CommentStripper::feed(std::string_view bytes, std::string& out) {
  for (char c : bytes) {
    if (c == '\n') {
      // A "\r" right before the line end belongs to the line end.
      pending_cr_ = false;
      in_comment_ = false;
      escape_ = false;
      line_open_ = false;
      out.push_back('\n');
      continue;
    }
    line_open_ = true;
    if (pending_cr_) {
      pending_cr_ = false;
      put('\r', out);
    }
    if (c == '\r') {
      pending_cr_ = true;
    } else {
      put(c, out);
    }
  }
}

void CommentStripper::finish(std::string& out) {
  if (pending_cr_) {
    pending_cr_ = false;
    put('\r', out);
  }
  // An unterminated last line gains a newline; empty input gains nothing.
  if (line_open_) out.push_back('\n');
  in_comment_ = false;
  escape_ = false;
  line_open_ = false;
}

bool read_pieces(int fd, const std::function<bool(std::string_view)>& piece) {
  // Rewinding lets one descriptor be checked and then scanned.
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  std::unique_ptr<char[]> buffer(new char[kTexPiece]);
  while (true) {
    ssize_t n = ::read(fd, buffer.get(), kTexPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!piece(std::string_view(buffer.get(), static_cast<size_t>(n)))) return true;
  }
}

bool fd_is_utf8(int fd) {
  Utf8Stream utf8;
  // An early stop also returns true, so finish gives the verdict.
  if (!read_pieces(fd, [&](std::string_view piece) { return utf8.feed(piece); })) return false;
  return utf8.finish();
}

bool scan_fd_commands(int fd, const std::function<void(TexCommand&&)>& sink) {
  TexCommandStream commands(sink);
  CommentStripper stripper;
  std::string stripped;
  bool read = read_pieces(fd, [&](std::string_view piece) {
    stripped.clear();
    stripper.feed(piece, stripped);
    commands.feed(stripped);
    return true;
  });
  if (!read) return false;
  stripped.clear();
  // The stripper must finish first, as its last bytes still belong to the command scan.
  stripper.finish(stripped);
  commands.feed(stripped);
  commands.finish();
  return true;
}

}  // namespace quor
