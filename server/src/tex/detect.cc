#include "tex/detect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/datadir.h"
#include "core/hash.h"
#include "core/jsonfile.h"
#include "core/jsonlimit.h"
#include "core/paths.h"
#include "core/runner.h"
#include "texlive/root.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kKpsewhichDeadline{10};
// How long one kpsewhich run of the probe may take (kKpsewhichDeadline unless a test shortened it).
std::atomic<int64_t> g_kpsewhich_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kKpsewhichDeadline).count()};

// Set once by init_tex, then never replaced: readers keep a plain pointer.
std::once_flag g_state_once;
std::unique_ptr<TexState> g_state;

std::mutex g_preparer_mutex;
std::function<void()> g_preparer;

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The identity of a file as far as a cache cares: where it is and what stat says of it; empty
// when it cannot be examined.
std::string file_stamp(const fs::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return "";
  return path.string() + "|" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) +
         "|" + std::to_string(info.st_size) + "|" + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec) + "|" + std::to_string(info.st_ctim.tv_sec) + "." +
         std::to_string(info.st_ctim.tv_nsec);
}

// What the kernel lookup depends on besides the files: the folder list, the kpsewhich found on
// it, and the variables kpathsea reads from the environment.
std::string kernel_probe_key(std::string_view list, const fs::path& kpsewhich) {
  std::string key = "list=" + std::string(list) + "\nkpsewhich=" + file_stamp(kpsewhich);
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view pair = *entry;
    if (pair.starts_with("TEX") || pair.starts_with("KPSE") || pair.starts_with("HOME=")) {
      key += "\n";
      key += pair;
    }
  }
  return key;
}

// Directories the freshness stamp of a search may look at; a search with more is not cached.
constexpr size_t kSearchStampDirs = 20000;

// The first line of a kpsewhich run on `list` with `args` that is not blank, trimmed (empty when
// every line is blank); none when the run failed or was cut short. Time this process stood
// stopped is no time kpsewhich took (run_limited_unstopped).
std::optional<std::string> kpsewhich_line(const fs::path& kpsewhich, std::string_view list,
                                          std::vector<std::string> args) {
  Command command;
  command.program = kpsewhich.string();
  command.args = std::move(args);
  command.env = {{"PATH", std::string(list)}};
  Result<RunOutput> run = run_limited_unstopped(
      command, std::chrono::milliseconds(g_kpsewhich_limit_ms.load()));
  if (!run || !run->success) return std::nullopt;
  for (std::string_view line : text_lines(run->output)) {
    if (!trim_white_space(line).empty()) return std::string(trim_white_space(line));
  }
  return std::string();
}

// Where kpathsea looked for latex.ltx: the elements of the search path of TeX input files
// (with "!!" in front of those it takes from ls-R alone, "//" for a folder and all below it),
// the folders of the ls-R databases, and the folders of texmf.cnf.
struct KernelSearch {
  std::vector<std::string> elements;
  std::vector<std::string> dbs;
  std::vector<std::string> cnf;

  // Each list with its kpsewhich format, which is also its name in the cache file.
  std::array<std::pair<const char*, std::vector<std::string>*>, 3> lists() {
    return {{{"tex", &elements}, {"ls-R", &dbs}, {"cnf", &cnf}}};
  }
};

// The three lists from three kpsewhich runs side by side (each costs about what the answer
// costs), so that a first start waits for one of them; none when one failed or could not start.
std::optional<KernelSearch> kernel_search(const fs::path& kpsewhich, std::string_view list) {
  KernelSearch search;
  auto lists = search.lists();
  std::array<std::optional<std::string>, std::tuple_size_v<decltype(lists)>> paths;
  std::vector<std::thread> runs;
  bool started = true;
  for (size_t i = 0; i < lists.size(); ++i) {
    try {
      runs.emplace_back([&, i] {
        paths[i] = kpsewhich_line(kpsewhich, list, {std::string("-show-path=") + lists[i].first});
      });
    } catch (const std::system_error&) {
      started = false;
      break;
    }
  }
  for (std::thread& run : runs) run.join();
  if (!started) return std::nullopt;
  for (size_t i = 0; i < lists.size(); ++i) {
    if (!paths[i]) return std::nullopt;
    const std::string& path = *paths[i];
    for (size_t begin = 0; begin <= path.size();) {
      size_t colon = path.find(':', begin);
      if (colon == std::string::npos) colon = path.size();
      if (colon > begin) lists[i].second->push_back(path.substr(begin, colon - begin));
      begin = colon + 1;
    }
  }
  return search;
}

// Adds to `stamp` the file_stamp of `folder` and, when `below`, of every folder under it whose
// name does not begin with "." (those kpathsea never enters), links followed as kpathsea
// follows them. False when the folders outnumber what `count` may still take.
bool stamp_folders(const fs::path& folder, bool below, size_t& count, std::string& stamp) {
  if (++count > kSearchStampDirs) return false;
  stamp += file_stamp(folder) + "\n";
  if (!below) return true;
  std::error_code ec;
  std::vector<fs::path> subfolders;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (it->path().filename().native().starts_with('.') || !it->is_directory(status_ec)) continue;
    subfolders.push_back(it->path());
  }
  std::sort(subfolders.begin(), subfolders.end());
  for (const fs::path& subfolder : subfolders) {
    if (!stamp_folders(subfolder, true, count, stamp)) return false;
  }
  return true;
}

// What a latex.ltx appearing anywhere in `search` changes: the texmf.cnf files, the ls-R
// databases (all that kpathsea reads of a "!!" tree), and every folder of the trees it searches
// on disk (a new file or folder changes its folder's time). None when the trees are too large.
std::optional<std::string> search_stamp(const KernelSearch& search) {
  std::string stamp;
  for (const std::string& folder : search.cnf) {
    stamp += file_stamp(fs::path(folder) / "texmf.cnf") + "\n";
  }
  for (const std::string& folder : search.dbs) {
    for (const char* name : {"ls-R", "ls-r"}) stamp += file_stamp(fs::path(folder) / name) + "\n";
  }
  size_t count = 0;
  for (const std::string& element : search.elements) {
    // Relative elements ("." first of all) name the folder a compile runs in, not a tree.
    if (element.starts_with("!!") || !element.starts_with('/')) continue;
    size_t below = element.find("//");
    std::string root = element.substr(0, below);
    stamp += element + "\n";
    if (!stamp_folders(root, below != std::string::npos, count, stamp)) return std::nullopt;
  }
  return sha256_hex(stamp);
}

// Every process start asks for the own TeX's kernel date; running kpsewhich for it costs more
// than the rest of a command's start, so the answer is kept in the user's cache folder (never in
// the data directory, whose entries tell a fresh installation from an upgrade) and reused while
// kpsewhich, the latex.ltx it found, the environment and every tree of its search are unchanged.
std::optional<fs::path> kernel_probe_cache() {
  std::optional<fs::path> cache = user_cache_home();
  if (!cache) return std::nullopt;
  return *cache / "quor" / "kernel-probe-v1.json";
}

std::optional<std::string> cached_kernel(const fs::path& cache, const std::string& key, bool& hit) {
  hit = false;
  std::string text;
  if (read_regular_file(cache, text, 65536)) return std::nullopt;
  std::optional<nlohmann::json> parsed = parse_json_bounded(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& cached = *parsed;
  // A field of another type than the one written reads as a mismatch, never as an error.
  auto text_of = [&](const char* name) {
    auto found = cached.find(name);
    return found != cached.end() && found->is_string() ? found->get<std::string>()
                                                        : std::string();
  };
  auto field = [&](const char* name) -> const nlohmann::json& {
    static const nlohmann::json kNone;
    auto found = cached.find(name);
    return found != cached.end() ? *found : kNone;
  };
  if (text_of("key") != key) return std::nullopt;
  const nlohmann::json& file = field("file");
  const nlohmann::json& kernel = field("kernel");
  if (!file.is_string() || !(kernel.is_string() || kernel.is_null())) return std::nullopt;
  // Only a file of a tree answers: a relative one was found in a working folder, never a tree.
  if (!file.get<std::string>().starts_with('/')) return std::nullopt;
  if (text_of("fileStamp") != file_stamp(file.get<std::string>())) return std::nullopt;
  const nlohmann::json& searched = field("search");
  if (!searched.is_object()) return std::nullopt;
  KernelSearch search;
  for (auto [name, parts] : search.lists()) {
    auto found = searched.find(name);
    if (found == searched.end() || !found->is_array()) return std::nullopt;
    const nlohmann::json& list = *found;
    for (const nlohmann::json& part : list) {
      if (!part.is_string()) return std::nullopt;
      parts->push_back(part.get<std::string>());
    }
  }
  std::optional<std::string> stamp = search_stamp(search);
  if (!stamp || text_of("searchStamp") != *stamp) return std::nullopt;
  hit = true;
  return kernel.is_string() ? std::optional<std::string>(kernel.get<std::string>()) : std::nullopt;
}

std::optional<std::string> probe_kernel(std::string_view list) {
  std::optional<fs::path> kpsewhich = find_in_path(list, "kpsewhich");
  if (!kpsewhich) return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::canonical(*kpsewhich, ec);
  std::string key = kernel_probe_key(list, ec ? *kpsewhich : resolved);
  std::optional<fs::path> cache = kernel_probe_cache();
  bool hit = false;
  std::optional<std::string> kernel;
  if (cache) kernel = cached_kernel(*cache, key, hit);
  if (hit) return kernel;

  // The search is stamped before it is asked: a tree that changes meanwhile leaves a stamp that
  // no longer matches, never a stale answer under a current stamp.
  std::optional<KernelSearch> search;
  std::optional<std::string> stamp;
  if (cache && is_valid_utf8(key)) search = kernel_search(*kpsewhich, list);
  if (search) stamp = search_stamp(*search);

  std::optional<std::string> path = kpsewhich_line(*kpsewhich, list, {"latex.ltx"});
  // Only an absolute answer names a file of a tree; "./latex.ltx" lay in the working folder.
  if (!path || !path->starts_with('/') || !fs::is_regular_file(*path, ec)) return std::nullopt;
  std::optional<std::string> text = read_file_bytes(*path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  kernel = kernel_date_of(*text);
  if (!stamp || !is_valid_utf8(*path)) return kernel;  // nowhere to keep it, or not as JSON
  nlohmann::json parts = nlohmann::json::object();
  for (auto [name, list_parts] : search->lists()) {
    for (const std::string& part : *list_parts) {
      if (!is_valid_utf8(part)) return kernel;
    }
    parts[name] = *list_parts;
  }
  fs::create_directories(cache->parent_path(), ec);
  (void)write_json_atomic(*cache, nlohmann::json{{"key", key},
                                                 {"file", *path},
                                                 {"fileStamp", file_stamp(*path)},
                                                 {"search", parts},
                                                 {"searchStamp", *stamp},
                                                 {"kernel", kernel ? nlohmann::json(*kernel)
                                                                   : nlohmann::json()}});
  return kernel;
}

// The one-time move of an unversioned per-user tree into the 2026 tree.
void move_unversioned_tree(const fs::path& texlive, const fs::path& tree) {
  std::error_code ec;
  if (fs::exists(tree, ec) || !fs::exists(texlive / "texmf", ec)) return;
  fs::create_directories(tree, ec);
  for (const char* name : {"texmf", "texmf-var", "texmf-config"}) {
    if (fs::exists(fs::symlink_status(texlive / name, ec))) fs::rename(texlive / name, tree / name, ec);
  }
}

}  // namespace

std::string_view tex_kind_name(TexKind kind) {
  switch (kind) {
    case TexKind::miktex: return "miktex";
    case TexKind::texlive: return "texlive";
    case TexKind::other: return "other";
  }
  return "other";
}

std::optional<OwnTex> TexState::own_tex() const {
  std::shared_lock lock(own_mutex);
  return own;
}

std::string_view tex_platform() {
#if defined(__x86_64__)
  return "x86_64-linux";
#elif defined(__aarch64__)
  return "aarch64-linux";
#else
  return "i386-linux";
#endif
}

std::optional<fs::path> find_builtin_tex_root() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  fs::path root = fs::canonical(exe.parent_path() / ".." / "share" / "quor" / "texlive", ec);
  if (ec || !fs::is_regular_file(root / "bin" / tex_platform() / "xelatex", ec)) return std::nullopt;
  return root;
}

std::optional<uint32_t> read_release_year(const fs::path& root) {
  std::optional<std::string> text = read_file_bytes(root / "release-texlive.txt");
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string_view line = *text;
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  size_t space = line.rfind(' ');
  std::string_view word = space == std::string_view::npos ? line : line.substr(space + 1);
  if (word.size() < 4) return std::nullopt;
  uint32_t year = 0;
  for (char c : word.substr(0, 4)) {
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + static_cast<uint32_t>(c - '0');
  }
  return year;
}

fs::path user_tree_dir(std::optional<uint32_t> year) {
  fs::path texlive = data_dir() / "texlive";
  return year ? texlive / std::to_string(*year) : texlive;
}

bool is_date_text(std::string_view t) {
  if (t.size() != 10) return false;
  for (size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? t[i] != '-' : (t[i] < '0' || t[i] > '9')) return false;
  }
  return true;
}

std::optional<std::string> kernel_date_of(std::string_view text) {
  size_t at = text.find("\\edef\\fmtversion");
  if (at == std::string_view::npos) at = text.find("\\def\\fmtversion");
  if (at == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kName = "\\fmtversion";
  size_t p = skip_white_space(text, text.find(kName, at) + kName.size());
  if (p >= text.size() || text[p] != '{') return std::nullopt;
  size_t close = text.find('}', p + 1);
  std::string date(trim_white_space(text.substr(p + 1, close == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : close - p - 1)));
  for (char& c : date) {
    if (c == '/') c = '-';
  }
  if (!is_date_text(date)) return std::nullopt;
  return date;
}

void set_own_tex_probe_limit(std::chrono::milliseconds limit) {
  g_kpsewhich_limit_ms = limit.count();
}

std::optional<OwnTex> probe_own_tex(std::string_view list) {
  std::optional<fs::path> xelatex = find_in_path(list, "xelatex");
  if (!xelatex || !find_in_path(list, "pdflatex")) return std::nullopt;
  OwnTex own;
  own.bin = lossy_utf8(xelatex->parent_path().string());
  own.kernel = probe_kernel(list);
  std::error_code ec;
  fs::path resolved = fs::canonical(*xelatex, ec);
  std::string lowered = (ec ? *xelatex : resolved).string();
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  bool tlmgr = find_in_path(list, "tlmgr").has_value();
  if (lowered.find("miktex") != std::string::npos) {
    own.kind = TexKind::miktex;
  } else if (find_in_path(list, "initexmf") && !tlmgr) {
    own.kind = TexKind::miktex;
  } else if (tlmgr) {
    own.kind = TexKind::texlive;
  } else {
    own.kind = TexKind::other;
  }
  own.old = own.kernel && *own.kernel < kKernelFloor;
  return own;
}

std::unique_ptr<TexState> build_tex_state(const std::optional<fs::path>& builtin_root) {
  auto state = std::make_unique<TexState>();
  std::string path = env_text("PATH").value_or("");
  if (builtin_root) {
    state->builtin_year = read_release_year(*builtin_root);
    fs::path tree = user_tree_dir(state->builtin_year);
    if (state->builtin_year == 2026u) move_unversioned_tree(tree.parent_path(), tree);
    ToolEnv env;
    env.managed = true;
    env.vars = {{"TEXMFHOME", (tree / "texmf").string()},
                {"TEXMFVAR", (tree / "texmf-var").string()},
                {"TEXMFCONFIG", (tree / "texmf-config").string()}};
    if (!std::getenv("TEXMFCACHE")) env.vars.emplace_back("TEXMFCACHE", (tree / "texmf-var").string());
    std::error_code ec;
    fs::path bin = *builtin_root / "bin" / tex_platform();
    fs::path resolved = fs::canonical(bin, ec);
    fs::path engines = tree / "engine" / "bin" / tex_platform();
    env.path = build_tool_path({ec ? bin : resolved, engines}, path);
    state->builtin_env = std::move(env);
  }
  state->own = probe_own_tex(path);
  std::optional<std::string> forced = env_text("QUOR_TEX");
  state->forced = forced && is_valid_utf8(*forced) && *forced == "bundled";
  return state;
}

ToolEnv choose_tool_env(const TexState& state, TexChoice choice) {
  if (!state.builtin_env) return ToolEnv{};
  if (state.forced || choice == TexChoice::bundled) return *state.builtin_env;
  std::optional<OwnTex> own = state.own_tex();
  if (!own) return *state.builtin_env;
  if (choice == TexChoice::own) return ToolEnv{};
  return own->old ? *state.builtin_env : ToolEnv{};
}

bool init_tex(const std::optional<fs::path>& builtin_root) {
  std::unique_ptr<TexState> state = build_tex_state(builtin_root);
  TexChoice choice = load_settings(data_dir() / "settings.json").tex;
  ToolEnv env = choose_tool_env(*state, choice);
  bool managed = env.managed;
  set_tool_env(std::move(env));
  std::call_once(g_state_once, [&] { g_state = std::move(state); });
  return managed;
}

const TexState* tex_state() { return g_state.get(); }

bool apply_tex_choice(TexChoice choice) {
  const TexState* state = tex_state();
  if (!state) return false;
  ToolEnv candidate = choose_tool_env(*state, choice);
  if (candidate.managed == current_tool_env()->managed) return false;
  set_tool_env(std::move(candidate));
  forget_tlmgr_caches();
  return true;
}

void switch_tex_choice(TexChoice choice) {
  if (!apply_tex_choice(choice)) return;
  std::function<void()> prepare;
  {
    std::lock_guard lock(g_preparer_mutex);
    prepare = g_preparer;
  }
  if (!prepare) return;
  try {
    std::thread(std::move(prepare)).detach();
  } catch (const std::system_error&) {
    // Nothing depends on the preparation having started.
  }
}

void refresh_own_tex() {
  if (const TexState* state = tex_state()) {
    std::optional<OwnTex> own = probe_own_tex(env_text("PATH").value_or(""));
    std::unique_lock lock(state->own_mutex);
    state->own = std::move(own);
  }
  forget_tlmgr_caches();
}

void set_managed_tex_preparer(std::function<void()> prepare) {
  std::lock_guard lock(g_preparer_mutex);
  g_preparer = std::move(prepare);
}

}  // namespace quor
