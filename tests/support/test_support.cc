/*
 * Gives tests the surroundings they need: temporary folders and environment variables that go back
 * when an object ends, file systems that are small, read-only or hung, programs that log their
 * calls, and children that act as another user or under a limit. The mounts share one entry into a
 * private mount namespace, made at the first request and kept for the life of the process, with
 * its failure remembered as text that a test can report. Where a kernel feature or right may be
 * missing, the result says so instead of throwing. The readers of /proc take a process that has
 * ended as empty text. Work that changes identity or limits is done in a forked child, since it
 * could not be undone in the test program.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/toolenv.h"
#include "inprocess_service.h"

namespace quor_test {

// mkdtemp replaces the six X in place, so the pattern is a writable string of its own. The path is
// then made canonical: where the temporary folder is reached through a symbolic link, it still
// equals the resolved path a program reports.
TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  fs::path base = parent.empty() ? fs::temp_directory_path() : parent;
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + base.string());
  path = fs::canonical(pattern);
}

// The folder must be a tmpfs this user can make entries in. Otherwise the empty path comes back,
// which TempDir takes as the system's temporary folder, so the result can be handed on without a
// check.
fs::path memory_temp_parent() {
  struct statfs memory {};
  if (::statfs("/dev/shm", &memory) == 0 && memory.f_type == TMPFS_MAGIC &&
      ::access("/dev/shm", W_OK | X_OK) == 0) {
    return "/dev/shm";
  }
  return {};
}

TempDir::~TempDir() {
  // A tree an import set aside in the folder may still be in the hands of a removal child,
  // which would make folders the removal here has passed, or miss some: the folder goes after.
  await_set_aside_trees();
  // A destructor must not throw, so errors go to `ec`, which also decides whether to try again.
  std::error_code ec;
  fs::remove_all(path, ec);
  // A child of a stopped service (its removal of what it set aside) may still be taking a tree
  // in the folder away: a removal that raced with it is done again, once that child is done.
  for (int attempt = 0; ec && attempt < 200 && fs::exists(path, ec); ++attempt) {
    // With 200 attempts of 50 ms the wait is about ten seconds at most, after which what is left
    // stays where it is.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ec.clear();
    fs::remove_all(path, ec);
  }
}

// The variables are set for the whole process and inherited by the programs it starts, so this
// object has to exist before code that reads them runs.
OwnHome::OwnHome() : home_(top_.path / "home"), data_(top_.path / "data") {
  fs::path runtime = top_.path / "run";
  fs::create_directory(home_);
  fs::create_directory(data_);
  fs::create_directory(runtime);
  // The XDG rules want the runtime folder open to its owner alone, and programs may refuse another
  // mode.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  folders_removed_at_exit().push_back(top_.path);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("QUOR_HOME", data_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // Unset, these fall back to places below HOME, which is now the test's own; a value from the
  // user's session would lead programs out of it.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                           "TEXMFHOME", "TEXMFVAR", "TEXMFCONFIG", "TEXMFCACHE"}) {
    ::unsetenv(name);
  }
}

// The TempDir removes the folders; a program a test started may still be ending, so what it
// writes meanwhile is removed with them at the latest when the TempDir goes.
OwnHome::~OwnHome() = default;

// The lock belongs to the open file and lasts until `fd` is closed. LOCK_EX waits while another
// holder has it. When the file cannot be opened or locked, `fd` is left empty, which is how a
// caller tells.
TakenMapLock::TakenMapLock(const fs::path& data) {
  const fs::path folder = data / "locks";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  fd = quor::UniqueFd(::open((folder / "fontspec").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd && ::flock(fd.get(), LOCK_EX) != 0) fd = quor::UniqueFd();
}

// The old working folder is read in the initialisers, before the body moves to `working`. Both it
// and TMPDIR hold for the whole process, so tests using this cannot run side by side in one
// program.
PlantedFolders::PlantedFolders(const fs::path& top)
    : temp(top / "shared-tmp"),
      working(top / "started-in"),
      before_(fs::current_path()),
      tmpdir_("TMPDIR", (top / "shared-tmp").string()) {
  fs::create_directories(temp);
  fs::create_directories(working);
  fs::current_path(working);
}

PlantedFolders::~PlantedFolders() {
  std::error_code ignored;
  fs::current_path(before_, ignored);
}

// The same name goes into both folders, so a program that looks in either its temporary or its
// starting folder meets the planted file.
void PlantedFolders::plant(const std::string& name, std::string_view text) const {
  write_text(temp / name, text);
  write_text(working / name, text);
}

// A static inside the function is built at the first call, so the list can also be used while
// other files' globals are being set up.
std::vector<fs::path>& folders_removed_at_exit() {
  static std::vector<fs::path> folders;
  return folders;
}

// Reads to the end instead of asking for the size first, because files in /proc give their size as
// 0. A file that cannot be opened reads as "", the same as an empty one.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  try {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return "";  // a read that failed midway, such as /proc/<pid>/cmdline of a process that ended
  }
}

void write_text(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The search goes on one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa". An empty `part` matches at each position and at the end, giving the length plus one.
size_t count_occurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Sets the access time too. ASSERT_EQ leaves this function alone on failure, so the calling test
// runs on unless it checks.
void set_mtime(const fs::path& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

ScopedEnv::ScopedEnv(std::string variable, const std::optional<std::string>& value)
    : name(std::move(variable)) {
  // Copied before the variable changes, since setenv may make the pointer from getenv stale. An
  // unset variable leaves `saved` empty, so the destructor can tell it from one set to "".
  if (const char* old = std::getenv(name.c_str())) saved = old;
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// Objects for the same variable have to end in reverse order, each putting back what it found; C++
// scopes do this by themselves.
ScopedEnv::~ScopedEnv() {
  if (saved) {
    ::setenv(name.c_str(), saved->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// A new namespace starts with copies of the mounts, which may still pass changes on to the
// originals. Making them all private keeps the tests' mounts from showing in the rest of the
// system. It covers the calling thread and the threads and children it starts later.
bool enter_private_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

namespace {

// Enters a mount namespace of this program's own once (TestMount); empty when it is in one,
// else why not.
std::string own_mount_namespace() {
  // The lambda runs once, and later calls get the same answer, a failure included; a second
  // unshare would only nest another namespace.
  static const std::string why = []() -> std::string {
    if (::geteuid() == 0) {
      return enter_private_mount_namespace()
                 ? ""
                 : std::string("no mount namespace: ") + std::strerror(errno);
    }
    // Read before unshare: in the new user namespace both ids show as the overflow id until the
    // maps are written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // The kernel refuses a new user namespace to a process with several threads, so without root
    // the first TestMount has to be made before other threads start.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("no user namespace to mount in: ") + std::strerror(errno);
    }
    // The kernel takes a map in a single write, so a partial write counts as failure and is not
    // continued.
    auto write_once = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      const bool wrote = fd >= 0 && ::write(fd, text.data(), text.size()) ==
                                        static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return wrote;
    };
    // The order matters: without privileges gid_map is accepted only once setgroups is denied. Uid
    // 1000 gives "1000 1000 1", one id mapped to itself, so files keep the owner they had.
    if (!write_once("/proc/self/setgroups", "deny") ||
        !write_once("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_once("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return std::string("no map of this user in a user namespace: ") + std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("no private mounts in a user namespace: ") + std::strerror(errno);
    }
    return "";
  }();
  return why;
}

}  // namespace

// On failure the object comes back unmounted with the reason in `why_`. With `inodes` 0 the
// kernel's own limit stays. For uid and gid 1000 and 1048576 bytes the options are
// "size=1048576,mode=0700,uid=1000,gid=1000", which makes the root of the mount this user's.
TestMount TestMount::tmpfs(const fs::path& folder, uint64_t bytes, uint64_t inodes) {
  TestMount made(folder);
  made.why_ = own_mount_namespace();
  if (!made.why_.empty()) return made;
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700,uid=" +
                        std::to_string(::geteuid()) + ",gid=" + std::to_string(::getegid());
  if (inodes != 0) options += ",nr_inodes=" + std::to_string(inodes);
  made.mounted_ = ::mount("quor-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                          options.c_str()) == 0;
  if (!made.mounted_) made.why_ = std::string("no tmpfs mount: ") + std::strerror(errno);
  return made;
}

TestMount TestMount::ext4(const fs::path& folder, uint64_t bytes) {
  TestMount made(folder);
  if (::geteuid() != 0) {
    made.why_ = "an ext4 is mounted through a loop device only by root";
    return made;
  }
  made.why_ = own_mount_namespace();
  if (!made.why_.empty()) return made;
  // The image lies beside the folder, not in it, where the mount would hide it. The script unlinks
  // it at the end whether or not the mount worked; the loop device keeps the data until the
  // unmount.
  const fs::path image = folder.parent_path() / (folder.filename().string() + ".ext4");
  // The programs of util-linux and e2fsprogs, wherever the system keeps them; the mount runs in
  // this program's own mount namespace, which its children share.
  const std::string script =
      "PATH=/usr/sbin:/sbin:$PATH; truncate -s " + std::to_string(bytes) + " \"$1\" && "
      "mkfs.ext4 -q -F -b 4096 -E nodiscard \"$1\" >/dev/null 2>&1 && "
      "mount -o loop,nosuid,nodev \"$1\" \"$2\" 2>/dev/null && echo mounted; rm -f \"$1\"";
  std::optional<std::string> said = program_output(
      folder.parent_path(), {"sh", "-c", script, "sh", image.string(), folder.string()});
  // program_output does not give the exit status, so the word echoed after a successful mount
  // stands for it.
  made.mounted_ = said && *said == "mounted\n";
  if (!made.mounted_) {
    made.why_ = "no ext4 made in an image and mounted through a loop device (mkfs.ext4, a loop "
                "device or the mount refused)";
    return made;
  }
  std::error_code ec;
  // mkfs.ext4 makes this folder; tests should start with an empty one.
  fs::remove(folder / "lost+found", ec);
  fs::permissions(folder, fs::perms::owner_all, ec);
  return made;
}

// For a folder "m" this puts "m.upper-disk" and "m.lower" beside it. The overlay needs its upper
// and work folders on one file system, so both lie on the small ext4, whose size then bounds what
// can be written through the overlay. The lower folder stays empty.
TestMount TestMount::overlay(const fs::path& folder, uint64_t bytes) {
  TestMount made(folder);
  const std::string name = folder.filename().string();
  const fs::path disk = folder.parent_path() / (name + ".upper-disk");
  const fs::path lower = folder.parent_path() / (name + ".lower");
  std::error_code ec;
  fs::create_directories(disk, ec);
  fs::create_directories(lower, ec);
  auto under = std::make_unique<TestMount>(ext4(disk, bytes));
  if (!under->mounted()) {
    made.why_ = under->why();
    return made;
  }
  fs::create_directories(disk / "upper", ec);
  fs::create_directories(disk / "work", ec);
  fs::permissions(disk / "upper", fs::perms::owner_all, ec);
  const std::string options = "lowerdir=" + lower.string() + ",upperdir=" +
                              (disk / "upper").string() + ",workdir=" + (disk / "work").string();
  made.mounted_ = ::mount("quor-test-overlay", folder.c_str(), "overlay", MS_NOSUID | MS_NODEV,
                          options.c_str()) == 0;
  if (!made.mounted_) {
    made.why_ = std::string("no overlay mount: ") + std::strerror(errno);
    return made;
  }
  // The overlay's object now owns the ext4 below it. On the failed path above, `under` is still
  // local and unmounts itself on return.
  made.under_ = std::move(under);
  return made;
}

TestMount TestMount::read_only(const fs::path& folder) {
  TestMount made(folder);
  made.why_ = own_mount_namespace();
  if (!made.why_.empty()) return made;
  // Two calls are needed, since the kernel ignores a read-only flag given with the bind itself.
  // The remount with MS_BIND changes this mount point alone, so the file system stays writable
  // through its other mounts.
  made.mounted_ = ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
  if (made.mounted_ && ::mount(nullptr, folder.c_str(), nullptr,
                               MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    // The reason is taken before the unmount, which could change errno.
    made.why_ = std::string("no read-only remount: ") + std::strerror(errno);
    ::umount2(folder.c_str(), MNT_DETACH);
    made.mounted_ = false;
  } else if (!made.mounted_) {
    made.why_ = std::string("no bind mount: ") + std::strerror(errno);
  }
  return made;
}

TestMount::TestMount(TestMount&& other) noexcept
    : folder_(std::move(other.folder_)),
      mounted_(other.mounted_),
      why_(std::move(other.why_)),
      under_(std::move(other.under_)) {
  // Moving a bool leaves it as it was; without this both objects would unmount the folder, the
  // moved-from one too early.
  other.mounted_ = false;
}

TestMount::~TestMount() {
  // MNT_DETACH takes the mount away even while files in it are open. An overlay has to go before
  // the disk it lies on, so `under_` is released after this.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  under_.reset();
}

// With `inodes`, makes empty files until none can be made, and `leave` plays no part. Otherwise it
// writes one file until a single byte no longer fits, syncs, and repeats with new files while
// rounds still gain something. True means the file system was filled as asked.
bool fill_file_system(const fs::path& folder, bool inodes, uint64_t leave) {
  static const std::string chunk(1 << 16, 'x');
  fs::path first;  // the file most data went into, which gives `leave` back
  uint64_t most = 0;
  // A disk that counts room for writes before they reach it (ext4's delayed allocation holds
  // back more than they take) shows some room again once they have: it is filled again after a
  // sync, until a round takes nothing more.
  for (int round = 0; round < 16; ++round) {
    uint64_t taken = 0;
    bool no_file = false;  // no file could be made: no inode, or no room for its name
    for (int n = 0;; ++n) {
      const fs::path file = folder / (".fill-" + std::to_string(n));
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno == EEXIST) continue;  // a file of an earlier fill
      if (fd < 0) {
        // Running out of inodes shows as ENOSPC; another error means the limit was not reached.
        // For data, ENOSPC here is success only if an earlier file took the room.
        if (inodes) return errno == ENOSPC;
        if (errno != ENOSPC || first.empty()) return false;
        no_file = true;
        break;
      }
      bool full = false;
      if (!inodes) {
        // Whole chunks, then single bytes: the last partial page is taken too.
        uint64_t into = 0;
        for (size_t size = chunk.size(); size > 0 && !full;) {
          const ssize_t wrote = ::write(fd, chunk.data(), size);
          if (wrote < 0 && errno == ENOSPC) {
            // The size goes from 65536 to 1 at the first refusal and to 0 at the second, which
            // ends the file. A short write is counted and the same size tried again.
            size = size == 1 ? 0 : 1;
          } else if (wrote < 0) {
            ::close(fd);
            return false;
          } else {
            into += static_cast<uint64_t>(wrote);
          }
          full = size == 0;
        }
        taken += into;
        // The largest file is kept in mind, as it has the most to give back for `leave`.
        if (first.empty() || into > most) {
          first = file;
          most = into;
        }
      }
      ::close(fd);
      if (full) break;
    }
    quor::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Puts delayed writes on the disk, so that the next round sees the room really left.
    if (!dir || ::syncfs(dir.get()) != 0) return false;
    if (taken == 0 || no_file) break;
  }
  if (leave == 0) return true;
  std::error_code ec;
  const uintmax_t size = fs::file_size(first, ec);
  if (ec || size < leave) return false;
  // Cutting the end frees whole blocks: a file of 1000000 bytes holds 245 blocks of 4096, and with
  // `leave` 8192 it shrinks to 991808 bytes in 243, freeing two.
  fs::resize_file(first, size - leave, ec);
  return !ec;
}

// Rounds up to whole pages of 4096 bytes: 0 stays 0, 1 and 4096 give 4096, and 4097 gives 8192.
uintmax_t in_pages(uintmax_t bytes) { return (bytes + 4095) / 4096 * 4096; }

// Each file is rounded by itself, so two files of one byte count as 8192. Subfolders are not
// entered.
uintmax_t pages_taken(const fs::path& folder) {
  uintmax_t taken = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) taken += in_pages(entry.file_size());
  }
  return taken;
}

std::string tool_heavy_document(bool glossary) {
  // Opens a box that the environment's closing \egroup ends. The list is typeset into box 0, which
  // is never put on a page, and the two settings silence warnings about its lines; so the index or
  // glossary files grow large while the PDF stays small.
  const std::string quiet = "\\setbox0=\\vbox\\bgroup\\hbadness=10000 \\hfuzz=\\maxdimen";
  if (glossary) {
    return "\\documentclass{article}\n\\usepackage{glossaries}\n\\makeglossaries\n"
           "\\newglossarystyle{unseen}{\\setglossarystyle{list}\\renewenvironment{theglossary}%\n"
           "  {" + quiet + "\\begin{description}}{\\end{description}\\egroup}}\n"
           "\\setglossarystyle{unseen}\n"
           "\\count255=0 \\loop\\ifnum\\count255<400 \\advance\\count255 by 1\n"
           "  \\edef\\n{term-\\the\\count255-of-a-glossary-whose-file-is-large-though-no-page-"
           "shows-it-for-all-the-room-its-long-names-take}%\n"
           "  \\expandafter\\newglossaryentry\\expandafter{\\n}{name={\\n},description={a term}}"
           "\\repeat\n"
           "\\begin{document}\nText \\glsaddall\n\\printglossaries\n\\end{document}\n";
  }
  return "\\documentclass{article}\n\\usepackage{makeidx}\n\\makeindex\n"
         "\\renewenvironment{theindex}{" + quiet + "\\let\\item\\par\\let\\subitem\\par\n"
         "  \\let\\subsubitem\\par\\let\\indexspace\\relax}{\\egroup}\n"
         "\\begin{document}\nText.\n"
         "\\count255=0 \\loop\\ifnum\\count255<2000 \\advance\\count255 by 1\n"
         "  \\index{entry \\the\\count255\\space of an index whose file is large though no page "
         "shows it}\\repeat\n"
         "\\printindex\n\\end{document}\n";
}

// The bare underscore in the title passes through BibTeX into the bibliography, where LaTeX stops
// at it outside math mode. The bibliography comes last, so the pages of the `paragraphs` before it
// are shipped first. The \cite is needed for BibTeX to list the entry at all.
std::map<std::string, std::string> late_error_project(int paragraphs) {
  std::string text = "\\documentclass{article}\n\\begin{document}\nAs \\cite{entry} says.\n\n";
  for (int n = 0; n < paragraphs; ++n) {
    text += "Plain words that fill the lines of a page one after another, so that each page holds "
            "a good deal of text for the engine to write out as it ships the page.\n\n";
  }
  text += "\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n";
  return {{"main.tex", text},
          {"refs.bib", "@book{entry, author={A. Author}, title={The snake_case names}, "
                       "publisher={P}, year={2000}}\n"}};
}

std::string late_error_fixed_bib() {
  return "@book{entry, author={A. Author}, title={The snake\\_case names}, publisher={P}, "
         "year={2000}}\n";
}

uintmax_t taken_on_file_system(const fs::path& folder) {
  struct statvfs info;
  if (::statvfs(folder.c_str(), &info) != 0) return 0;
  // Uses f_bfree, not f_bavail, so blocks reserved for root do not count as taken. With 1000
  // blocks of 4096 bytes and 400 free this gives 600 * 4096 = 2457600.
  return static_cast<uintmax_t>(info.f_blocks - info.f_bfree) * info.f_frsize;
}

// Swaps the pages of the synctex file for those of one `times` as large; `taken` must already
// include the file. With 40960 taken, 5000 bytes and a factor of 2 that is 40960 - 8192 + 12288 =
// 45056.
uintmax_t late_error_room(uintmax_t taken, uintmax_t synctex, double times) {
  return taken - in_pages(synctex) + in_pages(static_cast<uintmax_t>(synctex * times));
}

void write_copied_jpeg(const fs::path& path, uint64_t bytes) {
  const unsigned char start[] = {0xFF, 0xD8,                                   // SOI
                                 0xFF, 0xC0, 0, 17, 8, 0, 8, 0, 8, 3,          // SOF0
                                 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0,
                                 0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0x11, 3, 0x11,  // SOS
                                 0, 63, 0};
  write_text(path, std::string(reinterpret_cast<const char*>(start), sizeof start));
  // Grows the file with zero bytes to exactly `bytes`, which takes hardly any disk space where
  // holes are supported. A value under the 35 bytes of the header would cut it.
  fs::resize_file(path, bytes);
}

void write_noise(const fs::path& path, uint64_t bytes) {
  std::string noise(bytes, '\0');
  // A fixed start gives the same bytes on each call. It must not be zero, since the shifts and
  // XORs below would then yield zero for ever.
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (char& byte : noise) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  write_text(path, noise);
}

// Unlike TestMount this enters no namespace, so the caller needs the right to mount already.
// Without /dev/fuse, or when the mount is refused, `mounted_` stays false.
HungMount::HungMount(const fs::path& folder)
    : folder_(folder), fd_(::open("/dev/fuse", O_RDWR | O_CLOEXEC)) {
  if (!fd_) return;
  // The kernel's side of the connection sends its first request at once; nobody reads it, so
  // the connection never becomes ready and every access waits.
  std::string options = "fd=" + std::to_string(fd_.get()) + ",rootmode=40000,user_id=" +
                        std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid());
  mounted_ = ::mount("quor-test-hung", folder.c_str(), "fuse.quor-test-hung", MS_NOSUID | MS_NODEV,
                     options.c_str()) == 0;
}

HungMount::~HungMount() {
  // Closing the descriptor ends the connection, so accesses that hang fail instead of waiting on;
  // then the folder is unmounted.
  end_server();
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

void HungMount::end_server() { fd_ = quor::UniqueFd(); }

// The wchan file names the kernel function a thread sleeps in, and request_wait_answer is FUSE's
// wait without the usual prefix. Threads whose file cannot be read are not counted.
int threads_waiting_on_fuse(pid_t pid) {
  int waiting = 0;
  std::error_code ec;
  fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (const fs::directory_entry& task : fs::directory_iterator(tasks, ec)) {
    std::string channel = read_text(task.path() / "wchan");
    if (channel.starts_with("fuse_") || channel == "request_wait_answer") ++waiting;
  }
  return waiting;
}

bool waits_for_flock(pid_t pid, const fs::path& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, arrow, kind, mode, access, owner, file;
    fields >> id >> arrow >> kind >> mode >> access >> owner >> file;
    // A waiting lock reads like "1: -> FLOCK ADVISORY WRITE 1234 08:02:5678 0 EOF"; a held one has
    // no arrow, so its fields shift and do not match. The colon keeps inode 78 from matching 5678.
    // A `pid` of 0 accepts any waiter.
    if (arrow == "->" && kind == "FLOCK" && (pid == 0 || owner == std::to_string(pid)) &&
        file.ends_with(":" + std::to_string(st.st_ino))) {
      return true;
    }
  }
  return false;
}

uint64_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the figure in kB: "VmHWM: 5120 kB" becomes 5242880 bytes, as stoull skips
    // the blanks and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

bool reset_peak_memory(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  // Writing 5 sets the peak back to the memory in use now. The stream buffers it, so an error from
  // the kernel shows only after the close.
  clear << "5";
  clear.close();
  return !clear.fail();
}

// Changes one flag and writes the others back as read. It needs privilege, and O_NONBLOCK keeps
// the open from waiting on a FIFO. While the flag is on, the entry cannot be removed, so it must
// be off before its TempDir goes.
bool set_immutable(const fs::path& path, bool on) {
  quor::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// Each run replaces the log, so it shows the latest call. Arguments "-a" and "b" give the lines
// "-a", "b" and END; END comes last and tells `recorded` that the list is whole.
void write_fake(const fs::path& program, const fs::path& log, int status) {
  write_text(program,
             "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo END; } > '" +
                 log.string() + "'\nexit " + std::to_string(status) + "\n");
  fs::permissions(program, fs::perms::owner_all);
}

void write_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

void write_counting_wrappers(const fs::path& bin, const fs::path& log,
                             const std::vector<std::string>& programs) {
  for (const std::string& name : programs) {
    // The real program is named by its full path, since a search of PATH could find this wrapper
    // again. With exec it takes over the process, so pid, output and exit status are its own.
    write_script(bin / name, "echo \"" + name + " $*\" >> '" + log.string() + "'\nexec /usr/bin/" +
                                 name + " \"$@\"");
  }
}

size_t count_lines_starting(const fs::path& log, std::string_view line_start) {
  std::error_code ec;
  if (!fs::exists(log, ec)) return 0;
  std::string text = read_text(log);
  size_t count = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start).starts_with(line_start)) ++count;
    start = end + 1;
  }
  return count;
}

std::vector<std::string> recorded(const fs::path& log) {
  eventually([&] { return read_text(log).ends_with("END\n"); });
  std::vector<std::string> lines;
  std::string text = read_text(log);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (!lines.empty()) lines.pop_back();  // END
  return lines;
}

ToolEnvReset::~ToolEnvReset() { quor::set_tool_env(quor::ToolEnv{}); }

// Works from one folder descriptor to the next, so the tree can be deeper than a path name may be
// long. Depth 3 gives top/d/d/d with an f.txt in each folder but the deepest, whose descriptor is
// returned; it is empty when a step failed.
quor::UniqueFd make_deep(int dir, const std::string& top, int depth) {
  EXPECT_EQ(::mkdirat(dir, top.c_str(), 0700), 0);
  quor::UniqueFd at(::openat(dir, top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth && at; ++i) {
    quor::UniqueFd file(::openat(at.get(), "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(file);
    EXPECT_EQ(::mkdirat(at.get(), "d", 0700), 0);
    at = quor::UniqueFd(::openat(at.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return at;
}

// In the child the folder becomes descriptor 3 and everything above it is closed, so a limit of 10
// leaves room for six more, 4 to 9. `body` reports through its exit status, as its changes to
// memory and its test failures stay in the child. Status 2 can also mean the set-up failed, and
// 128 that the child did not exit normally.
int with_descriptor_limit(int dir, rlim_t limit, const std::function<void(int)>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (dir != 3 && ::dup2(dir, 3) != 3) ::_exit(2);
    ::close_range(4, ~0U, 0);
    struct rlimit low = {limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
    body(3);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The child makes the socket after changing user, so the kernel records it as that user's. It then
// passes the connected socket back over the pair, and the parent's copy keeps the connection open
// when the child ends. Needs root; -1 when a step failed.
int connect_as(uid_t uid, int port, std::string_view bytes) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(pair[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(2);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) ::_exit(4);
      done += static_cast<size_t>(n);
    }
    // A descriptor cannot travel over a stream socket alone, so one byte goes with it.
    char tag = 's';
    iovec part{&tag, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof(int));
    ::_exit(::sendmsg(pair[1], &message, MSG_NOSIGNAL) == 1 ? 0 : 5);
  }
  ::close(pair[1]);
  char tag = 0;
  iovec part{&tag, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  int fd = -1;
  ssize_t got;
  do {
    // The parent has closed its copy of the child's end, so a child that dies early gives 0 here
    // instead of an endless wait.
    got = ::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  cmsghdr* rights = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (rights != nullptr && rights->cmsg_type == SCM_RIGHTS) {
    std::memcpy(&fd, CMSG_DATA(rights), sizeof(int));
  }
  ::close(pair[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> wall_probes_below(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.starts_with(".quor-wall-probe-")) found.push_back(it->path().string());
  }
  return found;
}

// Groups go first and the uid last, since giving up root also gives up the right to change the
// others. All three ids are replaced, so there is no way back: call it in a child, and end that
// child if it fails.
bool become_user(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

ChildSteps::ChildSteps() {
  int fds[2];
  // Both ends close on exec. A child that starts its program thus closes the pipe without a word,
  // which the parent reads as success.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for a child's steps");
  read_ = fds[0];
  write_ = fds[1];
}

ChildSteps::~ChildSteps() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

void ChildSteps::failed(int step, int error) const {
  // The pair is small enough for a pipe to take in one piece. Just a write and _exit follow, both
  // allowed after a fork in a program with threads.
  const int told[2] = {step, error};
  ssize_t ignored = ::write(write_, told, sizeof told);
  (void)ignored;
  ::_exit(127);
}

std::string ChildSteps::failure(const std::vector<std::string>& steps) {
  ::close(write_);
  // The parent's own writing end has to be closed first, or the read below would never see the end
  // of the pipe. The call therefore waits until the child reports, execs or exits, and can be made
  // once.
  write_ = -1;
  int told[2];
  size_t got = 0;
  while (got < sizeof told) {
    const ssize_t n = ::read(read_, reinterpret_cast<char*>(told) + got, sizeof told - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != sizeof told) return "";
  const std::string step = told[0] >= 0 && static_cast<size_t>(told[0]) < steps.size()
                               ? steps[static_cast<size_t>(told[0])]
                               : "step " + std::to_string(told[0]);
  // With steps "become uid 1000" and "open log", a report of step 1 and EACCES reads "open log:
  // Permission denied".
  return step + ": " + std::strerror(told[1]);
}

std::optional<std::string> unreachable_for(uid_t uid, const std::vector<fs::path>& programs) {
  ChildSteps steps;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return "no child to ask as uid " + std::to_string(uid);
  if (child == 0) {
    die_with_parent(parent);
    if (uid != ::geteuid() && !become_user(uid)) steps.failed(0, errno);
    for (size_t i = 0; i < programs.size(); ++i) {
      // access checks with the real uid, which become_user changes too. Reading is asked for as
      // well, since a script's interpreter has to read it. Program i reports as step i + 1,
      // matching `names`, where 0 is the change of user.
      if (::access(programs[i].c_str(), R_OK | X_OK) != 0) {
        steps.failed(static_cast<int>(i) + 1, errno);
      }
    }
    ::_exit(0);
  }
  std::vector<std::string> names = {"become uid " + std::to_string(uid)};
  for (const fs::path& program : programs) {
    names.push_back("uid " + std::to_string(uid) + " cannot execute " + program.string());
  }
  std::string failure = steps.failure(names);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!failure.empty()) return failure;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child that asked as uid " + std::to_string(uid) + " ended otherwise";
  }
  return std::nullopt;
}

bool process_running_in_home(std::string_view word, const fs::path& home) {
  const std::string home_entry = "HOME=" + home.string();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text(it->path() / "cmdline");
    // The arguments are separated by NULs; as spaces they let `word` span several of them.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(word) == std::string::npos) continue;
    // The environment as the process started: NUL-terminated entries.
    std::string env = read_text(it->path() / "environ");
    for (size_t start = 0; start < env.size();) {
      size_t end = env.find('\0', start);
      if (end == std::string::npos) end = env.size();
      // The whole entry must match, so HOME=/tmp/a does not find a process in /tmp/ab. An
      // environment that may not be read is empty and matches nothing.
      if (std::string_view(env).substr(start, end - start) == home_entry) return true;
      start = end + 1;
    }
  }
  return false;
}

// Gives what the program wrote to standard output, whatever its exit status; nullopt means it
// could not be started. `argv` needs at least the program's name, which is looked up in PATH.
std::optional<std::string> program_output(const fs::path& folder,
                                          const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::optional<std::string> output;
  if (started == 0) {
    output.emplace();
    char buffer[65536];
    while (true) {
      // Reads to the end before waiting for the program, which could otherwise block on a full
      // pipe and never exit.
      ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      output->append(buffer, static_cast<size_t>(got));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(pipe_fds[0]);
  return output;
}

}  // namespace quor_test

