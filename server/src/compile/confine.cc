#include "compile/confine.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/datadir.h"
#include "core/hash.h"
#include "core/jsonfile.h"
#include "core/landlock.h"
#include "core/toolenv.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// The devices a TeX program or its tools open for writing; the rest of /dev (shared memory,
// disks, other terminals) stays closed.
constexpr const char* kWriteDevices[] = {"/dev/null",   "/dev/zero",    "/dev/full",
                                         "/dev/random", "/dev/urandom", "/dev/tty"};

// Where luaotfload keeps its font database and its font caches beneath a cache folder.
constexpr const char* kNamesFolder = "luatex-cache/generic/names";
constexpr const char* kFontCacheProbe = "luatex-cache/generic/fonts/otl/lmroman10-regular.luc";
constexpr const char* kNamesIndexes[] = {"luaotfload-names.luc.gz", "luaotfload-names.luc",
                                         "luaotfload-names.lua.gz", "luaotfload-names.lua"};

// Text LaTeX sets in its default fonts under LuaTeX, in the sizes, series and shapes a document
// commonly asks for, so that their luaotfload caches are made once for every project.
constexpr const char* kWarmDocument =
    "\\documentclass{article}\n\\begin{document}\n"
    "\\tiny a\\scriptsize a\\footnotesize a\\small a\\normalsize a\\large a\\Large a\\LARGE a"
    "\\huge a\\Huge a\n"
    "\\bfseries\\tiny a\\scriptsize a\\footnotesize a\\small a\\normalsize a\\large a\\Large a"
    "\\LARGE a\\huge a\\Huge a\n"
    "\\mdseries\\itshape\\tiny a\\scriptsize a\\footnotesize a\\small a\\normalsize a\\large a"
    "\\Large a\\bfseries a\n"
    "\\mdseries\\upshape\\slshape a\\scshape a\\ttfamily\\upshape a\\bfseries a\\itshape a"
    "\\sffamily\\mdseries\\upshape a\\bfseries a\\itshape a\n"
    "$x^{y^z}$\n\\end{document}\n";

// The user's shared variable tree and cache folders, as kpathsea sees them for the tool
// environment.
struct SharedTex {
  std::optional<fs::path> var;   // TEXMFVAR
  std::vector<fs::path> caches;  // TEXMFCACHE, in order; TEXMFVAR when it names none
};

// Splits a kpathsea path list (":" or ";" separated, "!!" marks) into absolute folders.
void add_folders(std::string_view list, std::vector<fs::path>& folders) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(":;", start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    start = end + 1;
    while (item.starts_with("!!")) item.remove_prefix(2);
    if (item.empty() || item.front() != '/' || item.find_first_of("{}$,\n") != std::string_view::npos) {
      continue;
    }
    fs::path folder = fs::path(std::string(item)).lexically_normal();
    bool known = false;
    for (const fs::path& have : folders) known = known || have == folder;
    if (!known) folders.push_back(folder);
  }
}

// What kpathsea's answer depends on: the tool environment's PATH and variables, and the
// process's HOME and kpathsea variables.
std::string tool_env_key() {
  auto env = current_tool_env();
  std::string key = env->path.value_or("");
  for (const auto& [name, value] : env->vars) key += "\n" + name + "=" + value;
  for (const char* name : {"HOME", "PATH", "TEXMFVAR", "TEXMFCACHE", "TEXMFSYSVAR", "TEXMFCNF"}) {
    const char* value = std::getenv(name);
    key += "\n";
    key += name;
    if (value != nullptr) key += std::string("=") + value;
  }
  return key;
}

// kpathsea's TEXMFVAR and TEXMFCACHE for the current tool environment. kpathsea is asked at most
// once per tool environment and HOME (a kpsewhich run of at most 10 s, no lock held across it).
SharedTex shared_tex() {
  static std::mutex mutex;
  static std::map<std::string, SharedTex> answers;
  const std::string key = tool_env_key();
  {
    std::lock_guard lock(mutex);
    auto found = answers.find(key);
    if (found != answers.end()) return found->second;
  }
  SharedTex shared;
  Command command = tool_command("kpsewhich");
  command.args = {"-expand-var=$TEXMFVAR\n$TEXMFCACHE"};
  auto run = run_limited(command, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (run.ok() && run->success) {
    std::string_view text = run->output;
    size_t newline = text.find('\n');
    std::vector<fs::path> var;
    add_folders(text.substr(0, newline), var);
    if (!var.empty()) shared.var = var.front();
    if (newline != std::string_view::npos) {
      std::string_view rest = text.substr(newline + 1);
      add_folders(rest.substr(0, rest.find('\n')), shared.caches);
    }
    if (shared.caches.empty() && shared.var) shared.caches.push_back(*shared.var);
  }
  std::lock_guard lock(mutex);
  if (answers.size() > 16) answers.clear();
  answers.emplace(key, shared);
  return shared;
}

// The modification time of the first luaotfload font database file in `folder`, if any.
std::optional<fs::file_time_type> names_index_time(const fs::path& folder) {
  std::error_code ec;
  for (const char* name : kNamesIndexes) {
    fs::file_time_type time = fs::last_write_time(folder / name, ec);
    if (!ec) return time;
  }
  return std::nullopt;
}

// The names folder of the first cache folder that holds a font database (luaotfload loads it
// only from the folder it writes to, so a project's tree needs its own copy).
std::optional<fs::path> shared_names_folder(const std::vector<fs::path>& caches) {
  for (const fs::path& cache : caches) {
    fs::path folder = cache / kNamesFolder;
    if (names_index_time(folder)) return folder;
  }
  return std::nullopt;
}

// Copies the shared font database into `var_tree` when the tree has none or an older one; each
// file goes to a temporary sibling and is renamed into place, so a compile never reads half a
// copy.
void seed_font_database(const fs::path& var_tree, const std::vector<fs::path>& caches) {
  std::optional<fs::path> shared = shared_names_folder(caches);
  if (!shared) return;
  fs::path own = var_tree / kNamesFolder;
  std::optional<fs::file_time_type> own_time = names_index_time(own);
  if (own_time && *own_time >= *names_index_time(*shared)) return;
  std::error_code ec;
  fs::create_directories(own, ec);
  if (ec) return;
  static std::atomic<unsigned> counter{0};
  for (const fs::directory_entry& entry : fs::directory_iterator(*shared, ec)) {
    if (!entry.is_regular_file(ec) || ec) continue;
    fs::path target = own / entry.path().filename();
    fs::path temp = own / (entry.path().filename().native() + ".tmp-" +
                           std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::error_code copy_ec;
    if (!fs::copy_file(entry.path(), temp, fs::copy_options::overwrite_existing, copy_ec)) {
      fs::remove(temp, copy_ec);
      continue;
    }
    fs::last_write_time(temp, entry.last_write_time(copy_ec), copy_ec);
    fs::rename(temp, target, copy_ec);
    if (copy_ec) fs::remove(temp, copy_ec);
  }
}

// Runs `command` for at most 300 s; the outcome is not needed.
void run_fill_step(Command command) {
  (void)run_limited(command, std::chrono::steady_clock::now() + std::chrono::seconds(300));
}

// Sets `name` in the command's environment, over any earlier value.
void set_env(Command& command, const char* name, std::string value) {
  command.env.emplace_back(name, std::move(value));
}

bool is_luatex(const Command& command) {
  std::string name = fs::path(command.program).filename().native();
  return name == "lualatex" || name == "luatex" || name == "luahbtex" || name == "lualatex-dev";
}

}  // namespace

fs::path project_var_tree(const fs::path& project_dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(project_dir, ec);
  return data_dir() / "texmf-projects" /
         hash_path_hex(ec ? project_dir : absolute.lexically_normal());
}

Confinement compile_confinement(const fs::path& out_dir, const fs::path& project_dir) {
  fs::path tree = project_var_tree(project_dir);
  // The record beside the tree (out of the compile's reach) lets the housekeeping drop the tree
  // of a project folder that is gone.
  fs::path record = tree.native() + ".project";
  std::error_code ec;
  if (!fs::exists(record, ec)) {
    fs::create_directories(tree.parent_path(), ec);
    fs::path absolute = fs::absolute(project_dir, ec);
    (void)write_bytes_atomic(record, (ec ? project_dir : absolute.lexically_normal()).native());
  }
  return compile_confinement_in(out_dir, project_dir, tree);
}

void prune_project_var_trees() {
  const fs::path root = data_dir() / "texmf-projects";
  std::error_code ec;
  std::vector<fs::path> records;
  for (const fs::directory_entry& entry : fs::directory_iterator(root, ec)) {
    if (entry.path().extension() == ".project") records.push_back(entry.path());
  }
  for (const fs::path& record : records) {
    std::optional<std::string> project = read_file_bytes(record, 64 * 1024);
    if (!project || project->empty() || project->front() != '/') continue;
    std::error_code stat_ec;
    fs::file_status status = fs::status(*project, stat_ec);
    if (fs::is_directory(status) || (stat_ec && stat_ec != std::errc::no_such_file_or_directory &&
                                     stat_ec != std::errc::not_a_directory)) {
      continue;
    }
    fs::path tree = record;
    tree.replace_extension();
    std::error_code remove_ec;
    fs::remove_all(tree, remove_ec);
    if (!remove_ec) fs::remove(record, remove_ec);
  }
}

Confinement compile_confinement_in(const fs::path& out_dir, const fs::path& project_dir,
                                   const fs::path& var_tree) {
  Confinement confinement;
  std::error_code ec;
  for (const fs::path& folder : {out_dir, project_dir, var_tree}) {
    fs::path absolute = fs::absolute(folder, ec);
    confinement.write_beneath.push_back(ec ? folder : absolute.lexically_normal());
  }
  // Landlock can only allow a folder that exists, and mktexpk, luaotfload and fontconfig write
  // into the tree on first use.
  fs::create_directories(confinement.write_beneath[2], ec);
  for (const char* device : kWriteDevices) confinement.write_beneath.emplace_back(device);
  return confinement;
}

void confine_compile_command(Command& command, const Confinement& confinement) {
  const auto& writes = confinement.write_beneath;
  if (writes.size() > 2) {
    const fs::path& tree = writes[2];
    SharedTex shared = shared_tex();
    if (is_luatex(command)) {
      fill_shared_tex_caches();
      seed_font_database(tree, shared.caches);
    }
    std::string caches = tree.native();
    for (const fs::path& cache : shared.caches) {
      if (cache != tree) caches += ":" + cache.native();
    }
    set_env(command, "TEXMFVAR", tree.native());
    set_env(command, "VARTEXFONTS", (tree / "fonts").native());
    set_env(command, "TEXMFCACHE", caches);
    if (shared.var && *shared.var != tree) {
      std::optional<std::string> trees;
      for (const auto& [name, value] : command.env) {
        if (name == "TEXMFAUXTREES") trees = value;
      }
      if (!trees) trees = tool_env_var("TEXMFAUXTREES");
      std::string value = trees.value_or("");
      if (!value.empty() && value.back() != ',') value += ',';
      set_env(command, "TEXMFAUXTREES", value + shared.var->native() + ",");
    }
  }
  if (!writes.empty()) set_env(command, "TMPDIR", writes.front().native());
  command.confine = confinement;
}

void fill_shared_tex_caches() {
  static std::mutex mutex;
  static std::set<std::string> filled;
  // Held across the runs: a compile that needs the caches waits for a fill in progress.
  std::lock_guard lock(mutex);
  const std::string key = tool_env_key();
  if (filled.contains(key)) return;
  if (filled.size() > 16) filled.clear();
  filled.insert(key);
  const SharedTex shared = shared_tex();
  if (shared.caches.empty()) return;

  if (!shared_names_folder(shared.caches)) {
    Command update = tool_command("luaotfload-tool");
    update.args = {"--update"};
    run_fill_step(std::move(update));
  }

  bool cached = false;
  for (const fs::path& cache : shared.caches) {
    std::error_code ec;
    cached = cached || fs::exists(cache / kFontCacheProbe, ec);
  }
  if (cached) return;
  std::error_code temp_ec;
  fs::path temp = fs::temp_directory_path(temp_ec);
  std::string pattern = ((temp_ec ? fs::path("/tmp") : temp) / "quor-fontcache-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) return;
  fs::path folder = pattern;
  if (!write_bytes_atomic(folder / "fonts.tex", kWarmDocument)) {
    Command warm = tool_command("lualatex");
    warm.cwd = folder;
    warm.args = {"-interaction=nonstopmode", "-halt-on-error", "-output-directory=" + folder.native(),
                 "fonts.tex"};
    warm.env.emplace_back("TMPDIR", folder.native());
    run_fill_step(std::move(warm));
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace quor
