#include "library/unpack_child.h"

#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/beneath.h"
#include "core/data_locks.h"
#include "core/datadir.h"
#include "core/fs_util.h"
#include "core/jsonlimit.h"
#include "core/landlock.h"
#include "core/runner.h"
#include "core/seccomp.h"
#include "core/walls.h"
#include "library/archive.h"
#include "library/tar.h"
#include "library/unpack.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1048576;

// Processor time: a constant that covers writing the kind's whole content limit from a small
// upload, plus a second for every 8 MiB uploaded, which inflating and checking cost at most.
constexpr uint64_t kCpuSecondsPer8MiB = 1;
// Address space: the program's own mappings (about 30 MiB) and 64 MiB of working memory and
// more, plus the upload, which the child maps, and two and a half times it again for what the
// readers keep of it.
constexpr uint64_t kAddressSpaceBase = 128 * kMiB;
constexpr uint64_t kAddressSpacePerUploadHalves = 7;  // three and a half times the upload
constexpr std::chrono::seconds kWallBase{120};
constexpr uint64_t kWallPerCpuSecond = 10;

// What a child prints when the address space ran out; written without allocating.
constexpr char kOutOfMemory[] = "{\"limit\":\"memory\"}";
constexpr int kOutOfMemoryStatus = 3;

// The kind of a child that only empties its destination.
constexpr std::string_view kRemoveKind = "remove";

// The removal children a tree set aside gets before it is left for the next start.
constexpr int kRemovalAttempts = 8;
// The folder of the data folder where trees wait for their removal, and the name of the one
// beside a staging folder that lies on another file system.
constexpr std::string_view kDiscardFolder = "discard";
constexpr std::string_view kDiscardBeside = ".quor-discard";

const char* kind_name(UnpackKind kind) {
  switch (kind) {
    case UnpackKind::kProject:
      return "project";
    case UnpackKind::kTemplate:
      return "template";
    case UnpackKind::kSnapshot:
      return "snapshot";
  }
  return "";
}

std::optional<UnpackKind> kind_named(std::string_view name) {
  for (UnpackKind kind : {UnpackKind::kProject, UnpackKind::kTemplate, UnpackKind::kSnapshot}) {
    if (name == kind_name(kind)) return kind;
  }
  return std::nullopt;
}

uint64_t content_limit(UnpackKind kind) {
  return kind == UnpackKind::kSnapshot ? kSnapshotLimits.max_bytes : kImportLimits.max_bytes;
}

// Writing 500 MiB of content costs about 1.6 s here, inflating the 4 GiB a snapshot may hold
// about 11 s; a small project upload gets 5 s in all.
uint64_t cpu_base_seconds(UnpackKind kind) { return kind == UnpackKind::kSnapshot ? 20 : 4; }

Fail limit_fail(std::string_view code, std::string message, uint64_t max) {
  return add_max(new_fail(code, std::move(message)), max);
}

Fail cpu_limit_fail(uint64_t seconds) {
  return limit_fail("import.cpuLimit",
                    "解压占用处理器时间超过上限 " + std::to_string(seconds) + " 秒", seconds);
}

Fail memory_limit_fail(uint64_t bytes) {
  uint64_t mb = bytes / kMiB;
  return limit_fail("import.memoryLimit", "解压所需内存超过上限 " + std::to_string(mb) + " MB", mb);
}

Fail file_size_limit_fail(uint64_t bytes) {
  uint64_t mb = bytes / kMiB;
  return limit_fail("import.fileSizeLimit",
                    "解压出的单个文件超过上限 " + std::to_string(mb) + " MB", mb);
}

Fail time_limit_fail(std::chrono::seconds wall) {
  uint64_t seconds = static_cast<uint64_t>(wall.count());
  return limit_fail("import.timeLimit", "解压超过时限 " + std::to_string(seconds) + " 秒", seconds);
}

Fail child_ended_fail(const std::string& how) {
  return add_detail(new_fail("import.unpackFailed", "解压失败：解压进程意外结束"), how);
}

// No child is started where nothing could keep its writes in its tree.
Fail unconfinable_fail() {
  return add_detail(new_fail("import.unpackFailed",
                             "解压失败：系统内核既没有用户命名空间也没有 Landlock，解压进程无法隔离"),
                    "the kernel has neither user namespaces nor Landlock");
}

// The outcome a child printed, or none when the output is no outcome. An answer counts only from
// a child that exited with status 0; one that ran out of address space says so and exits with
// kOutOfMemoryStatus.
std::optional<Status> parse_outcome(const RunOutput& run, const UnpackChildLimits& limits) {
  // Bounded before it is parsed: a line of brackets would cost the parser far more than its
  // length.
  if (run.output.size() > kUnpackOutcomeLimit ||
      json_too_deep_at(run.output, kUnpackOutcomeNesting)) {
    return std::nullopt;
  }
  json value = json::parse(run.output, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  if (auto limit = value.find("limit"); limit != value.end() && *limit == "memory") {
    return Status(memory_limit_fail(limits.address_space_bytes));
  }
  if (!run.success) return std::nullopt;
  if (auto ok = value.find("ok"); ok != value.end() && *ok == true) return Status(Ok{});
  auto code = value.find("code");
  auto message = value.find("message");
  auto params = value.find("params");
  if (code == value.end() || !code->is_string() || message == value.end() ||
      !message->is_string() || params == value.end() || !params->is_object()) {
    return std::nullopt;
  }
  Fail fail;
  fail.code = code->get<std::string>();
  fail.message = message->get<std::string>();
  fail.params = *params;
  return Status(std::move(fail));
}

// The bytes at the end of an upload that tell whether it is small: a ZIP's end records lie in its
// last 64 KiB, a gzip stream's declared size in its last four bytes.
constexpr size_t kZipEndRecord = 22;
constexpr size_t kSmallUploadTail = kZipEndRecord + 0xFFFF;

uint32_t little_endian(std::string_view bytes, size_t at, size_t length) {
  uint32_t value = 0;
  for (size_t i = length; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The most entries that any end record in `tail` (an archive's last kSmallUploadTail bytes)
// declares, or none when there is none or one of them leaves the count to a Zip64 record.
std::optional<uint64_t> zip_declared_entries(std::string_view tail) {
  std::optional<uint64_t> most;
  for (size_t at = tail.size() >= kZipEndRecord ? tail.size() - kZipEndRecord + 1 : 0; at-- > 0;) {
    if (tail.compare(at, 4, "PK\5\6") != 0) continue;
    const uint32_t on_disk = little_endian(tail, at + 8, 2);
    const uint32_t total = little_endian(tail, at + 10, 2);
    if (on_disk == 0xFFFF || total == 0xFFFF ||
        (at >= 20 && tail.compare(at - 20, 4, "PK\6\7") == 0)) {
      return std::nullopt;
    }
    most = std::max<uint64_t>(most.value_or(0), std::max(on_disk, total));
  }
  return most;
}

// small_upload of an upload of `size` bytes that begins with `head` (its first two bytes, or
// all) and ends with `tail` (its last kSmallUploadTail bytes, or all).
bool small_upload_parts(UnpackKind kind, uint64_t size, std::string_view head,
                        std::string_view tail) {
  if (size > kSmallUploadBytes) return false;
  // As the readers tell them apart (unpack_archive; a snapshot's is always the tar reader).
  if (kind != UnpackKind::kSnapshot && head.starts_with("PK")) {
    std::optional<uint64_t> declared = zip_declared_entries(tail);
    return declared && *declared <= kSmallUploadEntries;
  }
  const bool gzip = head.size() == 2 && static_cast<unsigned char>(head[0]) == 0x1F &&
                    static_cast<unsigned char>(head[1]) == 0x8B;
  const uint64_t tar_bytes =
      gzip && tail.size() >= 4 ? little_endian(tail, tail.size() - 4, 4) : size;
  return tar_bytes / 512 <= kSmallUploadEntries;
}

// Reads `length` bytes of the file open as `fd` from `offset`; none when they cannot be read.
std::optional<std::string> read_at(int fd, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return bytes;
}

// small_upload of the file open as `fd`, of `size` bytes: of one that may be small, its first
// two and its last kSmallUploadTail bytes are read; one that cannot be read is not small.
bool small_upload_file(UnpackKind kind, int fd, uint64_t size) {
  if (size > kSmallUploadBytes) return false;
  const size_t tail_bytes = static_cast<size_t>(std::min<uint64_t>(size, kSmallUploadTail));
  std::optional<std::string> head =
      read_at(fd, 0, static_cast<size_t>(std::min<uint64_t>(size, 2)));
  std::optional<std::string> tail = read_at(fd, size - tail_bytes, tail_bytes);
  return head && tail && small_upload_parts(kind, size, *head, *tail);
}

// The work of the children of this process.
struct Counters {
  std::atomic<uint64_t> started{0};
  std::atomic<uint64_t> removals{0};
  std::atomic<uint64_t> removals_gave_way{0};
  std::atomic<uint64_t> peak{0};
  std::atomic<uint64_t> small_slot{0};
  std::atomic<uint64_t> entries_checked{0};
  std::atomic<uint64_t> busy{0};
  std::atomic<uint64_t> discarded{0};
  std::atomic<uint64_t> output_bytes{0};
};
Counters& counters() {
  static Counters counted;
  return counted;
}

// The slots of the children and the line of the callers waiting for one: at most
// kUnpackChildWaiting callers stand in line; each waits until it is first and a slot is free, or,
// when its upload is small, until it is the first small upload in line and the small uploads'
// own slot is free, or until its deadline.
class Slots {
 public:
  // Which slot a caller holds.
  enum class Held { kNone, kShared, kSmall };

  // A place at the end of the line, or none when the line is full.
  std::optional<uint64_t> join(bool small) {
    std::lock_guard lock(mutex_);
    if (line_.size() >= static_cast<size_t>(kUnpackChildWaiting)) return std::nullopt;
    line_.push_back({next_ticket_, small});
    return next_ticket_++;
  }

  // Waits with the place `ticket` for a slot until `deadline`, and leaves the line either way.
  // A slot for uploads of any size goes first; the small uploads' own one is the small upload's
  // way past the large ones.
  Held take(uint64_t ticket, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    Held held = Held::kNone;
    changed_.wait_until(lock, deadline, [&] {
      held = slot_for(ticket);
      return held != Held::kNone;
    });
    line_.erase(std::find_if(line_.begin(), line_.end(),
                             [&](const Waiter& waiter) { return waiter.ticket == ticket; }));
    if (held == Held::kShared) ++running_;
    if (held == Held::kSmall) {
      ++small_running_;
      ++counters().small_slot;
    }
    if (held != Held::kNone) {
      uint64_t now = static_cast<uint64_t>(running_ + small_running_);
      uint64_t peak = counters().peak.load();
      while (now > peak && !counters().peak.compare_exchange_weak(peak, now)) {
      }
    }
    changed_.notify_all();  // the next in line may go now, or may be first in line
    return held;
  }

  // Leaves the line without a slot.
  void leave(uint64_t ticket) {
    {
      std::lock_guard lock(mutex_);
      line_.erase(std::find_if(line_.begin(), line_.end(),
                               [&](const Waiter& waiter) { return waiter.ticket == ticket; }));
    }
    changed_.notify_all();
  }

  void give_back(Held held) {
    {
      std::lock_guard lock(mutex_);
      if (held == Held::kShared) --running_;
      if (held == Held::kSmall) --small_running_;
    }
    changed_.notify_all();
  }

  void read(UnpackChildCounts& counts) {
    std::lock_guard lock(mutex_);
    counts.running = static_cast<uint64_t>(running_ + small_running_);
    counts.waiting = line_.size();
  }

  bool line_full() {
    std::lock_guard lock(mutex_);
    return line_.size() >= static_cast<size_t>(kUnpackChildWaiting);
  }

 private:
  struct Waiter {
    uint64_t ticket;
    bool small;  // its upload is small (small_upload)
  };

  // The slot that the caller with `ticket` may take now, under the lock.
  Held slot_for(uint64_t ticket) const {
    if (line_.front().ticket == ticket && running_ < kUnpackChildSlots) return Held::kShared;
    if (small_running_ >= kSmallUploadSlots) return Held::kNone;
    auto first_small = std::find_if(line_.begin(), line_.end(),
                                    [](const Waiter& waiter) { return waiter.small; });
    return first_small != line_.end() && first_small->ticket == ticket ? Held::kSmall
                                                                        : Held::kNone;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Waiter> line_;
  uint64_t next_ticket_ = 0;
  int running_ = 0;        // slots for uploads of any size held
  int small_running_ = 0;  // the small uploads' own slots held
};
Slots& slots() {
  static Slots all;
  return all;
}

// A caller's turn: a place in line from its making (none when the line is full), then a slot
// once `take` gives one, until the object goes or `give_back` is called.
class Turn {
 public:
  explicit Turn(bool small) : ticket_(slots().join(small)) {}
  ~Turn() {
    if (ticket_ && held_ == Slots::Held::kNone) slots().leave(*ticket_);
    give_back();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  bool in_line() const { return ticket_.has_value(); }
  bool take(std::chrono::steady_clock::time_point deadline) {
    held_ = slots().take(*ticket_, deadline);
    ticket_.reset();
    return held_ != Slots::Held::kNone;
  }
  void give_back() {
    if (held_ != Slots::Held::kNone) slots().give_back(held_);
    held_ = Slots::Held::kNone;
  }

 private:
  std::optional<uint64_t> ticket_;         // in line while set
  Slots::Held held_ = Slots::Held::kNone;  // the slot held
};

Fail busy_fail() {
  std::string message =
      "已有 " + std::to_string(kUnpackChildWaiting) + " 个导入在排队等待解压，请稍后再试";
  return limit_fail("import.busy", std::move(message), kUnpackChildWaiting);
}

Fail no_slot_fail(std::chrono::seconds wall) {
  uint64_t seconds = static_cast<uint64_t>(wall.count());
  return limit_fail("import.timeLimit", "等待解压超过时限 " + std::to_string(seconds) + " 秒",
                    seconds);
}

// Runs the child of `kind` under `limits`, with the walls its row needs on this kernel
// (core/walls.h): the service puts it in a user namespace of its own where that is one of them,
// and hands it the list, by which the child puts up and checks the rest itself. Where its row
// cannot be had, no child runs. It is stopped early, giving way, once `give_way` (when given)
// answers true.
Result<RunOutput> run_child_process(std::string_view kind, const fs::path& upload,
                                    const fs::path& destination, const UnpackChildLimits& limits,
                                    const UnpackChildOptions& options,
                                    const std::function<bool()>& give_way = {}) {
  const std::optional<Walls> walls =
      walls_for(kind == kRemoveKind ? ChildKind::kRemoval : ChildKind::kUnpacking);
  if (!walls) return unconfinable_fail();
  Command command;
  command.program = options.program.string();
  command.args = {std::string(kUnpackChildArg), std::string(kind), upload.string(),
                  destination.string(), options.argument, walls_text(*walls)};
  command.discard_stderr = true;
  // A removal takes only what the user's own work leaves of the processors and the disk.
  command.idle_priority = kind == kRemoveKind;
  // The answer's object, its line break and the payload, kept whole; past them nothing more is
  // read.
  if (options.answer) command.whole_output_bytes = kUnpackOutcomeLimit + 1 + options.answer_limit;
  command.own_user_namespace = has(*walls, Wall::kOwnTree);
  RunLimits caps;
  caps.file_size_bytes = limits.file_size_bytes;
  caps.cpu_seconds = limits.cpu_seconds;
  caps.address_space_bytes = limits.address_space_bytes;
  return run_limited(command, std::chrono::steady_clock::now() + limits.wall, caps, {}, {}, false,
                     give_way);
}

Status run_child(UnpackKind kind, const fs::path& upload, const fs::path& destination,
                 const UnpackChildLimits& limits, const UnpackChildOptions& options) {
  ++counters().started;
  Result<RunOutput> run =
      run_child_process(kind_name(kind), upload, destination, limits, options);
  if (!run) return run.fail();
  if (run->timed_out) return time_limit_fail(limits.wall);
  if (run->limit == LimitKind::Cpu) return cpu_limit_fail(limits.cpu_seconds);
  if (run->limit == LimitKind::FileSize) return file_size_limit_fail(limits.file_size_bytes);
  counters().output_bytes += run->output.size();
  if (options.answer && run->output.size() > kUnpackOutcomeLimit + 1 + options.answer_limit) {
    return child_ended_fail("answer too long");
  }
  // A payload follows the answer's object on a line of its own, which is looked for only in the
  // outcome's bound.
  std::string payload;
  const size_t line = std::string_view(run->output).substr(0, kUnpackOutcomeLimit + 1).find('\n');
  if (line != std::string::npos) {
    payload = std::move(run->output);
    run->output = payload.substr(0, line);
    payload.erase(0, line + 1);
  }
  std::optional<Status> outcome = parse_outcome(*run, limits);
  if (!outcome) {
    return child_ended_fail(run->success ? "no outcome" : "ended without an outcome");
  }
  if (!*outcome) return *outcome;
  if (options.answer && payload.size() > options.answer_limit) {
    return child_ended_fail("answer too long");
  }
  if (options.answer) *options.answer = std::move(payload);
  // Its caller takes from a snapshot's tree only the files the checked answer lists.
  if (kind == UnpackKind::kSnapshot) return Ok{};
  uint64_t checked = 0;
  Status taken = check_unpacked_tree(destination, &checked);
  counters().entries_checked += checked;
  return taken;
}

// The beginning of the names of this process's trees in a discard folder: its id and start.
const std::string& discard_prefix() {
  static const std::string prefix = std::to_string(::getpid()) + "-" +
                                    std::to_string(process_start(::getpid()).value_or(0)) + "-";
  return prefix;
}

// Whether the tree `name` of a discard folder belongs to a process that runs (another than
// this one), whose removal thread has it in hand.
bool discard_of_another_process(std::string_view name) {
  uint64_t pid = 0, start = 0;
  const char* end = name.data() + name.size();
  auto [after_pid, pid_error] = std::from_chars(name.data(), end, pid);
  if (pid_error != std::errc() || after_pid == end || *after_pid != '-') return false;
  auto [after_start, start_error] = std::from_chars(after_pid + 1, end, start);
  if (start_error != std::errc() || pid == 0 || pid > INT32_MAX) return false;
  if (static_cast<pid_t>(pid) == ::getpid()) return false;
  return process_start(static_cast<pid_t>(pid)) == start;
}

// How long a removal child works at least before it gives way to an import, and so how long an
// import that starts meanwhile shares the disk with more removal children than may run beside it.
constexpr auto kRemovalBatch = std::chrono::milliseconds(500);

// Whether an unpacking child holds a slot (an import runs).
bool unpacking_now() {
  UnpackChildCounts counts;
  slots().read(counts);
  return counts.running > 0;
}

// The removal children running now, and the most that ran at once while an unpacking child held
// a slot.
struct RemovalsRunning {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;                     // guarded by mutex
  uint64_t beside_import_peak = 0;     // guarded by mutex
};
RemovalsRunning& removals_running() {
  static RemovalsRunning& all = *new RemovalsRunning;  // used by detached threads
  return all;
}

// One removal child's turn: up to kRemovalChildSlots run at once, but while an unpacking child
// holds a slot (an import runs) only kRemovalChildrenBesideImport: those running then give way
// (crowding_an_import), and the others wait for their turn until it ends. The file system's work of removing a large tree (its journal and
// metadata writes) is what an import shares with them, whatever their priority.
class RemovalTurn {
 public:
  RemovalTurn() {
    RemovalsRunning& all = removals_running();
    std::unique_lock lock(all.mutex);
    // The slots are looked at again every few polls: they change under their own lock.
    while (true) {
      const bool importing = unpacking_now();
      const int allowed = importing ? kRemovalChildrenBesideImport : kRemovalChildSlots;
      if (all.running < allowed) {
        ++all.running;
        if (importing) {
          all.beside_import_peak =
              std::max(all.beside_import_peak, static_cast<uint64_t>(all.running));
        }
        return;
      }
      all.changed.wait_for(lock, kRunPollInterval);
    }
  }
  ~RemovalTurn() {
    RemovalsRunning& all = removals_running();
    {
      std::lock_guard lock(all.mutex);
      --all.running;
    }
    all.changed.notify_all();
  }
  RemovalTurn(const RemovalTurn&) = delete;
  RemovalTurn& operator=(const RemovalTurn&) = delete;

  // Whether an import runs beside more removal children than may run beside it.
  static bool crowding_an_import() {
    if (!unpacking_now()) return false;
    RemovalsRunning& all = removals_running();
    std::lock_guard lock(all.mutex);
    return all.running > kRemovalChildrenBesideImport;
  }
};

// A tree set aside, waiting for its removal.
struct Discard {
  fs::path path;             // in a discard folder
  UnpackChildLimits limits;  // the removal child's: those of the child that made the tree
  fs::path program;          // what the removal child runs
};

// Has `discard` removed by children that only remove, one after another, each going on where
// the one before stopped; the empty folder goes here. Each child takes its turn (RemovalTurn);
// once it has worked kRemovalBatch it gives way when an import starts beside more removal
// children than may run beside it, and the next takes its turn again. What kRemovalAttempts
// children leave, or children giving way for the wall time of as many, waits in its discard
// folder for the next start.
void remove_discarded(const Discard& discard) {
  UnpackChildOptions remover;
  remover.program = discard.program;
  const auto budget = discard.limits.wall * kRemovalAttempts;
  std::chrono::steady_clock::duration spent{0};
  for (int attempt = 0; attempt < kRemovalAttempts && spent < budget;) {
    if (::rmdir(discard.path.c_str()) == 0 || errno == ENOENT) return;
    RemovalTurn turn;
    ++counters().removals;
    const auto started = std::chrono::steady_clock::now();
    auto give_way = [started] {
      return std::chrono::steady_clock::now() - started >= kRemovalBatch &&
             RemovalTurn::crowding_an_import();
    };
    Result<RunOutput> run =
        run_child_process(kRemoveKind, "-", discard.path, discard.limits, remover, give_way);
    spent += std::chrono::steady_clock::now() - started;
    // A child that gave way to an import was at work: only other ends count as attempts.
    if (run && run->gave_way) {
      ++counters().removals_gave_way;
    } else {
      ++attempt;
    }
  }
  if (::rmdir(discard.path.c_str()) == 0 || errno == ENOENT) return;
  std::fprintf(stderr, "[import] 未能删完 %s，下次启动时再删\n", discard.path.c_str());
}

// The trees set aside and the threads that have them removed in the background, in the order
// they came, at most kRemovalChildSlots at once: a thread is started when a tree is added while
// fewer run, and ends when no tree is left waiting.
class Discards {
 public:
  void add(Discard discard) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(discard));
    ++pending_;
    if (workers_ >= kRemovalChildSlots) return;
    try {
      std::thread([this] { work(); }).detach();
      ++workers_;
    } catch (const std::system_error&) {
      // No thread now: the next tree added, or the next start, tries again.
    }
  }

  void read(UnpackChildCounts& counts) {
    std::lock_guard lock(mutex_);
    counts.discards_pending = pending_;
    counts.removing = removing_;
    counts.removing_peak = removing_peak_;
  }

 private:
  void work() {
    while (true) {
      Discard next;
      {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
          --workers_;
          return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
        removing_peak_ = std::max(removing_peak_, ++removing_);
      }
      remove_discarded(next);
      std::lock_guard lock(mutex_);
      --removing_;
      --pending_;
    }
  }

  std::mutex mutex_;
  std::deque<Discard> waiting_;
  uint64_t pending_ = 0;        // added and not yet removed (or left for the next start)
  int workers_ = 0;             // the threads that run
  uint64_t removing_ = 0;       // the trees being removed now
  uint64_t removing_peak_ = 0;  // the most trees removed at once
};
Discards& discards() {
  // Never destroyed: its thread may still run while the process ends.
  static Discards& all = *new Discards;
  return all;
}

// Moves the folder `tree` out of the way, into the data folder's discard folder (or, when that
// lies on another file system, into one beside the folder that holds `tree`'s staging folder),
// under a name no other tree had, and hands it to the removal thread. A tree that cannot be moved
// is removed by removal children at once, on the caller's thread.
void set_aside(const fs::path& tree, const UnpackChildLimits& limits, const fs::path& program) {
  static std::atomic<uint64_t> sequence{0};
  for (const fs::path& folder :
       {data_dir() / kDiscardFolder, tree.parent_path().parent_path() / kDiscardBeside}) {
    UniqueFd discard_folder;
    if (make_private_folder(folder, discard_folder)) continue;
    const std::string name = discard_prefix() + std::to_string(sequence++);
    if (::renameat2(AT_FDCWD, tree.c_str(), discard_folder.get(), name.c_str(),
                    RENAME_NOREPLACE) == 0) {
      ++counters().discarded;
      discards().add({folder / name, limits, program});
      return;
    }
    if (errno == ENOENT) return;
    if (errno != EXDEV) break;  // another file system is the one reason to try the next
  }
  remove_discarded({tree, limits, program});
}

// Empties the folder `destination`, never following a link.
void empty_folder(const fs::path& destination) {
  UniqueFd folder(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  for (const std::string& name : folder_names(folder.get(), SIZE_MAX)) {
    remove_tree_at(folder.get(), name);
  }
}

// The child's work on the mapped upload.
Status unpack_kind(UnpackKind kind, std::string_view bytes, const fs::path& destination,
                   std::string_view argument, const UnpackChildHooks& hooks, std::string& answer) {
  if (hooks.stand_in_reader != nullptr) return hooks.stand_in_reader(bytes, destination);
  switch (kind) {
    case UnpackKind::kTemplate:
      return unpack_archive(bytes, destination, hooks.template_limits);
    case UnpackKind::kSnapshot: {
      Status unpacked = read_tar_archive(bytes, destination, hooks.snapshot_limits);
      if (!unpacked || hooks.check_snapshot == nullptr) return unpacked;
      return hooks.check_snapshot(destination, argument, answer);
    }
    case UnpackKind::kProject:
      break;
  }
  if (Status unpacked = unpack_archive(bytes, destination); !unpacked) return unpacked;
  fs::path root = archive_root(destination);
  ::unlink((root / ".quor-archived").c_str());
  if (!has_tex_deep(root)) return new_fail("import.noTex", "压缩包里没有 .tex 文件");
  return Ok{};
}

// The child's end where a wall of its row is not up: "import.unpackFailed", naming the wall.
Fail wall_missing_fail(Wall wall, const std::string& what) {
  return child_ended_fail(wall_missing_text(wall, what));
}

// The code-page converters of the ZIP reader's names (library/archive.cc), which glibc loads from
// its gconv folder, out of sight once the child is in its tree: loaded now and kept open, so
// that the reader's own iconv_open finds them loaded.
void hold_code_page_converters() {
  for (const char* code_page : {"CP936", "CP437"}) (void)::iconv_open("UTF-8", code_page);
}

// Puts up, inside the child, the walls `walls` that the service handed it for its tree
// `destination` (their row's, core/walls.h), and proves each by its effect, before the child
// reads a byte of its upload or looks at its tree; its limits and, with an own tree, its user
// namespace came with the exec. In this order: Landlock's rule on writes, applied to this very
// process (only folders and regular files, made, written, truncated and removed beneath the
// tree), after which a FIFO made in the tree must be refused with EACCES; the chroot into the
// tree, after which "/" must be the very folder it opened (the same device and inode); Landlock's
// network and scope rules where the kernel has them; the allow-list of system calls of its kind,
// after which the kernel must say the filter is in force and a call it refuses must fail. A wall
// that is not up ends the child with "import.unpackFailed" naming it, as do walls that do not fit
// its row. Sets `tree` to the path by which the child names its tree from now on.
Status raise_walls(ChildKind kind, Walls walls, const char* destination, std::string& tree) {
  if (!walls_fit_row(kind, walls)) {
    return child_ended_fail("a wall is missing: the walls handed to the child are not its "
                            "row's: " + walls_text(walls));
  }
  tree = destination;
  UniqueFd folder(::open(destination, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return unzip_io_failed(last_error());
  if (has(walls, Wall::kLandlock)) {
    Confinement writes;
    writes.write_beneath_fd = folder.get();
    writes.rights = WriteRights::kFilesAndFolders;
    Result<LandlockRuleset> ruleset = build_landlock_ruleset(writes);
    if (!ruleset) {
      return wall_missing_fail(Wall::kLandlock, ruleset.fail().params.value("detail", ""));
    }
    if (const LandlockInForce applied = ruleset->restrict_self(); !applied.proven()) {
      return wall_missing_fail(Wall::kLandlock, landlock_not_in_force(applied));
    }
  }
  if (has(walls, Wall::kOwnTree)) {
    if (::fchdir(folder.get()) != 0 || ::chroot(".") != 0) {
      return wall_missing_fail(Wall::kOwnTree, std::string("chroot: ") + std::strerror(errno));
    }
    struct stat root, entered;
    if (::stat("/", &root) != 0 || ::fstat(folder.get(), &entered) != 0 ||
        root.st_dev != entered.st_dev || root.st_ino != entered.st_ino) {
      return wall_missing_fail(Wall::kOwnTree, "its root is not its tree");
    }
    tree = "/";
  }
  if (int error = landlock_isolate_self(); error != 0) {
    return child_ended_fail(std::string("the child cannot isolate itself: ") +
                            std::strerror(error));
  }
  if (has(walls, Wall::kCallFilter)) {
    const ChildCalls calls =
        kind == ChildKind::kRemoval ? ChildCalls::kRemoval : ChildCalls::kUnpacking;
    if (int error = allow_only_child_calls(calls); error != 0) {
      return wall_missing_fail(Wall::kCallFilter, std::strerror(error));
    }
    if (std::optional<std::string> seen = child_calls_not_in_force()) {
      return wall_missing_fail(Wall::kCallFilter, *seen);
    }
  }
  return Ok{};
}

[[noreturn]] void out_of_memory() {
  ssize_t ignored = ::write(STDOUT_FILENO, kOutOfMemory, sizeof kOutOfMemory - 1);
  (void)ignored;
  ::_exit(kOutOfMemoryStatus);
}

}  // namespace

UnpackChildLimits unpack_child_limits(UnpackKind kind, uint64_t upload_bytes) {
  UnpackChildLimits limits;
  uint64_t eighths = (upload_bytes + 8 * kMiB - 1) / (8 * kMiB);
  limits.cpu_seconds = cpu_base_seconds(kind) + eighths * kCpuSecondsPer8MiB;
  limits.address_space_bytes =
      kAddressSpaceBase + upload_bytes / 2 * kAddressSpacePerUploadHalves;
  limits.file_size_bytes = content_limit(kind);
  limits.wall = kWallBase + std::chrono::seconds(limits.cpu_seconds * kWallPerCpuSecond);
  return limits;
}

bool small_upload(UnpackKind kind, std::string_view bytes) {
  return small_upload_parts(kind, bytes.size(), bytes.substr(0, 2),
                            bytes.substr(bytes.size() - std::min(bytes.size(), kSmallUploadTail)));
}

const fs::path& unpack_child_program() {
  // The child of the runner's keeper, a fork of this process, execs its own /proc/self/exe: the
  // program this process runs, even when its file was replaced or removed since.
  static const fs::path program = "/proc/self/exe";
  return program;
}

UnpackChildCounts unpack_child_counts() {
  UnpackChildCounts counts;
  counts.started = counters().started.load();
  counts.removals = counters().removals.load();
  counts.removals_gave_way = counters().removals_gave_way.load();
  counts.peak = counters().peak.load();
  counts.small_slot = counters().small_slot.load();
  counts.entries_checked = counters().entries_checked.load();
  counts.busy = counters().busy.load();
  counts.discarded = counters().discarded.load();
  counts.output_bytes = counters().output_bytes.load();
  discards().read(counts);
  {
    RemovalsRunning& all = removals_running();
    std::lock_guard lock(all.mutex);
    counts.removal_children = static_cast<uint64_t>(all.running);
    counts.removal_children_beside_import_peak = all.beside_import_peak;
  }
  slots().read(counts);
  return counts;
}

std::optional<Fail> unpack_line_full() {
  if (!slots().line_full()) return std::nullopt;
  ++counters().busy;
  return busy_fail();
}

int unpack_fail_status(const Fail& fail) { return fail.code == "import.busy" ? 409 : 400; }

namespace {

// unpack_in_child for a caller that stands in line with `turn`.
Status unpack_in_turn(Turn& turn, UnpackKind kind, const fs::path& upload,
                      const fs::path& destination, const UnpackChildLimits& limits,
                      const UnpackChildOptions& options) {
  if (!turn.in_line()) {
    ++counters().busy;
    ::rmdir(destination.c_str());  // made by the caller, and still empty
    return busy_fail();
  }
  if (!turn.take(std::chrono::steady_clock::now() + limits.wall)) {
    ::rmdir(destination.c_str());
    return no_slot_fail(limits.wall);
  }
  Status outcome = run_child(kind, upload, destination, limits, options);
  turn.give_back();
  // The verdict is known: the tree goes out of the way, and is removed after the answer.
  if (!outcome && ::rmdir(destination.c_str()) != 0 && errno != ENOENT) {
    set_aside(destination, limits, options.program);
  }
  return outcome;
}

// Writes `bytes` to the new file `upload` (mode 0600).
std::error_code write_upload(std::string_view bytes, const fs::path& upload) {
  int fd = ::open(upload.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::error_code error = fd >= 0 ? write_all_bytes(fd, bytes) : last_error();
  if (fd >= 0 && ::close(fd) != 0 && !error) error = last_error();
  if (error) ::unlink(upload.c_str());
  return error;
}

// Puts the file open as `fd` in place as the new file `upload`: linked there when it is an
// unnamed file of the same file system, else copied by the kernel.
std::error_code place_upload_file(int fd, uint64_t size, const fs::path& upload) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, upload.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return {};
  }
  int out = ::open(upload.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return last_error();
  std::error_code error = copy_bytes(fd, out, 0, size);
  if (::close(out) != 0 && !error) error = last_error();
  if (error) ::unlink(upload.c_str());
  return error;
}

// unpack_upload of an upload of `size` bytes, small or not (small_upload), that `write` puts
// into the file it is given, and `let_go` lets go of once written.
Status unpack_upload_with(UnpackKind kind, uint64_t size, bool small,
                          const std::function<std::error_code(const fs::path&)>& write,
                          const std::function<void()>& let_go, const fs::path& upload,
                          const fs::path& destination, const UnpackChildOptions& options) {
  Turn turn(small);
  if (turn.in_line()) {
    if (std::error_code error = write(upload)) {
      ::rmdir(destination.c_str());
      return add_detail(new_fail("import.tempDir", "创建临时目录失败: " + error.message()), error);
    }
    // A waiting upload holds its file, not its bytes.
    let_go();
  }
  Status outcome = unpack_in_turn(turn, kind, upload, destination,
                                  unpack_child_limits(kind, size), options);
  ::unlink(upload.c_str());
  return outcome;
}

// unpack_upload with the upload's bytes in `view`, and in `body` when they are the caller's to
// let go once written.
Status unpack_upload_of(UnpackKind kind, std::string_view view, std::string* body,
                        const fs::path& upload, const fs::path& destination,
                        const UnpackChildOptions& options) {
  return unpack_upload_with(
      kind, view.size(), small_upload(kind, view),
      [&](const fs::path& file) { return write_upload(view, file); },
      [&] {
        if (body != nullptr) std::string().swap(*body);
      },
      upload, destination, options);
}

}  // namespace

Status unpack_in_child(UnpackKind kind, const fs::path& upload, const fs::path& destination,
                       const UnpackChildLimits& limits, const UnpackChildOptions& options) {
  // A file that cannot be opened here is no small upload; the child answers for it.
  const bool small = [&] {
    UniqueFd file(::open(upload.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    return file && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           small_upload_file(kind, file.get(), static_cast<uint64_t>(st.st_size));
  }();
  Turn turn(small);
  return unpack_in_turn(turn, kind, upload, destination, limits, options);
}

void discard_unpacked(UnpackKind kind, uint64_t upload_bytes, const fs::path& tree) {
  if (::rmdir(tree.c_str()) == 0 || errno == ENOENT) return;
  set_aside(tree, unpack_child_limits(kind, upload_bytes), unpack_child_program());
}

void resume_discards(const std::vector<fs::path>& beside) {
  std::vector<fs::path> folders = {data_dir() / kDiscardFolder};
  for (const fs::path& folder : beside) folders.push_back(folder / kDiscardBeside);
  for (const fs::path& folder : folders) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    for (const std::string& name : folder_names(fd.get(), SIZE_MAX)) {
      if (discard_of_another_process(name)) continue;
      // Where it came from is not known: the largest limits of a child.
      discards().add({folder / name, unpack_child_limits(UnpackKind::kSnapshot, 0),
                      unpack_child_program()});
    }
  }
}

Status unpack_upload(UnpackKind kind, std::string_view bytes, const fs::path& upload,
                     const fs::path& destination, const UnpackChildOptions& options) {
  return unpack_upload_of(kind, bytes, nullptr, upload, destination, options);
}

Status unpack_upload(UnpackKind kind, std::string&& body, const fs::path& upload,
                     const fs::path& destination, const UnpackChildOptions& options) {
  std::string_view view = body;
  return unpack_upload_of(kind, view, &body, upload, destination, options);
}

Upload upload_of(Request& request) {
  if (request.body_file) return Upload(std::move(request.body_file));
  return Upload(std::move(request.body));
}

Status unpack_upload(UnpackKind kind, Upload&& body, const fs::path& upload,
                     const fs::path& destination, const UnpackChildOptions& options) {
  if (!body.file) return unpack_upload(kind, std::move(body.bytes), upload, destination, options);
  return unpack_upload_with(
      kind, body.file->size, small_upload_file(kind, body.file->fd, body.file->size),
      [&](const fs::path& file) { return place_upload_file(body.file->fd, body.file->size, file); },
      [&] { body.file.reset(); }, upload, destination, options);
}

int unpack_child_main(int argc, char** argv, const UnpackChildHooks& hooks) {
  // A core of the child would hold the upload; a child that reached a limit writes none.
  ::prctl(PR_SET_DUMPABLE, 0);
  std::set_new_handler(out_of_memory);
  const bool remove = argc == 7 && argv[2] == kRemoveKind;
  std::optional<UnpackKind> kind = argc == 7 ? kind_named(argv[2]) : std::nullopt;
  std::optional<Walls> walls = argc == 7 ? walls_of_text(argv[6]) : std::nullopt;
  if ((!kind && !remove) || !walls) {
    std::fprintf(stderr,
                 "usage: %s %s project|template|snapshot|remove <upload> <destination> <argument> "
                 "<walls>\n",
                 argv[0], kUnpackChildArg.data());
    return 2;
  }
  // Nothing the child makes is writable by every user, whatever mask it inherited: the tree
  // check refuses such modes.
  ::umask(::umask(0) | S_IWOTH);
  // The upload lies outside the tree: opened before the child enters its tree, and read only
  // once it is confined.
  UniqueFd fd;
  std::error_code upload_error;
  if (!remove) {
    fd = UniqueFd(::open(argv[3], O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) upload_error = last_error();
    hold_code_page_converters();
  }
  // Set up (limits and its namespace came with the exec): it puts up and checks the walls of its
  // row, before it reads a byte of the upload.
  std::string tree;
  Status outcome =
      raise_walls(remove ? ChildKind::kRemoval : ChildKind::kUnpacking, *walls, argv[4], tree);
  std::string answer;
  if (outcome && remove) {
    // A test's stand-in for a removal that a fault took over is given no upload.
    if (hooks.stand_in_reader != nullptr) {
      outcome = hooks.stand_in_reader({}, tree);
    } else {
      empty_folder(tree);
    }
  } else if (outcome) {
    struct stat st;
    if (!fd) {
      outcome = unzip_io_failed(upload_error);
    } else if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      outcome = unzip_io_failed(last_error());
    } else {
      size_t size = static_cast<size_t>(st.st_size);
      void* mapped =
          size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0) : nullptr;
      if (mapped == MAP_FAILED && errno == ENOMEM) out_of_memory();
      if (mapped == MAP_FAILED) {
        outcome = unzip_io_failed(last_error());
      } else {
        std::string_view bytes(static_cast<const char*>(mapped), mapped ? size : 0);
        outcome = unpack_kind(*kind, bytes, tree, argv[5], hooks, answer);
      }
    }
  }
  json reply = outcome ? json{{"ok", true}}
                       : json{{"code", outcome.fail().code},
                              {"message", outcome.fail().message},
                              {"params", outcome.fail().params}};
  std::string text = dump_json(reply);
  if (outcome && !answer.empty()) text.append("\n").append(answer);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return 1;
  }
  return 0;
}

}  // namespace quor
