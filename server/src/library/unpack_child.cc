#include "library/unpack_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "core/beneath.h"
#include "core/fs_util.h"
#include "core/runner.h"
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

// The outcome a child printed, or none when the output is no outcome. An answer counts only from
// a child that exited with status 0; one that ran out of address space says so and exits with
// kOutOfMemoryStatus.
std::optional<Status> parse_outcome(const RunOutput& run, const UnpackChildLimits& limits) {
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

// The work of the children of this process.
struct Counters {
  std::atomic<uint64_t> started{0};
  std::atomic<uint64_t> removals{0};
  std::atomic<uint64_t> peak{0};
  std::atomic<uint64_t> entries_checked{0};
  std::atomic<uint64_t> service_removals{0};
};
Counters& counters() {
  static Counters counted;
  return counted;
}

// The slots of the children: taken in the order the callers came, each caller waiting until it
// is first in line and a slot is free, or until its deadline.
class Slots {
 public:
  bool take(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    line_.push_back(ticket);
    bool taken = changed_.wait_until(lock, deadline, [&] {
      return line_.front() == ticket && running_ < kUnpackChildSlots;
    });
    line_.erase(std::find(line_.begin(), line_.end(), ticket));
    if (taken) {
      ++running_;
      uint64_t now = static_cast<uint64_t>(running_);
      uint64_t peak = counters().peak.load();
      while (now > peak && !counters().peak.compare_exchange_weak(peak, now)) {
      }
    }
    changed_.notify_all();  // the next in line may go now, or may be first in line
    return taken;
  }

  void give_back() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    changed_.notify_all();
  }

  void read(UnpackChildCounts& counts) {
    std::lock_guard lock(mutex_);
    counts.running = static_cast<uint64_t>(running_);
    counts.waiting = line_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<uint64_t> line_;
  uint64_t next_ticket_ = 0;
  int running_ = 0;
};
Slots& slots() {
  static Slots all;
  return all;
}

// A slot held for one scope.
class SlotHeld {
 public:
  explicit SlotHeld(std::chrono::steady_clock::time_point deadline)
      : held_(slots().take(deadline)) {}
  ~SlotHeld() {
    if (held_) slots().give_back();
  }
  SlotHeld(const SlotHeld&) = delete;
  SlotHeld& operator=(const SlotHeld&) = delete;
  explicit operator bool() const { return held_; }

 private:
  bool held_;
};

Fail no_slot_fail(std::chrono::seconds wall) {
  uint64_t seconds = static_cast<uint64_t>(wall.count());
  return limit_fail("import.timeLimit", "等待解压超过时限 " + std::to_string(seconds) + " 秒",
                    seconds);
}

// Runs the child of `kind` under `limits`, confined to making `rights` beneath `destination`
// when given.
Result<RunOutput> run_child_process(std::string_view kind, const fs::path& upload,
                                    const fs::path& destination, const UnpackChildLimits& limits,
                                    const UnpackChildOptions& options,
                                    std::optional<WriteRights> rights) {
  Command command;
  command.program = options.program.string();
  command.args = {std::string(kUnpackChildArg), std::string(kind), upload.string(),
                  destination.string(), options.argument};
  command.discard_stderr = true;
  // The answer's object, its line break and the payload, kept whole.
  if (options.answer) command.whole_output_bytes = kUnpackAnswerLimit + 65536;
  if (rights) command.confine = Confinement{{destination}, {}, -1, *rights};
  RunLimits caps;
  caps.file_size_bytes = limits.file_size_bytes;
  caps.cpu_seconds = limits.cpu_seconds;
  caps.address_space_bytes = limits.address_space_bytes;
  return run_limited(command, std::chrono::steady_clock::now() + limits.wall, caps);
}

Status run_child(UnpackKind kind, const fs::path& upload, const fs::path& destination,
                 const UnpackChildLimits& limits, const UnpackChildOptions& options) {
  ++counters().started;
  Result<RunOutput> run = run_child_process(kind_name(kind), upload, destination, limits, options,
                                            WriteRights::kFilesAndFolders);
  if (!run) return run.fail();
  if (run->timed_out) return time_limit_fail(limits.wall);
  if (run->limit == LimitKind::Cpu) return cpu_limit_fail(limits.cpu_seconds);
  if (run->limit == LimitKind::FileSize) return file_size_limit_fail(limits.file_size_bytes);
  // A payload follows the answer's object on a line of its own.
  std::string payload;
  if (size_t line = run->output.find('\n'); line != std::string::npos) {
    payload = std::move(run->output);
    run->output = payload.substr(0, line);
    payload.erase(0, line + 1);
  }
  std::optional<Status> outcome = parse_outcome(*run, limits);
  if (!outcome) {
    return child_ended_fail(run->success ? "no outcome" : "ended without an outcome");
  }
  if (!*outcome) return *outcome;
  if (payload.size() > kUnpackAnswerLimit) return child_ended_fail("answer too long");
  if (options.answer) *options.answer = std::move(payload);
  // Its caller takes from a snapshot's tree only the files the checked answer lists.
  if (kind == UnpackKind::kSnapshot) return Ok{};
  uint64_t checked = 0;
  Status taken = check_unpacked_tree(destination, &checked);
  counters().entries_checked += checked;
  return taken;
}

// Removes the folder `tree` with what it holds, while the caller holds a slot: an empty folder
// here, anything more by a child under the limits of the one that made it. That child is not
// confined by Landlock, whose checks cost in proportion to the depth of every folder touched:
// it only removes, never following a link, as this process would. Whatever it left (it reached
// a limit) is removed here.
void remove_in_child(const fs::path& tree, const UnpackChildLimits& limits,
                     const UnpackChildOptions& options) {
  if (::rmdir(tree.c_str()) == 0 || errno == ENOENT) return;
  ++counters().removals;
  UnpackChildOptions remover = options;
  remover.argument = "-";
  run_child_process(kRemoveKind, "-", tree, limits, remover, std::nullopt);
  if (::rmdir(tree.c_str()) == 0 || errno == ENOENT) return;
  ++counters().service_removals;
  remove_tree_by_path(tree);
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
  switch (kind) {
    case UnpackKind::kTemplate:
      return unpack_archive(bytes, destination, hooks.template_limits);
    case UnpackKind::kSnapshot: {
      Status unpacked = read_tar_archive(bytes, destination, kSnapshotLimits);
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
  counts.peak = counters().peak.load();
  counts.entries_checked = counters().entries_checked.load();
  counts.service_removals = counters().service_removals.load();
  slots().read(counts);
  return counts;
}

Status unpack_in_child(UnpackKind kind, const fs::path& upload, const fs::path& destination,
                       const UnpackChildLimits& limits, const UnpackChildOptions& options) {
  SlotHeld slot(std::chrono::steady_clock::now() + limits.wall);
  if (!slot) {
    ::rmdir(destination.c_str());  // made by the caller, and still empty
    return no_slot_fail(limits.wall);
  }
  Status outcome = run_child(kind, upload, destination, limits, options);
  if (!outcome) remove_in_child(destination, limits, options);
  return outcome;
}

void discard_unpacked(UnpackKind kind, uint64_t upload_bytes, const fs::path& tree) {
  if (::rmdir(tree.c_str()) == 0 || errno == ENOENT) return;
  const UnpackChildLimits limits = unpack_child_limits(kind, upload_bytes);
  SlotHeld slot(std::chrono::steady_clock::now() + limits.wall);
  if (!slot) {
    ++counters().service_removals;
    remove_tree_by_path(tree);
    return;
  }
  remove_in_child(tree, limits, {});
}

Status unpack_upload(UnpackKind kind, std::string_view bytes, const fs::path& upload,
                     const fs::path& destination, const UnpackChildOptions& options) {
  {
    int fd = ::open(upload.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::error_code error = fd >= 0 ? write_all_bytes(fd, bytes) : last_error();
    if (fd >= 0 && ::close(fd) != 0 && !error) error = last_error();
    if (error) {
      ::unlink(upload.c_str());
      remove_tree_by_path(destination);
      return add_detail(new_fail("import.tempDir", "创建临时目录失败: " + error.message()), error);
    }
  }
  Status outcome =
      unpack_in_child(kind, upload, destination, unpack_child_limits(kind, bytes.size()), options);
  ::unlink(upload.c_str());
  return outcome;
}

int unpack_child_main(int argc, char** argv, const UnpackChildHooks& hooks) {
  // A core of the child would hold the upload; a child that reached a limit writes none.
  ::prctl(PR_SET_DUMPABLE, 0);
  std::set_new_handler(out_of_memory);
  const bool remove = argc == 6 && argv[2] == kRemoveKind;
  std::optional<UnpackKind> kind = argc == 6 ? kind_named(argv[2]) : std::nullopt;
  if (!kind && !remove) {
    std::fprintf(stderr,
                 "usage: %s %s project|template|snapshot|remove <upload> <destination> <argument>\n",
                 argv[0], kUnpackChildArg.data());
    return 2;
  }
  Status outcome = Ok{};
  std::string answer;
  if (remove) {
    empty_folder(argv[4]);
  } else {
    UniqueFd fd(::open(argv[3], O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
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
        outcome = unpack_kind(*kind, bytes, argv[4], argv[5], hooks, answer);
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
