/*
 * Finds the font folders of the TeX trees and reads the faces out of font files.
 * answered_font_dirs asks kpsewhich for the trees, add_texmf_roots splits each answer into roots
 * and font_folders_of keeps the font folders that exist. list_font_files walks one such folder;
 * for a file opened through FontFile, read_file_faces reads each face with read_font_face, which
 * takes its names from read_name_table and ends in make_font_face. Malformed fonts give fewer
 * faces or none instead of an error. The only state shared between calls is the time limit for
 * kpsewhich.
 */
#include "tex/fontfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/paths.h"
#include "core/runner.h"
#include "core/toolenv.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// Bounds the memory a font's declared table length can claim. A longer table is read up to here,
// and names stored beyond that point are dropped.
constexpr size_t kNameTableMax = 1024 * 1024;
// Faces past this number in a collection are ignored, which also keeps the offset array at 256
// bytes or less.
constexpr uint32_t kCollectionFaceMax = 64;

// Checks no bounds: the caller guarantees at + 2 <= bytes.size(). The casts to uint8_t matter
// because a signed char of 0x80 or more would spread its sign into the high byte.
uint16_t be16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) |
                               static_cast<uint8_t>(bytes[at + 1]));
}

uint32_t be32(std::string_view bytes, size_t at) {
  // The high half is widened before the shift, since a uint16_t would be promoted to int and could
  // overflow. The bytes 00 01 00 00 give 65536.
  return (static_cast<uint32_t>(be16(bytes, at)) << 16) | be16(bytes, at + 2);
}

// Expects a code point that is not a surrogate; utf16be_to_utf8 replaces those first. U+4E2D takes
// the three-byte branch and becomes E4 B8 AD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 big-endian to UTF-8; an odd last byte is ignored, unpaired surrogates become U+FFFD.
std::string utf16be_to_utf8(std::string_view bytes) {
  std::string out;
  size_t units = bytes.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    char32_t unit = be16(bytes, i * 2);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      char32_t low = be16(bytes, (i + 1) * 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        // The low half is used up here; without this step it would be read again as an unpaired
        // surrogate.
        ++i;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    append_utf8(out, unit);
  }
  return out;
}

// Bytes from 0x80 up become one "?" each, so the result is plain ASCII and therefore valid UTF-8,
// whatever the table holds.
std::string mac_roman_ascii(std::string_view bytes) {
  std::string out;
  for (char c : bytes) out += static_cast<uint8_t>(c) < 0x80 ? c : '?';
  return out;
}

// The style split at Unicode white space, each word ASCII-lowercased.
std::vector<std::string> style_words(std::string_view style) {
  std::vector<std::string> words;
  for (std::string_view word : split_white_space(style)) words.push_back(ascii_lower(word));
  return words;
}

// A decimal number in the usual text form: optional sign, digits with an optional fraction,
// optional exponent, or the words for infinity and not-a-number; the whole word must be used.
std::optional<float> parse_float_word(std::string_view word) {
  // The sign is taken off by hand because std::from_chars does not accept a leading "+".
  bool negative = false;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  // std::from_chars would take a "-" itself, so without this check "+-5" would pass as a number.
  if (word.empty() || word.front() == '+' || word.front() == '-') return std::nullopt;
  float value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value,
                                   std::chars_format::general);
  // A word that only begins with a number, such as "12pt", is no number.
  if (end != word.data() + word.size()) return std::nullopt;
  // Out of range still reads as a number: the overflowing value is infinity, the tiny one zero.
  if (ec == std::errc::result_out_of_range) {
    // std::from_chars leaves value unchanged when out of range, so the result is chosen from the
    // text: "1e60" becomes infinity and "1e-60" zero. The search for "e-" relies on the word being
    // lowercased, as style_words does.
    bool tiny = word.find_first_of("123456789") == std::string_view::npos ||
                word.find("e-") != std::string_view::npos;
    value = tiny ? 0.0f : std::numeric_limits<float>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Path order: component by component, each component compared as bytes.
bool path_less(const fs::path& a, const fs::path& b) {
  // Plain byte order would differ: "/t/a/b" comes before "/t/a.b" here because "a" is less than
  // "a.b", although "." sorts before "/" as a byte.
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

}  // namespace

namespace {

// The folder of a run that could not start because the folder made for it could not be made
// (the params "folder" and "errno" of run_limited's Fail), set in `unmade` when asked for.
void note_unmade_folder(const Fail& fail, std::optional<UnmadeRunFolder>* unmade) {
  if (unmade == nullptr) return;
  auto folder = fail.params.find("folder");
  auto error = fail.params.find("errno");
  // Both params are checked for presence and type before they are read, so a Fail with another
  // cause leaves unmade as it was.
  if (folder == fail.params.end() || !folder->is_string() || error == fail.params.end() ||
      !error->is_number_unsigned()) {
    return;
  }
  *unmade = UnmadeRunFolder{folder->get<std::string>(), error->get<int>()};
}

// How long one kpsewhich run may take (kKpsewhichLimit unless a test shortened it).
std::atomic<int64_t> g_kpsewhich_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kKpsewhichLimit).count()};

// run_kpsewhich's run, with its exit status; none when it could not be run or was cut short.
// Time this process spent stopped is no time kpsewhich took (run_limited_unstopped).
std::optional<RunOutput> run_kpsewhich_whole(const std::vector<std::string>& args,
                                             std::optional<UnmadeRunFolder>* unmade) {
  Command command = tool_command("kpsewhich");
  command.args = args;
  Result<RunOutput> run =
      run_limited_unstopped(command, std::chrono::milliseconds(g_kpsewhich_limit_ms.load()));
  if (!run) note_unmade_folder(run.fail(), unmade);
  // The output of a run that was cut short may be incomplete, so it is dropped. The exit status is
  // not judged here; that is left to the caller.
  if (!run || run->timed_out || run->limit || run->cancelled || run->gave_way) {
    return std::nullopt;
  }
  return std::move(*run);
}

}  // namespace

// Applies to the whole process and to runs started afterwards; a run already under way keeps the
// limit it read.
void set_kpsewhich_limit(std::chrono::milliseconds limit) {
  g_kpsewhich_limit_ms = limit.count();
}

// None means that there was no complete run, while an empty string is a valid answer. The exit
// status is ignored on purpose of the result: kpsewhich reports failure when one of several names
// is not found, yet still prints the others.
std::optional<std::string> run_kpsewhich(const std::vector<std::string>& args,
                                         std::optional<UnmadeRunFolder>* unmade) {
  if (args.empty()) return std::string();
  std::optional<RunOutput> run = run_kpsewhich_whole(args, unmade);
  if (!run) return std::nullopt;
  return std::move(run->output);
}

// Keeps the lines that are absolute paths, in output order and with duplicates; other text is
// dropped. A last line without a line break still counts.
std::vector<std::string> found_files(std::string_view output) {
  std::vector<std::string> files;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = trim_white_space(output.substr(start, end - start));
    if (line.starts_with('/')) files.emplace_back(line);
    start = end + 1;
  }
  return files;
}

// Turns one expanded variable into roots. With home /h, the value "{!!~/t,!!/opt/t}" loses its
// braces, is split at the comma, loses each "!!" and adds /h/t and /opt/t.
void add_texmf_roots(std::string_view value, std::string_view source,
                     const std::optional<fs::path>& home, std::vector<FontDir>& roots) {
  value = trim_white_space(value);
  while (!value.empty() && (value.front() == '{' || value.front() == '}')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '{' || value.back() == '}')) value.remove_suffix(1);
  size_t start = 0;
  // The comparison is <= so that the piece after the last comma gets its turn; start then becomes
  // size + 1 and ends the loop. An empty value yields one empty piece, which is skipped.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = trim_white_space(value.substr(start, comma - start));
    start = comma + 1;
    while (piece.starts_with("!!")) piece.remove_prefix(2);
    if (piece.empty()) continue;
    std::string root;
    if (piece.starts_with("~/")) {
      if (!home || home->empty()) continue;
      root = (*home / std::string(piece.substr(2))).native();
    } else {
      root = std::string(piece);
    }
    // A relative root would depend on the current folder of this process, so it is left out.
    if (!root.starts_with('/')) continue;
    // The first mention of a root wins and keeps its source, so the order in which the variables
    // are added decides between "user" and "tex".
    bool known = std::any_of(roots.begin(), roots.end(), [&](const FontDir& dir) {
      return same_path(dir.path.native(), root);
    });
    if (!known) roots.push_back(FontDir{root, std::string(source)});
  }
}

// Keeps the order of the roots, with opentype before truetype in each. A folder that is missing or
// cannot be examined is left out without an error.
std::vector<FontDir> font_folders_of(const std::vector<FontDir>& roots) {
  std::vector<FontDir> folders;
  for (const FontDir& root : roots) {
    for (const char* inner : {"fonts/opentype", "fonts/truetype"}) {
      fs::path folder = root.path / inner;
      std::error_code ec;
      if (fs::is_directory(folder, ec)) folders.push_back(FontDir{folder, root.source});
    }
  }
  return folders;
}

// Treats "no answer" like "no folders"; a caller that has to tell them apart uses
// answered_font_dirs.
std::vector<FontDir> font_dirs() { return answered_font_dirs().value_or(std::vector<FontDir>{}); }

std::optional<std::vector<FontDir>> answered_font_dirs(std::optional<UnmadeRunFolder>* unmade) {
  std::optional<fs::path> home;
  // An empty HOME counts as unset; roots written with "~/" are then skipped.
  if (const char* value = std::getenv("HOME"); value && *value) home = fs::path(value);
  std::vector<FontDir> roots;
  // The order matters twice: line i of the answer belongs to entry i, and TEXMFHOME comes first so
  // that a tree named by several variables stays "user".
  const std::pair<const char*, const char*> variables[] = {
      {"TEXMFHOME", "user"}, {"TEXMFLOCAL", "tex"}, {"TEXMFDIST", "tex"}};
  // One run answers for the three: each variable expanded on a line of its own, as its value
  // reads (no value holds a line break).
  std::string expand = "-expand-var=";
  for (const auto& [variable, source] : variables) {
    // The text still ends in "=" only before the first variable, so line breaks go between the
    // expressions and none leads or trails.
    if (expand.back() != '=') expand += '\n';
    expand += "${" + std::string(variable) + "}";
  }
  // An expansion ends with status 0 whatever the values; any other end is no answer.
  std::optional<RunOutput> run = run_kpsewhich_whole({expand}, unmade);
  if (!run || !run->success || run->output.empty()) return std::nullopt;
  std::vector<std::string_view> values = text_lines(run->output);
  // Stops at the shorter of the two, so an answer with too few lines leaves the remaining
  // variables without roots.
  for (size_t i = 0; i < std::size(variables) && i < values.size(); ++i) {
    add_texmf_roots(values[i], variables[i].second, home, roots);
  }
  return font_folders_of(roots);
}

// The extensions are compared with a lowercased one, so they have to be given in lowercase and
// without the dot. Subfolders are only named here; list_font_files descends into them.
std::optional<FontFolderListing> list_font_folder(const fs::path& folder,
                                                  const std::vector<std::string>& extensions) {
  std::error_code ec;
  fs::directory_iterator listing(folder, ec);
  if (ec) return std::nullopt;
  FontFolderListing entries;
  for (auto it = listing; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      entries.complete = false;
      break;
    }
    std::string name = it->path().filename().native();
    // Entry checks use their own error codes, so one entry that cannot be examined does not end
    // the listing.
    std::error_code type_ec;
    if (it->is_symlink(type_ec)) entries.links.push_back(name);
    std::error_code status_ec;
    // Follows links, so a link to a folder is listed under both links and folders. A dangling link
    // is no folder and is still judged by its extension.
    if (fs::is_directory(it->path(), status_ec)) {
      entries.folders.push_back(std::move(name));
      continue;
    }
    size_t dot = name.rfind('.');
    // A name without a dot, or with its only dot in front such as ".otf", has no extension here.
    if (dot == std::string::npos || dot == 0) continue;
    std::string ext = ascii_lower(std::string_view(name).substr(dot + 1));
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) {
      entries.files.push_back(std::move(name));
    }
  }
  return entries;
}

std::vector<fs::path> list_font_files(const fs::path& folder,
                                      const std::vector<std::string>& extensions,
                                      const FontFolderLister& lister) {
  std::vector<fs::path> kept;
  // Each folder to walk with the device and inode of the folders above it: a folder that is its
  // own ancestor (reached through a link that leads back up) is not walked again, so a cycle
  // ends while a folder reached twice through separate links is still listed twice.
  using Ancestry = std::vector<std::pair<dev_t, ino_t>>;
  std::vector<std::pair<fs::path, Ancestry>> stack{{folder, {}}};
  while (!stack.empty()) {
    // Moved out before pop_back, which destroys the element.
    auto [current, ancestry] = std::move(stack.back());
    stack.pop_back();
    struct stat st;
    // stat follows links, so the identity is that of the folder reached, which the cycle check
    // needs. A folder that has vanished is skipped.
    if (::stat(current.c_str(), &st) != 0) continue;
    std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::find(ancestry.begin(), ancestry.end(), id) != ancestry.end()) continue;
    // Added before the subfolders are pushed: each gets its own copy of the list, so sibling
    // branches do not see each other's folders.
    ancestry.push_back(id);
    std::optional<FontFolderListing> entries =
        lister ? lister(current, st) : list_font_folder(current, extensions);
    if (!entries) continue;
    for (const std::string& name : entries->files) kept.push_back(current / name);
    for (const std::string& name : entries->folders) stack.emplace_back(current / name, ancestry);
  }
  // The stack visits folders in no useful order; sorting makes the result independent of it and of
  // the order on disk.
  std::sort(kept.begin(), kept.end(), path_less);
  return kept;
}

FontFile::FontFile(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe. The type is then checked on the
  // descriptor, so it describes the very file that was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

FontFile::~FontFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Succeeds only when all size bytes were read; at an early end of file it returns false and out
// must not be used. pread leaves the file position alone, so tables can be read in any order.
bool read_exact_at(int fd, uint64_t offset, size_t size, std::string& out) {
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t got = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    // A signal interrupted the call before it read anything, so the same range is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

std::map<uint16_t, std::string> read_name_table(std::string_view table) {
  std::map<uint16_t, std::string> names;
  // The rank of the record kept for each id; a lower number wins, and on a tie the first record
  // stays.
  std::map<uint16_t, int> priorities;
  if (table.size() < 6) return names;
  size_t count = be16(table, 2);
  size_t strings = be16(table, 4);
  for (size_t i = 0; i < count; ++i) {
    size_t at = 6 + i * 12;
    // In a table that is cut off, the records already read still count.
    if (at + 12 > table.size()) break;
    uint16_t platform = be16(table, at);
    uint16_t encoding = be16(table, at + 2);
    uint16_t language = be16(table, at + 4);
    uint16_t id = be16(table, at + 6);
    size_t length = be16(table, at + 8);
    size_t offset = be16(table, at + 10);
    if (id != 1 && id != 2 && id != 16 && id != 17) continue;
    size_t begin = strings + offset;
    // begin is checked first, so the subtraction cannot wrap below zero.
    if (begin > table.size() || length > table.size() - begin) continue;
    std::string_view raw = table.substr(begin, length);
    std::string text;
    int priority;
    if (platform == 1 && encoding == 0 && language == 0) {
      text = mac_roman_ascii(raw);
      priority = 1;
    } else if (platform == 3 && (encoding == 0 || encoding == 1 || encoding == 10)) {
      text = utf16be_to_utf8(raw);
      // Platform 3 in language 0x0409 beats the platform 1 record, which beats platform 3 in other
      // languages. A platform 1 name read first is thus replaced by a later one of rank 0.
      priority = language == 0x0409 ? 0 : 2;
    } else {
      continue;
    }
    text = std::string(trim_white_space(text));
    // A blank name is skipped before it takes a rank, so a lower-ranked record with text can still
    // fill the id.
    if (text.empty()) continue;
    auto known = priorities.find(id);
    if (known != priorities.end() && known->second <= priority) continue;
    priorities[id] = priority;
    names[id] = std::move(text);
  }
  return names;
}

FontFace make_font_face(std::string stem, std::string ext, std::vector<std::string> families,
                        std::string style, uint16_t weight, bool italic_bit, bool bold_bit) {
  // Has to come before style is moved into the face below.
  std::vector<std::string> words = style_words(style);
  FontFace face;
  face.stem = std::move(stem);
  face.ext = std::move(ext);
  face.families = std::move(families);
  face.style = std::move(style);
  face.size = 10;
  // The size is the first word of the style when it reads as a number, so "12 Bold" gives 12;
  // otherwise it stays 10.
  if (!words.empty()) {
    if (std::optional<float> number = parse_float_word(words.front())) face.size = *number;
  }
  auto has_word = [&](std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
  };
  bool bold = bold_bit || has_word("bold");
  // Raises the weight only when the face is bold by flag or style word but its number says
  // otherwise: 400 becomes 700, while 600 or 900 stays.
  face.weight = bold && weight < 600 ? 700 : weight;
  face.italic = italic_bit || has_word("italic") || has_word("oblique");
  return face;
}

// offset is where the face's header starts: 0 for a plain font, a value of the offset array for a
// collection. A face without a readable name table or without a family name gives none.
std::optional<FontFace> read_font_face(int fd, const fs::path& path, uint64_t offset) {
  std::string head;
  if (!read_exact_at(fd, offset, 12, head)) return std::nullopt;
  std::string_view tag = std::string_view(head).substr(0, 4);
  // The length is given because the tag contains zero bytes; a plain literal would end at the
  // first one.
  if (tag != std::string_view("\0\1\0\0", 4) && tag != "OTTO" && tag != "true") {
    return std::nullopt;
  }
  size_t count = be16(head, 4);
  std::string directory;
  if (!read_exact_at(fd, offset + 12, count * 16, directory)) return std::nullopt;
  // Each 16-byte record holds the tag at 0, the table's offset at 8 and its length at 12. The
  // first record with the tag wins.
  auto find_table = [&](std::string_view want) -> std::optional<std::pair<uint32_t, uint32_t>> {
    for (size_t i = 0; i < count; ++i) {
      std::string_view record = std::string_view(directory).substr(i * 16, 16);
      if (record.substr(0, 4) == want) return std::make_pair(be32(record, 8), be32(record, 12));
    }
    return std::nullopt;
  };
  auto name_table = find_table("name");
  if (!name_table) return std::nullopt;
  std::string name_bytes;
  size_t name_size = std::min<size_t>(name_table->second, kNameTableMax);
  // Table offsets count from the start of the file even inside a collection, so the face's own
  // offset is not added.
  if (!read_exact_at(fd, name_table->first, name_size, name_bytes)) return std::nullopt;
  std::map<uint16_t, std::string> names = read_name_table(name_bytes);

  uint16_t weight = 400;
  bool italic_bit = false;
  bool bold_bit = false;
  // The last field needed is the two bytes at 62, hence 64. A missing or shorter table keeps the
  // defaults above, but one that declares enough and cannot be read rejects the face.
  if (auto os2 = find_table("OS/2"); os2 && os2->second >= 64) {
    std::string os2_bytes;
    if (!read_exact_at(fd, os2->first, 64, os2_bytes)) return std::nullopt;
    weight = be16(os2_bytes, 4);
    uint16_t selection = be16(os2_bytes, 62);
    italic_bit = (selection & 0x01) != 0;
    bold_bit = (selection & 0x20) != 0;
  }

  std::vector<std::string> families;
  if (auto it = names.find(16); it != names.end()) families.push_back(it->second);
  if (auto it = names.find(1); it != names.end()) {
    // The name of id 16 goes first; id 1 follows only when it differs, so a face can be found
    // under either name without a duplicate.
    if (families.empty() || families.front() != it->second) families.push_back(it->second);
  }
  if (families.empty()) return std::nullopt;
  std::string style = "Regular";
  if (auto it = names.find(17); it != names.end()) {
    style = it->second;
  } else if (auto it2 = names.find(2); it2 != names.end()) {
    style = it2->second;
  }

  std::string file_name = path.filename().native();
  size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string stem = file_name.substr(0, dot);
  // Only the stem is checked: a file whose stem is not valid UTF-8 gives no face at all.
  if (!is_valid_utf8(stem)) return std::nullopt;
  std::string ext = ascii_lower(std::string_view(file_name).substr(dot + 1));
  return make_font_face(std::move(stem), std::move(ext), std::move(families), std::move(style),
                        weight, italic_bit, bold_bit);
}

std::vector<FontFace> read_file_faces(int fd, const fs::path& path) {
  std::vector<FontFace> faces;
  std::string head;
  if (!read_exact_at(fd, 0, 12, head)) return faces;
  if (head.compare(0, 4, "ttcf") != 0) {
    if (auto face = read_font_face(fd, path, 0)) faces.push_back(std::move(*face));
    return faces;
  }
  // At most 64 faces are read: a collection that declares 100 has only its first 64 offsets
  // fetched.
  uint32_t count = std::min(be32(head, 8), kCollectionFaceMax);
  std::string offsets;
  // A file too short for the whole offset array gives no faces, even if some offsets could be
  // read.
  if (!read_exact_at(fd, 12, static_cast<size_t>(count) * 4, offsets)) return faces;
  for (uint32_t i = 0; i < count; ++i) {
    // A face that cannot be read is skipped and the others are kept, so an index in the result
    // need not be the index in the collection.
    if (auto face = read_font_face(fd, path, be32(offsets, i * 4))) faces.push_back(std::move(*face));
  }
  return faces;
}

}  // namespace quor
