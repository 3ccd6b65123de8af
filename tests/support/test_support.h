// Helpers every test program shares: private temporary folders, whole-file reads and writes,
// process variables held for a scope, waiting for a condition, and fake programs that record
// their arguments.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/beneath.h"

namespace quor_test {

namespace fs = std::filesystem;

// A folder from mkdtemp (mode 0700) under `parent` (the system's temporary folder when empty),
// removed with its content when the object goes. `path` is canonical, so it compares equal to
// paths the code under test resolves. Throws std::runtime_error when mkdtemp fails.
struct TempDir {
  fs::path path;
  explicit TempDir(std::string_view prefix = "quor-test-", const fs::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A parent for the TempDirs of tests whose many small writes, syncs and removals need not reach
// a disk: /dev/shm when it is a memory file system this process can write in, else empty (the
// system's temporary folder). On a disk other programs keep busy those tests waited minutes for
// it, most of all for the removals Quor runs at idle I/O priority. Not for tests whose subject is
// the file system under the folder (its modes, links, mounts or attributes).
fs::path memory_temp_parent();

// The folders a test program runs in instead of the user's own home, made when the object is and
// removed with their content when it goes: HOME and QUOR_HOME name two folders below a fresh
// temporary folder, XDG_RUNTIME_DIR a third (mode 0700), and the XDG base folder variables and
// kpathsea's per-user variables are unset, so those folders default to below that HOME too.
// Every program a test starts inherits them unless the test sets others. So no test reads,
// writes or waits on the real home, whose data folder the user's own service or `quor build`
// may hold locked. Made once where every test program starts (test_main.cc) and by the
// `quor-test-home` wrapper of the tests that are scripts; throws std::runtime_error when the
// folders cannot be made.
class OwnHome {
 public:
  OwnHome();
  ~OwnHome();
  OwnHome(const OwnHome&) = delete;
  OwnHome& operator=(const OwnHome&) = delete;

  const fs::path& home() const { return home_; }
  const fs::path& data() const { return data_; }

 private:
  TempDir top_{"quor-home-"};
  fs::path home_;
  fs::path data_;
};

// What `argv` (looked up on PATH) writes to its standard output, run in `folder` with this
// process's environment; nullopt when it could not be started. Started through posix_spawn, so
// no copy of this process's page tables is made: a test that runs a tool thousands of times from
// several threads pays for little more than the tool's own work.
std::optional<std::string> program_output(const fs::path& folder,
                                          const std::vector<std::string>& argv);

// Folders that outlive every test of the program (its OwnHome, the folder of a lasting
// in-process service): a program that leaves through _exit runs no destructors, so
// LeaveAfterTests (inprocess_service.h) removes these before it ends the program.
std::vector<fs::path>& folders_removed_at_exit();

// The whole content of `path` as bytes; empty when it cannot be read.
std::string read_text(const fs::path& path);

// Writes `text` to `path` as bytes, creating the missing parent folders and replacing any file
// that was there.
void write_text(const fs::path& path, std::string_view text);

// How many times `part` occurs in `text`, overlapping occurrences included; `part` must not be
// empty.
size_t count_occurrences(std::string_view text, std::string_view part);

// Sets the modification and access times of `path` to `seconds` past the epoch; a failure is a
// test failure.
void set_mtime(const fs::path& path, time_t seconds);

// Sets (or, with nullopt, unsets) a process variable for the life of the object, then restores
// what was there before. Not thread-safe: only for tests that start no threads meanwhile.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> saved;
  ScopedEnv(std::string variable, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

// HOME set to `folder` and XDG_CACHE_HOME unset for the life of the object, so that what the code
// under test keeps in the user's home or cache folder lands below `folder`, never in the real
// home. Not thread-safe, as ScopedEnv.
struct ScopedHome {
  ScopedEnv home;
  ScopedEnv cache{"XDG_CACHE_HOME", std::nullopt};
  explicit ScopedHome(const fs::path& folder) : home("HOME", folder.string()) {}
};

// The font name map's lock of the data folder `data` taken as another Quor process holds it while
// it builds (a `quor build` stopped with Ctrl-Z in the middle of its build): the lock file as Quor
// makes it (0600, in a "locks" folder of mode 0700), locked through a descriptor of the test's
// own and let go when the object goes. `fd` is empty when the lock could not be taken.
struct TakenMapLock {
  quor::UniqueFd fd;
  explicit TakenMapLock(const fs::path& data);
};

// Stands for folders another user may write: for the life of the object TMPDIR names one folder
// of `top` and this process works in another, and `plant` puts a file of the same name and
// text into both, as a user who wants TeX to read theirs would. The working folder and TMPDIR are
// given back at the end. Not thread-safe, as ScopedEnv.
struct PlantedFolders {
  fs::path temp;     // TMPDIR
  fs::path working;  // this process's working folder
  explicit PlantedFolders(const fs::path& top);
  ~PlantedFolders();
  PlantedFolders(const PlantedFolders&) = delete;
  PlantedFolders& operator=(const PlantedFolders&) = delete;
  void plant(const std::string& name, std::string_view text) const;

 private:
  fs::path before_;
  ScopedEnv tmpdir_;
};

// Moves this test program into a mount namespace of its own whose mounts propagate nowhere, so
// that what it mounts afterwards is seen by it and the children it starts, and by nothing else.
// False when that is not allowed (it needs root).
bool enter_private_mount_namespace();

// A file system of the test's own mounted over `folder` (which must exist) for the life of the
// object, in a mount namespace of this test program's own, so that it and the programs it starts
// see it and nothing else does. As root that is enter_private_mount_namespace; as another user, a
// user namespace of its own that maps only this user, entered once per program. Either is
// possible only while the program runs one thread. mounted() is false, and why() tells why, where
// mounting is not allowed. The mount is detached when the object goes, however the test ends.
class TestMount {
 public:
  // A tmpfs of `bytes` (and at most `inodes` files and folders, when not 0), this user's, 0700.
  static TestMount tmpfs(const fs::path& folder, uint64_t bytes, uint64_t inodes = 0);
  // An ext4 of `bytes` in 4 KiB blocks (made by mkfs.ext4 in an image file beside `folder`,
  // mounted through a loop device, the file removed at once), its top this user's, 0700, and
  // empty (no lost+found). Needs root: as another user, or without mkfs.ext4 or a loop device,
  // mounted() is false.
  static TestMount ext4(const fs::path& folder, uint64_t bytes);
  // An overlay over `folder` whose lower folder is empty and whose upper and work folders lie on
  // an ext4 of `bytes` of its own (ext4 above, mounted on a folder beside `folder`), as the disk
  // of a container is: what is written in `folder` goes to that ext4. Needs root, as ext4.
  static TestMount overlay(const fs::path& folder, uint64_t bytes);
  // `folder` bound onto itself read-only.
  static TestMount read_only(const fs::path& folder);
  TestMount(TestMount&& other) noexcept;
  ~TestMount();
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;
  TestMount& operator=(TestMount&&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  explicit TestMount(const fs::path& folder) : folder_(folder) {}
  fs::path folder_;
  bool mounted_ = false;
  std::string why_;
  std::unique_ptr<TestMount> under_;  // a mount the one over `folder_` stands on
};

// Fills the file system of the folder `folder` until it refuses with ENOSPC: with files of data
// (no block left, also after a sync has written what the disk held room back for) or, with
// `inodes`, with empty files (no inode left). The files are named ".fill-<n>" in `folder`. With
// `leave`, as many bytes of the first file's data as that (taken in the file system's blocks)
// are given back at the end. Whether it ended full.
bool fill_file_system(const fs::path& folder, bool inodes = false, uint64_t leave = 0);

// `bytes` in whole pages of 4 KiB, as a file of that size takes them on a disk.
uintmax_t in_pages(uintmax_t bytes);

// What the files directly in `folder` take on their disk, each in whole pages of 4 KiB.
uintmax_t pages_taken(const fs::path& folder);

// A document whose index file (or, with `glossary`, glossary file) is large while no page shows
// it: the list is set in a box that is thrown away. So every pass writes the same files at the
// same sizes, and only makeindex's output grows what the build takes.
std::string tool_heavy_document(bool glossary);

// A new project whose source error shows only in its second pass: "main.tex" of `paragraphs`
// paragraphs that cites one entry of "refs.bib", whose title holds a "_" (BibTeX copies it into
// the .bbl, where the second pass stops with "Missing $ inserted"). late_error_fixed_bib is the
// same entry without it, with which the project builds.
std::map<std::string, std::string> late_error_project(int paragraphs);
std::string late_error_fixed_bib();

// What the files of the file system of `folder` take on it in all (its used blocks).
uintmax_t taken_on_file_system(const fs::path& folder);

// The room to leave on its disk for a first build of late_error_project, whose measured build
// (with the fixed entry, on an empty disk) took `taken` of the disk with a SyncTeX file of
// `synctex` bytes: what the build took beside that file, and `times` that file. Below twice the
// file, a pass cannot have that file and its next one at once, while the first pass has room.
uintmax_t late_error_room(uintmax_t taken, uintmax_t synctex, double times);

// A JPEG of `bytes` that pdfTeX and xdvipdfmx embed as it is, cheaply: its start (a baseline
// frame of 8 by 8 in three components and the start of its scan), then zeros (a sparse file),
// which they copy without reading them as image data.
void write_copied_jpeg(const fs::path& path, uint64_t bytes);

// `bytes` of noise (a fixed pseudo-random sequence), which no compression makes smaller.
void write_noise(const fs::path& path, uint64_t bytes);

// A FUSE mount at `folder` whose server reads no request, as a network or FUSE folder that has
// stopped answering: every access beneath it (a stat, an open, a lookup) waits until the server
// ends (end_server), then fails with ENOTCONN. Needs root in a private mount namespace
// (enter_private_mount_namespace); mounted() is false where /dev/fuse or mounting is
// unavailable. `folder` must exist. Ends the server and detaches the mount when it goes.
class HungMount {
 public:
  explicit HungMount(const fs::path& folder);
  ~HungMount();
  HungMount(const HungMount&) = delete;
  HungMount& operator=(const HungMount&) = delete;

  bool mounted() const { return mounted_; }
  // Closes the server's end of the connection: every waiting access fails, and so does every
  // later one.
  void end_server();

 private:
  fs::path folder_;
  quor::UniqueFd fd_;  // the server's end of the connection
  bool mounted_ = false;
};

// How many threads of the process `pid` wait inside the kernel's FUSE client (for an answer or
// for a connection that never became ready).
int threads_waiting_on_fuse(pid_t pid);

// Whether the process `pid` (any process when 0) waits for a flock on the folder `folder` (a "->"
// line of /proc/locks).
bool waits_for_flock(pid_t pid, const fs::path& folder);

// The peak resident memory (VmHWM) of the process `pid` in bytes; 0 when it cannot be read.
uint64_t peak_memory(pid_t pid);

// Lowers the peak resident memory of the process `pid` to what it holds now (clear_refs 5), so
// that peak_memory then tells the peak of what comes after; whether that worked.
bool reset_peak_memory(pid_t pid);

// Sets or clears the immutable attribute of the file or folder `path` (not followed when it is a
// link), through which even root can neither write, remove nor rename; whether that worked.
bool set_immutable(const fs::path& path, bool on);

// Puts the empty tool environment back when it goes, however the test leaves (the tool
// environment is process-wide and later tests of the program must not inherit one).
struct ToolEnvReset {
  ToolEnvReset() = default;
  ~ToolEnvReset();
  ToolEnvReset(const ToolEnvReset&) = delete;
  ToolEnvReset& operator=(const ToolEnvReset&) = delete;
};

// Waits for `done` to hold, checking every 10 ms; false when it never did. The bound (five minutes
// unless given) only turns a hang into a failure: on a slow, busy machine a real program may take
// minutes.
template <class F>
bool eventually(F done, std::chrono::minutes bound = std::chrono::minutes(5)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Called in a child right after fork, before exec: the child (and what it execs) is killed when
// the test program ends, however it ends (a crash, a timeout's SIGKILL), so no service outlives
// its test. `parent` is the test program's pid, read before the fork.
inline void die_with_parent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended between the fork and the prctl: then no signal would come.
  if (getppid() != parent) _exit(1);
}

// A TCP connection to 127.0.0.1:`port` made by a child process that runs as `uid` (group `uid`,
// no supplementary groups): the child connects, sends `bytes`, hands the socket over and ends,
// so the socket stays one of `uid` while this process reads the reply. -1 when a step failed.
// Needs root.
int connect_as(uid_t uid, int port, std::string_view bytes = {});

// The paths below `root`, at any depth, whose names a Landlock wall's probe has or had
// (".quor-wall-probe-" and its digits): a probe's FIFO is removed at once, so none may be left.
// Folders this process may not read are passed over.
std::vector<std::string> wall_probes_below(const fs::path& root);

// Makes this process (a child of the test, after fork) uid `uid`, with that uid as its group and
// no other groups; false when a step fails, errno then telling why. Needs root.
bool become_user(uid_t uid);

// What became of a child that was to take some steps (becoming another user, say) and then
// execute a program, told through a close-on-exec pipe made before fork: a step that fails in
// the child is named to the parent with its errno, not left to a bare exit status.
class ChildSteps {
 public:
  ChildSteps();  // throws std::runtime_error when no pipe can be made
  ~ChildSteps();
  ChildSteps(const ChildSteps&) = delete;
  ChildSteps& operator=(const ChildSteps&) = delete;

  // In the child: tells the parent that the step numbered `step` (from 0, as the parent's
  // `steps` count them) failed with `error`, and ends the child with status 127.
  // Async-signal-safe.
  [[noreturn]] void failed(int step, int error) const;
  // In the parent, once, after fork: empty when the child told nothing (its program was
  // executed, which closed the pipe, or it ended before), else "<steps[step]>: <error text>",
  // such as "execute /tmp/quor-test-x/bin/quor: Permission denied".
  std::string failure(const std::vector<std::string>& steps);

 private:
  int read_ = -1;
  int write_ = -1;
};

// Why the user `uid` could not read and execute each of `programs`, where every folder on the
// way must let it pass: "uid <uid> cannot execute <path>: <error>" for the first it cannot;
// nullopt when it can execute them all. Asked by a child that becomes that user (needs root when
// `uid` is not this process's).
std::optional<std::string> unreachable_for(uid_t uid, const std::vector<fs::path>& programs);

// Writes an executable fake `program` that writes its arguments, one per line, followed by
// "END" to `log`, then exits with `status`. Only shell built-ins, so it runs with a PATH that
// holds nothing else.
void write_fake(const fs::path& program, const fs::path& log, int status);

// Writes an executable `/bin/sh` script at `path` (creating its folders) whose body is `body`.
void write_script(const fs::path& path, const std::string& body);

// Writes into `bin`, for each of `programs`, a script of that name that appends a line to `log`
// (the name, a space, its arguments joined by spaces) and then runs the real program of that name
// from /usr/bin with the same arguments: real tools whose starts a test can count.
void write_counting_wrappers(const fs::path& bin, const fs::path& log,
                             const std::vector<std::string>& programs);

// The lines of `log` that begin with `line_start` (none when there is no log).
size_t count_lines_starting(const fs::path& log, std::string_view line_start);

// The arguments a fake recorded in `log`, once the log is complete (waiting at most a minute,
// since a detached fake may still be starting). Empty when the program never ran.
std::vector<std::string> recorded(const fs::path& log);

// Makes `depth` nested folders "d" below `top` (itself made in the folder `dir`), one descriptor
// at a time, with a file in each; returns the deepest folder, open.
quor::UniqueFd make_deep(int dir, const std::string& top, int depth);

// Runs `body` with the folder `dir` (as descriptor 3) in a child that holds no other descriptor
// but the standard ones and may open no more than `limit`; its exit status.
int with_descriptor_limit(int dir, rlim_t limit, const std::function<void(int)>& body);

// Whether a process runs whose command line holds `word` and whose HOME is `home`. A test that
// checks that nothing it started is left gives each case a HOME of its own: the same test run
// elsewhere on the machine at the same time (another build's tests, a second ctest) starts
// processes with the same command lines, and those must not count. A process that ends while
// the list is read counts as gone.
bool process_running_in_home(std::string_view word, const fs::path& home);

}  // namespace quor_test
