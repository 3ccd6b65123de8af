/*
 * Works out which TeX engine a project needs and gives the reason as JSON. detect_engine reads the
 * entry file and asks four sources in a fixed order: a magic comment near the top, the latexmkrc
 * file, the compiler field of 00README.json, and last the packages and class seen in the preamble.
 * The first source that yields an engine wins, and one that is missing or names an unknown engine
 * passes control to the next. The preamble step works on cleaned text: comments are removed first,
 * then engine conditionals are blanked, and only then are commands searched for. Nothing is kept
 * between calls.
 */
#include "tex/engine.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "core/beneath.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "library/fileread.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of Engine in engine_name, so the order must match the enumerators.
constexpr std::string_view kEngineNames[] = {"pdflatex", "xelatex", "lualatex", "platex",
                                             "uplatex"};

// Each decoded point carries its byte offset, so a character's bytes run from its own offset to
// that of the next point, or to the end of the text for the last one. Copying byte ranges keeps
// multibyte characters whole.
std::string without_white_space(std::string_view s) {
  std::string out;
  std::vector<std::pair<char32_t, size_t>> points = decode_utf8(s);
  for (size_t i = 0; i < points.size(); ++i) {
    size_t end = i + 1 < points.size() ? points[i + 1].second : s.size();
    if (!is_white_space(points[i].first)) out.append(s.substr(points[i].second, end - points[i].second));
  }
  return out;
}

// The file's text when it is a readable regular file holding valid UTF-8.
std::optional<std::string> read_utf8(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::optional<std::string> bytes = read_file_bytes(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// Accepts a line such as "% !TeX TS-program = xelatex": the key before "=" is compared in lower
// case and the value goes to parse_engine_name. An unknown engine gives none, just like a line
// that is no magic comment, so the caller goes on to later lines.
std::optional<Engine> magic_comment_engine(std::string_view line) {
  size_t p = skip_white_space(line, 0);
  if (p >= line.size() || line[p] != '%') return std::nullopt;
  p = skip_white_space(line, p + 1);
  if (p >= line.size() || line[p] != '!') return std::nullopt;
  p = skip_white_space(line, p + 1);
  if (line.size() - p < 3 || ascii_lower(line.substr(p, 3)) != "tex") return std::nullopt;
  p = skip_white_space(line, p + 3);
  std::string_view rest = line.substr(p);
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string key = ascii_lower(trim_white_space(rest.substr(0, eq)));
  if (key != "program" && key != "ts-program") return std::nullopt;
  return parse_engine_name(rest.substr(eq + 1));
}

// Later assignments override earlier ones, as found is overwritten line by line. A value that is
// not recognised leaves the previous result in place.
std::optional<Engine> latexmkrc_engine(std::string_view text) {
  std::optional<Engine> found;
  for (std::string_view line : text_lines(text)) {
    // Without a "#", find returns npos and substr keeps the whole line. "$pdf_mode = 5; # note"
    // becomes "$pdf_mode=5;", which the tests below can match by prefix.
    std::string compact = without_white_space(line.substr(0, line.find('#')));
    // Both prefixes below are 10 characters long, so a shorter line can match neither, and
    // substr(10) stays in range.
    if (compact.size() < 10) continue;
    std::string_view c = compact;
    if (c.starts_with("$pdf_mode=")) {
      std::string_view value = c.substr(10);
      while (value.ends_with(';')) value.remove_suffix(1);
      if (value == "1") found = Engine::pdflatex;
      if (value == "4") found = Engine::lualatex;
      if (value == "5") found = Engine::xelatex;
    } else if (c.starts_with("$pdflatex=")) {
      std::string_view value = c.substr(10);
      while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
      // A prefix test is needed because removing white space has joined the program to its
      // arguments: 'xelatex %O %S' is now xelatex%O%S.
      if (value.starts_with("xelatex")) {
        found = Engine::xelatex;
      } else if (value.starts_with("lualatex")) {
        found = Engine::lualatex;
      }
    }
  }
  return found;
}

std::optional<Engine> arxiv_engine(const fs::path& root) {
  std::optional<std::string> text = read_file_bytes(root / "00README.json");
  if (!text) return std::nullopt;
  // The last argument turns exceptions off: malformed JSON gives a discarded value, which the next
  // line treats as no answer.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto process = doc.find("process");
  if (process == doc.end() || !process->is_object()) return std::nullopt;
  auto compiler = process->find("compiler");
  if (compiler == process->end() || !compiler->is_string()) return std::nullopt;
  return parse_engine_name(compiler->get<std::string>());
}

// One package name from a load command, with the raw option text of that command. Names loaded
// together each get a copy of the same options.
struct PackageUse {
  std::string name;
  std::string options;
};

// Empty items are kept: "a,,b" gives three strings and an empty list gives one empty string. The
// callers compare with non-empty names or skip empty options, so these have no effect.
std::vector<std::string> split_trimmed(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    out.emplace_back(trim_white_space(list.substr(start, comma == std::string_view::npos
                                                             ? std::string_view::npos
                                                             : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void scan_package_uses(std::string_view text, std::string_view command,
                       std::vector<PackageUse>& uses) {
  size_t from = 0;
  while (true) {
    size_t at = text.find(command, from);
    if (at == std::string_view::npos) return;
    size_t after = at + command.size();
    // Moved on before any continue, so each round starts past the command just found and the loop
    // must end.
    from = after;
    size_t p = skip_white_space(text, after);
    if (p >= text.size()) continue;
    std::string_view options;
    if (text[p] == '[') {
      size_t close = text.find(']', p + 1);
      if (close == std::string_view::npos) return;
      options = text.substr(p + 1, close - p - 1);
      p = skip_white_space(text, close + 1);
      if (p >= text.size()) continue;
    }
    if (text[p] != '{') continue;
    size_t close = text.find('}', p + 1);
    if (close == std::string_view::npos) return;
    for (std::string& name : split_trimmed(text.substr(p + 1, close - p - 1))) {
      uses.push_back({std::move(name), std::string(options)});
    }
  }
}

// The first brace group holds the options and is skipped; the names come from the second.
// "\PassOptionsToPackage{quiet}{fontspec}" yields "fontspec".
std::vector<std::string> scan_mentions(std::string_view text) {
  constexpr std::string_view kCommand = "\\PassOptionsToPackage";
  std::vector<std::string> names;
  size_t from = 0;
  while (true) {
    size_t at = text.find(kCommand, from);
    if (at == std::string_view::npos) break;
    from = at + kCommand.size();
    size_t p = skip_white_space(text, from);
    if (p >= text.size() || text[p] != '{') continue;
    size_t c1 = text.find('}', p + 1);
    if (c1 == std::string_view::npos) break;
    p = skip_white_space(text, c1 + 1);
    if (p >= text.size() || text[p] != '{') continue;
    size_t c2 = text.find('}', p + 1);
    if (c2 == std::string_view::npos) break;
    for (std::string& name : split_trimmed(text.substr(p + 1, c2 - p - 1))) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

// The match is exact and case-sensitive, so parse_engine_name lowers the case of its input first.
bool one_of(std::string_view value, std::initializer_list<std::string_view> list) {
  for (std::string_view item : list) {
    if (value == item) return true;
  }
  return false;
}

// The conditionals that test the engine: what a document loads inside them (in either branch) is
// meant for that engine only, so it does not tell which engine the document needs.
constexpr std::string_view kEngineTests[] = {"ifxetex",  "ifluatex", "iftutex",  "ifXeTeX",
                                             "ifLuaTeX", "ifPDFTeX", "ifpdftex"};

// "@" counts as a letter, as it does inside class and package code, so that \if@twoside is read as
// one command name.
bool is_command_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '@';
}

// The text with every engine-testing conditional, from its test through the matching "\fi" (or
// the end of the text when it is not closed), turned into blanks; line feeds stay, so lines keep
// their numbers. Nesting counts every "\if..." command except "\ifthenelse" and a name declared
// by "\newif"; one pass over the text.
std::string without_engine_branches(std::string_view text) {
  std::string out(text);
  size_t region = std::string::npos;  // start of the conditional being blanked
  int depth = 0;
  std::string_view previous;  // the command before the current one
  // Blanking replaces bytes one for one, so offsets found in text stay valid in out. The scan
  // reads text and not out, which also keeps the views in name and previous unchanged.
  auto blank = [&out](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (out[i] != '\n') out[i] = ' ';
    }
  };
  size_t pos = 0;
  while ((pos = text.find('\\', pos)) != std::string_view::npos) {
    size_t end = pos + 1;
    while (end < text.size() && is_command_letter(text[end])) ++end;
    std::string_view name = text.substr(pos + 1, end - pos - 1);
    size_t start = pos;
    // A backslash before a non-letter takes that character with it. In "\\fi" the second backslash
    // belongs to the line break, so "fi" is not read as a command. The min covers a backslash at
    // the very end of the text.
    pos = end == pos + 1 ? std::min(end + 1, text.size()) : end;
    if (name.empty()) continue;
    // In "\newif\ifdraft" the second command is a declaration with no matching \fi, and counting
    // it would leave the depth one too high.
    bool opens = name.starts_with("if") && name != "ifthenelse" && previous != "newif";
    previous = name;
    // Outside a region, other conditionals are ignored and their content stays; the depth is
    // tracked only from an engine test onwards.
    if (region == std::string::npos) {
      if (opens && std::find(std::begin(kEngineTests), std::end(kEngineTests), name) !=
              std::end(kEngineTests)) {
        region = start;
        depth = 1;
      }
      continue;
    }
    if (opens) {
      ++depth;
    } else if (name == "fi" && --depth == 0) {
      blank(region, end);
      region = std::string::npos;
    }
  }
  if (region != std::string::npos) blank(region, out.size());
  return out;
}

// The argument of the first "\documentclass": as command_argument, but a project-relative path
// with "/" (Style/thesis) is kept, so that the class can be read from the project.
std::optional<std::string> document_class(std::string_view preamble) {
  size_t at = preamble.find("\\documentclass");
  if (at == std::string_view::npos) return std::nullopt;
  size_t open = preamble.find('{', at);
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = preamble.find('}', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view arg = trim_white_space(preamble.substr(open + 1, close - open - 1));
  // An argument holding a backslash is built by a macro, which is not expanded here, so no class
  // name can be given.
  if (arg.empty() || arg.find('\\') != std::string_view::npos) return std::nullopt;
  return std::string(arg);
}

// The text of the class file `name`.cls in the project, read beneath `root` (never outside it,
// whatever links or ".." the name holds); none when it cannot be read as UTF-8.
std::optional<std::string> read_project_class(const fs::path& root, const std::string& name) {
  // front() needs a non-empty name, which document_class ensures by returning none for an empty
  // argument.
  if (name.front() == '/') return std::nullopt;
  UniqueFd dir;
  // open_folder and read_file_beneath both return a value that tests true on failure.
  if (open_folder(root, dir)) return std::nullopt;
  std::string text;
  if (read_file_beneath(dir.get(), name + ".cls", text) || !is_valid_utf8(text)) {
    return std::nullopt;
  }
  return text;
}

// The order of the tests below is the order of priority: the first that matches decides, whatever
// comes first in the document. A project class is scanned along with the preamble, so packages it
// loads count as well.
std::optional<Detection> preamble_engine(const fs::path& root, std::string_view main_text) {
  // Comments go first, so that neither a commented-out package nor a commented-out
  // \begin{document} has any effect.
  std::string preamble = remove_comments(main_text);
  if (size_t begin = preamble.find("\\begin{document}"); begin != std::string::npos) {
    preamble.resize(begin);
  }
  preamble = without_engine_branches(preamble);
  std::optional<std::string> cls = document_class(preamble);
  if (cls) {
    if (std::optional<std::string> cls_text = read_project_class(root, *cls)) {
      // The class text goes after the preamble, so the document's own \documentclass stays the
      // first one found. The line feed keeps the last command of one from running into the first
      // of the other.
      preamble += "\n";
      preamble += without_engine_branches(remove_comments(*cls_text));
    }
  }
  std::vector<PackageUse> uses;
  scan_package_uses(preamble, "\\usepackage", uses);
  scan_package_uses(preamble, "\\RequirePackage", uses);
  std::vector<std::string> mentions = scan_mentions(preamble);
  // Options passed to a package count as much as loading it.
  auto used = [&](std::string_view name) {
    for (const PackageUse& use : uses) {
      if (use.name == name) return true;
    }
    for (const std::string& mention : mentions) {
      if (mention == name) return true;
    }
    return false;
  };
  // The order of names decides, not their order in the document: with xeCJK loaded before
  // fontspec, the detail still says fontspec.
  auto first_used = [&](std::initializer_list<std::string_view> names) -> std::optional<std::string> {
    for (std::string_view name : names) {
      if (used(name)) return std::string(name);
    }
    return std::nullopt;
  };
  auto found = [](std::string detail, Engine engine) {
    return Detection{DetectionKind::preamble, std::move(detail), engine};
  };

  // Tested before fontspec, which works with both XeTeX and LuaTeX: a document loading fontspec
  // and luacode gets lualatex.
  if (auto name = first_used({"luatexja", "luacode", "luaotfload"})) return found(*name, Engine::lualatex);
  if (cls && one_of(*cls, {"ujarticle", "ujbook", "ujreport", "utarticle", "utbook", "utreport"})) {
    return found(*cls, Engine::uplatex);
  }
  if (cls && one_of(*cls, {"jarticle", "jbook", "jreport", "tarticle", "tbook", "treport",
                           "jsarticle", "jsbook", "jsreport"})) {
    // Both searches succeed, as cls is set only when document_class found the command and its
    // brace. The text between them holds the class options, so
    // "\documentclass[uplatex]{jsarticle}" gives uplatex, and without that option platex.
    size_t at = preamble.find("\\documentclass");
    size_t brace = preamble.find('{', at);
    std::string_view head = std::string_view(preamble).substr(at, brace - at);
    bool up = head.find("uplatex") != std::string_view::npos;
    return found(*cls, up ? Engine::uplatex : Engine::platex);
  }
  // The prefix covers the whole family, such as ctexart and ctexbook.
  if (cls && cls->starts_with("ctex")) return found(*cls, Engine::xelatex);
  if (std::optional<std::string> loaded = command_argument(preamble, "\\LoadClass");
      loaded && loaded->starts_with("ctex")) {
    return found(*loaded, Engine::xelatex);
  }
  if (auto name = first_used({"fontspec", "xeCJK", "unicode-math", "ctex", "polyglossia",
                              "xltxtra", "mathspec"})) {
    return found(*name, Engine::xelatex);
  }
  if (preamble.find("\\setmainfont") != std::string::npos) return found("\\setmainfont", Engine::xelatex);
  if (preamble.find("\\setCJKmainfont") != std::string::npos) {
    return found("\\setCJKmainfont", Engine::xelatex);
  }
  // Reached only when no XeTeX or LuaTeX sign was found above.
  if (auto name = first_used({"CJK", "CJKutf8"})) return found(*name, Engine::pdflatex);
  // Only the first inputenc entry is looked at. UTF-8 options say nothing about the engine, while
  // another encoding such as gbk points to pdflatex and gives the detail "inputenc[gbk]".
  for (const PackageUse& use : uses) {
    if (use.name != "inputenc") continue;
    for (const std::string& option : split_trimmed(use.options)) {
      if (!option.empty() && option != "utf8" && option != "utf8x") {
        return found("inputenc[" + use.options + "]", Engine::pdflatex);
      }
    }
    break;
  }
  // White space is removed so that "\pdfoutput = 1" matches too.
  if (without_white_space(preamble).find("\\pdfoutput=1") != std::string::npos) {
    return found("\\pdfoutput=1", Engine::pdflatex);
  }
  return std::nullopt;
}

}  // namespace

std::string_view engine_name(Engine engine) { return kEngineNames[static_cast<int>(engine)]; }

// Shared by magic comments and 00README.json. Case and outer white space are ignored, and format
// and engine names are both accepted: " XeTeX " gives xelatex, and plain "latex" counts as
// pdflatex.
std::optional<Engine> parse_engine_name(std::string_view text) {
  std::string name = ascii_lower(trim_white_space(text));
  if (name.empty()) return std::nullopt;
  if (one_of(name, {"pdflatex", "pdftex", "latex"})) return Engine::pdflatex;
  if (one_of(name, {"xelatex", "xetex"})) return Engine::xelatex;
  if (one_of(name, {"lualatex", "luatex", "lualatexmk"})) return Engine::lualatex;
  if (one_of(name, {"platex", "ptex"})) return Engine::platex;
  if (one_of(name, {"uplatex", "uptex"})) return Engine::uplatex;
  return std::nullopt;
}

// Each input line gives one output line, even when it was all comment, so line numbers are kept. A
// "%" right after a backslash is text: "50\% off % note" becomes "50\% off ". When no comment is
// found, cut is npos and the whole line is kept.
std::string remove_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view line : text_lines(text)) {
    if (!line.empty() && line.front() != '%') {
      size_t cut = 0;
      while ((cut = line.find('%', cut)) != std::string_view::npos) {
        if (cut == 0 || line[cut - 1] != '\\') break;
        ++cut;
      }
      out.append(line.substr(0, cut));
    }
    out.push_back('\n');
  }
  return out;
}

// Looks at the first occurrence of command only. An argument that is empty, holds a macro or
// contains "/" gives none, so a result is a plain name.
std::optional<std::string> command_argument(std::string_view text, std::string_view command) {
  size_t at = text.find(command);
  if (at == std::string_view::npos) return std::nullopt;
  size_t open = text.find('{', at);
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = text.find('}', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view arg = trim_white_space(text.substr(open + 1, close - open - 1));
  if (arg.empty() || arg.find('\\') != std::string_view::npos ||
      arg.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(arg);
}

std::optional<Detection> detect_engine(const fs::path& root, std::string_view entry) {
  // Without a readable entry file there is no detection at all, even if another source names an
  // engine.
  std::optional<std::string> main_text = read_utf8(root / fs::path(std::string(entry)));
  if (!main_text) return std::nullopt;

  std::vector<std::string_view> lines = text_lines(*main_text);
  // Only the first 20 lines can hold the magic comment. The views in lines point into main_text,
  // which must outlive them.
  for (size_t i = 0; i < lines.size() && i < 20; ++i) {
    if (std::optional<Engine> engine = magic_comment_engine(lines[i])) {
      return Detection{DetectionKind::magic, "", *engine};
    }
  }

  std::optional<std::string> rc = read_utf8(root / "latexmkrc");
  // The dotted name is tried only when latexmkrc cannot be read as UTF-8 text, not when it was
  // read but sets no engine.
  if (!rc) rc = read_utf8(root / ".latexmkrc");
  if (rc) {
    if (std::optional<Engine> engine = latexmkrc_engine(*rc)) {
      return Detection{DetectionKind::latexmkrc, "", *engine};
    }
  }

  if (std::optional<Engine> engine = arxiv_engine(root)) {
    return Detection{DetectionKind::arxiv, "", *engine};
  }
  return preamble_engine(root, *main_text);
}

// kKinds is indexed by the value of DetectionKind and must keep its order. The detail is written
// for the preamble kind only, as the other kinds are created with an empty one.
nlohmann::json write_engine_reason(const Detection& detection) {
  static constexpr std::string_view kKinds[] = {"magic", "latexmkrc", "arxiv", "preamble"};
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = kKinds[static_cast<int>(detection.kind)];
  if (detection.kind == DetectionKind::preamble) out["detail"] = detection.detail;
  return out;
}

}  // namespace quor
