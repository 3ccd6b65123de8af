/*
 * Turns untrusted path text into paths checked against a project root, and holds the UTF-8, white
 * space and line helpers used around that. check_file_path trims and vets the parts of a name,
 * then hands over to safe_project_path, which refuses ".." by text and links leading outside by
 * resolving the nearest existing ancestor with path_within. Nothing here keeps state; the views
 * returned by the trimming and splitting helpers point into the caller's text, which must outlive
 * them.
 */
#include "core/paths.h"

#include <sys/stat.h>

#include <cerrno>

#include <utf8proc.h>

namespace quor {

namespace {

// Length of the UTF-8 sequence that starts at s[i] when it is well formed, else the length of
// its longest valid prefix as a negative number (at least one byte is always consumed).
int utf8_sequence(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  int len = 0;
  // These bounds hold for the second byte only; later bytes take the full 80 to BF. The narrowed
  // cases shut out overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b == 0xE0) {
    len = 3, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    len = 3;
  } else if (b == 0xED) {
    len = 3, hi = 0x9F;
  } else if (b == 0xF0) {
    len = 4, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    len = 4;
  } else if (b == 0xF4) {
    len = 4, hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 upward can begin no sequence.
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    // The k bytes before this one were valid, so they form the prefix to skip. For E2 82 followed
    // by "b", the check below fails at k = 2 and returns -2.
    if (i + k >= s.size()) return -k;
    unsigned char c = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return -k;
  }
  return len;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    int n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // n is at most -1 here, so the loop moves on, and the byte that broke the sequence is
      // examined afresh as a possible start.
      i += -n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    int n = utf8_sequence(bytes, i);
    if (n < 0) return false;
    i += n;
  }
  return true;
}

std::string percent_encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would shift to a negative index into kHex. Byte E4
  // becomes "%E4".
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  // Tab to carriage return and U+0085 are control characters by category, so the separator
  // categories below would miss them.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
         cat == UTF8PROC_CATEGORY_ZP;
}

std::vector<std::pair<char32_t, size_t>> decode_utf8(std::string_view text) {
  std::vector<std::pair<char32_t, size_t>> out;
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    if (n <= 0) {
      out.emplace_back(0xFFFD, i);
      // Steps one byte, unlike lossy_utf8: a truncated E2 82 gives two entries here but one
      // replacement there.
      i += 1;
    } else {
      out.emplace_back(static_cast<char32_t>(c), i);
      i += static_cast<size_t>(n);
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  // Decoding first gives each character its byte offset, so the end can be trimmed without cutting
  // into a multi-byte character.
  auto chars = decode_utf8(text);
  size_t first = 0, last = chars.size();
  while (first < last && is_white_space(chars[first].first)) ++first;
  while (last > first && is_white_space(chars[last - 1].first)) --last;
  if (first == last) return text.substr(0, 0);
  size_t begin = chars[first].second;
  // The kept text ends where the first trimmed character begins; for "a " that is offset 1.
  size_t end = last < chars.size() ? chars[last].second : text.size();
  return text.substr(begin, end - begin);
}

bool path_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator shows up as one empty component; it constrains nothing.
    if (r->empty() && std::next(r) == root.end()) return true;
    // Running out of `path` first means it lies above the root. /a/bc fails against /a/b because
    // the whole components differ.
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::string_view last_path_component(std::string_view path) {
  std::string_view last;
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  return last;
}

std::string normalize_rel_path(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  // Slashes go before the "./" pairs and are not looked for again, so ".//a" becomes "/a". i never
  // passes the size, which keeps compare from throwing.
  size_t i = 0;
  while (i < s.size() && s[i] == '/') ++i;
  while (s.compare(i, 2, "./") == 0) i += 2;
  return s.substr(i);
}

// Checks the text, joins it to the root, then climbs from the joined path to the first entry that
// exists and requires its resolved form to be within the root. For new/dir/file.tex with nothing
// made yet, three lookups fail and the root itself is resolved.
Result<fs::path> safe_project_path(const fs::path& root, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return new_fail("path.invalid", "路径非法");
  size_t start = 0;
  while (start < text.size() && is_separator(text[start])) ++start;
  std::string_view rest = text.substr(start);
  for (size_t i = 0; i <= rest.size();) {
    size_t j = i;
    while (j < rest.size() && !is_separator(rest[j])) ++j;
    // "\" splits parts for this check even though the join keeps it as an ordinary character, so
    // "a\..\b" is refused too.
    if (rest.substr(i, j - i) == "..") return new_fail("path.parent", "路径非法：包含上级目录");
    i = j + 1;
  }
  // The leading separators must be gone by now: joining an absolute path would replace the root
  // altogether.
  fs::path candidate = rest.empty() ? root : root / fs::path(std::string(rest));
  fs::path probe = candidate;
  for (;;) {
    struct stat st;
    // lstat sees a dangling link as existing, so resolving it fails below; stat would let the
    // climb pass over the link and accept the path.
    if (::lstat(probe.c_str(), &st) == 0) {
      std::error_code ec;
      fs::path resolved = fs::canonical(probe, ec);
      if (ec) return new_fail("path.unresolvable", "路径非法：无法解析");
      if (!path_within(root, resolved)) {
        return new_fail("path.outside", "路径非法：指向项目目录之外");
      }
      // The path as named is returned, not the resolved one, so an operation on a link inside the
      // project addresses the link's own name.
      return candidate;
    }
    // An absolute path stops at "/" at the latest; a relative root can run out of parents, which
    // ends the loop here.
    if (!probe.has_parent_path() || probe == probe.root_path()) {
      return new_fail("path.invalid", "路径非法");
    }
    probe = probe.parent_path();
  }
}

Result<fs::path> check_file_path(const fs::path& root, std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_separator(text[begin])) ++begin;
  while (end > begin && is_separator(text[end - 1])) --end;
  std::string_view trimmed = text.substr(begin, end - begin);
  if (trimmed.empty()) return new_fail("file.rootUntouchable", "不能对项目根目录做这个操作");
  // lossy_utf8 keeps the reported parameter valid UTF-8 whatever bytes came in.
  auto bad_name = [&] {
    return add_param(new_fail("file.badName", "文件名不合法"), "path", lossy_utf8(trimmed));
  };
  // Tested before safe_project_path so that a NUL is reported as a bad name, not as
  // "path.invalid".
  if (trimmed.find('\0') != std::string_view::npos) return bad_name();
  for (size_t i = 0; i <= trimmed.size();) {
    size_t j = i;
    while (j < trimmed.size() && !is_separator(trimmed[j])) ++j;
    std::string_view part = trimmed.substr(i, j - i);
    // ".." passes this test on purpose of order: safe_project_path refuses it with its own code,
    // "path.parent".
    if (trim_white_space(part).empty() || part == ".") return bad_name();
    i = j + 1;
  }
  return safe_project_path(root, trimmed);
}

Fail rename_failed(const std::error_code& error) {
  std::string text = error.message();
  return add_detail(new_fail("file.renameFailed", "重命名失败: " + text), text);
}

// Recurses once per entry and stops at the first error passed up. Folders are made with mode 0777
// less the umask, so only files carry over their permission bits.
std::error_code copy_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(source, ec);
  if (ec) return ec;
  if (fs::is_regular_file(status)) {
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
    return ec;
  }
  // An empty error code means success, so a skipped kind of entry does not stop the copy around
  // it.
  if (!fs::is_directory(status)) return {};
  // One level only, and an existing destination is an error: the caller chose a fresh name.
  if (::mkdir(destination.c_str(), 0777) != 0) return {errno, std::system_category()};
  fs::directory_iterator it(source, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    fs::file_status entry_status = it->symlink_status(entry_ec);
    if (entry_ec || fs::is_symlink(entry_status)) continue;
    if (auto err = copy_tree(it->path(), destination / it->path().filename())) return err;
  }
  // An entry that could not be read ends the listing early; what was copied stays.
  return {};
}

namespace {

// The code point at byte `pos` and its length in bytes; an invalid byte reads as U+FFFD of
// length 1.
char32_t code_point_at(std::string_view s, size_t pos, size_t& len) {
  auto b = static_cast<unsigned char>(s[pos]);
  // The leading bits give the length: 110 means two bytes, 1110 three, 11110 four; a continuation
  // byte matches none and gives 0.
  size_t need = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (need == 0 || pos + need > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  // The length bits are masked off, then each continuation byte adds six. E3 80 80 starts as 3 and
  // ends as 0x3000, the ideographic space.
  char32_t c = need == 1 ? b : need == 2 ? (b & 0x1F) : need == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t i = 1; i < need; ++i) {
    auto cont = static_cast<unsigned char>(s[pos + i]);
    if ((cont & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  len = need;
  return c;
}

}  // namespace

// Decodes one character at a time, so the cost depends on the white space skipped and not on the
// text's length. An invalid byte reads as U+FFFD, which is not white space, and stops the scan.
size_t skip_white_space(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    size_t len = 0;
    if (!is_white_space(code_point_at(s, pos, len))) break;
    pos += len;
  }
  return pos;
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only a "\r" before a "\n" is dropped: "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace quor
