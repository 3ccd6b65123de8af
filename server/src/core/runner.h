// The one way the system starts an external program: a prepared command run as a child process
// under a deadline and optional caps, with its output captured and streamed to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fail.h"

namespace quor {

// What a confined child may do beneath the folders it may write to.
// Neither ever lets a child make a FIFO, a socket or a device node: that refusal, everywhere,
// is what proves the rule in force (LandlockRuleset::restrict_self, core/landlock.h).
enum class WriteRights {
  kFilesFoldersAndLinks,  // files, folders and links: made, written, truncated, renamed, removed
  kFilesAndFolders,       // make, write, truncate and remove regular files and folders, nothing else
};

// Where a child may write, and optionally read: enforced with Landlock in the child before exec,
// inherited by everything it starts. A listed path that does not exist is skipped.
struct Confinement {
  std::vector<std::filesystem::path> write_beneath;  // writes allowed only beneath these (and nothing else)
  std::vector<std::filesystem::path> read_beneath;   // when non-empty, reads/exec allowed only beneath these
                                                     // and beneath the write_beneath folders
  // A folder given by an open descriptor, allowed as the write_beneath folders are: the rule
  // holds for that very folder, wherever it is moved meanwhile. Borrowed: open while a command
  // with this confinement is started. -1 for none.
  int write_beneath_fd = -1;
  // What the writable folders allow; the rest of the file system allows no write of any kind.
  WriteRights rights = WriteRights::kFilesFoldersAndLinks;
};

// A child process not yet started: what to run, with which arguments, where and with which
// environment. Built by tool_command (toolenv.h) for TeX programs or by hand for the rest;
// it never passes through a shell.
struct Command {
  // An absolute or relative path, or a bare name that run_limited looks up in the child's
  // PATH (empty entries skipped, execute permission required). Also the child's argv[0].
  std::string program;
  std::vector<std::string> args;  // argv[1..]; a caller guards operands that may begin with "-"
  // Working folder of the child. Empty (and no `folder_fd`): a folder made for this run alone,
  // empty and private, removed after it (RunFolder, core/workfolder.h), never the caller's.
  std::filesystem::path cwd;
  // Variables set over the environment the process has when the child starts, applied in
  // order, so a later pair for the same name wins over an earlier one.
  std::vector<std::pair<std::string, std::string>> env;
  // Applied when the kernel has Landlock (landlock_abi() > 0, core/landlock.h); without it the
  // child runs unconfined and the caller decides what that means.
  std::optional<Confinement> confine;
  // Standard error goes to the null device; RunOutput::output then holds standard output only.
  bool discard_stderr = false;
  // When set, standard output is kept whole, not cut to its first and last 512 KiB, up to this
  // many bytes, as they came (not decoded as UTF-8); of a longer stream one byte more is kept, so
  // that the caller sees it was longer, and nothing more is read: the pipe is closed, and a child
  // that writes on meets a closed pipe.
  size_t whole_output_bytes = 0;
  // An open folder (borrowed: open until run_limited returns) that the program gets under the
  // same descriptor number, so that "/proc/self/fd/<n>" (inherited_folder_path) names that very
  // folder in its arguments and variables however it is moved or replaced meanwhile; with an
  // empty `cwd` it is also the working folder. -1 for none.
  int folder_fd = -1;
  // The program runs at idle priority: the idle I/O class and the lowest nice value (19), set
  // before it execs (so before anything it sets up itself), for work that should take little
  // while anything else wants the processors and the disk. A kernel that refuses one of them
  // leaves it as it was; the program runs all the same.
  bool idle_priority = false;
  // The program starts in a user namespace of its own, in which this process's user and group
  // are root (uid and gid 0, and no other id), made before the caps, the priority and the
  // confinement are put in force: so the program may then chroot into a folder of its own and
  // see nothing else. Set only where own_user_namespace_available(); a kernel that refuses it
  // then makes the start fail ("run.startFailed").
  bool own_user_namespace = false;
};

// Whether this kernel lets a child of this process make a user namespace of its own, map this
// process's user and group in it and chroot there (Command::own_user_namespace). Asked once per
// process, by a short-lived child, and remembered.
bool own_user_namespace_available();

// The caps of a run. A compile sets the first two; the kernel's own caps on processor time and
// address space are for helpers whose cost must hold whatever their input makes them do.
struct RunLimits {
  uint64_t memory_bytes = 0;     // the child is killed when its resident size exceeds this; 0: never
  uint64_t file_size_bytes = 0;  // RLIMIT_FSIZE of the child, soft and hard
  // RLIMIT_CPU: SIGXCPU after this many seconds of processor time (user and system), SIGKILL a
  // second later; no core is written. 0: none.
  uint64_t cpu_seconds = 0;
  uint64_t address_space_bytes = 0;  // RLIMIT_AS of the child, soft and hard; 0: none
};

// Which cap ended a run.
enum class LimitKind { Memory, FileSize, Cpu };

// The result of a run that started. At most one of timed_out, cancelled and limit is set, and
// success is false whenever one of them is.
struct RunOutput {
  // Captured standard output followed directly by standard error, each decoded on its own as
  // UTF-8 with every invalid sequence replaced by U+FFFD. A stream longer than 1 MiB keeps its
  // first and last 512 KiB joined by one line "[... N bytes left out ...]"; no stream's part
  // exceeds 1 MiB. Standard output kept whole (Command::whole_output_bytes) comes as its bytes.
  std::string output;
  bool success = false;  // the child exited by itself with status 0
  bool timed_out = false;
  bool cancelled = false;  // install_cancel_requested (cancel.h) answered true
  bool gave_way = false;   // the run's `give_way` check answered true
  std::optional<LimitKind> limit;
};

// How often run_limited looks at the child, its deadline, the cancel check and the callbacks.
inline constexpr std::chrono::milliseconds kRunPollInterval{50};

// The end of a time limit that counts only the time its work ran (a build's, a lookup's): time
// during which this process stood stopped (SIGSTOP or SIGTSTP, then SIGCONT: Ctrl-Z on `quor
// build`, a stopped service) moves the end on by as much. Any other delay counts: a busy
// machine's, and a stop of a program run against the limit (or of the keeper it runs under)
// while this process ran on, whoever made it; and the steady clock stands still while the
// machine sleeps, so a sleep is no time either. This process's own stop is seen by its continue
// (SIGCONT, counted from the first TimeLimit made on) and the gap it left since the last look at
// the limit; a stop is counted at most from that look to the continue. A handle: copies share
// one end. Thread-safe.
class TimeLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // A limit that ends at `end` (the default: never); pauses count from now on. A fixed point in
  // time given where a TimeLimit is asked for becomes one.
  TimeLimit(Clock::time_point end = Clock::time_point::max());  // NOLINT(google-explicit-constructor)
  // A limit of `limit` from now.
  static TimeLimit after(Clock::duration limit);

  // The end as it stands, once the pauses since the last look are counted.
  Clock::time_point end() const;
  // Whether the end has come, once the pauses since the last look are counted.
  bool passed() const;
  // Time spent up to now that is no part of the limit (a wait before the work, say): the end
  // moves on by `spent`, and a stop of this process meanwhile is not counted again.
  void set_aside(Clock::duration spent) const;
  // The pauses counted so far.
  Clock::duration paused() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The path by which a program started with `folder_fd` = `fd` names that folder.
std::filesystem::path inherited_folder_path(int fd);

// Runs `command` with standard input on /dev/null and both output streams captured, in a new
// session (and with it a new process group) led by a small keeper process (a fork of this process
// that never execs): the program is the keeper's child, gets SIGKILL as its parent-death signal,
// and the keeper kills the whole group as soon as this process is gone, however it ended (kill -9
// included), so no program of a run, nor anything it started in its group, outlives the service.
// No program of a run has a controlling terminal: a read of /dev/tty fails at once instead of
// waiting for the user (or standing stopped), and the terminal's signals never reach it. The
// keeper ends with the program's exit status or signal. Runs until the child ends or the
// deadline (a fixed point of the steady clock: time this process stood stopped counts, unlike
// under a TimeLimit), a cap or (when `cancellable`) the install cancel check stops it; a stopped
// child is killed with its whole process group, a child that stands stopped too. Blocks the
// calling thread; `on_page` (TeX page count, when it changed) and `on_lines` (the lines that
// arrived since the last poll, joined with "\n") are called on this thread between polls, and
// `on_lines` once more after the end. Once the child has ended its process group is killed and
// the output readers get about 2 s to finish, so a grandchild holding the pipes cannot hold the
// call. With limits, a program killed by SIGXFSZ reports LimitKind::FileSize and one killed by
// SIGXCPU LimitKind::Cpu. Returns the Fail
// "run.startFailed" when the program cannot be started (not found, not executable, working
// folder missing, a limit or the confinement refused), with the operating
// system's error text in the param "detail" (and, where the folder made for a program given no
// working folder could not be made, the folder it was to go into in "folder" and the system's
// error number in "errno"), or with "a wall is missing: Landlock: …" when the
// confinement's ruleset was applied but its probe, a FIFO it lets no folder make, was not
// refused as the ruleset refuses it (LandlockRuleset::restrict_self, core/landlock.h); no
// callback runs then. Returns "run.pollFailed"
// (same "detail") when waiting for the child fails; that child is left running. Returns
// "run.confineFailed" (build_landlock_ruleset, core/landlock.h) when the kernel refuses the
// confinement's ruleset. `give_way`, when given, is asked at every poll; when it answers true the
// child is stopped as at its deadline, and the result says it gave way.
Result<RunOutput> run_limited(const Command& command,
                              std::chrono::steady_clock::time_point deadline,
                              std::optional<RunLimits> limits = std::nullopt,
                              const std::function<void(uint32_t)>& on_page = {},
                              const std::function<void(const std::string&)>& on_lines = {},
                              bool cancellable = false,
                              const std::function<bool()>& give_way = {});

// run_limited under a TimeLimit: the run is cut short only once the limit's own time has passed,
// the time this process stood stopped left out (TimeLimit); a program that stands stopped while
// this process runs on is cut short at the limit. Every run of one build shares its TimeLimit,
// so a pause moves the whole build's limit on.
Result<RunOutput> run_limited(const Command& command, const TimeLimit& deadline,
                              std::optional<RunLimits> limits = std::nullopt,
                              const std::function<void(uint32_t)>& on_page = {},
                              const std::function<void(const std::string&)>& on_lines = {},
                              bool cancellable = false,
                              const std::function<bool()>& give_way = {});

// run_limited with `limit` of the command's own time (TimeLimit::after): time this process spent
// stopped (Ctrl-Z on `quor build`, say) is no time the command took. A run that stalls is cut
// short once, at its limit. What SIGCONT did in this process before the first TimeLimit was made
// still runs.
Result<RunOutput> run_limited_unstopped(const Command& command, std::chrono::milliseconds limit);

}  // namespace quor
