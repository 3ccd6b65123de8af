#include "compile/confine.h"

#include <fcntl.h>
#include <stdlib.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/beneath.h"
#include "core/datadir.h"
#include "core/fs_util.h"
#include "core/hash.h"
#include "core/jsonfile.h"
#include "core/landlock.h"
#include "core/paths.h"
#include "core/toolenv.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// The devices a TeX program or its tools open for writing; the rest of /dev (shared memory,
// disks, terminals, the controlling one included) stays closed.
constexpr const char* kWriteDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                                         "/dev/urandom"};

// What follows a tree's name in the name of a tree made for one compile alone, before the
// process id and a count.
constexpr const char* kOwnTreeMark = ".own-";

// The most names of a folder looked at for leftovers (trees made for single compiles, scratch
// folders of earlier fills).
constexpr size_t kMostNames = 1000000;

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

// The modification time of the first luaotfload font database file in the folder `dir`, if any;
// only a regular file counts, a link is never followed.
std::optional<struct timespec> names_index_time_at(int dir) {
  for (const char* name : kNamesIndexes) {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      return st.st_mtim;
    }
  }
  return std::nullopt;
}

// names_index_time_at for the folder at `folder`.
std::optional<struct timespec> names_index_time(const fs::path& folder) {
  UniqueFd dir;
  if (open_folder(folder, dir)) return std::nullopt;
  return names_index_time_at(dir.get());
}

bool time_before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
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

// Opens the folder `tree` itself, never through a link in its place (its own folder is out of a
// compile's reach; what is inside is not).
std::error_code open_tree(const fs::path& tree, UniqueFd& out) {
  UniqueFd parent;
  if (auto err = open_folder(tree.parent_path(), parent)) return err;
  return open_beneath_no_links(parent.get(), tree.filename().native(),
                               O_PATH | O_DIRECTORY, 0, out);
}

// Copies the shared font database into `var_tree` when the tree has none or an older one. A
// compile can write the tree, so everything there goes by descriptor and follows no link: a link
// or file where a folder of the way is wanted is replaced by a folder, and each file is copied
// into a new temporary sibling (created exclusively, never through a link) and renamed into
// place, so a compile never reads half a copy.
void seed_font_database(const fs::path& var_tree, const std::vector<fs::path>& caches) {
  std::optional<fs::path> shared = shared_names_folder(caches);
  if (!shared) return;
  UniqueFd source;
  if (open_folder(*shared, source)) return;
  std::optional<struct timespec> shared_time = names_index_time_at(source.get());
  UniqueFd tree;
  if (!shared_time || open_tree(var_tree, tree)) return;
  UniqueFd own;
  if (!open_beneath_no_links(tree.get(), kNamesFolder, O_PATH | O_DIRECTORY, 0, own)) {
    std::optional<struct timespec> own_time = names_index_time_at(own.get());
    if (own_time && !time_before(*own_time, *shared_time)) return;
  }
  if (make_folders_replacing(tree.get(), kNamesFolder, own)) return;
  std::error_code ec;
  static std::atomic<unsigned> counter{0};
  for (const fs::directory_entry& entry : fs::directory_iterator(*shared, ec)) {
    std::string name = entry.path().filename().native();
    struct stat st;
    if (::fstatat(source.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    std::string temp = name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    CopyRecord made;
    if (copy_item_at(source.get(), name, own.get(), temp, made)) {
      undo_copy(own.get(), made);
      continue;
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ::utimensat(own.get(), temp.c_str(), times, AT_SYMLINK_NOFOLLOW);
    // A link or file at the final name is replaced itself; a folder there keeps it.
    if (::renameat(own.get(), temp.c_str(), own.get(), name.c_str()) != 0) {
      undo_copy(own.get(), made);
    }
  }
}

// How long one step of a fill may run.
constexpr std::chrono::seconds kFillStepLimit{300};

// Runs the fill step `command` (described as `what`) for at most kFillStepLimit; what went wrong,
// or none when it ran to a good end.
std::optional<std::string> run_fill_step(Command command, const std::string& what) {
  auto run = run_limited(command, std::chrono::steady_clock::now() + kFillStepLimit);
  if (!run.ok()) {
    auto detail = run.fail().params.find("detail");
    return what + " 启动不了：" +
           (detail != run.fail().params.end() && detail->is_string() ? detail->get<std::string>()
                                                                     : run.fail().message);
  }
  if (run->timed_out) {
    return what + " 超过 " + std::to_string(kFillStepLimit.count()) + " 秒没有结束，已终止";
  }
  if (!run->success) return what + " 没有正常结束";
  return std::nullopt;
}

// The name beginning of a fill's scratch folder.
constexpr std::string_view kFillFolderPrefix = "quor-fontcache-";

// A fill's scratch folder in the fills' folder (no name until it is made), locked while the fill
// uses it, and removed when the object goes.
struct FillFolder {
  fs::path root;  // the fills' folder
  UniqueFd parent;  // open on `root`
  HeldLock root_lock;  // the fills' folder's lock, while held
  std::string name;  // none until the folder is made
  FolderLock lock;  // exclusive: a later fill leaves the folder alone while this one runs

  FillFolder() = default;
  FillFolder(FillFolder&&) = default;
  FillFolder& operator=(FillFolder&&) = delete;
  ~FillFolder() {
    if (parent && !name.empty()) remove_tree_at(parent.get(), name);
  }
  fs::path path() const { return root / name; }
};

// The folder where fills make their scratch folders, in the data folder, open and locked (its
// lock file "fontcache-fill" among the data folder's locks, core/data_locks.h): a fill makes and
// locks its folder, and removes what earlier fills left, with it locked, so that no fill takes a
// folder just made and not yet locked for a leftover. The folder is this user's own and closed
// to others (0700) and never reached through a link, and its lock file is one that no other user
// could open, so no other user can hold its lock: a shared temporary folder would let any user
// stall every fill. The lock is waited for until `deadline`. None, with
// `trouble` saying why, when the folder is a link, another user's or no folder, or its lock was
// not had in time.
std::optional<FillFolder> locked_fill_root(LockDeadline deadline,
                                           std::optional<FolderTrouble>& trouble) {
  FillFolder fills;
  fills.root = data_dir() / "fontcache-fill";
  uid_t owner = 0;
  if (std::error_code err = make_private_folder(fills.root, fills.parent, &owner)) {
    trouble = FolderTrouble{"建不了预热用的文件夹 " + lossy_utf8(fills.root.string()) + "：" +
                            private_folder_problem(fills.root, err, owner)};
    return std::nullopt;
  }
  if (lock_data_lock("fontcache-fill", LOCK_EX, deadline, fills.root_lock, trouble) !=
      LockTake::Held) {
    return std::nullopt;
  }
  return fills;
}

// Removes the scratch folders that earlier fills left: a fill cut short (its process stopped or
// killed during the warm-up) leaves its folder. Only folders of this user that no running fill
// holds are removed.
void remove_fill_leftovers(LockDeadline deadline, std::optional<FolderTrouble>& trouble) {
  std::optional<FillFolder> fills = locked_fill_root(deadline, trouble);
  if (!fills) return;
  const int dir = fills->parent.get();
  for (const std::string& name : folder_names(dir, kMostNames)) {
    struct stat st;
    FolderLock claim;
    if (name.starts_with(kFillFolderPrefix) &&
        ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid() &&
        lock_folder_at(dir, name, LOCK_EX | LOCK_NB, claim) == FolderLock::Take::Held) {
      remove_tree_at(dir, name);
    }
  }
  fills->root_lock.release();
}

// Makes the scratch folder of a fill (mkdtemp, 0700) and locks it; none when no folder can be
// made and locked (`trouble` says why when the fills' folder itself was in the way).
std::optional<FillFolder> make_fill_folder(LockDeadline deadline,
                                           std::optional<FolderTrouble>& trouble) {
  std::optional<FillFolder> made = locked_fill_root(deadline, trouble);
  if (!made) return std::nullopt;
  std::string pattern = (made->root / (std::string(kFillFolderPrefix) + "XXXXXX")).native();
  bool ok = ::mkdtemp(pattern.data()) != nullptr;
  if (ok) {
    made->name = fs::path(pattern).filename().native();
    ok = lock_folder_at(made->parent.get(), made->name, LOCK_EX | LOCK_NB, made->lock) ==
         FolderLock::Take::Held;
  }
  made->root_lock.release();
  if (!ok) return std::nullopt;
  return made;
}

// Sets `name` in the command's environment, over any earlier value.
void set_env(Command& command, const char* name, std::string value) {
  command.env.emplace_back(name, std::move(value));
}

bool is_luatex(const Command& command) {
  std::string name = fs::path(command.program).filename().native();
  return name == "lualatex" || name == "luatex" || name == "luahbtex" || name == "lualatex-dev";
}

// The folder of every project's variable tree and of the trees' records.
fs::path trees_root() { return data_dir() / "texmf-projects"; }

// The lock file of the trees' folder among the data folder's locks.
constexpr const char* kTreesLock = "texmf-projects";

// The path a project folder's tree is named after: the folder's canonical path, or its absolute
// lexically normal one when it does not resolve, without a trailing separator.
fs::path tree_key(const fs::path& project_dir) {
  std::error_code ec;
  fs::path path = fs::canonical(project_dir, ec);
  if (ec) {
    path = fs::absolute(project_dir, ec);
    path = (ec ? project_dir : path).lexically_normal();
  }
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The name of a tree: the SHA-256 of the whole key path, separators included, so that two
// different paths never share one.
std::string tree_name(const fs::path& key) { return sha256_hex(key.native()); }

std::string record_name(const std::string& tree) { return tree + ".project"; }

// The tree whose record is named `record`.
std::string tree_of_record(const std::string& record) {
  return record.substr(0, record.size() - std::string_view(".project").size());
}

// What a tree belongs to: the project folder at `path`, that very folder.
struct TreeRecord {
  std::string path;
  FolderIdentity folder;
};

// The record of the folder at `path` as it is now (links followed), or none when it is not a
// folder or cannot be examined; `error` is the errno of the failure (0 when it is no folder).
std::optional<TreeRecord> folder_record(const fs::path& path, int* error = nullptr) {
  if (error != nullptr) *error = 0;
  UniqueFd fd = open_project_folder(path);
  if (!fd) {
    if (error != nullptr && errno != ENOTDIR) *error = errno;
    return std::nullopt;
  }
  std::optional<FolderIdentity> folder = folder_identity(fd.get(), error);
  if (!folder) return std::nullopt;
  return TreeRecord{.path = path.native(), .folder = *folder};
}

std::string record_text(const TreeRecord& record) {
  const FolderIdentity& folder = record.folder;
  nlohmann::json value = {{"path", record.path}, {"dev", folder.dev}, {"ino", folder.ino}};
  value["birth"] = folder.birth ? nlohmann::json::array({folder.birth->first, folder.birth->second})
                                : nlohmann::json(nullptr);
  value["generation"] =
      folder.generation ? nlohmann::json(*folder.generation) : nlohmann::json(nullptr);
  return value.dump();
}

// The bytes of the record `name` of the folder `root` (read without following a link), or none
// when there is no such regular file or it cannot be read.
std::optional<std::string> record_bytes(int root, const std::string& name) {
  UniqueFd fd(::openat(root, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::string text;
  // One that someone else could have written reads as missing.
  if (!fd || not_own_alone(fd.get(), name) || read_regular_fd(fd.get(), text, 64 * 1024)) {
    return std::nullopt;
  }
  return text;
}

// The record whose bytes are `text`. `old_path` gets the text of a record of the former kind
// (the bare path of the folder, with no identity).
std::optional<TreeRecord> parse_record(const std::string& text,
                                       std::optional<std::string>* old_path = nullptr) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    if (old_path != nullptr && !text.empty() && text.front() == '/') *old_path = text;
    return std::nullopt;
  }
  const nlohmann::json& path = value["path"];
  const nlohmann::json& dev = value["dev"];
  const nlohmann::json& ino = value["ino"];
  const nlohmann::json& birth = value["birth"];
  const nlohmann::json& generation = value["generation"];
  if (!path.is_string() || !dev.is_number_unsigned() || !ino.is_number_unsigned()) {
    return std::nullopt;
  }
  TreeRecord record{.path = path.get<std::string>(),
                    .folder = {.dev = dev.get<uint64_t>(), .ino = ino.get<uint64_t>()}};
  if (birth.is_array() && birth.size() == 2 && birth[0].is_number_integer() &&
      birth[1].is_number_unsigned()) {
    record.folder.birth = {{birth[0].get<int64_t>(), birth[1].get<uint32_t>()}};
  } else if (!birth.is_null()) {
    return std::nullopt;
  }
  if (generation.is_number_unsigned()) {
    record.folder.generation = generation.get<uint32_t>();
  } else if (!generation.is_null()) {
    return std::nullopt;
  }
  return record;
}

// The record `name` of the folder `root`.
std::optional<TreeRecord> read_record(int root, const std::string& name) {
  std::optional<std::string> text = record_bytes(root, name);
  return text ? parse_record(*text) : std::nullopt;
}

// The trees' folder, open and locked: one process at a time checks, makes, moves or prunes a
// tree. The lock is held only for steps on the trees' folder itself, never while a project folder
// is examined (one that does not answer, on a network or FUSE mount, must not hold up the
// compiles of every other project) nor while a tree is removed: a tree is renamed aside under
// the lock (set_aside) and removed once it is released (remove_set_aside). A compile then runs in
// its tree without this lock, holding a shared lock on the tree alone (HeldTree); a tree is set
// aside only once its exclusive lock was had without waiting (claim_unused), so never while a
// compile, in any process, holds it.
struct LockedRoot {
  UniqueFd fd;
  fs::path path;
  HeldLock lock;  // the folder's lock file, exclusive
  std::vector<std::string> aside;  // trees renamed aside, to be removed once unlocked

  LockedRoot() = default;
  LockedRoot(LockedRoot&&) = default;
  LockedRoot& operator=(LockedRoot&&) = delete;
  ~LockedRoot() { remove_set_aside(); }

  // Renames the tree `name` to a name no tree has, so that whatever cannot be removed never stays
  // under a tree's name (the housekeeping tries again later); where it cannot be renamed it is
  // removed in place, at once.
  void set_aside(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    std::string moved =
        name + ".gone-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (::renameat(fd.get(), name.c_str(), fd.get(), moved.c_str()) == 0) {
      aside.push_back(std::move(moved));
    } else if (errno != ENOENT) {
      remove_tree_at(fd.get(), name);
    }
  }

  // Releases the lock, then removes the trees set aside (by descriptor, never following a link).
  void remove_set_aside() {
    if (!fd) return;
    lock.release();
    for (const std::string& name : aside) remove_tree_at(fd.get(), name);
    aside.clear();
  }

  // Whether no compile holds the tree `name` (or there is no tree folder there); `claim` then
  // holds its exclusive lock, which keeps compiles out until the tree is set aside or moved.
  bool claim_unused(const std::string& name, FolderLock& claim) const {
    return lock_folder_at(fd.get(), name, LOCK_EX | LOCK_NB, claim) != FolderLock::Take::Busy;
  }

  // Makes the tree `name` when it is missing (by descriptor, a link in its place removed itself)
  // and holds it for a compile; where it cannot be held (a process outside these rules holds it
  // exclusively), a tree of the compile's own.
  HeldTree hold(const std::string& name) {
    UniqueFd made;
    (void)make_folders_replacing(fd.get(), name, made);
    FolderLock lock;
    if (lock_folder_at(fd.get(), name, LOCK_SH | LOCK_NB, lock) != FolderLock::Take::Held) {
      return own_tree(name);
    }
    // Private whatever the umask or an inherited ACL (another user's tree is left to the check).
    (void)keep_folder_private(lock.fd());
    return HeldTree(path / name, std::move(lock), false);
  }

  // Sets aside the trees made for single compiles of the tree `name` that no compile holds: their
  // process ended without letting them go (killed, or stopped before its clean-up).
  void discard_unheld_own_trees(const std::string& name) {
    const std::string prefix = name + kOwnTreeMark;
    for (const std::string& entry : folder_names(fd.get(), kMostNames)) {
      FolderLock claim;
      if (entry.starts_with(prefix) && claim_unused(entry, claim)) set_aside(entry);
    }
  }

  // A new tree for one compile alone, named after `name` with this process and a count (a name
  // no folder's tree has, without a record, so the pruning removes it once no compile holds it).
  HeldTree own_tree(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    while (true) {
      std::string own = name + kOwnTreeMark + std::to_string(::getpid()) + "-" +
                        std::to_string(counter++);
      if (::mkdirat(fd.get(), own.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return HeldTree(path / own, {}, false);  // none made: the compile has no tree to write
      }
      FolderLock lock;
      (void)lock_folder_at(fd.get(), own, LOCK_SH | LOCK_NB, lock);
      return HeldTree(path / own, std::move(lock), true);
    }
  }
};

// The trees' folder, locked; with `holder`, a wait for a holder of its lock is paid once per
// holder (lock_data_lock_once_per_holder).
std::optional<LockedRoot> lock_root(bool create, LockDeadline deadline = std::nullopt,
                                    std::optional<FolderTrouble>* trouble = nullptr,
                                    HolderWait* holder = nullptr) {
  LockedRoot root;
  root.path = trees_root();
  auto fail = [&](FolderTrouble what) -> std::optional<LockedRoot> {
    if (trouble != nullptr) *trouble = std::move(what);
    return std::nullopt;
  };
  // Private and never reached through a link, and locked on a lock file that no other user could
  // open, so that no other user can hold the lock against every build.
  if (create || exists_no_follow(root.path)) {
    uid_t owner = 0;
    if (std::error_code err = make_private_folder(root.path, root.fd, &owner)) {
      return fail({"建不了 TeX 变量目录 " + lossy_utf8(root.path.string()) + "：" +
                   private_folder_problem(root.path, err, owner)});
    }
  }
  if (!root.fd) return std::nullopt;
  std::optional<FolderTrouble> lock_trouble;
  LockTake took = holder != nullptr
                     ? lock_data_lock_once_per_holder(kTreesLock, LOCK_EX, deadline, root.lock,
                                                      lock_trouble, *holder)
                     : lock_data_lock(kTreesLock, LOCK_EX, deadline, root.lock, lock_trouble);
  if (took != LockTake::Held) {
    if (lock_trouble) return fail(std::move(*lock_trouble));
    return std::nullopt;
  }
  return root;
}

// Writes the record `name` in `root`: a temporary sibling, then a rename over the name.
bool write_record(const LockedRoot& root, const std::string& name, const TreeRecord& record) {
  return !write_bytes_atomic(root.path / name, record_text(record), "tmp", 0600);
}

// Holds shared, in `lock`, the tree `name` of the project folder `folder` whose key is `key`,
// without the trees' folder's lock, for a compile that only reads it: while it is held, no process
// sets it aside, moves it or hands it to another folder (LockedRoot::claim_unused). True when its
// record names that very folder and every level from the data folder down is this user's alone.
bool hold_tree_to_read(const std::string& name, const fs::path& key, const FolderIdentity& folder,
                       FolderLock& lock) {
  UniqueFd root(::open(trees_root().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root || lock_folder_at(root.get(), name, LOCK_SH | LOCK_NB, lock) != FolderLock::Take::Held) {
    return false;
  }
  std::optional<TreeRecord> recorded = read_record(root.get(), record_name(name));
  struct stat held;
  struct stat now;
  const bool ours = recorded && recorded->path == key.native() && recorded->folder == folder &&
                    ::fstat(lock.fd(), &held) == 0 &&
                    ::fstatat(root.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    held.st_dev == now.st_dev && held.st_ino == now.st_ino &&
                    !not_own_alone_levels(data_dir(), "texmf-projects/" + name);
  if (!ours) lock = FolderLock();
  return ours;
}

// The project's own trees that the private trees of this process's compiles read, by private
// tree.
struct PrivateReads {
  std::mutex mutex;
  std::map<fs::path, fs::path> trees;  // guarded by mutex
};

PrivateReads& private_reads() {
  static PrivateReads& reads = *new PrivateReads;  // never destroyed: compiles may run at exit
  return reads;
}

// The tree of the project folder open as `project_fd` (at `project_dir`), made ready and held for
// a compile of that folder: a tree whose record does not name this very folder (another folder
// had the path before, or the record is missing or of the former kind) is discarded and a new,
// empty one made with a new record, unless a compile holds it; the compile then gets a tree of
// its own. The folder is examined before the lock is taken: a folder that does not answer delays
// its own compile only. The lock is waited for until `deadline`; `trouble` tells when the trees'
// folder or its lock could not be had.
HeldTree hold_project_var_tree(int project_fd, const fs::path& project_dir, LockDeadline deadline,
                               std::optional<FolderTrouble>& trouble,
                               std::optional<std::string>& warning) {
  const fs::path key = tree_key(project_dir);
  const std::string name = tree_name(key);
  std::optional<FolderIdentity> folder = folder_identity(project_fd);
  HolderWait holder;
  std::optional<LockedRoot> root =
      lock_root(true, build_lock_deadline(deadline), &trouble, &holder);
  const bool before_deadline = !deadline || std::chrono::steady_clock::now() < *deadline;
  if (!root && trouble && trouble->timed_out && before_deadline) {
    // Another process holds the trees' folder (a build stopped in the middle of its own): this
    // compile goes on in a tree of its own rather than wait for it, reading the project's own.
    RunFolder own;
    if (!RunFolder::make(own) && !own.path().empty()) {
      trouble.reset();
      FolderLock project_lock;
      const bool reads = folder && hold_tree_to_read(name, key, *folder, project_lock);
      const fs::path lock = data_locks_folder() / kTreesLock;
      warning = "TeX 变量目录：" +
                (holder.waited_before ? lock_not_awaited_text(lock)
                                      : lock_wait_given_up_text(lock)) +
                "，这次编译用只给它自己的临时 TeX 变量目录（它生成的字体和缓存不留给以后的编译）";
      return HeldTree(std::move(own), reads ? trees_root() / name : fs::path(),
                      std::move(project_lock));
    }
  }
  if (!root) return HeldTree(trees_root() / name, {}, false);
  root->discard_unheld_own_trees(name);
  std::optional<TreeRecord> recorded = read_record(root->fd.get(), record_name(name));
  bool ours = folder && recorded && recorded->path == key.native() && recorded->folder == *folder;
  if (!ours) {
    // The tree (if any) was another folder's, or one of unknown owner: it is not handed on, and
    // while a compile of that folder runs in it, it is not touched either.
    FolderLock claim;
    if (!root->claim_unused(name, claim)) return root->own_tree(name);
    root->set_aside(name);
    if (folder) {
      write_record(*root, record_name(name), TreeRecord{.path = key.native(), .folder = *folder});
    } else {
      ::unlinkat(root->fd.get(), record_name(name).c_str(), 0);
    }
  }
  HeldTree held = root->hold(name);
  // Every level of the tree from the data folder down is this user's alone, or it is not used.
  const std::string rel = "texmf-projects/" + held.path().filename().native();
  if (std::optional<std::string> problem = not_own_alone_levels(data_dir(), rel)) {
    trouble = FolderTrouble{"TeX 变量目录不能用：" + *problem +
                            "，Quor 不用它；移走它（或者改正它的所有者和权限），然后再编译"};
    return HeldTree(held.path(), {}, false);
  }
  return held;
}

// The writes of a compile that runs in the folder open as `project_fd`, writes into `out_dir` and
// keeps its TeX variables in `var_tree` (compile_confinement).
Confinement confinement_in(const fs::path& out_dir, int project_fd, const fs::path& var_tree) {
  Confinement confinement;
  std::error_code ec;
  fs::path out = fs::absolute(out_dir, ec);
  confinement.write_beneath.push_back(ec ? out_dir : out.lexically_normal());
  confinement.write_beneath.push_back(var_tree);
  for (const char* device : kWriteDevices) confinement.write_beneath.emplace_back(device);
  confinement.write_beneath_fd = project_fd;
  return confinement;
}

// This process's letting go of its own trees: each HeldTree that lets one go holds it shared from
// the renaming aside to the end of the removal, and discard_own_trees exclusively, so that it
// never lists the trees between a renaming and the removal that follows it. Once
// `discarded`, no tree is let go any more: the process is ending, and its trees went with it.
struct OwnTreesLettingGo {
  std::shared_mutex mutex;
  bool discarded = false;
};

OwnTreesLettingGo& own_trees_letting_go() {
  static OwnTreesLettingGo* letting_go = new OwnTreesLettingGo();
  return *letting_go;
}

}  // namespace

void discard_own_trees() {
  OwnTreesLettingGo& letting_go = own_trees_letting_go();
  std::unique_lock ending(letting_go.mutex);
  letting_go.discarded = true;
  UniqueFd root(::open(trees_root().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return;
  // Only this process makes trees under this mark, so nothing else uses them: no lock is needed,
  // and none is waited for while the process ends.
  const std::string mark = std::string(kOwnTreeMark) + std::to_string(::getpid()) + "-";
  for (const std::string& name : folder_names(root.get(), kMostNames)) {
    if (name.find(mark) != std::string::npos) remove_tree_at(root.get(), name);
  }
}

HeldTree::HeldTree(RunFolder folder, fs::path project_tree, FolderLock lock)
    : path_(folder.path()), lock_(std::move(lock)), private_(std::move(folder)),
      reads_(std::move(project_tree)) {
  if (reads_.empty()) return;
  PrivateReads& reads = private_reads();
  std::lock_guard guard(reads.mutex);
  reads.trees[path_] = reads_;
}

std::optional<fs::path> private_tree_reads(const fs::path& tree) {
  PrivateReads& reads = private_reads();
  std::lock_guard guard(reads.mutex);
  auto found = reads.trees.find(tree);
  if (found == reads.trees.end()) return std::nullopt;
  return found->second;
}

HeldTree::~HeldTree() {
  if (!reads_.empty()) {
    PrivateReads& reads = private_reads();
    std::lock_guard guard(reads.mutex);
    reads.trees.erase(path_);
  }
  if (!own_) return;
  // Not had in time (another process holds the trees' folder): the tree stays until the next
  // compile of its folder or the pruning finds it unheld.
  std::optional<LockedRoot> root = lock_root(false, build_lock_deadline(std::nullopt));
  if (!root) return;
  OwnTreesLettingGo& letting_go = own_trees_letting_go();
  std::shared_lock letting(letting_go.mutex);
  if (letting_go.discarded) return;
  root->set_aside(path_.filename().native());
  root->remove_set_aside();
}

UniqueFd open_project_folder(const fs::path& project_dir) {
  return UniqueFd(::open(project_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
}

std::optional<FolderIdentity> folder_identity(int fd, int* error) {
  if (error != nullptr) *error = 0;
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &st) != 0) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  if (!S_ISDIR(st.stx_mode)) return std::nullopt;
  FolderIdentity folder{.dev = makedev(st.stx_dev_major, st.stx_dev_minor), .ino = st.stx_ino};
  if (st.stx_mask & STATX_BTIME) folder.birth = {{st.stx_btime.tv_sec, st.stx_btime.tv_nsec}};
  int generation = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
    folder.generation = static_cast<uint32_t>(generation);
  }
  return folder;
}

fs::path project_var_tree(const fs::path& project_dir) {
  return trees_root() / tree_name(tree_key(project_dir));
}

void move_project_var_tree(const fs::path& from, const fs::path& to) {
  const std::string old_name = tree_name(tree_key(from));
  const fs::path new_key = tree_key(to);
  const std::string new_name = tree_name(new_key);
  if (old_name == new_name) return;
  std::optional<LockedRoot> root = lock_root(false);
  if (!root) return;
  std::optional<TreeRecord> record = read_record(root->fd.get(), record_name(old_name));
  if (!record) return;  // no tree bound to a folder there: nothing to carry
  // A compile (of this folder, in another process, or of the folder that had the new path)
  // keeps the tree it runs in where it is.
  FolderLock old_claim;
  FolderLock new_claim;
  if (!root->claim_unused(old_name, old_claim) || !root->claim_unused(new_name, new_claim)) return;
  // What lies at the new name belongs to a folder that is gone from there.
  root->set_aside(new_name);
  record->path = new_key.native();
  if (!write_record(*root, record_name(new_name), *record)) return;
  if (::renameat(root->fd.get(), old_name.c_str(), root->fd.get(), new_name.c_str()) != 0) {
    ::unlinkat(root->fd.get(), record_name(new_name).c_str(), 0);
    return;
  }
  ::unlinkat(root->fd.get(), record_name(old_name).c_str(), 0);
}

CompileConfinement compile_confinement(const fs::path& out_dir, int project_fd,
                                       const fs::path& project_dir, LockDeadline deadline) {
  std::optional<FolderTrouble> trouble;
  std::optional<std::string> warning;
  HeldTree tree = hold_project_var_tree(project_fd, project_dir, deadline, trouble, warning);
  Confinement confinement = confinement_in(out_dir, project_fd, tree.path());
  return CompileConfinement{.confinement = std::move(confinement),
                            .tree = std::move(tree),
                            .failure = trouble,
                            .warning = std::move(warning)};
}

void keep_output_for_folder(const fs::path& out, int project_fd, const fs::path& project_dir) {
  const fs::path record_path = out.native() + ".folder";
  std::optional<TreeRecord> current;
  if (std::optional<FolderIdentity> folder = folder_identity(project_fd)) {
    current = TreeRecord{.path = tree_key(project_dir).native(), .folder = *folder};
  }
  std::optional<std::string> text = read_file_bytes(record_path, 64 * 1024);
  std::optional<TreeRecord> recorded = text ? parse_record(*text) : std::nullopt;
  if (current && recorded && recorded->path == current->path &&
      recorded->folder == current->folder) {
    return;
  }
  remove_tree_by_path(out);
  if (current) {
    (void)write_bytes_atomic(record_path, record_text(*current), "tmp", 0600);
  } else {
    remove_tree_by_path(record_path);
  }
}

void prune_project_var_trees() {
  // What the trees' folder holds, with each tree's record as it was read: listed under the lock
  // (listing writes nothing).
  std::vector<std::string> names;
  std::map<std::string, std::optional<std::string>> records;  // tree name -> record bytes
  {
    std::optional<LockedRoot> root = lock_root(false);
    if (!root) return;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(root->path, ec)) {
      names.push_back(entry.path().filename().native());
    }
    for (const std::string& name : names) {
      std::string tree = name.ends_with(".project") ? tree_of_record(name) : name;
      if (!records.contains(tree)) records[tree] = record_bytes(root->fd.get(), record_name(tree));
    }
  }
  // A tree stays while its record names a folder that is still that very folder, or one that
  // cannot be examined now; everything else goes: trees of folders that are gone or were made
  // anew, trees without a record, trees and records of the former naming, and leftovers. The
  // folders are examined without the lock: one that does not answer holds up this pruning only.
  std::set<std::string> kept;
  for (const auto& [tree, text] : records) {
    if (!text) continue;
    std::optional<std::string> old_path;
    std::optional<TreeRecord> record = parse_record(*text, &old_path);
    std::optional<std::string> path = record ? std::optional(record->path) : old_path;
    if (!path) continue;
    int error = 0;
    std::optional<TreeRecord> folder = folder_record(*path, &error);
    bool unknown = !folder && error != 0 && error != ENOENT && error != ENOTDIR;
    bool current = record && tree == tree_name(record->path) && folder &&
                   record->folder == folder->folder;
    if (unknown || current) kept.insert(tree);
  }
  // Under the lock again, a tree goes only while its record is still the one examined (a compile
  // meanwhile may have made it anew for a new folder) and no compile holds it.
  std::optional<LockedRoot> root = lock_root(false);
  if (!root) return;
  std::vector<FolderLock> claims;  // held until the trees are set aside
  for (auto& [tree, text] : records) {
    if (kept.contains(tree)) continue;
    FolderLock claim;
    if (record_bytes(root->fd.get(), record_name(tree)) != text ||
        !root->claim_unused(tree, claim)) {
      kept.insert(tree);
    }
    claims.push_back(std::move(claim));
  }
  for (const std::string& name : names) {
    bool is_record = name.ends_with(".project");
    if (kept.contains(is_record ? tree_of_record(name) : name)) continue;
    if (is_record) {
      ::unlinkat(root->fd.get(), name.c_str(), 0);
    } else {
      root->set_aside(name);
    }
  }
}

void confine_compile_command(Command& command, const Confinement& confinement) {
  const auto& writes = confinement.write_beneath;
  if (writes.size() > 1) {
    const fs::path& tree = writes[1];
    SharedTex shared = shared_tex();
    const std::optional<fs::path> reads = private_tree_reads(tree);
    if (is_luatex(command)) {
      // Each pass asks again; a fill held up elsewhere is not waited for (the compile's start
      // waited kBuildLockWait at most, compile_run).
      (void)fill_shared_tex_caches({}, std::chrono::steady_clock::now());
      seed_font_database(tree, shared.caches);
      // A newer database of the project's own tree, as a compile in that tree would use it.
      if (reads) seed_font_database(tree, {*reads});
    }
    std::string caches = tree.native();
    // A private tree reads the project's own caches (the fonts its compiles cached) after its own.
    if (reads) caches += ":" + reads->native();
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

CacheFill fill_shared_tex_caches(const std::function<void()>& starting, LockDeadline deadline) {
  static std::timed_mutex mutex;
  static std::set<std::string> filled;
  // Held across the runs: a compile that needs the caches waits for a fill in progress, which may
  // itself wait for the fills' folder's lock (the fill at start-up with no deadline), so no
  // longer than until `deadline`.
  std::unique_lock lock(mutex, std::defer_lock);
  if (!deadline) {
    lock.lock();
  } else if (!lock.try_lock_until(*deadline)) {
    FolderTrouble trouble{lock_wait_timeout_text(data_locks_folder() / "fontcache-fill"), true};
    return CacheFill{.failure = trouble.message, .blocked = std::move(trouble)};
  }
  const std::string key = tool_env_key();
  if (filled.contains(key)) return {};
  if (filled.size() > 16) filled.clear();
  filled.insert(key);
  const SharedTex shared = shared_tex();
  if (shared.caches.empty()) return {};

  CacheFill fill;
  std::optional<FolderTrouble> trouble;
  // The fills' folder in the way (a link, another user's, no folder) or its lock not had in time:
  // the build stops, and the next one tries again.
  auto blocked = [&] {
    filled.erase(key);
    fill.failure = trouble->message;
    fill.blocked = std::move(trouble);
    return fill;
  };
  remove_fill_leftovers(deadline, trouble);
  if (trouble) return blocked();
  bool started = false;
  auto begin_step = [&] {
    if (!started && starting) starting();
    started = true;
  };
  if (!shared_names_folder(shared.caches)) {
    begin_step();
    Command update = tool_command("luaotfload-tool");
    update.args = {"--update"};
    fill.failure = run_fill_step(std::move(update), "luaotfload-tool --update");
  }

  bool cached = false;
  for (const fs::path& cache : shared.caches) {
    std::error_code ec;
    cached = cached || fs::exists(cache / kFontCacheProbe, ec);
  }
  if (cached) return fill;
  begin_step();
  std::optional<FillFolder> scratch = make_fill_folder(deadline, trouble);
  if (trouble) return blocked();
  if (!scratch) {
    if (!fill.failure) fill.failure = "数据目录里建不了预热用的文件夹";
    return fill;
  }
  const fs::path folder = scratch->path();
  if (auto ec = write_bytes_atomic(folder / "fonts.tex", kWarmDocument)) {
    if (!fill.failure) fill.failure = "预热文档写不进预热用的文件夹：" + ec.message();
    return fill;
  }
  Command warm = tool_command("lualatex");
  warm.cwd = folder;
  warm.args = {"-interaction=nonstopmode", "-halt-on-error", "-output-directory=" + folder.native(),
               "fonts.tex"};
  warm.env.emplace_back("TMPDIR", folder.native());
  std::optional<std::string> warmed = run_fill_step(std::move(warm), "预热编译（lualatex）");
  if (!fill.failure) fill.failure = std::move(warmed);
  return fill;
}

std::string folder_record_text(const fs::path& path, const FolderIdentity& folder) {
  return record_text(TreeRecord{.path = path.native(), .folder = folder});
}

std::optional<FolderIdentity> folder_of_record(const std::string& text) {
  std::optional<TreeRecord> record = parse_record(text);
  if (!record) return std::nullopt;
  return record->folder;
}

}  // namespace quor
