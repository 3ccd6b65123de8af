/*
 * Handles package containers and the files that come out of them: checking a container against the
 * listed size and checksum, unpacking it, copying the tree into a destination, deleting files
 * again and keeping a JSON record per package. copy_texmf_tree lists the source, looks for
 * obstacles on the way to each target, calls the caller's hook and only then places files, each
 * through a temporary sibling and a rename. Records lie in a "packages" folder whose place
 * package_record_path derives from the user tree, and readers and writers both go through it.
 * Failures come back as error codes or as texts for the user.
 */
#include "texlive/container.h"

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>

#include "core/beneath.h"
#include "core/paths.h"
#include "core/fail.h"
#include "core/fs_util.h"
#include "core/jsonfile.h"
#include "core/toolenv.h"
#include "texlive/root.h"
#include "texlive/tltext.h"
#include "texlive/tools.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// An xz on the search path wins; otherwise the installer folder of the TeX Live that `tlmgr`
// belongs to is searched.
std::optional<fs::path> find_xz(const fs::path& tlmgr) {
  if (std::optional<std::string> path = tool_search_path()) {
    if (std::optional<fs::path> xz = find_in_path(*path, "xz")) return xz;
  }
  std::optional<fs::path> root = texlive_root_from_tlmgr(tlmgr);
  if (!root) return std::nullopt;
  std::error_code ec;
  // A missing folder sets `ec` and ends the loop before its first round, so it simply means that
  // no xz was found.
  for (fs::directory_iterator it(*root / "tlpkg" / "installer" / "xz", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Accepts the plain name and one with a suffix, such as "xz.x86_64-linux".
    if (name == "xz" || name.starts_with("xz.")) return it->path();
  }
  return std::nullopt;
}

std::optional<std::string> sha512_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1;
  char buffer[65536];
  while (ok && in) {
    in.read(buffer, sizeof buffer);
    // The last read usually fills only part of the buffer and sets the fail bit, so gcount, not
    // the stream state, says how much to hash.
    if (in.gcount() > 0) ok = EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(in.gcount())) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Reaching the end of the file also stops the loop; bad() singles out a real read error, which
  // would otherwise yield the digest of a truncated file.
  ok = ok && !in.bad() && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0xAF becomes "af". The digits are lower case, which the
    // comparison in check_container relies on.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace

// Lets tar deal with the compression first. If that fails for whatever reason, including a tar
// that cannot be started, xz decompresses the container and tar unpacks the result.
std::optional<std::string> unpack_container(const fs::path& tlmgr, const fs::path& container,
                                            const fs::path& destination, Deadline deadline) {
  Result<RunOutput> plain =
      run_tool("tar", {"-xf", container.string(), "-C", destination.string()}, deadline);
  if (plain && plain->success) return std::nullopt;
  std::optional<fs::path> xz = find_xz(tlmgr);
  if (!xz) return std::string("解压失败：找不到 xz");
  // -k keeps the container and -f overwrites a .tar left by an earlier try. The output lands
  // beside the container, so that folder must be writable.
  Result<RunOutput> unxz = run_tool(*xz, {"-dkf", "--", container.string()}, deadline);
  if (!unxz) return "无法运行 xz：" + start_error_text(unxz.fail());
  fs::path tar = container;
  // Drops only the last extension, giving the name xz writes to: "a.tar.xz" becomes "a.tar".
  tar.replace_extension();
  std::error_code ec;
  if (!unxz->success || !fs::is_regular_file(tar, ec)) {
    return "解压失败：" + tail_lines(unxz->output, 5);
  }
  Result<RunOutput> untar =
      run_tool("tar", {"-xf", tar.string(), "-C", destination.string()}, deadline);
  if (!untar) return "无法运行 tar：" + start_error_text(untar.fail());
  if (!untar->success) return "解包失败：" + tail_lines(untar->output, 5);
  return std::nullopt;
}

namespace {

// A regular file of the source tree: its path relative to the source folder's root and where
// it goes relative to the destination.
struct SourceFile {
  std::string from;
  std::string to;
};

std::error_code errno_error() { return {errno, std::system_category()}; }

// Lists the regular files below the folder `fd` (entries named with `prefix`), links and
// special files left out, never following a link.
std::error_code list_source(int fd, const std::string& prefix, bool top,
                            std::vector<SourceFile>& files) {
  // closedir closes the descriptor it was given, so the listing gets one of its own and `fd` stays
  // usable for the calls below. Opening "." again, unlike dup, also gives a separate read
  // position.
  int dup = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return errno_error();
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dup), ::closedir);
  if (!listing) {
    // Saved before the close, which may overwrite errno.
    std::error_code error = errno_error();
    ::close(dup);
    return error;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only an errno cleared before each call
  // tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(listing.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  if (errno != 0) return errno_error();
  // Sorting makes the order of the copy, and so of the recorded paths, independent of the file
  // system.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Only entries directly in the listed folder are left out, and only when `top` is set; a "doc"
    // folder further down is copied.
    if (top && (name == "doc" || name == "source" || name == "tlpkg")) continue;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_error();
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (S_ISREG(st.st_mode)) {
      files.push_back({rel, rel});
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the folder was swapped for a link after fstatat looked
      // at it.
      UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return errno_error();
      if (std::error_code error = list_source(sub.get(), rel, false, files)) return error;
    }
  }
  return {};
}

// The first item on the way to `rel` below the folder `dir` that a copy may not pass: a link,
// a non-folder where a folder belongs, or something other than a regular file at the end.
// Empty when the way is clear (missing parts are clear: they are created). `clear` remembers
// folders already checked.
std::string obstacle(int dir, const std::string& rel, std::set<std::string>& clear) {
  size_t slash = 0;
  while ((slash = rel.find('/', slash)) != std::string::npos) {
    // For "tex/latex/a.sty" this yields "tex" and then "tex/latex"; the increment steps past the
    // slash so that the next find moves on.
    std::string folder = rel.substr(0, slash++);
    if (clear.contains(folder)) continue;
    struct stat st;
    if (::fstatat(dir, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Nothing can stand below a folder that does not exist, so the rest of the path needs no
      // look. Other errors count as an obstacle.
      return errno == ENOENT ? std::string() : folder;
    }
    if (!S_ISDIR(st.st_mode)) return folder;
    clear.insert(folder);
  }
  struct stat st;
  if (::fstatat(dir, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::string() : rel;
  }
  // An existing regular file is no obstacle; the copy replaces it.
  return S_ISREG(st.st_mode) ? std::string() : rel;
}

// Copies the open file `in` to a fresh sibling in `folder` and renames it onto `name`. The
// sibling's name comes from `name` alone: one that a killed copy left behind is taken over by
// the next copy of the same file instead of staying in the tree, owned by nobody.
std::error_code place_file(int in, mode_t mode, int folder, const std::string& name) {
  const std::string temp = copy_temp_name(name);
  int out = -1;
  // The second round is for the case that the first found a leftover and unlinked it. If the name
  // is taken again by then, the copy gives up.
  for (int attempt = 0; attempt < 2 && out < 0; ++attempt) {
    // O_EXCL ensures that the file is newly made here, and 0600 keeps it private until its content
    // is complete.
    out = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600);
    if (out >= 0) break;
    if (errno != EEXIST) return errno_error();
    // Writers of the tree take turns, so the one there is a leftover (or something planted):
    // the name itself goes, nothing behind it is followed.
    if (::unlinkat(folder, temp.c_str(), 0) != 0 && errno != ENOENT) return errno_error();
  }
  if (out < 0) return std::make_error_code(std::errc::file_exists);
  std::error_code error;
  char buffer[65536];
  while (!error) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno_error();
    if (n <= 0) break;
    error = write_all_bytes(out, std::string_view(buffer, static_cast<size_t>(n)));
  }
  // Set through the descriptor, so the umask does not apply. The mask drops the setuid, setgid and
  // sticky bits.
  if (!error && ::fchmod(out, mode & 0777) != 0) error = errno_error();
  // Some write errors show only at close, so its result counts, but it does not replace an earlier
  // error.
  if (::close(out) != 0 && !error) error = errno_error();
  if (!error) {
    // The way was checked; a link put there since is replaced itself, never written through.
    struct stat st;
    // Anything but a regular file under the name ends the copy with ELOOP, which copy_texmf_tree
    // reports as blocked. The rename does not follow a link at its target either.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    } else if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
      error = errno_error();
    }
  }
  if (error) ::unlinkat(folder, temp.c_str(), 0);
  return error;
}

}  // namespace

// The result has 27 characters whatever the length of `name`, so a long file name cannot push it
// past the file system's limit. delete_package_file computes the same name to find leftovers.
std::string copy_temp_name(std::string_view name) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // Sixteen digits and the terminating null.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(".quor-copy-") + hex;
}

std::string blocked_copy_message(const std::string& blocked) {
  return "用户层里的 " + blocked + " 是链接或类型不符，不经它写入：没有写入任何文件";
}

// `copy` is filled as each file is placed, so after an error it still tells which files were
// written and which of them are new. A caller that wants to undo a partial copy needs it even when
// the call fails.
std::error_code copy_texmf_tree(
    const fs::path& root, const fs::path& source, const fs::path& destination, TreeCopy& copy,
    const std::function<std::error_code(const std::vector<std::string>& files)>& before_writing) {
  UniqueFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!from) {
    // A source that is missing, not a folder or a link copies nothing.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return {};
    return errno_error();
  }
  std::string prefix;
  if (source != root) {
    fs::path q = source.lexically_relative(root);
    // With root "/r" and source "/r/texmf-dist", the file "tex/a.sty" goes to
    // "texmf-dist/tex/a.sty". A source outside the root gets no prefix.
    if (!q.empty() && !q.native().starts_with("..")) prefix = q.generic_string();
  }
  std::vector<SourceFile> files;
  if (std::error_code error = list_source(from.get(), "", prefix.empty(), files)) return error;
  // Returns before the destination is created and before the hook is called, so an empty source
  // leaves no trace.
  if (files.empty()) return {};
  for (SourceFile& file : files) {
    if (!prefix.empty()) file.to = prefix + "/" + file.to;
  }

  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return ec;
  UniqueFd into;
  if (std::error_code error = open_folder(destination, into)) return error;
  // Nothing is written while anything stands in the way of one of the files.
  std::set<std::string> clear;
  // All targets are checked before the first is written, so an obstacle at the last file does not
  // leave half a package behind.
  for (const SourceFile& file : files) {
    std::string blocked = obstacle(into.get(), file.to, clear);
    if (!blocked.empty()) {
      copy.blocked = blocked;
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    }
  }
  // The hook learns the full list of targets while none is written yet, and its error stops the
  // copy at that point.
  if (before_writing) {
    std::vector<std::string> targets;
    targets.reserve(files.size());
    for (const SourceFile& file : files) targets.push_back(file.to);
    if (std::error_code error = before_writing(targets)) return error;
  }
  for (const SourceFile& file : files) {
    size_t slash = file.to.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : file.to.substr(0, slash);
    std::string name = slash == std::string::npos ? file.to : file.to.substr(slash + 1);
    UniqueFd folder;
    if (std::error_code error = make_folders_no_links(into.get(), parent, folder)) {
      if (error.value() == ELOOP || error.value() == ENOTDIR) copy.blocked = parent;
      return error;
    }
    UniqueFd in;
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the
    // listing; the fstat below then skips it.
    if (std::error_code error =
            open_beneath_no_links(from.get(), file.from, O_RDONLY | O_NONBLOCK, 0, in)) {
      return error;
    }
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return errno_error();
    if (!S_ISREG(st.st_mode)) continue;  // replaced meanwhile by something not copied
    // A folder opened with O_PATH serves the *at calls; reopen it for them.
    UniqueFd dir(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno_error();
    struct stat there;
    // Must be looked up before place_file, after which a new file and a replaced one look the
    // same.
    bool existed = ::fstatat(dir.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    if (std::error_code error = place_file(in.get(), st.st_mode, dir.get(), name)) {
      if (error.value() == ELOOP) copy.blocked = file.to;
      return error;
    }
    // `created` holds full paths of new files only, while `files` holds the relative path of each
    // file placed, replaced ones included.
    if (!existed) copy.created.push_back(destination / file.to);
    copy.files.push_back(file.to);
    ++copy.copied;
  }
  return {};
}

// Records lie beside the tree: "/d/texlive/user" and "foo" give "/d/texlive/packages/foo.json". A
// tree path without a parent of its own, such as "/", keeps them inside.
fs::path package_record_path(const fs::path& user_tree, std::string_view package) {
  fs::path parent = user_tree.parent_path();
  fs::path folder = (user_tree.empty() || parent == user_tree || !user_tree.has_relative_path())
                        ? user_tree / "packages"
                        : parent / "packages";
  return folder / (std::string(package) + ".json");
}

// Reads both forms the writers below produce: the bare array of write_package_record and the
// object of write_pending_package_record. With the array, `complete` keeps its default.
std::optional<PackageRecord> read_package_record_state(const fs::path& user_tree,
                                                       std::string_view package) {
  std::optional<std::string> text = read_file_bytes(package_record_path(user_tree, package));
  if (!text) return std::nullopt;
  static constexpr std::string_view kKeys[] = {"complete", "files"};
  std::optional<json> value = parse_json_unique_keys(*text, kKeys);
  if (!value) return std::nullopt;
  PackageRecord record;
  const json* list = &*value;
  if (value->is_object()) {
    auto complete = value->find("complete");
    auto files = value->find("files");
    if (complete == value->end() || !complete->is_boolean() || files == value->end()) {
      return std::nullopt;
    }
    record.complete = complete->get<bool>();
    list = &*files;
  }
  if (!list->is_array()) return std::nullopt;
  for (const json& entry : *list) {
    // One entry of the wrong type voids the whole record, so that callers do not work from a
    // partial list.
    if (!entry.is_string()) return std::nullopt;
    // Each path in its one spelling, so that a record an earlier version wrote names its files
    // as every other record and the tree do; a path that names no file of the tree stays as it
    // is, for the callers to refuse.
    std::optional<std::string> form = canonical_relative_form(entry.get_ref<const std::string&>());
    record.files.push_back(form ? std::move(*form) : entry.get<std::string>());
  }
  return record;
}

// Drops the `complete` flag, so a caller that must tell a pending record from a finished one needs
// read_package_record_state.
std::optional<std::vector<std::string>> read_package_record(const fs::path& user_tree,
                                                            std::string_view package) {
  std::optional<PackageRecord> record = read_package_record_state(user_tree, package);
  if (!record) return std::nullopt;
  return std::move(record->files);
}

std::optional<std::string> package_record_in_the_way(const fs::path& user_tree,
                                                     std::string_view package) {
  const fs::path record = package_record_path(user_tree, package);
  struct stat st;
  // lstat looks at the link itself, so a link to a regular file counts as in the way too. A record
  // that does not exist does not.
  if (::lstat(record.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return "宏包 " + std::string(package) + " 的记录 " + record.string() + " 不是普通文件（是文件夹或链接）";
}

// Goes to the same path as the finished record, which later replaces it. Until then `complete` is
// false, so an interrupted operation can be recognised along with the files it meant to write.
std::error_code write_pending_package_record(const fs::path& user_tree, std::string_view package,
                                             const std::vector<std::string>& paths) {
  fs::path record = package_record_path(user_tree, package);
  std::error_code ec;
  fs::create_directories(record.parent_path(), ec);
  if (ec) return ec;
  json value = json::object();
  value["complete"] = false;
  value["files"] = paths;
  return write_bytes_atomic(record, dump_json(value, 2), "json.tmp", 0666, false);
}

std::string import_temp_name(std::string_view name) {
  // An empty or non-UTF-8 name falls back to "f", giving ".f.quor-import"; "a.sty" gives
  // ".a.sty.quor-import".
  std::string base = name.empty() || !is_valid_utf8(name) ? std::string("f") : std::string(name);
  return "." + base + ".quor-import";
}

std::optional<std::string> delete_package_file(const fs::path& home, const fs::path& real_home,
                                               const std::string& relative) {
  fs::path target = home / relative;
  std::error_code ec;
  // Resolves links in the parent only. A file whose folder leads out of the real home is left
  // alone without an error, while a link as the last part is itself removed, not its target.
  fs::path real_parent = fs::weakly_canonical(target.parent_path(), ec);
  if (ec || !path_within(real_home, real_parent)) return std::nullopt;
  // A file that is already gone counts as deleted, and the cleanup below still runs.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    if (errno == EISDIR) return std::nullopt;
    std::error_code error(errno, std::generic_category());
    return "删除失败：" + target.string() + "：" + error.message();
  }
  // What a killed copy of this file left beside it goes with it.
  const std::string name = target.filename().native();
  (void)::unlink((target.parent_path() / copy_temp_name(name)).c_str());
  (void)::unlink((target.parent_path() / import_temp_name(name)).c_str());
  // Climbs towards `home` and removes folders as long as they are empty; rmdir fails on the first
  // one still in use, which ends the loop. `home` itself stays.
  for (fs::path folder = target.parent_path(); path_within(home, folder) && folder != home;
       folder = folder.parent_path()) {
    if (::rmdir(folder.c_str()) != 0) break;
  }
  return std::nullopt;
}

namespace {
std::atomic<uint64_t> record_flushes{0};
}  // namespace

uint64_t package_record_flushes() { return record_flushes.load(); }

// With `sync` false the record may not have reached the disk on return. Several can be written
// that way and then flushed together by sync_package_records.
std::error_code write_package_record(const fs::path& user_tree, std::string_view package,
                                     const std::vector<std::string>& paths, bool sync) {
  fs::path record = package_record_path(user_tree, package);
  std::error_code ec;
  fs::create_directories(record.parent_path(), ec);
  if (ec) return ec;
  // Counted before the write, so the counter shows flushes asked for, including those of writes
  // that fail.
  if (sync) ++record_flushes;
  return write_bytes_atomic(record, dump_json(json(paths), 2), "json.tmp", 0666, sync);
}

std::error_code sync_package_records(const fs::path& user_tree) {
  // "x" is only a placeholder, since just the parent folder is used, and it is the same for every
  // package.
  UniqueFd folder(::open(package_record_path(user_tree, "x").parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return last_error();
  ++record_flushes;
  // Flushes the whole file system that holds the folder, which covers all records at once but also
  // waits for unrelated data.
  if (::syncfs(folder.get()) != 0) return last_error();
  return {};
}

// Best effort: without an ls-R, a search path or mktexlsr it returns quietly, and the outcome of
// the run is dropped. A tree without an ls-R does not get one here.
void refresh_ls_r(const fs::path& tree, Deadline deadline) {
  std::error_code ec;
  if (!fs::is_regular_file(tree / "ls-R", ec)) return;
  std::optional<std::string> path = tool_search_path();
  if (!path) return;
  std::optional<fs::path> mktexlsr = find_in_path(*path, "mktexlsr");
  if (!mktexlsr) return;
  (void)run_tool(*mktexlsr, {"--", tree.string()}, deadline);
}

ContainerFacts container_facts(std::string_view tlpdb, std::string_view package) {
  ContainerFacts facts;
  bool inside = false;
  for (std::string_view line : text_lines(tlpdb)) {
    if (line.starts_with("name ")) {
      if (inside) break;
      // The whole name must match, so "foo" does not pick up the block of "foo.x86_64-linux". The
      // next name line after the match ends the search.
      inside = trim_ascii(line.substr(5)) == package;
      continue;
    }
    if (!inside) continue;
    if (line.starts_with("containersize ")) {
      facts.size = parse_unsigned(trim_ascii(line.substr(14)));
    } else if (line.starts_with("containerchecksum ")) {
      // Lower-cased to match the digits sha512_file writes, as check_container compares the two as
      // plain text.
      facts.sha512 = ascii_lower(trim_ascii(line.substr(18)));
    }
  }
  return facts;
}

std::optional<std::string> check_container(const fs::path& container, const ContainerFacts& facts) {
  // Missing facts are a refusal, not a pass: without both values the container cannot be checked.
  if (!facts.size || !facts.sha512 || facts.sha512->empty()) {
    return std::string("软件源的宏包数据库没有列出这个容器的大小和校验和，不安装");
  }
  std::error_code ec;
  uint64_t size = fs::file_size(container, ec);
  // The size comes first because it is cheap and spares hashing a truncated download. `ec` is
  // tested before the size, which means nothing after an error.
  if (ec || size != *facts.size) {
    return "容器大小与软件源所列不符（应为 " + std::to_string(*facts.size) + " 字节），不安装";
  }
  std::optional<std::string> sum = sha512_file(container);
  // A file that cannot be read gives no sum and is refused with the same text as a wrong one.
  if (!sum || *sum != *facts.sha512) return std::string("容器的 SHA-512 校验和与软件源所列不符，不安装");
  return std::nullopt;
}

}  // namespace quor
