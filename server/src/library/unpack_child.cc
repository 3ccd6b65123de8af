#include "library/unpack_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

// The outcome a child printed: ok, its Fail, or none when the output is no outcome.
std::optional<Status> parse_outcome(const std::string& output, const UnpackChildLimits& limits) {
  json value = json::parse(output, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  if (auto limit = value.find("limit"); limit != value.end() && *limit == "memory") {
    return Status(memory_limit_fail(limits.address_space_bytes));
  }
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

Status run_child(UnpackKind kind, const fs::path& upload, const fs::path& destination,
                 const UnpackChildLimits& limits) {
  Command command;
  command.program = unpack_child_program().string();
  command.args = {std::string(kUnpackChildArg), kind_name(kind), upload.string(),
                  destination.string()};
  command.discard_stderr = true;
  command.confine = Confinement{{destination}, {}};
  RunLimits caps;
  caps.file_size_bytes = limits.file_size_bytes;
  caps.cpu_seconds = limits.cpu_seconds;
  caps.address_space_bytes = limits.address_space_bytes;
  Result<RunOutput> run =
      run_limited(command, std::chrono::steady_clock::now() + limits.wall, caps);
  if (!run) return run.fail();
  if (run->timed_out) return time_limit_fail(limits.wall);
  if (run->limit == LimitKind::Cpu) return cpu_limit_fail(limits.cpu_seconds);
  if (run->limit == LimitKind::FileSize) return file_size_limit_fail(limits.file_size_bytes);
  if (std::optional<Status> outcome = parse_outcome(run->output, limits)) return *outcome;
  return child_ended_fail(run->success ? "no outcome" : "ended without an outcome");
}

// The child's work on the mapped upload.
Status unpack_kind(UnpackKind kind, std::string_view bytes, const fs::path& destination,
                   const UnpackLimits& template_limits) {
  switch (kind) {
    case UnpackKind::kTemplate:
      return unpack_archive(bytes, destination, template_limits);
    case UnpackKind::kSnapshot:
      return read_tar_archive(bytes, destination, kSnapshotLimits);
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
  static const fs::path program = [] {
    std::error_code ec;
    fs::path resolved = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("/proc/self/exe") : resolved;
  }();
  return program;
}

Status unpack_in_child(UnpackKind kind, const fs::path& upload, const fs::path& destination,
                       const UnpackChildLimits& limits) {
  Status outcome = run_child(kind, upload, destination, limits);
  if (!outcome) remove_tree_by_path(destination);
  return outcome;
}

Status unpack_upload(UnpackKind kind, std::string_view bytes, const fs::path& upload,
                     const fs::path& destination) {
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
  Status outcome = unpack_in_child(kind, upload, destination,
                                   unpack_child_limits(kind, bytes.size()));
  ::unlink(upload.c_str());
  return outcome;
}

int unpack_child_main(int argc, char** argv, const UnpackLimits& template_limits) {
  // A core of the child would hold the upload; a child that reached a limit writes none.
  ::prctl(PR_SET_DUMPABLE, 0);
  std::set_new_handler(out_of_memory);
  std::optional<UnpackKind> kind = argc == 5 ? kind_named(argv[2]) : std::nullopt;
  if (!kind) {
    std::fprintf(stderr, "usage: %s %s project|template|snapshot <upload> <destination>\n",
                 argv[0], kUnpackChildArg.data());
    return 2;
  }
  Status outcome = Ok{};
  UniqueFd fd(::open(argv[3], O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    outcome = unzip_io_failed(last_error());
  } else {
    size_t size = static_cast<size_t>(st.st_size);
    void* mapped = size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0) : nullptr;
    if (mapped == MAP_FAILED && errno == ENOMEM) out_of_memory();
    if (mapped == MAP_FAILED) {
      outcome = unzip_io_failed(last_error());
    } else {
      std::string_view bytes(static_cast<const char*>(mapped), mapped ? size : 0);
      outcome = unpack_kind(*kind, bytes, argv[4], template_limits);
    }
  }
  json reply = outcome ? json{{"ok", true}}
                       : json{{"code", outcome.fail().code},
                              {"message", outcome.fail().message},
                              {"params", outcome.fail().params}};
  std::string text = dump_json(reply);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return 1;
  }
  return 0;
}

}  // namespace quor
