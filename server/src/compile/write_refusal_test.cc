// Whether a failed compile met a refused write: what its programs said, weighed against what the
// disk of the folder answers right after the compile (a disk of the test's own), and the trial
// write that asks a real disk.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "compile/compile.h"
#include "compile/driver.h"
#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kKiB = 1024;

// A disk as a compile's writer meets it: its figures (statfs, quotas) and what a trial write
// there is given.
struct Disk {
  FolderRoom figures;
  // The bytes a write of this process is still given there; none where no trial can be made
  // (no right to write there, say), so that the figures alone tell.
  std::optional<uint64_t> takes;
  // The trial's refusal whatever the figures say (a project quota they do not show).
  int refuses = 0;
};

// A file system of 1 GiB in 4 KiB blocks and 65536 inodes, with `left` bytes and `inodes` inodes
// left to use, whose figures and trial writes agree.
Disk room_of(uint64_t left, uint64_t inodes = 1000) {
  return Disk{.figures = FolderRoom{.blocks = 262144, .blocks_left = left / 4096,
                                    .block_size = 4096, .inodes = 65536, .inodes_left = inodes},
              .takes = inodes == 0 ? 0 : left};
}

// The disks of `disks` as a compile's folders meet them: a folder not in the map cannot be asked
// at all.
FolderDisk fake_disk(const std::map<fs::path, Disk>& disks) {
  return FolderDisk{
      .trial = [&disks](const fs::path& folder, uint64_t bytes) -> int {
        auto found = disks.find(folder);
        if (found == disks.end()) return ENOENT;
        const Disk& disk = found->second;
        if (!disk.takes) return EACCES;
        if (disk.refuses != 0) return disk.refuses;
        if (disk.figures.read_only) return EROFS;
        if (disk.figures.over_quota) return EDQUOT;
        return bytes > *disk.takes ? ENOSPC : 0;
      },
      .room = [&disks](const fs::path& folder) -> std::optional<FolderRoom> {
        auto found = disks.find(folder);
        if (found == disks.end()) return std::nullopt;
        return found->second.figures;
      }};
}

TEST(WriteRefusal, TheDiskConfirmsWhatTheProgramsSaid) {
  const fs::path out = "/d/press/p/j1";
  const std::string pass = "== pdflatex \u7B2C 1 \u904D\n";
  const std::string fatal = " ==> Fatal error occurred, no output PDF file produced!\n";
  const std::string fflush =
      pass + "[1] [2\n!pdfTeX error: pdflatex: fflush() failed (No space left on device)\n" +
      fatal;
  const std::string fwrite = pass + "[1] [2]\n!pdfTeX error: pdflatex: fwrite() failed\n" + fatal;
  const std::string cant_write = pass + "! I can't write on file `main.aux'.\n";
  const std::string elsewhere =
      pass + "pdflatex: /var/fonts/pk/cmr10.600pk: Read-only file system\n";
  const std::string quota =
      "== xelatex \u7B2C 1 \u904D\n(/d/press/p/j1/main.aux)xelatex: /d/press/p/j1/main.synctex(busy)"
      ": Disk quota exceeded\n )\n";
  const std::string cut = "== xdvipdfmx\n34982 bytes written\n" + std::string(kCutPdfText);
  const std::string own_words =
      pass + "./main.tex:3: Undefined control sequence.\nl.3 \\undefinedcommand\n"
             "                      The backup log said: No space left on device\n"
             "./main.tex:3:" + fatal + "Transcript written on main.log.\n";
  const Disk read_only{.figures = {.read_only = true, .blocks = 100, .blocks_left = 50,
                                   .block_size = 4096, .inodes = 100, .inodes_left = 50},
                       .takes = 0};
  Disk over_quota = room_of(100 * kKiB * kKiB);
  over_quota.figures.over_quota = true;
  // A project quota, or one whose limit the figures of this user and group do not show: only
  // the trial meets it.
  Disk unseen_quota = room_of(100 * kKiB * kKiB);
  unseen_quota.refuses = EDQUOT;
  const Disk no_count{.figures = {.blocks = 0, .blocks_left = 0, .block_size = 4096},
                      .takes = kKiB * kKiB};
  // Root on an ext4 of 512 MiB that root filled: the free blocks its figures show are those ext4
  // keeps back from every writer, and `more`, yet the disk gives a writer only `more`.
  auto kept_back = [](uint64_t more) {
    return Disk{.figures = {.blocks = 131072, .blocks_left = 2621 + more, .block_size = 4096,
                            .inodes = 32768, .inodes_left = 30000},
                .takes = more * 4096};
  };
  // The same disk where no trial can be made: its figures are all there is.
  auto figures_only = [](Disk disk) {
    disk.takes.reset();
    return disk;
  };
  // XeTeX's words as it ran out of room writing its XDV file, after which it still closed its
  // SyncTeX file and its transcript; kpathsea's fatal error on a SyncTeX file in the middle of a
  // pass, where a document's \typeout could stand as well.
  const std::string error28 =
      "== xelatex \u7B2C 1 \u904D\n[1] [2] [3] [4]\nError 28 (No space left on device) generating "
      "output;\nfile /d/press/p/j1/main.xdv may not be valid.\nSyncTeX written on "
      "/d/press/p/j1/main.synctex.\nTranscript written on /d/press/p/j1/main.log.\n";
  const std::string mid_pass =
      "== xelatex \u7B2C 1 \u904D\n(/d/press/p/j1/main.aux)xelatex: /d/press/p/j1/main.synctex(busy)"
      ": No space left on device\n )\nOutput written on /d/press/p/j1/main.xdv (1 page).\n";
  constexpr uint64_t kMB = 1000 * 1000;

  struct Case {
    std::string what;
    std::string log;
    std::map<fs::path, Disk> disks;  // a folder not in the map cannot be asked
    std::optional<WriteRefusal> refused;
    uint64_t earlier_pdf = 0;  // the PDF of the last success, in bytes
  } cases[] = {
      {"the system's text, the disk full", fflush, {{out, room_of(0)}}, WriteRefusal{out, ENOSPC}},
      // The program's last words stand, whatever room was freed since (its own files removed,
      // anyone's), and also where the file system cannot be asked.
      {"the system's text, room freed since", fflush, {{out, room_of(kKiB * kKiB * kKiB / 2)}},
       WriteRefusal{out, ENOSPC}},
      {"XeTeX's error before its closing lines, room freed since", error28,
       {{out, room_of(kKiB * kKiB * kKiB / 2)}}, WriteRefusal{out, ENOSPC}},
      {"kpathsea's words in the middle of a pass, plenty of room", mid_pass,
       {{out, room_of(kKiB * kKiB * kKiB / 2)}}, {}},
      {"kpathsea's words in the middle of a pass, the disk full", mid_pass, {{out, room_of(0)}},
       WriteRefusal{out, ENOSPC}},
      // The disk refuses the writer though its figures show free blocks (what ext4 keeps back
      // from every writer, root too; an overlay's upper disk): its answer counts.
      {"a PDF cut short, root, only what is kept back left", cut, {{out, kept_back(0)}},
       WriteRefusal{out, ENOSPC}},
      {"a PDF cut short, root, room beyond what is kept back", cut, {{out, kept_back(64)}}, {}},
      {"no reason, root, only what is kept back left", fwrite, {{out, kept_back(0)}},
       WriteRefusal{out, ENOSPC}},
      // Where no trial can be made, the figures decide.
      {"a PDF cut short, no trial, no block left", cut, {{out, figures_only(room_of(0))}},
       WriteRefusal{out, ENOSPC}},
      {"a PDF cut short, no trial, room left", cut, {{out, figures_only(room_of(kKiB * kKiB))}},
       {}},
      {"no reason, no trial, the PDF's room free again", fwrite,
       {{out, figures_only(room_of(32 * kKiB))}}, WriteRefusal{out, ENOSPC}},
      {"TeX's unwritable file, no trial, read-only", cant_write, {{out, figures_only(read_only)}},
       WriteRefusal{out, EROFS}},
      // pdfTeX removed a PDF larger than the rule: what the last success's PDF took is the
      // measure.
      {"no reason, less room than the last PDF took", fwrite, {{out, room_of(80 * kKiB * kKiB)}},
       WriteRefusal{out, ENOSPC}, 105 * kMB},
      {"no reason, as much room as the last PDF took", fwrite, {{out, room_of(100 * kMB)}},
       WriteRefusal{out, ENOSPC}, 100 * kMB},
      // pdfTeX's own word that a write failed, which the disk cannot confirm now: a refused write
      // all the same, told as one the disk did not confirm.
      {"no reason, more room than the last PDF took", fwrite, {{out, room_of(80 * kKiB * kKiB)}},
       WriteRefusal{out, 0}, 60 * kMB},
      // pdfTeX removed the PDF it was writing: the room it took is free again.
      {"the system's text, the PDF's room free again", fflush, {{out, room_of(320 * kKiB)}},
       WriteRefusal{out, ENOSPC}},
      {"no reason, the PDF's room free again", fwrite, {{out, room_of(32 * kKiB)}},
       WriteRefusal{out, ENOSPC}},
      {"no reason, as much room as a PDF gave back", fwrite,
       {{out, room_of(kRoomAfterRemovedOutput)}}, WriteRefusal{out, ENOSPC}},
      {"no reason, more room than a PDF gave back", fwrite,
       {{out, room_of(kRoomAfterRemovedOutput + 4096)}}, WriteRefusal{out, 0}},
      {"no reason, read-only", fwrite, {{out, read_only}}, WriteRefusal{out, EROFS}},
      {"the system's text, a file system that cannot be asked", fflush, {},
       WriteRefusal{out, ENOSPC}},
      {"no reason, a file system that cannot be asked", fwrite, {}, WriteRefusal{out, 0}},
      // TeX names no reason: the output folder's disk alone tells.
      {"TeX's unwritable file, no block left", cant_write, {{out, room_of(0)}},
       WriteRefusal{out, ENOSPC}},
      {"TeX's unwritable file, no inode left", cant_write, {{out, room_of(kKiB * kKiB, 0)}},
       WriteRefusal{out, ENOSPC}},
      {"TeX's unwritable file, over quota", cant_write, {{out, over_quota}},
       WriteRefusal{out, EDQUOT}},
      {"TeX's unwritable file, read-only", cant_write, {{out, read_only}},
       WriteRefusal{out, EROFS}},
      {"TeX's unwritable file, room left", cant_write, {{out, room_of(kKiB * kKiB)}}, {}},
      {"TeX's unwritable file, no count kept", cant_write, {{out, no_count}}, {}},
      // A converter that ended as if it had written its PDF.
      {"a PDF cut short, the disk full", cut, {{out, room_of(0)}}, WriteRefusal{out, ENOSPC}},
      {"a PDF cut short, room left", cut, {{out, room_of(kKiB * kKiB)}}, {}},
      // A file outside the output folder: its own folder's disk decides, and is named.
      {"a file elsewhere, read-only there", elsewhere,
       {{out, room_of(kKiB * kKiB)}, {"/var/fonts/pk", read_only}},
       WriteRefusal{"/var/fonts/pk", EROFS}},
      {"a file elsewhere, only the output folder read-only", elsewhere,
       {{out, read_only}, {"/var/fonts/pk", room_of(kKiB * kKiB)}}, {}},
      {"a quota, over it", quota, {{out, over_quota}}, WriteRefusal{out, EDQUOT}},
      {"a quota, none reached", quota, {{out, room_of(kKiB * kKiB)}}, {}},
      {"a quota the figures do not show", quota, {{out, unseen_quota}},
       WriteRefusal{out, EDQUOT}},
      {"TeX's unwritable file, a quota the figures do not show", cant_write,
       {{out, unseen_quota}}, WriteRefusal{out, EDQUOT}},
      // A document's own words make no refused write, even on a full disk.
      {"a document's words, the disk full", own_words, {{out, room_of(0)}}, {}},
      {"no word of a refusal, the disk full", pass + "./main.tex:3: Undefined control sequence.\n",
       {{out, room_of(0)}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<WriteRefusal> refused =
        find_write_refusal(c.log, out, fake_disk(c.disks), c.earlier_pdf);
    EXPECT_EQ(refused.has_value(), c.refused.has_value());
    if (!refused || !c.refused) continue;
    EXPECT_EQ(refused->folder, c.refused->folder);
    EXPECT_EQ(refused->error, c.refused->error);
  }
}

// A converter that ran out of room may end as if it had written its PDF: a PDF is whole only with
// "%%EOF" in its last kilobyte, as every PDF writer ends it.
TEST(WriteRefusal, APdfIsWholeOnlyWithItsEndInItsLastKilobyte) {
  quor_test::TempDir dir;
  const std::string body = "%PDF-1.5\n" + std::string(4096, 'x') + "\n";
  struct Case {
    std::string what;
    std::string bytes;
    bool whole;
  } cases[] = {
      {"ended", body + "startxref\n123\n%%EOF\n", true},
      {"ended, then an incremental update's padding", body + "%%EOF\n" + std::string(900, ' '),
       true},
      {"cut short", body, false},
      {"its end further back than a kilobyte", "%PDF-1.5\n%%EOF\n" + body, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    const fs::path pdf = dir.path / "main.pdf";
    quor_test::write_text(pdf, c.bytes);
    EXPECT_EQ(whole_pdf(pdf), c.whole) << c.what;
  }
  EXPECT_FALSE(whole_pdf(dir.path)) << "a folder";
  EXPECT_FALSE(whole_pdf(dir.path / "none.pdf")) << "no file";
}

// How a trial write is made in a child process: as which user, and on a kernel whose file
// systems make no unnamed file (O_TMPFILE) or reserve no room (fallocate), which a seccomp filter
// of the child's own makes so by answering those calls with EOPNOTSUPP.
struct TrialWay {
  std::string what;
  bool named = false;     // no unnamed file: a named one, removed at once
  bool written = false;   // no room reserved: the folder's figures decide
};

// Puts in force on this process a filter that answers openat with O_TMPFILE (`named`) and
// fallocate (`written`) with EOPNOTSUPP; whether it is in force.
bool refuse_trial_calls(bool named, bool written) {
  constexpr unsigned kOpenFlags = offsetof(seccomp_data, args) + 2 * sizeof(uint64_t);
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fallocate, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, written ? SECCOMP_RET_ERRNO | EOPNOTSUPP : SECCOMP_RET_ALLOW),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kOpenFlags),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, named ? static_cast<uint32_t>(O_TMPFILE & ~O_DIRECTORY) : 0u,
               0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{.len = static_cast<unsigned short>(code.size()), .filter = code.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The bytes the process has handed to write calls so far ("wchar" of its /proc/<pid>/io, open as
// `fd`); 0 when they cannot be read.
uint64_t bytes_written(int fd) {
  char text[1024];
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  text[got] = '\0';
  const char* at = std::strstr(text, "wchar: ");
  return at ? std::strtoull(at + 7, nullptr, 10) : 0;
}

// What the disk answers a build's write of `bytes` in `folder` (disk_answer: the trial, else the
// figures), asked in a child process made as `way` says, as the user `uid` (this process's own
// when none): the answer (-1 when the child could not be made so), the child's pid, and the bytes
// the child wrote while it asked.
struct ChildTrial {
  int answer = -1;
  pid_t pid = -1;
  uint64_t wrote = 0;
};
ChildTrial trial_in_child(const fs::path& folder, uint64_t bytes, const TrialWay& way,
                          std::optional<uid_t> uid = std::nullopt) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    // Opened before the user changes: the process's own files in /proc are root's after that.
    const int io = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
                ::setresuid(*uid, *uid, *uid) != 0)) {
      ::_exit(255);
    }
    if ((way.named || way.written) && !refuse_trial_calls(way.named, way.written)) ::_exit(254);
    const uint64_t before = bytes_written(io);
    const int answer = disk_answer(folder, bytes, FolderDisk{});
    const uint64_t wrote = bytes_written(io) - before;
    if (::write(pipe_fds[1], &wrote, sizeof wrote) != sizeof wrote) ::_exit(254);
    ::_exit(answer & 0xff);
  }
  ::close(pipe_fds[1]);
  ChildTrial trial{.pid = child};
  if (child > 0 && ::read(pipe_fds[0], &trial.wrote, sizeof trial.wrote) != sizeof trial.wrote) {
    trial.wrote = 0;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
      WEXITSTATUS(status) < 254) {
    trial.answer = WEXITSTATUS(status);
  }
  return trial;
}

// The names in `folder`.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

const TrialWay kTrialWays[] = {{"an unnamed file, reserved", false, false},
                               {"a named file, reserved", true, false},
                               {"an unnamed file, written", false, true},
                               {"a named file, written", true, true}};

// A trial write is given room wherever a build of this user writes (a folder of its own in the
// home folder, in the library, below a shared 2755 folder, /tmp with its sticky bit), as root and
// as an ordinary user, whether the file system makes unnamed files and reserves room or not; and
// it leaves nothing behind: no name in the folder, no room taken.
TEST(WriteRefusal, ATrialWriteIsGivenRoomAndLeavesNothing) {
  quor_test::TempDir top;
  fs::permissions(top.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const bool root = ::geteuid() == 0;
  // As root an ordinary user's folders too; else this user's alone.
  std::vector<std::optional<uid_t>> users = {std::nullopt};
  if (root) users.push_back(65534);
  for (const std::optional<uid_t>& uid : users) {
    const std::string who = uid ? "uid " + std::to_string(*uid) : "this user";
    const fs::path home = top.path / ("home-" + who);
    const fs::path shared = top.path / ("shared-" + who);
    struct Place {
      std::string what;
      fs::path folder;
    } places[] = {{"the home folder", home},
                  {"the library", home / "Documents" / "Quor" / "paper"},
                  {"below a 2755 folder", shared / "paper"},
                  {"the system's temporary folder", "/tmp"}};
    for (const Place& place : places) {
      if (place.folder == "/tmp") continue;
      fs::create_directories(place.folder);
    }
    ::chmod(shared.c_str(), 02755);
    if (uid) {
      for (const fs::path& folder : {home, home / "Documents", home / "Documents" / "Quor",
                                     home / "Documents" / "Quor" / "paper", shared,
                                     shared / "paper"}) {
        ASSERT_EQ(::chown(folder.c_str(), *uid, *uid), 0) << folder;
      }
    }
    for (const Place& place : places) {
      for (const TrialWay& way : kTrialWays) {
        SCOPED_TRACE(who + ", " + place.what + ", " + way.what);
        const bool own = place.folder != "/tmp";
        const std::set<std::string> before = own ? names_in(place.folder) : std::set<std::string>{};
        for (uint64_t bytes : {uint64_t{1}, uint64_t{1} << 20}) {
          const ChildTrial trial = trial_in_child(place.folder, bytes, way, uid);
          ASSERT_NE(trial.answer, -1) << "the child could not be made so";
          EXPECT_EQ(trial.answer, 0)
              << std::error_code(trial.answer, std::generic_category()).message();
          // Asking costs no write of the room, whether the file system reserves it or not.
          EXPECT_LE(trial.wrote, 4 * kKiB);
          const std::string named = ".quor-room-" + std::to_string(trial.pid) + "-";
          for (const fs::directory_entry& entry : fs::directory_iterator(place.folder)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(named)) << entry.path();
          }
        }
        if (own) {
          EXPECT_EQ(names_in(place.folder), before);
        }
      }
    }
  }
  // A folder that is not there, or one this user may not write in, cannot be asked: no refusal.
  EXPECT_EQ(trial_write(top.path / "none", 1), ENOENT);
  EXPECT_FALSE(disk_refusal(top.path / "none"));
  if (root) {
    EXPECT_EQ(trial_write(top.path, 1), 0);
    const ChildTrial trial = trial_in_child(top.path, 1, kTrialWays[0], 65534);
    ASSERT_NE(trial.answer, -1) << "the child could not be made so";
    EXPECT_EQ(trial.answer, 0) << "no trial there: the figures show room";
  }
}

// A trial write is refused where a writer gets no room: a full disk (no block left, no inode
// left), less room than it asks for, a read-only file system, and, as root, an ext4 filled by
// root and an overlay whose upper disk is such an ext4, whose figures still show the blocks ext4
// keeps back from every writer as free.
TEST(WriteRefusal, ATrialWriteIsRefusedWhereAWriterGetsNoRoom) {
  quor_test::TempDir top;
  struct Case {
    std::string what;
    std::string kind;  // "tmpfs", "inodes", "read-only", "ext4", "overlay"
    uint64_t leave = 0;  // bytes left after the fill
    uint64_t ask = 1;
    int answer;
  } cases[] = {
      {"no block left", "tmpfs", 0, 1, ENOSPC},
      {"no inode left", "inodes", 0, 1, ENOSPC},
      {"less room than asked", "tmpfs", 256 * kKiB, 512 * kKiB, ENOSPC},
      {"as much room as asked", "tmpfs", 256 * kKiB, 128 * kKiB, 0},
      {"read-only", "read-only", 0, 1, EROFS},
      {"an ext4 filled by root", "ext4", 0, 1, ENOSPC},
      {"an overlay over an ext4 filled by root", "overlay", 0, 1, ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = top.path / ("disk-" + std::to_string(&c - cases));
    fs::create_directories(folder);
    quor_test::TestMount disk =
        c.kind == "read-only" ? quor_test::TestMount::read_only(folder)
        : c.kind == "ext4"    ? quor_test::TestMount::ext4(folder, 32 << 20)
        : c.kind == "overlay" ? quor_test::TestMount::overlay(folder, 32 << 20)
                              : quor_test::TestMount::tmpfs(folder, 1 << 20,
                                                            c.kind == "inodes" ? 64 : 0);
    if (!disk.mounted()) {
      // ext4 and overlays are for root with loop devices; the others need a mount of the
      // test's own at all.
      std::cout << "[  SKIPPED ] " << c.what << ": " << disk.why() << "\n";
      continue;
    }
    if (c.kind != "read-only") {
      ASSERT_TRUE(quor_test::fill_file_system(folder, c.kind == "inodes", c.leave));
    }
    if (c.kind == "ext4" || c.kind == "overlay") {
      const std::optional<FolderRoom> room = folder_room(folder);
      ASSERT_TRUE(room);
      EXPECT_GT(room->blocks_left, 0u) << "root's figures show what ext4 keeps back as free";
    }
    for (const TrialWay& way : kTrialWays) {
      SCOPED_TRACE(way.what);
      // Where no room can be reserved the figures decide, and those of an ext4 show the blocks
      // it keeps back as free: such a file system reserves room, so no build meets it so.
      if (way.written && (c.kind == "ext4" || c.kind == "overlay")) continue;
      const ChildTrial trial = trial_in_child(folder, c.ask, way);
      EXPECT_EQ(trial.answer, c.answer)
          << std::error_code(trial.answer, std::generic_category()).message();
      EXPECT_LE(trial.wrote, 4 * kKiB);
    }
    std::optional<WriteRefusal> refused = disk_refusal(folder);
    EXPECT_EQ(refused.has_value(), c.answer != 0 && c.ask == 1);
  }
}


// Stand-ins for the programs of a build, in a folder of their own put first on the tools' path:
// an engine that counts its passes in the output folder, writes an aux file that settles after
// its second pass, a SyncTeX file of `synctex` bytes (with its end, or cut short), an index for
// makeindex and its output, and fails on pass `fails` (0: never) with an error of the source;
// makeindex and the converter (dvipdfmx, for pLaTeX) as the test says.
struct FakeBuild {
  quor_test::TempDir bin{"quor-fake-bin-"};
  quor_test::TempDir project{"quor-fake-project-"};
  quor_test::TempDir out{"quor-fake-out-"};
  quor_test::ScopedEnv home{"HOME", project.path.string()};

  struct Programs {
    uint64_t synctex = 64 * kKiB;
    bool synctex_cut = false;  // the SyncTeX file of every pass lacks its end
    int fails = 0;
    int synctex_given_up = 0;  // from this pass on SyncTeX gives up its file (0: never)
    bool index = false;        // an .idx for makeindex, whose .ind then lacks its end
    // What dvipdfmx says it wrote beyond the PDF it leaves (a count of its own, not the disk's).
    uint64_t converter_lost = 0;
  };

  explicit FakeBuild(const Programs& programs) {
    quor_test::write_text(project.path / "main.tex", "\\documentclass{article}\n");
    const std::string engine =
        "#!/bin/sh\nfor a; do case \"$a\" in -output-directory=*) out=\"${a#-output-directory=}\";; "
        "esac; done\n"
        "n=$(cat \"$out/passes\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$out/passes\"\n"
        "[ $n -gt 2 ] && a=2 || a=$n\necho \"\\relax % $a\" > \"$out/main.aux\"\n"
        "{ head -c " + std::to_string(programs.synctex) + " /dev/zero | tr '\\0' x; printf '" +
        (programs.synctex_cut ? "" : "\\nPostamble:\\nCount:1\\nPost scriptum:\\n") +
        "'; } > \"$out/main.synctex\"\n" +
        (programs.index ? "echo '\\indexentry{a}{1}' > \"$out/main.idx\"\n" : "") +
        "echo \"== pass $n\"\n"
        "[ " + std::to_string(programs.synctex_given_up) + " = 0 ] || [ $n -lt " +
        std::to_string(programs.synctex_given_up) + " ] && echo 'SyncTeX written on main.synctex.'\n"
        "if [ $n = " + std::to_string(programs.fails) + " ]; then\n"
        "  echo './main.tex:3: Undefined control sequence.'; echo 'l.3 \\undefinedcommand'; exit 1\nfi\n"
        "printf '%%PDF-1.4\\n%%%%EOF\\n' > \"$out/main.pdf\"; : > \"$out/main.dvi\"\n";
    write_program("pdflatex", engine);
    write_program("platex", engine);
    write_program("makeindex",
                  "#!/bin/sh\nprintf '\\\\begin{theindex}\\n\\\\item a, 1\\n' > main.ind\n"
                  "echo 'Output written in main.ind.' > main.ilg\necho 'Output written in main.ind.'\n");
    write_program("dvipdfmx",
                  "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -o ] && { pdf=$2; shift; }; shift; done\n"
                  "printf '%%PDF-1.4\\n%%%%EOF\\n' > \"$pdf\"\n"
                  "echo \"$(( $(wc -c < \"$pdf\") + " + std::to_string(programs.converter_lost) +
                      " )) bytes written\"\n");
    set_tool_env(ToolEnv{.path = bin.path.native() + ":/usr/bin:/bin"});
  }

  void write_program(const std::string& name, const std::string& text) {
    quor_test::write_text(bin.path / name, text);
    fs::permissions(bin.path / name, fs::perms(0755));
  }

  CompileResult compile(const std::string& engine, const FolderDisk& disk,
                        const CompileProgressFn& progress = {}) {
    return compile_passes(PassesInput{.engine = engine,
                                      .project = project.path,
                                      .entry = "main.tex",
                                      .out = out.path,
                                      .deadline = std::chrono::steady_clock::now() +
                                                  std::chrono::minutes(2),
                                      .limits = RunLimits{.file_size_bytes = 1ULL << 30},
                                      .progress = progress,
                                      .disk = disk});
  }
};

// A disk that gives a build's writes `takes` bytes, its figures agreeing; every trial is kept.
struct ChangingDisk {
  uint64_t takes = uint64_t{1} << 40;
  std::vector<uint64_t> asked;
  FolderDisk disk() {
    return FolderDisk{.trial = [this](const fs::path&, uint64_t bytes) {
                        asked.push_back(bytes);
                        return bytes > takes ? ENOSPC : 0;
                      },
                      .room = [this](const fs::path&) -> std::optional<FolderRoom> {
                        return room_of(takes).figures;
                      }};
  }
};

// The disk is the cause of a failed build only on evidence that a write of it was refused or cut:
// after a pass that ended well, a refusal of the room that pass needed beside what it left (the
// SyncTeX file that stood before it), never of the next pass's need; a refusal of a byte after
// the pass that failed; a SyncTeX file or a tool's output without its end; a converter that says
// it wrote more than its PDF holds. Where the disk only has less room than the files the failed
// pass left, the source's error stands and the room is told beside it.
TEST(WriteRefusal, TheDiskIsTheCauseOnlyOnEvidenceOfAWriteOfTheBuild) {
  struct Case {
    std::string what;
    FakeBuild::Programs programs;
    std::string engine = "pdflatex";
    uint64_t takes = uint64_t{1} << 40;
    uint32_t full_from_pass = 0;  // the disk gives nothing once this pass starts (0: never)
    bool ok = false;
    std::optional<int> error;  // the refusal's, none without one
    bool unconfirmed = false;
  } cases[] = {
      {"room for every write", {.fails = 3}},
      {"the room the second pass needed beside what it left refused",
       {.fails = 3}, "pdflatex", 16 * kKiB, 0, false, ENOSPC},
      {"only the next pass's need refused: the source's error, little room beside it",
       {.fails = 2}, "pdflatex", 16 * kKiB, 0, false, ENOSPC, true},
      {"the next pass's need refused, the files' room left: the source's error alone",
       {.fails = 2}, "pdflatex", 96 * kKiB},
      {"a byte refused after the pass that failed", {.fails = 3}, "pdflatex", uint64_t{1} << 40,
       3, false, ENOSPC},
      {"a SyncTeX file without its end", {.synctex_cut = true, .fails = 2}, "pdflatex",
       uint64_t{1} << 40, 0, false, 0},
      {"a SyncTeX file given up", {.fails = 3, .synctex_given_up = 2}, "pdflatex",
       uint64_t{1} << 40, 0, false, 0},
      {"an index without its end", {.fails = 3, .index = true}, "pdflatex", uint64_t{1} << 40,
       0, false, 0},
      {"a converter that says it wrote more than its PDF holds", {.converter_lost = 4096},
       "platex", uint64_t{1} << 40, 0, false, 0},
      {"a converter whose count is its PDF's", {}, "platex", uint64_t{1} << 40, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBuild build(c.programs);
    ChangingDisk disk{.takes = c.takes};
    CompileResult result = build.compile(c.engine, disk.disk(), [&](const CompileProgress& note) {
      if (note.kind == CompileProgress::Kind::Pass && note.number == c.full_from_pass) {
        disk.takes = 0;
      }
    });
    EXPECT_EQ(result.ok, c.ok) << result.log;
    ASSERT_EQ(result.write_refused.has_value(), c.error.has_value()) << result.log;
    if (!c.error) continue;
    EXPECT_EQ(result.write_refused->folder, build.out.path);
    EXPECT_EQ(result.write_refused->error, *c.error);
    EXPECT_EQ(result.write_refused->unconfirmed, c.unconfirmed);
  }
}

// Asking the disk costs a build nothing where the file system reserves no room (a FUSE mount, as
// sshfs and rclone make): every trial of a fresh build and of a rebuild after an edit, made as
// on such a file system (fallocate refused), writes at most a few KiB in all, though the trials
// ask for the room of SyncTeX files of 1 MiB.
TEST(WriteRefusal, TrialsWriteNothingWhereNoRoomCanBeReserved) {
  FakeBuild build({.synctex = kKiB * kKiB});
  uint64_t wrote = 0;
  uint64_t asked = 0;
  const FolderDisk disk{.trial = [&](const fs::path& folder, uint64_t bytes) {
                          const ChildTrial trial = trial_in_child(folder, bytes, kTrialWays[2]);
                          wrote += trial.wrote;
                          asked = std::max(asked, bytes);
                          return trial.answer;
                        }};
  for (const char* what : {"a fresh build", "a rebuild after an edit"}) {
    SCOPED_TRACE(what);
    CompileResult result = build.compile("pdflatex", disk);
    EXPECT_TRUE(result.ok) << result.log;
    quor_test::write_text(build.project.path / "main.tex", "\\documentclass{book}\n");
  }
  EXPECT_GE(asked, kKiB * kKiB) << "the trials asked for the SyncTeX file's room";
  EXPECT_LE(wrote, 4 * kKiB);
}

}  // namespace
}  // namespace quor
