#include "core/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <optional>

namespace quor {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in one lookup

std::error_code errno_code(int error) { return {error, std::system_category()}; }
std::error_code last_errno() { return errno_code(errno); }

// The components of a "/"-separated text; empty ones and "." are dropped.
std::deque<std::string> components(std::string_view text) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view part = text.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

// The text of the link `name` in `dir`, or none when it is not a link.
std::optional<std::string> link_text(int dir, const std::string& name) {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
  if (n < 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

bool want_final_follow(int flags) {
  if (flags & O_NOFOLLOW) return false;
  return !((flags & O_CREAT) && (flags & O_EXCL));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_) ::flock(fd_.get(), LOCK_UN);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

// Let go explicitly: a process forked meanwhile may still hold a copy of the descriptor.
FolderLock::~FolderLock() {
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

FolderLock::Take lock_folder_at(int dir, const std::string& name, int operation, FolderLock& out) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return FolderLock::Take::Missing;
  while (::flock(fd.get(), operation) != 0) {
    if (errno != EINTR) return FolderLock::Take::Busy;
  }
  out = FolderLock();
  out.fd_ = std::move(fd);
  return FolderLock::Take::Held;
}

std::vector<std::string> folder_names(int dir, size_t most) {
  std::vector<std::string> names;
  int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), ::closedir);
  if (!listing) {
    ::close(listing_fd);
    return names;
  }
  while (names.size() < most) {
    const dirent* item = ::readdir(listing.get());
    if (item == nullptr) break;
    std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::error_code make_private_folder(const std::filesystem::path& path, UniqueFd& out,
                                    uid_t* owner) {
  std::error_code parents;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), parents);
  std::error_code err = make_private_folder_at(AT_FDCWD, path.native(), out, owner);
  // A parent that could not be made is the reason, not the folder missing below it.
  if (parents && err == std::errc::no_such_file_or_directory) return parents;
  return err;
}

std::error_code make_private_folder_at(int dir, const std::string& name, UniqueFd& out,
                                       uid_t* owner) {
  // mkdir makes nothing through a link at the name: it fails with EEXIST.
  if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return last_errno();
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int error = errno;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      error = ELOOP;
    }
    return errno_code(error);
  }
  if (std::error_code err = keep_folder_private(fd.get(), owner)) return err;
  out = std::move(fd);
  return {};
}

std::error_code keep_folder_private(int fd, uid_t* owner, mode_t* was) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return last_errno();
  if (st.st_uid != ::geteuid()) {
    if (owner != nullptr) *owner = st.st_uid;
    return errno_code(EPERM);
  }
  if (was != nullptr) *was = st.st_mode & 07777;
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return last_errno();
  return {};
}

namespace {

// Clears the set-id and sticky bits of the folder just made at `path` through its descriptor,
// keeping its permission bits; removes the folder when that fails.
std::error_code clear_set_id_of_made(const char* path) {
  UniqueFd folder(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  std::error_code error;
  if (!folder || ::fstat(folder.get(), &st) != 0) {
    error = last_errno();
  } else if ((st.st_mode & 07000) != 0 && ::fchmod(folder.get(), st.st_mode & 0777) != 0) {
    error = last_errno();
  }
  if (error) ::rmdir(path);
  return error;
}

}  // namespace

std::error_code make_folder_no_set_id(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return last_errno();
  return clear_set_id_of_made(path.c_str());
}

std::error_code make_temp_folder_no_set_id(std::string& pattern) {
  if (::mkdtemp(pattern.data()) == nullptr) return last_errno();
  return clear_set_id_of_made(pattern.c_str());
}

std::error_code open_folder(const std::filesystem::path& path, UniqueFd& out) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_errno();
  out = UniqueFd(fd);
  return {};
}

std::error_code open_beneath_stepwise(int dir, std::string_view rel, int flags, mode_t mode,
                                      UniqueFd& out) {
  std::vector<UniqueFd> below;  // the folders entered below `dir`, innermost last
  auto current = [&] { return below.empty() ? dir : below.back().get(); };
  std::deque<std::string> pending = components(rel);
  int links = 0;
  // Splices the link `name` of the current folder into the components still to walk.
  auto expand = [&](const std::string& name, int error) -> std::error_code {
    std::optional<std::string> target = link_text(current(), name);
    if (!target) return errno_code(error);
    if (++links > kMaxLinks) return errno_code(ELOOP);
    if (target->empty()) return errno_code(ENOENT);
    if (target->front() == '/') return errno_code(EXDEV);
    std::deque<std::string> spliced = components(*target);
    pending.insert(pending.begin(), spliced.begin(), spliced.end());
    return {};
  };
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (below.empty()) return errno_code(EXDEV);
      below.pop_back();
      continue;
    }
    if (!pending.empty()) {
      int fd = ::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        below.emplace_back(fd);
        continue;
      }
      int error = errno;
      if (error != ELOOP && error != ENOTDIR) return errno_code(error);
      if (auto err = expand(name, error)) return err;
      continue;
    }
    bool follow = want_final_follow(flags);
    int fd = ::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      UniqueFd opened(fd);
      struct stat st;
      // O_PATH opens a link itself; followed, it has to be resolved like any other.
      if (follow && (flags & O_PATH) && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        if (auto err = expand(name, ELOOP)) return err;
        continue;
      }
      out = std::move(opened);
      return {};
    }
    int error = errno;
    if (!follow || (error != ELOOP && error != ENOTDIR)) return errno_code(error);
    if (auto err = expand(name, error)) return err;
  }
  // The path ends at a folder: `dir` itself or one reached through "..".
  int fd = ::openat(current(), ".", flags | O_CLOEXEC, mode);
  if (fd < 0) return last_errno();
  out = UniqueFd(fd);
  return {};
}

std::error_code open_beneath(int dir, std::string_view rel, int flags, mode_t mode,
                             UniqueFd& out) {
  static std::atomic<bool> kernel_lacks_openat2{false};
  if (!kernel_lacks_openat2.load(std::memory_order_relaxed)) {
    std::string path = rel.empty() ? std::string(".") : std::string(rel);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
      long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
      if (fd >= 0) {
        out = UniqueFd(static_cast<int>(fd));
        return {};
      }
      // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for a retry.
      if (errno == EAGAIN) continue;
      if (errno != ENOSYS) return last_errno();
      break;
    }
    if (errno == EAGAIN) return last_errno();
    kernel_lacks_openat2.store(true, std::memory_order_relaxed);
  }
  return open_beneath_stepwise(dir, rel, flags, mode, out);
}

std::error_code open_parent_beneath(int dir, std::string_view rel, BeneathItem& out) {
  while (rel.size() > 1 && rel.back() == '/') rel.remove_suffix(1);
  size_t slash = rel.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  if (name.empty() || name == "." || name == "..") return errno_code(EINVAL);
  if (auto err = open_beneath(dir, parent, O_PATH | O_DIRECTORY, 0, out.parent)) return err;
  out.name = std::string(name);
  return {};
}

std::error_code make_folders_beneath(int dir, std::string_view rel) {
  std::string prefix;
  for (const std::string& part : components(rel)) {
    if (part != "..") {
      UniqueFd parent;
      if (auto err = open_beneath(dir, prefix, O_PATH | O_DIRECTORY, 0, parent)) return err;
      if (::mkdirat(parent.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return last_errno();
    }
    prefix += prefix.empty() ? part : "/" + part;
  }
  // What stands at the end must be a folder reached beneath `dir`.
  UniqueFd last;
  return open_beneath(dir, prefix, O_PATH | O_DIRECTORY, 0, last);
}

std::error_code open_beneath_no_links(int dir, std::string_view rel, int flags, mode_t mode,
                                      UniqueFd& out) {
  if (!rel.empty() && rel.front() == '/') return errno_code(EXDEV);
  std::deque<std::string> parts = components(rel);
  for (const std::string& part : parts) {
    if (part == "..") return errno_code(EXDEV);
  }
  static std::atomic<bool> kernel_lacks_openat2{false};
  if (!kernel_lacks_openat2.load(std::memory_order_relaxed)) {
    std::string path = rel.empty() ? std::string(".") : std::string(rel);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
      long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
      if (fd >= 0) {
        out = UniqueFd(static_cast<int>(fd));
        return {};
      }
      if (errno == EAGAIN) continue;
      if (errno != ENOSYS) return last_errno();
      break;
    }
    if (errno == EAGAIN) return last_errno();
    kernel_lacks_openat2.store(true, std::memory_order_relaxed);
  }
  // By hand: every component opened with O_NOFOLLOW, so a link anywhere gives ELOOP or ENOTDIR.
  UniqueFd current;
  auto at = [&] { return current ? current.get() : dir; };
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int fd = ::openat(at(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      struct stat st;
      if (::fstatat(at(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        error = ELOOP;
      }
      return errno_code(error);
    }
    current = UniqueFd(fd);
  }
  const char* last = parts.empty() ? "." : parts.back().c_str();
  int fd = ::openat(at(), last, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return last_errno();
  out = UniqueFd(fd);
  return {};
}

namespace {

// make_folders_no_links and make_folders_replacing: with `replace`, a component that is not a
// folder is removed itself (once) and a folder made in its place.
std::error_code make_folders_walk(int dir, std::string_view rel, bool replace, UniqueFd& out) {
  if (!rel.empty() && rel.front() == '/') return errno_code(EXDEV);
  UniqueFd current;
  auto at = [&] { return current ? current.get() : dir; };
  for (const std::string& part : components(rel)) {
    if (part == "..") return errno_code(EXDEV);
    if (::mkdirat(at(), part.c_str(), 0777) != 0 && errno != EEXIST) return last_errno();
    int fd = ::openat(at(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && replace && (errno == ELOOP || errno == ENOTDIR) &&
        ::unlinkat(at(), part.c_str(), 0) == 0 && ::mkdirat(at(), part.c_str(), 0777) == 0) {
      fd = ::openat(at(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      int error = errno;
      struct stat st;
      if (::fstatat(at(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        error = ELOOP;
      }
      return errno_code(error);
    }
    current = UniqueFd(fd);
  }
  if (!current) {
    int fd = ::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_errno();
    current = UniqueFd(fd);
  }
  out = std::move(current);
  return {};
}

}  // namespace

std::error_code make_folders_no_links(int dir, std::string_view rel, UniqueFd& out) {
  return make_folders_walk(dir, rel, false, out);
}

std::error_code make_folders_replacing(int dir, std::string_view rel, UniqueFd& out) {
  return make_folders_walk(dir, rel, true, out);
}

namespace {

std::error_code copy_bytes(int in, int out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_errno();
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return last_errno();
      done += w;
    }
  }
}

std::error_code copy_rec(int src_dir, const std::string& src_name, int dst_dir,
                         const std::string& dst_name, const std::string& prefix,
                         CopyRecord& record) {
  struct stat st;
  if (::fstatat(src_dir, src_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_errno();
  std::string rel = prefix.empty() ? dst_name : prefix + "/" + dst_name;
  if (S_ISREG(st.st_mode)) {
    UniqueFd in(::openat(src_dir, src_name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in) return last_errno();
    struct stat opened;
    if (::fstat(in.get(), &opened) != 0) return last_errno();
    if (!S_ISREG(opened.st_mode)) return {};  // replaced meanwhile by something not copied
    const CopySource source = copy_source(in.get(), opened);
    UniqueFd out(::openat(dst_dir, dst_name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          copy_mode(source, dst_dir, false)));
    if (!out) return last_errno();
    struct stat made;
    if (::fstat(out.get(), &made) != 0) return last_errno();
    record.items.push_back({rel, made.st_dev, made.st_ino, false, made.st_ctim});
    if (auto err = settle_copy_group(out.get(), source)) return err;
    std::error_code err = copy_bytes(in.get(), out.get());
    if (::fstat(out.get(), &made) == 0) record.items.back().changed = made.st_ctim;
    return err;
  }
  if (!S_ISDIR(st.st_mode)) return {};
  int source_fd = ::openat(src_dir, src_name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (source_fd < 0) return last_errno();
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(source_fd), ::closedir);
  if (!listing) {
    int error = errno;
    ::close(source_fd);
    return errno_code(error);
  }
  const CopySource source = copy_source(source_fd, st);
  if (::mkdirat(dst_dir, dst_name.c_str(), copy_mode(source, dst_dir, true)) != 0) {
    return last_errno();
  }
  UniqueFd made(
      ::openat(dst_dir, dst_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made) return last_errno();
  struct stat made_st;
  if (::fstat(made.get(), &made_st) != 0) return last_errno();
  record.items.push_back({rel, made_st.st_dev, made_st.st_ino, true, made_st.st_ctim});
  if (auto err = settle_copy_group(made.get(), source)) return err;
  // An entry that cannot be read ends the listing early; what was copied stays.
  while (dirent* e = ::readdir(listing.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat entry;
      if (::fstatat(dirfd(listing.get()), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(entry.st_mode) ? DT_DIR : S_ISREG(entry.st_mode) ? DT_REG : DT_LNK;
    }
    if (type != DT_DIR && type != DT_REG) continue;
    if (auto err = copy_rec(dirfd(listing.get()), name, made.get(), name, rel, record)) return err;
  }
  return {};
}

}  // namespace

mode_t copy_mode(mode_t source, bool folder) { return (source & 0777) | (folder ? 0700 : 0); }

CopySource copy_source(int fd, const struct stat& st) {
  CopySource source{st.st_mode, st.st_gid, false};
  const char* name = "system.posix_acl_access";
  ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
  if (size < 0 && errno == EBADF) {  // an O_PATH descriptor
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    size = ::getxattr(proc.c_str(), name, nullptr, 0);
  }
  source.acl = size > 0;
  return source;
}

namespace {

// Whether a copy of `source` whose group is `group` may keep group bits.
bool copy_keeps_group(const CopySource& source, gid_t group) {
  return !source.acl && group == source.gid;
}

}  // namespace

mode_t copy_mode(const CopySource& source, int dest_dir, bool folder) {
  mode_t mode = copy_mode(source.mode, folder);
  struct stat dir;
  gid_t group = ::fstat(dest_dir, &dir) == 0 && (dir.st_mode & S_ISGID) ? dir.st_gid : ::getegid();
  if (!copy_keeps_group(source, group)) mode &= ~mode_t{070};
  return mode;
}

std::error_code settle_copy_group(int made, const CopySource& source) {
  struct stat st;
  if (::fstat(made, &st) != 0) return last_errno();
  if ((st.st_mode & 070) == 0 || copy_keeps_group(source, st.st_gid)) return {};
  if (::fchmod(made, st.st_mode & 07707) != 0) return last_errno();
  return {};
}

std::error_code narrow_copy_folder(int folder, const CopySource& source) {
  struct stat st;
  if (::fstat(folder, &st) != 0) return last_errno();
  mode_t narrowed = (st.st_mode & 07000) | (st.st_mode & 0777 & copy_mode(source.mode, true));
  if (!copy_keeps_group(source, st.st_gid)) narrowed &= ~mode_t{070};
  if (narrowed != (st.st_mode & 07777) && ::fchmod(folder, narrowed) != 0) return last_errno();
  return {};
}

std::error_code copy_item_at(int src_dir, const std::string& src_name, int dst_dir,
                             const std::string& dst_name, CopyRecord& record) {
  return copy_rec(src_dir, src_name, dst_dir, dst_name, std::string(), record);
}

namespace {

// One folder on the way down from the removal's top: its name in the folder above, its identity
// (so that the way back up can be checked), and its subfolders still to be removed.
struct RemovalLevel {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> folders;
};

bool same_folder(int fd, const RemovalLevel& level) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == level.dev &&
         st.st_ino == level.ino;
}

// Opens the folder `name` of `dir` for listing, never through a link, and records what it is.
UniqueFd enter_folder(int dir, const std::string& name, RemovalLevel& level) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return UniqueFd();
  level.name = name;
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  return fd;
}

// Removes every entry of the open folder `fd` that is not a folder, and lists the folders (links
// are removed as entries, never entered). The listing is closed before returning, so only the
// descriptor of the folder itself stays open.
void empty_files_of(int fd, std::vector<std::string>& folders) {
  int listing_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), ::closedir);
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  while (dirent* e = ::readdir(listing.get())) {
    std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      folders.push_back(std::move(entry));
    } else if (::unlinkat(fd, entry.c_str(), 0) != 0 && errno == EISDIR) {
      folders.push_back(std::move(entry));  // became a folder since the listing
    }
  }
}

// The folder above the innermost level, reopened through ".." and accepted only when it is the
// very folder the walk came down through; otherwise (something moved meanwhile) walked down
// again from `top` by name, each step checked the same way. Empty when neither leads back.
UniqueFd folder_above(int top, int current, const std::vector<RemovalLevel>& levels) {
  const RemovalLevel& above = levels[levels.size() - 2];
  UniqueFd up(::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (up && same_folder(up.get(), above)) return up;
  UniqueFd at;
  for (size_t i = 0; i + 1 < levels.size(); ++i) {
    UniqueFd next(::openat(at ? at.get() : top, levels[i].name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next || !same_folder(next.get(), levels[i])) return UniqueFd();
    at = std::move(next);
  }
  return at;
}

std::atomic<uint64_t> g_folders_removed{0};

// Removes the empty folder `name` of `dir`; errno is left as the removal set it.
int remove_folder(int dir, const std::string& name) {
  int removed = ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  if (removed == 0) g_folders_removed.fetch_add(1, std::memory_order_relaxed);
  return removed;
}

}  // namespace

uint64_t folders_removed_here() { return g_folders_removed.load(); }

// Depth first without recursion: the names of the folders still to visit are kept in memory and
// only the folder being emptied is held open, so a tree of any depth is removed with a few
// descriptors and a small stack.
void remove_tree_at(int dir, const std::string& name) {
  std::vector<RemovalLevel> levels(1);
  UniqueFd current = enter_folder(dir, name, levels.back());
  if (!current) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno == EISDIR) {
      remove_folder(dir, name);  // a folder that cannot be listed, if empty
    }
    return;
  }
  empty_files_of(current.get(), levels.back().folders);
  while (!levels.empty()) {
    RemovalLevel& level = levels.back();
    if (!level.folders.empty()) {
      std::string child = std::move(level.folders.back());
      level.folders.pop_back();
      RemovalLevel below;
      UniqueFd opened = enter_folder(current.get(), child, below);
      if (!opened) {
        // Not a folder any more, or one that cannot be listed: only an empty one goes.
        if (remove_folder(current.get(), child) != 0 && errno == ENOTDIR) {
          ::unlinkat(current.get(), child.c_str(), 0);
        }
        continue;
      }
      current = std::move(opened);
      empty_files_of(current.get(), below.folders);
      levels.push_back(std::move(below));
      continue;
    }
    // Everything below this level has been tried: go up and remove it.
    if (levels.size() == 1) {
      current = UniqueFd();
      remove_folder(dir, level.name);
      return;
    }
    UniqueFd up = folder_above(dir, current.get(), levels);
    if (!up) return;  // the tree moved away: nothing more is removed through it
    std::string done = level.name;
    levels.pop_back();
    current = std::move(up);
    remove_folder(current.get(), done);
  }
}

void remove_tree_by_path(const std::filesystem::path& path) {
  std::filesystem::path item = path.has_filename() ? path : path.parent_path();
  std::string name = item.filename().string();
  if (name.empty() || name == "." || name == "..") return;
  std::filesystem::path parent = item.parent_path();
  UniqueFd folder(::open(parent.empty() ? "." : parent.c_str(),
                         O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder) remove_tree_at(folder.get(), name);
}

void undo_copy(int dst_dir, const CopyRecord& record) {
  for (auto it = record.items.rbegin(); it != record.items.rend(); ++it) {
    BeneathItem item;
    if (open_parent_beneath(dst_dir, it->rel, item)) continue;
    struct stat st;
    if (::fstatat(item.parent.get(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_dev != it->dev || st.st_ino != it->ino || S_ISDIR(st.st_mode) != it->dir) continue;
    if (!it->dir && (st.st_ctim.tv_sec != it->changed.tv_sec ||
                     st.st_ctim.tv_nsec != it->changed.tv_nsec)) {
      continue;
    }
    // A folder goes only when empty: whatever someone else put in it keeps it.
    ::unlinkat(item.parent.get(), item.name.c_str(), it->dir ? AT_REMOVEDIR : 0);
  }
}

}  // namespace quor
