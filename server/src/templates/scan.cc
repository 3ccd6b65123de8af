/*
 * Finds the TeX commands that name classes, packages and fonts, and draws two answers from them:
 * what a template needs and which category it belongs to. TexCommandStream takes comment-stripped
 * text in pieces, keeps an unfinished command in its buffer and hands known commands with
 * arguments to a sink; finish must follow the last feed, or a command still held back is lost.
 * RequirementsBuilder gathers the needs, leaving out what the template brings along itself. The
 * category comes from the name and entry path if they hold a keyword, else from the entry's
 * contents.
 */
#include "templates/scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include <utf8proc.h>

#include "core/beneath.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "library/tex_comments.h"
#include "templates/texstream.h"

namespace quor {

namespace {

// The most bytes of one source that are read; a template holds at most 100 MiB in all.
constexpr size_t kSourceLimit = size_t{100} << 20;

struct KnownCommand {
  std::string_view name;
  size_t wanted;       // mandatory arguments collected
  bool skips_control;  // a control sequence before the first argument is skipped
};

constexpr KnownCommand kCommands[] = {
    {"documentclass", 1, false},   {"LoadClass", 1, false},     {"usepackage", 1, false},
    {"RequirePackage", 1, false},  {"setmainfont", 1, false},   {"setsansfont", 1, false},
    {"setmonofont", 1, false},     {"setmathfont", 1, false},   {"fontspec", 1, false},
    {"newfontfamily", 1, true},    {"setCJKmainfont", 1, false}, {"setCJKsansfont", 1, false},
    {"setCJKmonofont", 1, false},  {"setCJKfamilyfont", 2, false}, {"newCJKfontfamily", 1, true},
};

const KnownCommand* known_command(std::string_view name) {
  for (const KnownCommand& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True for an empty piece too, so the caller tests for that first. A piece such as "#1" or
// "\jobname" fails.
bool package_name_ok(std::string_view piece) {
  return std::all_of(piece.begin(), piece.end(), [](char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

void add_item(std::vector<std::string>& list, std::string item) {
  if (list.size() >= kMaxRequirementItems) return;
  if (std::find(list.begin(), list.end(), item) != list.end()) return;
  list.push_back(std::move(item));
}

// Empty pieces are kept: "a, b,,c" gives "a", "b", "" and "c", and an empty text gives one empty
// string. For the last piece comma is npos, and substr stops at the end of the text.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    out.emplace_back(trim_white_space(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

bool is_template_category(std::string_view category) {
  return std::find(std::begin(kTemplateCategories), std::end(kTemplateCategories), category) !=
         std::end(kTemplateCategories);
}

namespace {

std::atomic<uint64_t> g_stream_bytes{0};

}  // namespace

TexStreamWork tex_stream_work() { return TexStreamWork{g_stream_bytes.load()}; }

// Returns the buffer index of the first closing byte at or after `from`, or npos. The finder
// remembers a span without one as offsets in the whole stream, which stay right when run drops the
// front of the buffer. With base_ 1000, 50 bytes buffered and `from` 10, a miss records 1010 to
// 1050; after 30 more bytes the same search starts at 1050 and looks at 30 bytes, not 70.
size_t TexCommandStream::find_close(Finder& finder, size_t from) {
  uint64_t at = base_ + from;
  uint64_t end = base_ + buffer_.size();
  uint64_t search = at;
  // A span already searched without success is not searched again.
  if (at >= finder.none_from && at <= finder.none_to) search = finder.none_to;
  if (search < end) {
    size_t found = buffer_.find(finder.close, static_cast<size_t>(search - base_));
    looked_ += (found == std::string::npos ? end - base_ : found) - (search - base_);
    if (found != std::string::npos) return found;
  }
  if (!(at >= finder.none_from && at <= finder.none_to)) finder.none_from = at;
  finder.none_to = end;
  return std::string::npos;
}

void TexCommandStream::feed(std::string_view stripped) {
  buffer_.append(stripped);
  run(false);
}

void TexCommandStream::finish() { run(true); }

// Goes through the buffer command by command and drops what is settled. p marks how far that is;
// setting it back to a command's backslash keeps the command for the next run. With `final` set
// nothing waits, and a command is delivered with the arguments it has.
void TexCommandStream::run(bool final) {
  const std::string_view text = buffer_;
  auto is_blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  // The first place at or after `from` whose byte does not satisfy `keep`, counted as looked at.
  auto skip_while = [&](size_t from, auto keep) {
    size_t at = from;
    while (at < text.size() && keep(text[at])) ++at;
    looked_ += at - std::min(from, at);
    return at;
  };
  size_t p = 0;
  while (true) {
    size_t slash = text.find('\\', p);
    looked_ += std::min(slash, text.size()) - std::min(p, text.size());
    if (slash == std::string_view::npos) {
      p = text.size();
      break;
    }
    // More text may still change what starts here, as long as it stays within the window.
    const bool more = !final && text.size() - slash < kTexWindow;
    size_t end = skip_while(slash + 1, is_ascii_letter);
    if (end == text.size() && more) {
      p = slash;  // the name may go on
      break;
    }
    p = end;
    const KnownCommand* command = known_command(text.substr(slash + 1, end - slash - 1));
    if (command == nullptr) continue;
    TexCommand found{std::string(command->name), {}};
    size_t q = end;
    bool wait = false;
    while (true) {
      q = skip_while(q, is_blank);
      if (found.args.size() >= command->wanted) break;
      if (q >= text.size()) {
        wait = more;
        break;
      }
      char c = text[q];
      if (c == '{') {
        size_t close = find_close(braces_, q + 1);
        if (close == std::string_view::npos) {
          wait = more;
          break;
        }
        found.args.emplace_back(trim_white_space(text.substr(q + 1, close - q - 1)));
        q = close + 1;
      } else if (c == '[') {
        size_t close = find_close(brackets_, q + 1);
        if (close == std::string_view::npos) {
          wait = more;
          break;
        }
        q = close + 1;
      } else if (c == '\\' && command->skips_control && found.args.empty()) {
        // In "\newfontfamily\heading{Noto Serif}" this passes "\heading", and "Noto Serif" becomes
        // the first argument.
        q = skip_while(q + 1, is_ascii_letter);
        if (q >= text.size() && more) {
          wait = true;
          break;
        }
      } else {
        break;
      }
    }
    if (wait) {
      p = slash;  // read this command again once more text has come
      break;
    }
    // A sink may therefore read args[0] without a check, while a command wanting two arguments can
    // still arrive with one.
    if (!found.args.empty()) sink_(std::move(found));
    // Reading goes on behind the arguments, so commands inside them are not looked for. After an
    // unclosed brace q still stands on it, and the text inside is searched after all.
    p = std::max(p, q);
  }
  // base_ grows by what is erased, so base_ plus a buffer index still gives the offset in the
  // stream, as find_close needs. `text` must not be used after the erase.
  buffer_.erase(0, p);
  base_ += p;
  g_stream_bytes += std::exchange(looked_, 0);
}

std::vector<TexCommand> parse_tex_commands(std::string_view text) {
  std::vector<TexCommand> out;
  TexCommandStream stream([&](TexCommand&& command) { out.push_back(std::move(command)); });
  stream.feed(text);
  stream.finish();
  return out;
}

namespace {

// Gathers the requirements of commands given in source order.
class RequirementsBuilder {
 public:
  // Keeps a reference, so the set must outlive the builder. Its entries are lower-cased file names
  // with their extension.
  explicit RequirementsBuilder(const std::set<std::string>& own_names) : own_names_(own_names) {}

  void add(const TexCommand& command) {
    const std::string& name = command.name;
    if (name == "documentclass" || name == "LoadClass") {
      const std::string& cls = command.args[0];
      // A template holding "MyThesis.cls" that loads "mythesis" brings its own class, so nothing
      // is listed. "article" is listed as "article.cls", which sets it apart from a package of
      // that name.
      if (own_names_.count(ascii_lower(cls) + ".cls")) return;
      add_item(req_.packages, cls + ".cls");
    } else if (name == "usepackage" || name == "RequirePackage") {
      for (const std::string& piece : split_commas(command.args[0])) {
        if (piece.empty() || !package_name_ok(piece)) continue;
        if (own_names_.count(ascii_lower(piece) + ".sty")) continue;
        add_item(req_.packages, piece);
      }
    } else {
      // setCJKfamilyfont names the family first and the font second, and the second may not have
      // been found.
      size_t index = name == "setCJKfamilyfont" ? 1 : 0;
      if (command.args.size() <= index) return;
      std::string font(trim_white_space(command.args[index]));
      if (font.empty() || font.find('\\') != std::string::npos) return;
      // Only the last part is compared, so "fonts/Body.otf" counts as the template's own when a
      // file "Body.otf" lies in any of its folders; otherwise the whole text is listed.
      size_t slash = font.rfind('/');
      std::string last = slash == std::string::npos ? font : font.substr(slash + 1);
      if (own_names_.count(ascii_lower(last))) return;
      add_item(req_.fonts, std::move(font));
    }
  }

  Requirements take() { return std::move(req_); }

 private:
  const std::set<std::string>& own_names_;
  Requirements req_;
};

// The open regular file of a source, or none when it cannot be opened, is no regular file or is
// longer than a template can be.
std::optional<UniqueFd> open_source(UniqueFd file) {
  if (!file) return std::nullopt;
  struct stat st;
  // Asked of the open file, so the answer is about the very file that is read. The callers open
  // with O_NONBLOCK because opening a named pipe would otherwise wait for a writer.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > kSourceLimit) return std::nullopt;
  return file;
}

}  // namespace

Requirements scan_template_requirements(const std::vector<std::string_view>& texts,
                                        const std::set<std::string>& own_names) {
  RequirementsBuilder builder(own_names);
  for (std::string_view text : texts) {
    for (const TexCommand& command : parse_tex_commands(strip_comments(text))) builder.add(command);
  }
  return builder.take();
}

Requirements scan_template_folder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::set<std::string> own_names;
  std::vector<std::vector<std::string>> sources;  // path components below `folder`
  // Folders already entered, by device and inode. is_directory follows links, so without this a
  // link to a parent folder would be walked again and again.
  std::set<std::pair<dev_t, ino_t>> walked;
  std::vector<std::vector<std::string>> work = {{}};
  while (!work.empty()) {
    std::vector<std::string> parts = std::move(work.back());
    work.pop_back();
    fs::path dir = folder;
    for (const std::string& part : parts) dir /= part;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !walked.insert({st.st_dev, st.st_ino}).second) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::vector<std::string> child = parts;
      child.push_back(name);
      std::error_code type_error;
      if (it->is_directory(type_error) && !type_error) {
        work.push_back(std::move(child));
        continue;
      }
      // Files of every kind are recorded, not just sources, so fonts that come with the template
      // are recognised too.
      own_names.insert(ascii_lower(name));
      size_t dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0) continue;
      std::string_view ext = std::string_view(name).substr(dot + 1);
      if (ext == "tex" || ext == "sty" || ext == "cls" || ext == "ltx") {
        sources.push_back(std::move(child));
      }
    }
  }
  // Folder listings have no fixed order and the lists keep the first items up to a limit, so
  // sorting makes the result repeatable. Parts are compared, not whole paths: "a/z.tex" comes
  // before "a-b.tex", though "-" sorts before "/".
  std::sort(sources.begin(), sources.end());
  // Each source is read twice in pieces, never whole: once to check that it is UTF-8 (a source
  // that is not is left out entirely), once to scan it.
  RequirementsBuilder builder(own_names);
  for (const std::vector<std::string>& parts : sources) {
    fs::path path = folder;
    for (const std::string& part : parts) path /= part;
    std::optional<UniqueFd> file = open_source(UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)));
    if (!file || !fd_is_utf8(file->get())) continue;
    scan_fd_commands(file->get(), [&](TexCommand&& command) { builder.add(command); });
  }
  return builder.take();
}

namespace {

struct CategoryKeywords {
  std::string_view category;
  std::vector<std::string_view> keywords;
};

// Rows are tried from the top, so "thesis report" is a thesis. Keywords are in lower case because
// they are matched against the output of keyword_text.
const std::vector<CategoryKeywords>& name_keywords() {
  static const std::vector<CategoryKeywords> table = {
      {"resume", {"简历", "履历", "履歷", "resume", "résumé", "cv"}},
      {"slides", {"幻灯", "演示", "简报", "簡報", "slides", "beamer", "presentation"}},
      {"poster", {"海报", "海報", "poster"}},
      {"thesis", {"学位论文", "毕业论文", "學位論文", "thesis", "dissertation"}},
      {"report", {"报告", "報告", "周报", "週報", "report"}},
  };
  return table;
}

void append_utf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// The keyword text: a blank between a lower-case and a following upper-case letter, then
// lower-cased.
std::string keyword_text(std::string_view name, std::string_view entry) {
  std::string raw = std::string(name) + " " + std::string(entry);
  std::string out;
  char32_t previous = 0;
  for (const auto& [c, offset] : decode_utf8(raw)) {
    (void)offset;
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    // "MyCV" becomes "my cv", where "cv" stands as a word of its own.
    if (previous != 0 &&
        utf8proc_category(static_cast<utf8proc_int32_t>(previous)) == UTF8PROC_CATEGORY_LL &&
        cat == UTF8PROC_CATEGORY_LU) {
      out.push_back(' ');
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    // Kept as written: with the lower-cased letter here, "CV" would come apart as "c v".
    previous = c;
  }
  return out;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words(1);
  for (const auto& [c, offset] : decode_utf8(text)) {
    (void)offset;
    if (is_letter_or_number(c)) {
      append_utf8(words.back(), c);
    } else {
      words.emplace_back();
    }
  }
  return words;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The entry opened for reading when it is a regular UTF-8 file beneath `files`; none otherwise.
std::optional<UniqueFd> open_entry_beneath(const std::filesystem::path& files,
                                           std::string_view entry) {
  UniqueFd root;
  if (open_folder(files, root)) return std::nullopt;
  UniqueFd file;
  if (open_beneath(root.get(), entry, O_RDONLY | O_NONBLOCK, 0, file)) return std::nullopt;
  std::optional<UniqueFd> source = open_source(std::move(file));
  if (!source || !fd_is_utf8(source->get())) return std::nullopt;
  return source;
}

}  // namespace

std::string guess_template_category(const std::filesystem::path& files, std::string_view entry,
                                    std::string_view name) {
  std::string text = keyword_text(name, entry);
  std::vector<std::string> words = words_of(text);
  for (const CategoryKeywords& row : name_keywords()) {
    for (std::string_view keyword : row.keywords) {
      // An ASCII keyword under four bytes, here "cv", must be a whole word, or "cvpr" would count
      // as a resume. The others match anywhere in the text, as Chinese needs, which puts no blanks
      // between words.
      bool hit = is_ascii(keyword) && keyword.size() < 4
                     ? std::find(words.begin(), words.end(), keyword) != words.end()
                     : text.find(keyword) != std::string::npos;
      if (hit) return std::string(row.category);
    }
  }
  std::optional<UniqueFd> source = open_entry_beneath(files, entry);
  if (!source) return "other";
  std::string cls;
  bool has_class = false;
  bool poster_package = false;
  bool read = scan_fd_commands(source->get(), [&](TexCommand&& command) {
    if (command.name == "documentclass" && !has_class) {
      cls = ascii_lower(command.args[0]);
      has_class = true;
    } else if (command.name == "usepackage") {
      for (const std::string& piece : split_commas(command.args[0])) {
        if (piece == "beamerposter" || piece == "tikzposter" || piece == "a0poster" ||
            piece == "baposter") {
          poster_package = true;
        }
      }
    }
  });
  if (!read) return "other";
  auto has = [&](std::string_view part) { return cls.find(part) != std::string::npos; };
  // Posters go first: the class "beamer" with the package "beamerposter" would otherwise count as
  // slides.
  if (has("poster") || poster_package) return "poster";
  for (std::string_view part : {"beamer", "slide", "powerdot", "prosper"}) {
    if (has(part)) return "slides";
  }
  for (std::string_view part : {"cv", "resume", "résumé"}) {
    if (has(part)) return "resume";
  }
  for (std::string_view part : {"thesis", "dissertation", "book", "memoir"}) {
    if (has(part)) return "thesis";
  }
  for (std::string_view part : {"report", "ctexrep", "scrreprt"}) {
    if (has(part)) return "report";
  }
  // Tried last because "art" is so short: it finds "article" and "scrartcl" but also "smartbook",
  // which the "book" test above has already made a thesis.
  for (std::string_view part :
       {"art", "paper", "ieeetran", "acmart", "llncs", "revtex", "elsarticle", "aastex", "jss"}) {
    if (has(part)) return "paper";
  }
  return "other";
}

}  // namespace quor
