#include "tex/prescan.h"

#include <algorithm>
#include <array>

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

size_t skip_space(std::string_view text, size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

// Skips `open` through the next `close` and the white space after it; stays without `close`.
size_t skip_group(std::string_view text, size_t pos, char open, char close) {
  if (pos < text.size() && text[pos] == open) {
    size_t end = text.find(close, pos + 1);
    if (end != std::string_view::npos) return skip_space(text, end + 1);
  }
  return pos;
}

bool is_file_char(char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == '_';
}

void add_unique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

void add_items(const LoadCommand& command, std::string_view argument, Prescan& out) {
  size_t start = 0;
  while (start <= argument.size()) {
    size_t comma = argument.find(',', start);
    if (comma == std::string_view::npos) comma = argument.size();
    std::string_view piece = trim_white_space(argument.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty() || piece.find_first_of("\\{}#") != std::string_view::npos) continue;
    if (command.name == "includegraphics") {
      add_unique(out.graphics, std::string(piece));
    } else if (!command.suffix.empty()) {
      std::string file =
          std::string(command.prefix) + std::string(piece) + std::string(command.suffix);
      if (file.size() <= 128 && file.front() != '.' &&
          std::all_of(file.begin(), file.end(), is_file_char)) {
        add_unique(out.files, std::move(file));
      }
    } else {
      add_unique(out.inputs, std::string(piece));
    }
  }
}

// The end of a bare \input argument that starts at `pos`: the first Unicode white space, "\" or
// "}", or the end of the text.
size_t bare_argument_end(std::string_view text, size_t pos) {
  size_t line_end = text.find('\n', pos);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view rest = text.substr(pos, line_end - pos);
  for (auto [c, offset] : decode_utf8(rest)) {
    if (c == U'\\' || c == U'}' || is_white_space(c)) return pos + offset;
  }
  return line_end;
}

}  // namespace

Prescan prescan_tex(std::string_view source) {
  Prescan out;
  std::string text = strip_comments(source);
  std::string_view t = text;
  size_t pos = 0;
  while ((pos = t.find('\\', pos)) != std::string_view::npos) {
    size_t backslash = pos;
    if (backslash + 1 >= t.size()) break;
    size_t name_end = backslash + 1;
    while (name_end < t.size() && is_letter(t[name_end])) ++name_end;
    std::string_view name = t.substr(backslash + 1, name_end - backslash - 1);
    const LoadCommand* command = nullptr;
    for (const LoadCommand& c : kCommands) {
      if (c.name == name) command = &c;
    }
    pos = name.empty() ? backslash + 1 : name_end;
    if (command == nullptr) continue;
    size_t line_start = t.rfind('\n', backslash);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::string_view before = t.substr(line_start, backslash - line_start);
    if (before.find("IfFileExists") != std::string_view::npos ||
        before.find("IfPackageAvailable") != std::string_view::npos ||
        before.find("IfClassAvailable") != std::string_view::npos) {
      continue;
    }
    size_t at = skip_space(t, name_end);
    if (at < t.size() && t[at] == '*') at = skip_space(t, at + 1);
    at = skip_group(t, at, '<', '>');
    at = skip_group(t, at, '[', ']');
    if (at < t.size() && t[at] == '{') {
      size_t close = t.find('}', at + 1);
      if (close == std::string_view::npos) continue;
      add_items(*command, t.substr(at + 1, close - at - 1), out);
      pos = at;
    } else if (command->name == "input") {
      size_t end = bare_argument_end(t, at);
      add_items(*command, t.substr(at, end - at), out);
      pos = at;
    }
  }
  return out;
}

}  // namespace quor
