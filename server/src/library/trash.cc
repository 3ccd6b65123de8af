/*
 * Deletes by renaming, so no file content is copied. move_to_trash checks that the trash shares
 * the item's device, reserves a name by writing its record exclusively, then renames the item and
 * takes the record back if that fails. move_to_project_trash needs no record: it rebuilds the
 * item's relative path under a folder named after the current time. Both rename with
 * RENAME_NOREPLACE, so an item already at the destination makes the call fail.
 */
#include "library/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/beneath.h"
#include "core/fs_util.h"
#include "core/paths.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// The device of `path` or, when it does not exist yet, of its nearest existing ancestor.
std::optional<dev_t> device_of(fs::path path) {
  for (;;) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    // Ends the climb at "/" or an empty path, whose parent is itself and would loop forever.
    if (!path.has_relative_path()) return std::nullopt;
    path = path.parent_path();
  }
}

}  // namespace

NameParts split_name(std::string_view name, bool whole) {
  size_t dot = name.rfind('.');
  if (whole || dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  // "a.tar.gz" gives "a.tar" and ".gz".
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::optional<fs::path> user_trash_dir() {
  // Without a home there is no user trash at all: deletions go to the project's own trash.
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') return fs::path(data_home) / "Trash";
  return fs::path(home) / ".local" / "share" / "Trash";
}

std::string trash_info_text(const fs::path& original, long long when) {
  std::time_t t = static_cast<std::time_t>(when);
  std::tm local{};
  localtime_r(&t, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return "[Trash Info]\nPath=" + percent_encode_path(original.native()) + "\nDeletionDate=" +
         date + "\n";
}

std::optional<std::string> move_to_trash(int parent, const std::string& item_name,
                                         const fs::path& original, const fs::path& trash) {
  struct stat st;
  // A link is judged by its own device, so a dangling one can be trashed too.
  if (::fstatat(parent, item_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  // The home trash takes only items of its own volume; a rename could not reach it anyway, and
  // a copy across volumes is what the project's own trash avoids.
  std::optional<dev_t> trash_device = device_of(trash);
  if (!trash_device || *trash_device != st.st_dev) return std::nullopt;
  // A trash made here is private to its user, as the freedesktop rules ask.
  fs::path files = trash / "files", info = trash / "info";
  std::error_code ec;
  // Ancestors get default permissions; only the three folders below are made with 0700, outermost
  // first because mkdir makes one level.
  fs::create_directories(trash.parent_path(), ec);
  if (ec) return std::nullopt;
  for (const fs::path& folder : {trash, files, info}) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  }

  // The cleaned name serves only the trash side; the rename still finds its source by the raw
  // item_name.
  std::string name = lossy_utf8(item_name);
  struct stat followed;
  // This stat follows links, so a link to a folder counts as a folder; a dangling link is split
  // like a file.
  bool folder = ::fstatat(parent, item_name.c_str(), &followed, 0) == 0 &&
                S_ISDIR(followed.st_mode);
  NameParts parts = split_name(name, folder);
  std::string record = trash_info_text(
      original, std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count());
  for (int n = 0; n <= 999; ++n) {
    // "report.pdf" is tried first, then "report 1.pdf"; a folder "v1.2" becomes "v1.2 1".
    std::string candidate =
        n == 0 ? name : parts.stem + " " + std::to_string(n) + parts.extension;
    fs::path target = files / candidate;
    fs::path info_file = info / (candidate + ".trashinfo");
    if (exists_no_follow(target) || exists_no_follow(info_file)) continue;
    int fd = ::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Another deletion took the name after the check above, so the next number is tried.
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    bool written = !write_all_bytes(fd, record);
    // A write error may surface only at close, so it counts as a failed record.
    if (::close(fd) != 0) written = false;
    if (!written) {
      ::unlink(info_file.c_str());
      return std::nullopt;
    }
    if (::renameat2(parent, item_name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return candidate;
    }
    // Saved first, because unlink may overwrite errno.
    int error = errno;
    ::unlink(info_file.c_str());
    if (error != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::error_code move_to_project_trash(int root, int parent, const std::string& name,
                                      std::string_view rel) {
  for (const char* folder : {".quor", ".quor/trash"}) {
    struct stat st;
    // A folder that does not exist yet passes, as it is made below.
    if (::fstatat(root, folder, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return std::make_error_code(std::errc::operation_not_permitted);
    }
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A clock set before 1970 would otherwise put a minus sign in the folder name.
  if (ms < 0) ms = 0;
  std::string destination = ".quor/trash/" + std::to_string(ms) + "/" + std::string(rel);
  // With rel "ch/a.tex" and ms 5, this makes ".quor/trash/5/ch".
  if (auto err = make_folders_beneath(root, destination.substr(0, destination.rfind('/')))) {
    return err;
  }
  BeneathItem target;
  if (auto err = open_parent_beneath(root, destination, target)) return err;
  if (::renameat2(parent, name.c_str(), target.parent.get(), target.name.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return last_error();
  }
  return {};
}

}  // namespace quor
