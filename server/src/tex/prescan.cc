#include "tex/prescan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_set>

#include <utf8proc.h>

#include "core/paths.h"

namespace quor {

namespace {

struct LoadCommand {
  std::string_view name;
  std::string_view prefix;
  std::string_view suffix;
};

constexpr std::array<LoadCommand, 15> kCommands = {{
    {"usepackage", "", ".sty"},
    {"RequirePackage", "", ".sty"},
    {"RequirePackageWithOptions", "", ".sty"},
    {"documentclass", "", ".cls"},
    {"LoadClass", "", ".cls"},
    {"LoadClassWithOptions", "", ".cls"},
    {"usetheme", "beamertheme", ".sty"},
    {"usecolortheme", "beamercolortheme", ".sty"},
    {"usefonttheme", "beamerfonttheme", ".sty"},
    {"useinnertheme", "beamerinnertheme", ".sty"},
    {"useoutertheme", "beameroutertheme", ".sty"},
    {"input", "", ""},
    {"include", "", ""},
    {"subfile", "", ""},
    {"includegraphics", "", ""},
}};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::atomic<uint64_t> g_scanned_bytes{0};

bool is_file_char(char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == '_';
}

// The next position at or after a query of some bytes in a text, for queries that never move
// backwards: the answer of the last search stays valid until a query passes it, so each byte is
// searched over once in all.
class NextOf {
 public:
  NextOf(std::string_view text, std::string_view bytes, uint64_t& looked)
      : text_(text), bytes_(bytes), looked_(&looked) {}
  size_t at_or_after(size_t pos) {
    if (pos < from_ || pos > found_) {
      found_ = bytes_.size() == 1 ? text_.find(bytes_[0], pos) : text_.find_first_of(bytes_, pos);
      if (found_ == std::string_view::npos) found_ = text_.size();
      *looked_ += found_ - std::min(pos, found_);
    }
    from_ = pos;
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view bytes_;
  uint64_t* looked_;                      // the scanner's count of bytes looked at
  size_t from_ = std::string_view::npos;  // the last query; npos before the first
  size_t found_ = 0;                      // its answer; text size when there is none
};

// A list that keeps the order of first appearance and finds duplicates by hashing.
struct UniqueList {
  std::vector<std::string>& items;
  std::unordered_set<std::string> seen;
  void add(std::string item) {
    if (seen.insert(item).second) items.push_back(std::move(item));
  }
};

// The scanner's state over one comment-free text. The bytes it looks at are counted
// (prescan_work).
class Scanner {
 public:
  Scanner(std::string_view text, Prescan& out)
      : t_(text),
        files_{out.files, {}},
        inputs_{out.inputs, {}},
        includes_{out.includes, {}},
        graphics_{out.graphics, {}},
        next_close_brace_(text, "}", looked_),
        next_angle_(text, ">", looked_),
        next_bracket_(text, "]", looked_),
        next_special_(text, "\\{}#", looked_),
        next_comma_(text, ",", looked_) {}
  ~Scanner() { g_scanned_bytes += looked_; }
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  void run() {
    size_t pos = 0;
    while ((pos = find('\\', pos)) != std::string_view::npos) {
      size_t backslash = pos;
      if (backslash + 1 >= t_.size()) break;
      size_t name_end = skip_while(backslash + 1, is_letter);
      std::string_view name = t_.substr(backslash + 1, name_end - backslash - 1);
      int command = -1;
      for (size_t i = 0; i < kCommands.size(); ++i) {
        if (kCommands[i].name == name) command = static_cast<int>(i);
      }
      pos = name.empty() ? backslash + 1 : name_end;
      if (command < 0 || conditional_line(backslash)) continue;
      size_t at = skip_space(name_end);
      if (at < t_.size() && t_[at] == '*') at = skip_space(at + 1);
      at = skip_group(at, '<', next_angle_);
      at = skip_group(at, '[', next_bracket_);
      if (at < t_.size() && t_[at] == '{') {
        size_t close = next_close_brace_.at_or_after(at + 1);
        if (close == t_.size()) continue;
        add_items(command, at + 1, close);
        pos = at;
      } else if (kCommands[command].name == "input") {
        add_items(command, at, bare_argument_end(at));
        pos = at;
      }
    }
  }

 private:
  // The first place at or after `pos` where `what` begins, or npos.
  template <class What>
  size_t find(What what, size_t pos) {
    size_t found = t_.find(what, pos);
    looked_ += std::min(found, t_.size()) - std::min(pos, t_.size());
    return found;
  }

  // The first place at or after `pos` whose byte does not satisfy `keep`, or the end.
  template <class Keep>
  size_t skip_while(size_t pos, Keep keep) {
    size_t start = pos;
    while (pos < t_.size() && keep(t_[pos])) ++pos;
    looked_ += pos - std::min(start, pos);
    return pos;
  }

  size_t skip_space(size_t pos) { return skip_while(pos, is_space); }

  // Skips `open` through the next `close` and the white space after it; stays without `close`.
  size_t skip_group(size_t pos, char open, NextOf& close) {
    if (pos < t_.size() && t_[pos] == open) {
      size_t end = close.at_or_after(pos + 1);
      if (end < t_.size()) return skip_space(end + 1);
    }
    return pos;
  }

  // Whether the line of `backslash` holds, before it, IfFileExists, IfPackageAvailable or
  // IfClassAvailable. Backslashes come in increasing order, so each line is searched once.
  bool conditional_line(size_t backslash) {
    if (line_end_ == std::string_view::npos || backslash > line_end_) {
      size_t start = line_end_ == std::string_view::npos ? 0 : line_end_ + 1;
      size_t end = find('\n', start);
      while (end != std::string_view::npos && end < backslash) {
        start = end + 1;
        end = find('\n', start);
      }
      line_end_ = end == std::string_view::npos ? t_.size() : end;
      std::string_view line = t_.substr(start, line_end_ - start);
      looked_ += 3 * line.size();  // one search for each marker below
      marker_end_ = std::string_view::npos;
      for (std::string_view marker : {"IfFileExists", "IfPackageAvailable", "IfClassAvailable"}) {
        size_t found = line.find(marker);
        if (found != std::string_view::npos)
          marker_end_ = std::min(marker_end_, start + found + marker.size());
      }
    }
    return marker_end_ <= backslash;
  }

  // The end of a bare \input argument that starts at `pos`: the first Unicode white space (a
  // line feed among them), "\\" or "}", or the end of the text.
  size_t bare_argument_end(size_t pos) {
    size_t start = pos;
    while (pos < t_.size()) {
      char c = t_[pos];
      if (c == '\\' || c == '}') break;
      if (static_cast<unsigned char>(c) < 0x80) {
        if (is_space(c) || c == '\v') break;
        ++pos;
        continue;
      }
      utf8proc_int32_t code = 0;
      auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(t_.data() + pos),
                                static_cast<utf8proc_ssize_t>(t_.size() - pos), &code);
      if (n <= 0) {
        ++pos;
        continue;
      }
      if (is_white_space(static_cast<char32_t>(code))) break;
      pos += static_cast<size_t>(n);
    }
    looked_ += pos - start;
    return pos;
  }

  // Adds the items of the argument [begin, end): its pieces between commas, trimmed, without
  // "\\", "{", "}" or "#". Arguments that end at the same place (commands nested in an
  // argument) share every piece after their first comma; rows that add alike take those shared
  // pieces once, since adding them again changes nothing. The first piece of each argument is
  // searched through the shared forward searches, so nested arguments cost no rescans.
  void add_items(int command, size_t begin, size_t end) {
    const int kind = kKinds[command];
    if (end != shared_end_) {
      shared_end_ = end;
      shared_from_.fill(std::string_view::npos);
    }
    const size_t done_from = shared_from_[kind];
    size_t comma = std::min(next_comma_.at_or_after(begin), end);
    if (next_special_.at_or_after(begin) >= comma) {
      add_piece(command, trim_white_space(t_.substr(begin, comma - begin)));
    }
    size_t start = comma + 1;
    if (start > end || start >= done_from) return;
    shared_from_[kind] = start;
    while (start <= end && start < done_from) {
      std::string_view rest = t_.substr(start, end - start);
      size_t piece_end = std::min(rest.find(','), rest.size());
      std::string_view piece = rest.substr(0, piece_end);
      looked_ += 2 * piece.size();  // the comma search and the one for "\\{}#"
      if (piece.find_first_of("\\{}#") == std::string_view::npos) {
        add_piece(command, trim_white_space(piece));
      }
      start += piece_end + 1;
    }
  }

  void add_piece(int command, std::string_view piece) {
    const LoadCommand& c = kCommands[command];
    if (piece.empty()) return;
    if (c.name == "includegraphics") {
      graphics_.add(std::string(piece));
    } else if (!c.suffix.empty()) {
      std::string file = std::string(c.prefix) + std::string(piece) + std::string(c.suffix);
      if (file.size() <= 128 && file.front() != '.' &&
          std::all_of(file.begin(), file.end(), is_file_char)) {
        files_.add(std::move(file));
      }
    } else {
      if (c.name == "include") includes_.add(std::string(piece));
      inputs_.add(std::string(piece));
    }
  }

  // Rows that turn a piece into the same items share a kind.
  static constexpr std::array<int, 15> kKinds = {0, 0, 0, 1, 1, 1, 2, 3, 4, 5, 6, 7, 9, 7, 8};

  std::string_view t_;
  uint64_t looked_ = 0;  // bytes looked at, added to g_scanned_bytes at the end
  UniqueList files_;
  UniqueList inputs_;
  UniqueList includes_;
  UniqueList graphics_;
  NextOf next_close_brace_;
  NextOf next_angle_;
  NextOf next_bracket_;
  NextOf next_special_;  // queried at argument starts only
  NextOf next_comma_;    // queried at argument starts only
  // End of the line last examined (its "\n" or the text's end); npos before the first.
  size_t line_end_ = std::string_view::npos;
  size_t marker_end_ = 0;  // the smallest end of a conditional marker on that line, or npos
  size_t shared_end_ = std::string_view::npos;  // the "}" of the arguments last read
  std::array<size_t, 10> shared_from_{};  // per kind: pieces from here to shared_end_ are added
};

}  // namespace

Prescan prescan_tex(std::string_view source) {
  Prescan out;
  std::string text = strip_comments(source);
  g_scanned_bytes += 2 * source.size();  // strip_comments: the line search, then the line
  Scanner(text, out).run();
  return out;
}

PrescanWork prescan_work() { return PrescanWork{g_scanned_bytes.load()}; }

}  // namespace quor
