/*
 * Keeps one process-wide tool environment behind a reader/writer lock and lays it over the
 * commands that start TeX programs. A value enters through set_tool_env, called directly or by
 * adopt_process_tool_env, which derives it from the process's own variables. Readers copy the
 * shared pointer and then work on an unchanging value without the lock. tool_command looks a bare
 * name up with tool_search_path and find_in_path, then passes the command to apply_tool_env. While
 * nothing is installed, lookups fall through to the process environment.
 */
#include "core/toolenv.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "core/paths.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

std::shared_mutex g_slot_mutex;
std::shared_ptr<const ToolEnv> g_slot;  // never reset once set

// Copies the text, since a later change of the environment may invalidate what getenv points to. A
// variable set to the empty text gives an empty string, not none, so callers treat it as set.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Splits a PATH text at every ":", empty entries kept; an empty text is one empty entry.
std::vector<std::string_view> split_path_list(std::string_view list) {
  // The entries are views into `list`, whose text must outlive them. ":/a:" gives "", "/a" and "".
  std::vector<std::string_view> entries;
  size_t start = 0;
  while (true) {
    size_t colon = list.find(':', start);
    if (colon == std::string_view::npos) {
      entries.push_back(list.substr(start));
      return entries;
    }
    entries.push_back(list.substr(start, colon - start));
    start = colon + 1;
  }
}

// The components of a path text as compared for equality: "/" separators collapsed, a
// trailing "/" ignored and "." dropped except at the start, so "/a/./b/" equals "/a//b".
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  // The root is a part of its own, so "/a" and "a" compare unequal.
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    // "./a" keeps its "." because nothing precedes it; in "/./a" the root already stands in front,
    // so the "." goes.
    if (!part.empty() && (part != "." || parts.empty())) parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

std::shared_ptr<const ToolEnv> current_tool_env() {
  {
    std::shared_lock lock(g_slot_mutex);
    if (g_slot) return g_slot;
  }
  return std::make_shared<const ToolEnv>();
}

void set_tool_env(ToolEnv env) {
  // Built before the lock is taken, so that readers do not wait for the allocation.
  auto value = std::make_shared<const ToolEnv>(std::move(env));
  std::unique_lock lock(g_slot_mutex);
  g_slot = std::move(value);
}

bool tool_env_installed() {
  std::shared_lock lock(g_slot_mutex);
  return g_slot != nullptr;
}

std::optional<std::string> tool_search_path() {
  auto env = current_tool_env();
  // A path that is present but empty still wins: the search then finds nothing and does not fall
  // back to the process PATH.
  if (env->path) return env->path;
  return env_value("PATH");
}

std::optional<fs::path> find_in_path(std::string_view list, std::string_view name) {
  for (std::string_view entry : split_path_list(list)) {
    if (entry.empty()) continue;
    fs::path candidate = fs::path(entry) / fs::path(name);
    struct stat info;
    // stat follows links, so a broken link fails here and a folder named like the program is no
    // regular file; in both cases the search goes on with the next entry.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
  }
  return std::nullopt;
}

Command tool_command(const fs::path& program) {
  Command command;
  command.program = program.native();
  const std::string& text = program.native();
  bool bare = !text.empty() && text.find('/') == std::string::npos;
  if (bare && is_valid_utf8(text)) {
    if (auto list = tool_search_path()) {
      if (auto found = find_in_path(*list, text)) command.program = found->native();
    }
  }
  apply_tool_env(command);
  return command;
}

void apply_tool_env(Command& command) {
  auto env = current_tool_env();
  if (env->path) command.env.emplace_back("PATH", *env->path);
  for (const auto& pair : env->vars) command.env.push_back(pair);
  // Debian's texmf.cnf keeps the fonts TeX's programs generate in /tmp/texfonts, a folder any
  // user may make and fill first, and every font lookup reads it; unless the user named a
  // folder, they go to the user's own variable tree, as texmf.cnf itself suggests.
  const bool named = std::getenv("VARTEXFONTS") != nullptr ||
                     std::any_of(env->vars.begin(), env->vars.end(),
                                 [](const auto& pair) { return pair.first == "VARTEXFONTS"; });
  // "$TEXMFVAR" is passed unexpanded for the TeX programs to expand, so it follows the TEXMFVAR
  // the child really gets, even one a caller appends later. A VARTEXFONTS set to the empty text
  // counts as named.
  if (!named) command.env.emplace_back("VARTEXFONTS", "$TEXMFVAR/fonts");
}

std::optional<std::string> tool_env_var(std::string_view name) {
  auto env = current_tool_env();
  for (const auto& [key, value] : env->vars) {
    if (key == name) return value;
  }
  // The copy supplies the terminating NUL that getenv needs and a string_view does not promise.
  return env_value(std::string(name).c_str());
}

std::optional<std::string> build_tool_path(const std::array<fs::path, 2>& first,
                                           std::string_view old) {
  const std::string& a = first[0].native();
  const std::string& b = first[1].native();
  std::vector<std::string_view> pieces{a, b};
  for (std::string_view entry : split_path_list(old)) {
    // An empty entry would make every tool search the working folder.
    if (entry.empty() || same_path(entry, a) || same_path(entry, b)) continue;
    pieces.push_back(entry);
  }
  std::string joined;
  for (std::string_view piece : pieces) {
    // PATH has no way to escape ":", so such a folder would be read as two entries. Pieces of
    // `old` were split at ":", so only the two front folders can fail here.
    if (piece.find(':') != std::string_view::npos) return std::nullopt;
    if (!joined.empty()) joined += ':';
    joined += piece;
  }
  return joined;
}

void adopt_process_tool_env(bool managed) {
  ToolEnv env;
  env.managed = managed;
  if (!managed) {
    set_tool_env(std::move(env));
    return;
  }
  std::string process_path = env_value("PATH").value_or("");
  std::optional<fs::path> tlmgr_folder;
  if (auto tlmgr = find_in_path(process_path, "tlmgr")) {
    std::error_code ec;
    // The folder is resolved rather than tlmgr itself, which may be a link leading out of it. The
    // last component of the result then serves as the platform name below.
    fs::path folder = fs::canonical(tlmgr->parent_path(), ec);
    if (!ec) tlmgr_folder = folder;
  }
  auto texmfhome = env_value("TEXMFHOME");
  if (texmfhome && tlmgr_folder) {
    fs::path platform = tlmgr_folder->filename();
    // Trailing slashes must go first: parent_path of "/u/texmf/" is "/u/texmf", not "/u", and the
    // engine folder would land inside TEXMFHOME.
    std::string home = *texmfhome;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    fs::path home_path(home);
    // False for "/" and for an empty text, which have no folder beside them.
    bool has_parent = home_path.has_relative_path();
    if (!platform.empty() && platform != "." && platform != ".." && has_parent) {
      // TEXMFHOME "/u/texmf" and a tlmgr folder ending in "x86_64-linux" give
      // "/u/engine/bin/x86_64-linux". Whether that folder exists is not checked.
      fs::path engine = home_path.parent_path() / "engine" / "bin" / platform;
      env.path = build_tool_path({*tlmgr_folder, engine}, process_path);
    }
  }
  if (!env_value("TEXMFCACHE")) {
    if (auto var = env_value("TEXMFVAR")) env.vars.emplace_back("TEXMFCACHE", *var);
  }
  set_tool_env(std::move(env));
}

std::string tail_lines(std::string_view text, size_t n) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, newline - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = newline + 1;
  }
  // The comparison keeps the unsigned subtraction from wrapping when there are fewer than `n`
  // lines. Three lines and n = 2 start at index 1; n = 0 starts past the end and gives an empty
  // text.
  size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    // Tests the index, not whether `out` is empty, so an empty first line keeps its newline: ""
    // and "b" give "\nb".
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace quor
