#include "templates/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/beneath.h"
#include "core/datadir.h"
#include "core/fs_util.h"
#include "templates/builtin.h"
#include "templates/store.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

bool skipped_folder(std::string_view name) {
  return name.starts_with('.') || name == "node_modules" || name == "__MACOSX";
}

// Which way a tree is copied: into the template store (a save), where what is made is the user's
// alone, folders 0700 and files 0600, whatever the umask or a default ACL; or out of the store (a
// use, a preview, `quor new`), where every item is taken through the gateway's rule and the copy
// is no more open than its source.
enum class Way { IntoStore, OutOfStore };

// Opens the entry `name` of the folder `src` to copy it (with `flags`), never through a link. Out
// of the store through the gateway's rule (open_own_at, OwnRule::Narrow): an item of the user's
// that others may write is narrowed first, and one that is not the user's, or that others may
// still write, fails as "template.notFound". Empty, with success, when the entry is gone or was
// swapped for something that is not copied.
Status open_copied(int src, const std::string& name, int flags, Way way, UniqueFd& out) {
  if (way == Way::OutOfStore) {
    OwnItem item = open_own_at(src, name, name, flags, OwnRule::Narrow);
    if (item.problem) return template_not_found();
    out = std::move(item.fd);
  } else {
    out = UniqueFd(::openat(src, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!out && errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
    return template_copy_error(last_error());
  }
  return Ok{};
}

// The mode to make the copy of an item of `source` with in the folder `dst` (copy_mode), or the
// store's own modes.
mode_t made_mode(const CopySource& source, int dst, bool folder, Way way) {
  if (way == Way::IntoStore) return folder ? 0700 : 0600;
  return copy_mode(source, dst, folder);
}

// The recursive copy from the open folder `src` into the existing folder `dst`, the way `way`
// says.
Status copy_tree_fd(int src, int dst, CopyTotals& totals, int depth, Way way) {
  int listing_fd = ::openat(src, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return template_copy_error(last_error());
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), ::closedir);
  if (!listing) {
    std::error_code ec = last_error();
    ::close(listing_fd);
    return template_copy_error(ec);
  }
  while (true) {
    errno = 0;
    dirent* e = ::readdir(listing.get());
    if (e == nullptr) {
      if (errno != 0) return template_copy_error(last_error());
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (copy_listed_hook) copy_listed_hook(src, name);
    // Another program may remove or rename an entry between the listing and here (an editor
    // saving through a temporary file): what is gone was not part of the folder being copied.
    struct stat st;
    if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return template_copy_error(last_error());
    }
    if (way == Way::OutOfStore && st.st_uid != ::geteuid() &&
        (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      return template_not_found();
    }
    if (S_ISDIR(st.st_mode)) {
      if (skipped_folder(name)) continue;
      if (depth + 1 > kTemplateMaxDepth) return template_too_deep();
      UniqueFd child;
      if (Status s = open_copied(src, name, O_RDONLY | O_DIRECTORY, way, child); !s) return s;
      if (!child) continue;
      // The folder as it is now opened (narrowed out of the store), not as it was listed.
      struct stat opened;
      if (::fstat(child.get(), &opened) != 0) return template_copy_error(last_error());
      const CopySource source = copy_source(child.get(), opened);
      if (::mkdirat(dst, name.c_str(), made_mode(source, dst, true, way)) != 0 && errno != EEXIST) {
        return template_copy_error(last_error());
      }
      UniqueFd child_dst(
          ::openat(dst, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child_dst) return template_copy_error(last_error());
      if (auto err = settle_copy_group(child_dst.get(), source)) return template_copy_error(err);
      if (Status s = copy_tree_fd(child.get(), child_dst.get(), totals, depth + 1, way); !s) {
        return s;
      }
    } else if (S_ISREG(st.st_mode)) {
      UniqueFd in;
      if (Status s = open_copied(src, name, O_RDONLY | O_NONBLOCK, way, in); !s) return s;
      if (!in) continue;
      struct stat opened;
      if (::fstat(in.get(), &opened) != 0) return template_copy_error(last_error());
      if (!S_ISREG(opened.st_mode)) continue;
      uint64_t size = static_cast<uint64_t>(opened.st_size);
      if (Status s = count_template_file(totals, size); !s) return s;
      const CopySource source = copy_source(in.get(), opened);
      UniqueFd out(::openat(dst, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                            made_mode(source, dst, false, way)));
      if (!out) return template_copy_error(last_error());
      if (auto err = settle_copy_group(out.get(), source)) return template_copy_error(err);
      if (auto ec = copy_bytes(in.get(), out.get(), 0, size)) return template_copy_error(ec);
    }
    // Links, FIFOs, sockets and devices are not part of a template.
  }
  return Ok{};
}

// Copies the folder open as `from` (O_PATH will do) into `dest`, made with its parents, whose top
// is no more open than the folder copied, or 0700 into the store (copy_tree_fd).
Status copy_tree_into(int from, const fs::path& dest, CopyTotals& totals, int depth, Way way) {
  if (depth > kTemplateMaxDepth) return template_too_deep();
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return template_copy_error(ec);
  UniqueFd to(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!to) return template_copy_error(last_error());
  // The copy's top is no more open than the folder copied, or the store's own.
  struct stat source;
  if (::fstat(from, &source) != 0) return template_copy_error(last_error());
  std::error_code narrowed;
  if (way == Way::OutOfStore) {
    narrowed = narrow_copy_folder(to.get(), copy_source(from, source));
  } else if (::fchmod(to.get(), 0700) != 0) {
    narrowed = last_error();
  }
  if (narrowed) return template_copy_error(narrowed);
  return copy_tree_fd(from, to.get(), totals, depth, way);
}

bool valid_builtin_path(std::string_view path) {
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part.size() > 255 || part.front() == '.') return false;
    if (part.find_first_of(std::string_view("\0\\", 2)) != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Writes the files of `builtin` into `dest` (made with its parents when missing) as what the
// service saves: `dest` loses its group's and others' bits, its folders are made 0700 and its
// files 0600, whatever the umask or a default ACL, never through a link.
Status write_builtin_files(const BuiltinTemplate& builtin, const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return template_copy_error(ec);
  UniqueFd top(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!top || ::fstat(top.get(), &st) != 0) return template_copy_error(last_error());
  if ((st.st_mode & 077) != 0 && ::fchmod(top.get(), st.st_mode & 07700) != 0) {
    return template_copy_error(last_error());
  }
  for (const TemplateFile& file : builtin.files) {
    if (!valid_builtin_path(file.path)) {
      return new_fail("template.copy", "模板路径不合法: " + std::string(file.path));
    }
    std::string_view rest = file.path;
    UniqueFd below;
    for (size_t slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      UniqueFd next;
      if (auto err = make_private_folder_at(below ? below.get() : top.get(),
                                            std::string(rest.substr(0, slash)), next)) {
        return template_copy_error(err);
      }
      below = std::move(next);
      rest.remove_prefix(slash + 1);
    }
    UniqueFd out(::openat(below ? below.get() : top.get(), std::string(rest).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return template_copy_error(last_error());
    if (auto err = write_all_bytes(out.get(), file.content)) return template_copy_error(err);
  }
  return Ok{};
}

}  // namespace

std::function<void(int folder, const std::string& name)> copy_listed_hook;

bool valid_store_id(std::string_view id) {
  if (id.empty() || id.size() > 255 || id.front() == '.') return false;
  return id.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

Status count_template_file(CopyTotals& totals, uint64_t size) {
  totals.files += 1;
  totals.bytes += size;
  if (totals.files > kTemplateMaxFiles) {
    return add_number_param(new_fail("template.tooMany", "文件超过 1000 个，不像是模板"), "max",
                            kTemplateMaxFiles);
  }
  if (totals.bytes > kTemplateMaxBytes) {
    return add_number_param(new_fail("template.tooBig", "超过 100 MB，不像是模板"), "max", 100);
  }
  return Ok{};
}

Fail template_copy_error(const std::error_code& error) {
  return add_detail(new_fail("template.copy", "复制文件失败: " + error.message()), error);
}

Fail template_too_deep() {
  return add_number_param(new_fail("template.tooDeep", "目录超过 8 层"), "max", kTemplateMaxDepth);
}

Fail template_not_found() { return new_fail("template.notFound", "没有这个模板"); }

Status check_template_exists(const fs::path& store, std::string_view id) {
  if (find_builtin_template(id) != nullptr) return Ok{};
  UniqueFd opened = open_template_store(store);
  OpenTemplate found;
  if (opened && open_user_template(opened.get(), store, id, found) && found.files) return Ok{};
  return template_not_found();
}

Status copy_template_files(const fs::path& store, std::string_view id, const fs::path& dest) {
  if (const BuiltinTemplate* builtin = find_builtin_template(id)) {
    return write_builtin_files(*builtin, dest);
  }
  // The template the store's gateway hands out, copied from its open "files": no name of it is
  // looked up again, and everything copied is the user's.
  UniqueFd opened = open_template_store(store);
  OpenTemplate found;
  if (!opened || !open_user_template(opened.get(), store, id, found) || !found.files) {
    return template_not_found();
  }
  CopyTotals totals;
  return copy_tree_into(found.files.get(), dest, totals, 0, Way::OutOfStore);
}

Status copy_template_tree(const fs::path& src, const fs::path& dest, CopyTotals& totals,
                          int depth) {
  if (depth > kTemplateMaxDepth) return template_too_deep();
  UniqueFd from;
  if (auto err = open_folder(src, from)) return template_copy_error(err);
  return copy_tree_into(from.get(), dest, totals, depth, Way::IntoStore);
}

void remove_tree(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  remove_tree_at(dir.get(), path.filename().string());
}

Status materialize_template(const fs::path& store, std::string_view id, const fs::path& dest) {
  if (Status exists = check_template_exists(store, id); !exists) return exists;
  remove_tree(dest);
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) {
    return add_detail(new_fail("import.tempDir", "创建临时目录失败: " + ec.message()), ec);
  }
  Status copied = copy_template_files(store, id, dest);
  if (!copied) remove_tree(dest);
  return copied;
}

}  // namespace quor
