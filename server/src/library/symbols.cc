/*
 * Builds a project's symbol index by scanning its TeX and BibTeX sources. symbols_task walks the
 * files, follows the outline recursively from the main file, then runs the label and bibliography
 * scanners over the sorted entries; handle_symbols serves the result as JSON. The scanners share
 * TextScan, which answers brace, bracket and line queries about one text. It returns views into
 * that text, so the text must outlive them, and the scanners copy what they keep into the items.
 * Input that cannot be read or parsed is passed over instead of reported.
 */
#include "library/symbols.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "core/app_state.h"
#include "core/fail.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/project.h"
#include "library/entry.h"
#include "library/tex_comments.h"
#include "library/walk.h"

namespace quor {

namespace {

namespace fs = std::filesystem;

// The limit also keeps offsets within a file far below 2^32, which TextScan relies on when it
// stores them as uint32_t.
constexpr uint64_t kMaxFileBytes = 4194304;
// Compared with ">", so depths 0 to 12 are read: the main file and twelve levels below it.
constexpr unsigned kMaxDepth = 12;
// Counts the names put in `visited`, including files that then turn out to be unreadable.
constexpr size_t kMaxOutlineFiles = 300;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Atomic so that scans on different threads can add to it; each TextScan adds its total once, when
// it is destroyed.
std::atomic<uint64_t> g_scanned_bytes{0};

// One text as the scanners read it front to back, with what makes every lookup cheap: the
// braced groups matched once in advance, the next "]" remembered while the scan moves forward,
// and the line counted as the scan goes. Each byte is looked at a bounded number of times; the
// bytes looked at are counted (symbol_scan_work).
class TextScan {
 public:
  // Matches braces with a stack: a "}" pairs with the latest open "{", and a "}" with nothing open
  // is ignored. A "{" that never closes stays on the stack and gets no group, so "{a{b}" yields
  // only the pair (2, 4). `looked_` starts at the text size to account for this pass.
  explicit TextScan(std::string_view text) : text_(text), looked_(text.size()) {
    std::vector<uint32_t> open;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\\') {
        // Skips the escaped character, so "\{" opens nothing while the brace in "\\{" does.
        ++i;
      } else if (c == '{') {
        open.push_back(static_cast<uint32_t>(i));
      } else if (c == '}' && !open.empty()) {
        groups_.push_back({open.back(), static_cast<uint32_t>(i)});
        open.pop_back();
      }
    }
    // Groups are recorded as they close, inner ones first: "{a{b}}" gives (2, 4) and then (0, 5).
    // The binary search in group() needs them ordered by the opening brace.
    std::sort(groups_.begin(), groups_.end());
  }
  ~TextScan() { g_scanned_bytes += looked_; }
  // A copy would add the same bytes to the global count a second time.
  TextScan(const TextScan&) = delete;
  TextScan& operator=(const TextScan&) = delete;

  std::string_view text() const { return text_; }

  // Counts `n` bytes looked at.
  void looked(size_t n) { looked_ += n; }

  // The first place at or after `pos` where `what` begins, or npos.
  template <class What>
  size_t find(What what, size_t pos) {
    size_t found = text_.find(what, pos);
    // Both ends are clamped because npos would otherwise count as a huge distance; a failed search
    // counts as the whole rest of the text.
    looked(std::min(found, text_.size()) - std::min(pos, text_.size()));
    return found;
  }

  // The first place at or after `pos` whose byte does not satisfy `keep`, or the end.
  template <class Keep>
  size_t skip_while(size_t pos, Keep keep) {
    size_t start = pos;
    while (pos < text_.size() && keep(text_[pos])) ++pos;
    looked(pos - std::min(start, pos));
    return pos;
  }

  size_t skip_space(size_t pos) { return skip_while(pos, is_space); }

  // braced_group(text, pos), from the groups matched in advance. A "{" that the scan from the
  // start reads as escaped (an odd run of backslashes before it) is matched afresh.
  std::optional<std::pair<std::string_view, size_t>> group(size_t pos) {
    if (pos >= text_.size() || text_[pos] != '{') return std::nullopt;
    size_t run = 0;
    while (run < pos && text_[pos - run - 1] == '\\') ++run;
    looked(run + 1);
    if (run % 2 == 1) {
      auto group = braced_group(text_, pos);
      looked((group ? group->second : text_.size()) - pos);
      return group;
    }
    // A closing brace is never at offset 0, so (pos, 0) sorts just before the pair that opens at
    // `pos`, if there is one.
    auto it = std::lower_bound(groups_.begin(), groups_.end(),
                               std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(pos), 0});
    // No pair for this brace means it never closes. The table tells that without reading to the
    // end, which keeps a text full of unclosed braces cheap.
    if (it == groups_.end() || it->first != pos) return std::nullopt;
    return std::pair(text_.substr(pos + 1, it->second - pos - 1), size_t{it->second} + 1);
  }

  // Skips white space and one optional argument in square brackets (to the first "]") with the
  // white space after it; stays on a "[" without a "]". The "]" found is kept for later calls
  // from places before it.
  size_t skip_optional(size_t pos) {
    pos = skip_space(pos);
    if (pos < text_.size() && text_[pos] == '[') {
      // The remembered "]" is the first one for any start between the place its search began and
      // the "]" itself. After a search from 10 that found 40, a start at 25 reuses 40, while 5 or
      // 41 searches again. A failed search leaves npos, which is above every position, so later
      // starts are not searched again either.
      if (bracket_from_ == std::string_view::npos || pos + 1 < bracket_from_ ||
          pos + 1 > bracket_) {
        bracket_ = find(']', pos + 1);
      }
      bracket_from_ = pos + 1;
      if (bracket_ != std::string_view::npos) pos = skip_space(bracket_ + 1);
    }
    return pos;
  }

  // The line of `pos`: 1 plus the line feeds before it. Counts on from the last answer, so
  // asking in increasing order reads each byte once; an earlier place counts from the start.
  uint64_t line_of(size_t pos) {
    if (pos < counted_) {
      counted_ = 0;
      line_ = 1;
    }
    // Counts the half-open stretch up to `pos`, so a line feed at `pos` itself still belongs to
    // the line it ends. `pos` must not lie beyond the text.
    line_ += static_cast<uint64_t>(std::count(text_.begin() + static_cast<long>(counted_),
                                              text_.begin() + static_cast<long>(pos), '\n'));
    looked(pos - counted_);
    counted_ = pos;
    return line_;
  }

 private:
  std::string_view text_;
  std::vector<std::pair<uint32_t, uint32_t>> groups_;  // ("{", its "}"), by the "{"
  size_t bracket_from_ = std::string_view::npos;       // the last "]" search began here
  size_t bracket_ = 0;                                 // and found this (npos: none)
  size_t counted_ = 0;                                 // line feeds before here make line_
  uint64_t line_ = 1;
  uint64_t looked_;  // bytes looked at, added to g_scanned_bytes at the end
};

// Bytes outside A to Z stay as they are, so multi-byte UTF-8 characters pass through unharmed.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text of a file of at most 4 MiB (links followed) that is valid UTF-8.
std::optional<std::string> read_small_text(const fs::path& path) {
  struct stat st;
  // Checking the size first avoids loading a huge file; it is checked again after reading because
  // the file may have grown in between.
  if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    return std::nullopt;
  }
  std::optional<std::string> bytes = read_file_bytes(path);
  if (!bytes || bytes->size() > kMaxFileBytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// The index in kNames is the level sent out, so the order matters. "frametitle" must stay at 6,
// the number scan_outline also uses for a title given to \begin{frame}.
std::optional<uint8_t> heading_level(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "part", "chapter", "section", "subsection", "subsubsection", "paragraph", "frametitle"};
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (name == kNames[i]) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

// A BibTeX field value at `pos`: a quoted text, a braced group or a bare word; the value and the
// position after it.
std::optional<std::pair<std::string_view, size_t>> read_bib_value(TextScan& scan, size_t pos) {
  std::string_view text = scan.text();
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == '"') {
    // A quote inside braces does not end the value: "a{"}b" reads as a{"}b.
    int depth = 0;
    for (size_t i = pos + 1; i < text.size(); ++i) {
      if (text[i] == '{') ++depth;
      if (text[i] == '}') --depth;
      if (text[i] == '"' && depth == 0) {
        scan.looked(i + 1 - pos);
        return std::pair(text.substr(pos + 1, i - pos - 1), i + 1);
      }
    }
    scan.looked(text.size() - pos);
    return std::nullopt;
  }
  if (text[pos] == '{') return scan.group(pos);
  // Covers numbers such as 2001 and abbreviations. A name defined by @string comes out as the name
  // itself, since scan_bib skips those definitions.
  size_t end = scan.skip_while(pos, [](char c) {
    return is_letter(c) || is_digit(c) || c == '-' || c == ':' || c == '_';
  });
  if (end == pos) return std::nullopt;
  return std::pair(text.substr(pos, end - pos), end);
}

// The first `count` characters of UTF-8 text.
std::string first_chars(std::string_view text, size_t count) {
  std::vector<std::pair<char32_t, size_t>> chars = decode_utf8(text);
  if (chars.size() <= count) return std::string(text);
  // The pair at index `count` holds the byte offset where that character starts, so the cut never
  // splits a multi-byte character.
  return std::string(text.substr(0, chars[count].second));
}

}  // namespace

std::string clean_title(std::string_view text) {
  std::string raw;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '\\') {
      size_t j = i + 1;
      while (j < text.size() && is_letter(text[j])) ++j;
      // Only the name is dropped; an argument's braces go in a later round and its text stays, so
      // \emph{Title} becomes Title.
      if (j > i + 1) {
        std::string_view name = text.substr(i + 1, j - i - 1);
        if (name == "LaTeX" || name == "TeX") raw += name;
        i = j;
      } else if (j < text.size()) {
        // Copies one byte. If the escaped character is longer, its remaining bytes follow as
        // ordinary ones in the next rounds, so it stays whole.
        raw += text[j] == '\\' ? ' ' : text[j];
        i = j + 1;
      } else {
        i = j;
      }
      continue;
    }
    if (c == '~') {
      raw += ' ';
    } else if (c != '{' && c != '}' && c != '$') {
      raw += c;
    }
    ++i;
  }
  // Split at Unicode white space and join with single blanks.
  std::string out;
  bool pending_blank = false;
  std::vector<std::pair<char32_t, size_t>> chars = decode_utf8(raw);
  for (size_t k = 0; k < chars.size(); ++k) {
    size_t begin = chars[k].second;
    size_t end = k + 1 < chars.size() ? chars[k + 1].second : raw.size();
    if (is_white_space(chars[k].first)) {
      // A blank is only noted here and written before the next visible character. That drops
      // trailing white space, and the test for an empty `out` drops leading white space.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out.append(raw, begin, end - begin);
  }
  return out;
}

// The brace at `pos` raises the depth to 1, so the first return to 0 is its partner. For "{a\}b}"
// at 0 the escaped brace is skipped and the result is a\}b with position 6.
std::optional<std::pair<std::string_view, size_t>> braced_group(std::string_view text, size_t pos) {
  if (pos >= text.size() || text[pos] != '{') return std::nullopt;
  int depth = 0;
  for (size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return std::pair(text.substr(pos + 1, i - pos - 1), i + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string> resolve_include(const fs::path& root, const fs::path& base,
                                           std::string_view name) {
  std::string trimmed(trim_white_space(name));
  if (trimmed.empty() || trimmed.find("..") != std::string::npos) return std::nullopt;
  for (const std::string& candidate : {trimmed, trimmed + ".tex"}) {
    // An absolute name replaces `base` in this join, so the checks against `root` below have to
    // decide about it.
    fs::path path = base / candidate;
    struct stat st;
    // A folder does not count, so a name that matches one goes on to the candidate with ".tex".
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The resolved file, not the name: a link inside the project may point anywhere.
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    // The canonical path catches links that lead out of the project. The written path is tested
    // too because the result is made relative from it and must not climb above `root`.
    if (ec || !path_within(root, real) || !path_within(root, path.lexically_normal())) continue;
    // Built from the written path, so a link to another project file keeps its own name and
    // scan_outline treats it as a separate file.
    std::string rel = path.lexically_normal().lexically_relative(root).generic_string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return rel;
  }
  return std::nullopt;
}

void scan_outline(const fs::path& root, const std::string& rel, std::set<std::string>& visited,
                  std::vector<OutlineItem>& items, unsigned depth) {
  if (depth > kMaxDepth || visited.size() >= kMaxOutlineFiles) return;
  // The name is recorded before the file is read, which is what ends a file that includes itself,
  // directly or through others.
  if (!visited.insert(rel).second) return;
  // Tested once per file, not per heading, so one file can push the list past the limit;
  // symbols_task trims it afterwards.
  if (items.size() >= kMaxSymbols) return;
  std::optional<std::string> content = read_small_text(root / rel);
  if (!content) return;
  // Lines are counted in the stripped text, so the reported numbers hold only as long as
  // strip_comments keeps the line feeds.
  std::string text = strip_comments(*content);
  fs::path parent = fs::path(rel).parent_path();
  fs::path base = parent.empty() ? root : root / parent;
  std::string_view t = text;
  TextScan scan(t);
  size_t pos = 0;
  while ((pos = scan.find('\\', pos)) != std::string_view::npos) {
    size_t backslash = pos;
    size_t end = scan.skip_while(pos + 1, is_letter);
    std::string_view name = t.substr(pos + 1, end - pos - 1);
    // Moves past the name before any `continue`, so every round advances by at least the
    // backslash.
    pos = end;
    if (name.empty()) continue;
    if (std::optional<uint8_t> level = heading_level(name)) {
      size_t at = end;
      if (at < t.size() && t[at] == '*') ++at;
      auto group = scan.group(scan.skip_optional(at));
      if (!group) continue;
      // Resumes after the title, so commands inside it are not scanned as headings of their own.
      // Without a group the scan goes on right after the command name.
      pos = group->second;
      std::string title = clean_title(group->first);
      if (!title.empty()) items.push_back({*level, std::move(title), rel, scan.line_of(backslash)});
    } else if (name == "begin") {
      auto env = scan.group(scan.skip_space(end));
      if (!env) continue;
      // Resumes after the environment name, so a frame without a braced title still has its body
      // searched, where \frametitle may give one.
      pos = env->second;
      if (env->first != "frame") continue;
      auto group = scan.group(scan.skip_optional(env->second));
      if (!group) continue;
      pos = group->second;
      std::string title = clean_title(group->first);
      if (!title.empty()) items.push_back({6, std::move(title), rel, scan.line_of(backslash)});
    } else if (name == "input" || name == "include" || name == "subfile" ||
               name == "subfileinclude") {
      auto group = scan.group(scan.skip_space(end));
      if (!group) continue;
      if (auto found = resolve_include(root, base, group->first)) {
        // Recursing at the point of the include puts the included headings between those before
        // and after it, in reading order.
        scan_outline(root, *found, visited, items, depth + 1);
      }
    } else if (name == "import" || name == "subimport") {
      auto folder = scan.group(scan.skip_space(end));
      if (!folder) continue;
      auto file = scan.group(scan.skip_space(folder->second));
      if (!file) continue;
      fs::path dir((std::string(trim_white_space(folder->first))));
      // \import starts from the project root, \subimport from the folder of the current file. In
      // chapters/a.tex, \subimport{img}{b} looks for chapters/img/b and then chapters/img/b.tex,
      // while \import{img}{b} looks below img.
      fs::path search = (name == "import" ? root : base) / dir;
      if (auto found = resolve_include(root, search, file->first)) {
        scan_outline(root, *found, visited, items, depth + 1);
      }
    }
  }
}

void scan_labels(std::string_view t, const std::string& file, std::vector<LabelItem>& out) {
  TextScan scan(t);
  size_t pos = 0;
  while ((pos = scan.find("\\label", pos)) != std::string_view::npos) {
    size_t mark = pos;
    size_t after = pos + 6;
    size_t open = scan.skip_space(after);
    // Also rejects longer commands: in \labelformat{x} the next character is "f", not "{", so
    // there is no group.
    auto group = scan.group(open);
    if (!group) {
      pos = after;
      continue;
    }
    pos = group->second;
    std::string_view key = trim_white_space(group->first);
    // A "#" or a backslash means the key is built by a macro, as in \label{a#1}, and is not a
    // literal key.
    if (key.empty() || key.find_first_of("#\\") != std::string_view::npos) continue;
    out.push_back({std::string(key), file, scan.line_of(mark)});
  }
}

void scan_bib(std::string_view b, const std::string& file, std::vector<BibItem>& out) {
  TextScan scan(b);
  size_t w = 0;
  while (w < b.size()) {
    size_t a = scan.find('@', w);
    if (a == std::string_view::npos) return;
    size_t type_end = scan.skip_while(a + 1, is_letter);
    std::string type = lower_ascii(b.substr(a + 1, type_end - a - 1));
    // Set before the checks below, so each `continue` that leaves it alone resumes just after this
    // "@".
    w = a + 1;
    if (type.empty()) continue;
    size_t o = scan.skip_space(type_end);
    if (o >= b.size() || (b[o] != '{' && b[o] != '(')) continue;
    if (type == "comment" || type == "string" || type == "preamble") {
      auto group = scan.group(o);
      // Skipping the whole group hides entries inside it: @Comment{@book{x}} yields nothing. The
      // "(" form has no brace group, so the scan resumes after the parenthesis.
      w = group ? group->second : o + 1;
      continue;
    }
    size_t key_start = scan.skip_space(o + 1);
    size_t p =
        scan.skip_while(key_start, [](char c) { return !is_space(c) && c != ',' && c != '}'; });
    std::string_view key = trim_white_space(b.substr(key_start, p - key_start));
    if (key.empty()) continue;
    BibItem item{std::string(key), type, {}, {}, {}, file, scan.line_of(a)};
    // `end` is where the search for the next "@" resumes; each exit from the loop sets it.
    size_t end = b.size();
    while (true) {
      p = scan.skip_space(p);
      if (p >= b.size()) {
        end = p;
        break;
      }
      // Either closing character ends the entry, whichever one opened it. Braces inside values do
      // not get here because read_bib_value consumes them.
      if (b[p] == ')' || b[p] == '}') {
        end = p + 1;
        break;
      }
      if (b[p] == ',') {
        ++p;
        continue;
      }
      size_t name_start = p;
      p = scan.skip_while(
          p, [](char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '-'; });
      std::string name = lower_ascii(b.substr(name_start, p - name_start));
      p = scan.skip_space(p);
      if (p >= b.size()) {
        end = p;
        break;
      }
      if (name.empty() || b[p] != '=') {
        end = name_start;
        break;
      }
      auto value = read_bib_value(scan, scan.skip_space(p + 1));
      if (!value) {
        // An unclosed value ends the entry but keeps it, with the fields read so far. Resuming at
        // the field name lets the next entry be found: in "@book{a, title = {open" followed by
        // "@book{b, year = 1999}", both a and b are listed.
        end = name_start;
        break;
      }
      std::string joined(value->first);
      p = value->second;
      bool stop = false;
      while (true) {
        size_t hash = scan.skip_space(p);
        if (hash >= b.size() || b[hash] != '#') break;
        auto part = read_bib_value(scan, scan.skip_space(hash + 1));
        if (!part) {
          // Nothing readable follows the "#": the parts joined so far are still stored below, and
          // then the entry ends.
          stop = true;
          p = hash;
          break;
        }
        joined += part->first;
        p = part->second;
      }
      // Cleaned only after joining, because cleaning "The " by itself would trim the blank and
      // turn "The " # {Art} into TheArt.
      std::string clean = clean_title(joined);
      if (name == "title") {
        item.title = clean;
      } else if ((name == "author" || name == "editor") && !item.author) {
        item.author = clean;
      } else if (name == "year") {
        // A year replaces a value taken from an earlier date, while a date only fills a gap, so
        // year = 2020 wins over date = {2019-05-01} in either order.
        item.year = clean;
      } else if (name == "date" && !item.year) {
        item.year = first_chars(clean, 4);
      }
      if (stop) {
        end = p;
        break;
      }
    }
    out.push_back(std::move(item));
    // The lower bound guarantees progress past this "@", the upper one keeps `w` inside the text.
    w = std::min(std::max(end, a + 1), b.size());
  }
}

SymbolScanWork symbol_scan_work() { return SymbolScanWork{g_scanned_bytes.load()}; }

SymbolIndex symbols_task(const fs::path& root, const std::optional<std::string>& main) {
  SymbolIndex index;
  std::vector<TreeEntry> entries;
  walk_project_files(root, root, entries, 0);
  // Labels and bibliography entries appear in the order of this list, so it is sorted before
  // either loop.
  sort_tree_entries(entries);
  if (main) {
    std::set<std::string> visited;
    scan_outline(root, *main, visited, index.outline, 0);
  }
  for (const TreeEntry& entry : entries) {
    // Once the list is full no further file is read, but the file that fills it may overshoot; the
    // resize calls at the end cut the excess.
    if (entry.dir || !entry.path.ends_with(".tex") || index.labels.size() >= kMaxSymbols) continue;
    if (std::optional<std::string> text = read_small_text(root / entry.path)) {
      scan_labels(strip_comments(*text), entry.path, index.labels);
    }
  }
  for (const TreeEntry& entry : entries) {
    if (entry.dir || !lower_ascii(entry.path).ends_with(".bib") ||
        index.bib.size() >= kMaxSymbols) {
      continue;
    }
    if (std::optional<std::string> text = read_small_text(root / entry.path)) {
      // Passed on unstripped, since "%" does not start a comment in BibTeX.
      scan_bib(*text, entry.path, index.bib);
    }
  }
  if (index.outline.size() > kMaxSymbols) index.outline.resize(kMaxSymbols);
  if (index.labels.size() > kMaxSymbols) index.labels.resize(kMaxSymbols);
  if (index.bib.size() > kMaxSymbols) index.bib.resize(kMaxSymbols);
  return index;
}

ordered_json symbol_index_json(const SymbolIndex& index) {
  ordered_json outline = ordered_json::array();
  for (const OutlineItem& item : index.outline) {
    outline.push_back(ordered_json{
        {"level", item.level}, {"title", item.title}, {"file", item.file}, {"line", item.line}});
  }
  ordered_json labels = ordered_json::array();
  for (const LabelItem& item : index.labels) {
    labels.push_back(ordered_json{{"key", item.key}, {"file", item.file}, {"line", item.line}});
  }
  ordered_json bib = ordered_json::array();
  for (const BibItem& item : index.bib) {
    ordered_json entry = {{"key", item.key}, {"type", item.type}};
    // A field that is present but empty, as in title = {}, is written as an empty string; only a
    // missing one is left out.
    if (item.title) entry["title"] = *item.title;
    if (item.author) entry["author"] = *item.author;
    if (item.year) entry["year"] = *item.year;
    entry["file"] = item.file;
    entry["line"] = item.line;
    bib.push_back(std::move(entry));
  }
  return ordered_json{
      {"outline", std::move(outline)}, {"labels", std::move(labels)}, {"bib", std::move(bib)}};
}

Reply handle_symbols(AppState& state, Request& request) {
  const std::string* id = request.path_param("id");
  std::shared_ptr<Project> project = find_project(state, id ? *id : std::string());
  if (!project) return respond_error(project_not_found(), 404);
  // Without a main file the outline stays empty, but labels and bibliography entries are still
  // listed.
  std::optional<std::string> main = project_entry(state, *project);
  return json_reply(200, dump_json(symbol_index_json(symbols_task(project->root, main))));
}

}  // namespace quor
