#include "compile/compile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "compile/bibtools.h"
#include "compile/confine.h"
#include "compile/driver.h"
#include "compile/joblog.h"
#include "compile/logparse.h"
#include "core/beneath.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/refused_write.h"
#include "core/toolenv.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

bool is_latex_engine(std::string_view program) {
  return program == "pdflatex" || program == "xelatex" || program == "lualatex" ||
         program == "platex" || program == "uplatex";
}

// now + timeout, bounded so that the deadline stays representable.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365);
  if (timeout > kLongest) timeout = kLongest;
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  return std::chrono::steady_clock::now() + timeout;
}

fs::path absolute_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute;
}

CompileResult tectonic_run(const fs::path& project, int project_fd, std::string_view entry,
                           const fs::path& out, const TimeLimit& deadline,
                           const RunLimits& limits, const CompileProgressFn& progress) {
  Command command = tool_command("tectonic");
  if (project_fd >= 0) {
    command.folder_fd = project_fd;
  } else {
    command.cwd = project;
  }
  command.args = {"--outdir", out.native(), "--keep-logs", guard_operand(std::string(entry))};
  auto on_lines = [&progress](const std::string& lines) {
    if (progress) progress(CompileProgress{.kind = CompileProgress::Kind::Output, .text = lines});
  };
  auto run = run_limited(command, deadline, limits, {}, on_lines, false);
  if (!run.ok()) {
    CompileResult result;
    result.not_started = note_start_failure("tectonic", run.fail(), result.log);
    return result;
  }
  CompileResult result{.log = run->output, .timed_out = run->timed_out, .limit = run->limit};
  if (run->timed_out) result.log += kTimeoutText;
  if (run->limit) result.log += limit_text(*run->limit, limits);
  fs::path pdf = out / entry_pdf_name(entry);
  std::error_code ec;
  if (run->success && fs::exists(pdf, ec)) {
    result.ok = true;
    result.pdf = pdf;
  }
  return result;
}

CompileResult mock_run(const fs::path& project, std::string_view entry, const fs::path& out) {
  std::string text = read_file_bytes(project / std::string(entry)).value_or(std::string());
  if (!is_valid_utf8(text)) text.clear();
  std::string bytes = mock_pdf_bytes(text);
  fs::path pdf = out / entry_pdf_name(entry);
  int fd = ::open(pdf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::error_code error;
  if (fd < 0) {
    error = std::error_code(errno, std::generic_category());
  } else {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::error_code(errno, std::generic_category());
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && !error) error = std::error_code(errno, std::generic_category());
  }
  if (error) {
    CompileResult failed{.log = "写占位 PDF 失败: " + error.message()};
    if (int refused = write_refusal_errno(error)) failed.write_refused = WriteRefusal{out, refused};
    return failed;
  }
  return CompileResult{.log = "mock 引擎：未找到 TeX，已生成占位 PDF（整条链路仍然验证成功）。",
                       .pdf = pdf,
                       .ok = true};
}

// The one-time fill of the shared LuaTeX caches before a LuaTeX compile (fill_shared_tex_caches),
// outside the compile's clock: what it took, and a log line when it failed.
struct Preparation {
  std::chrono::nanoseconds took{0};
  std::string log;
  std::vector<std::string> warnings;     // what the compile goes without, one line each
  std::optional<FolderTrouble> blocked;  // the fills' folder was in the way: no compile
};

// `deadline`: the end of the compile's time limit. The fill waits for its folder's lock (or a
// fill in progress) until then and no longer than kBuildLockWait; past that the compile goes on
// without the fill and says so in a warning that names the lock.
Preparation prepare_engine(std::string_view program, const CompileProgressFn& progress,
                           std::chrono::steady_clock::time_point deadline) {
  Preparation prepared;
  if (program != "lualatex") return prepared;
  auto began = std::chrono::steady_clock::now();
  CacheFill fill = fill_shared_tex_caches(
      [&progress] {
        if (progress) {
          progress(CompileProgress{.kind = CompileProgress::Kind::Output,
                                   .text = std::string(kFillText)});
        }
      },
      build_lock_deadline(deadline));
  prepared.took = std::chrono::steady_clock::now() - began;
  if (fill.blocked && fill.blocked->timed_out && std::chrono::steady_clock::now() < deadline) {
    std::string warning =
        "LuaTeX 字体缓存：" + lock_wait_given_up_text(data_locks_folder() / "fontcache-fill") +
        "，这次不等了，编译自己生成要用的字体缓存，可能比平常慢";
    prepared.log = warning + "\n";
    prepared.warnings.push_back(std::move(warning));
  } else if (fill.blocked) {
    prepared.blocked = std::move(fill.blocked);
  } else if (fill.failure) {
    prepared.log = "LuaTeX 的字体缓存没能准备好（" + *fill.failure +
                   "），这次编译自己生成要用的字体缓存，可能比平常慢。\n";
  }
  return prepared;
}

// The result of a compile that never ran because the data folder's own folder or lock named by
// `trouble` stood in the way.
CompileResult blocked_result(const FolderTrouble& trouble) {
  CompileResult result{.log = trouble.message + "\n", .timed_out = trouble.timed_out};
  result.failure = trouble.message;
  return result;
}

// `result` with the refused write its failure met, when there is one; `earlier_pdf`: the bytes
// of the PDF of an earlier success of the same document (find_write_refusal). A program's words
// are evidence where the passes found only little room.
CompileResult noting_write_refusal(CompileResult result, const fs::path& out,
                                   uint64_t earlier_pdf) {
  if (!result.ok && (!result.write_refused || result.write_refused->unconfirmed)) {
    if (std::optional<WriteRefusal> refused =
            find_write_refusal(result.log, out, FolderDisk{}, earlier_pdf)) {
      result.write_refused = std::move(refused);
    }
  }
  return result;
}

// `result` of a compile under `deadline`, the time it stood stopped kept apart.
CompileResult without_pauses(CompileResult result, const TimeLimit& deadline) {
  result.setup += deadline.paused();
  return result;
}

// `result` with the preparation before it: its log line first, its time kept apart.
CompileResult prepared_result(CompileResult result, Preparation prepared) {
  result.log.insert(0, prepared.log);
  result.warnings.insert(result.warnings.begin(), prepared.warnings.begin(),
                         prepared.warnings.end());
  result.setup += prepared.took;
  return result;
}

}  // namespace

std::string limit_text(LimitKind kind, const RunLimits& limits) {
  if (kind == LimitKind::FileSize) {
    return "\n输出文件超过 " + std::to_string(limits.file_size_bytes / kMiB) +
           " MB，已终止（多半是死循环在往外写）。";
  }
  return "\n内存用量超过上限 " + std::to_string(limits.memory_bytes / kMiB) +
         " MB，已终止。可在设置里调整上限。";
}

StartFailure note_start_failure(std::string_view program, const Fail& fail, std::string& log) {
  auto detail = fail.params.find("detail");
  StartFailure failure{std::string(program), detail != fail.params.end() && detail->is_string()
                                                 ? detail->get<std::string>()
                                                 : fail.message};
  log += "无法启动 " + failure.program + ": " + failure.detail;
  return failure;
}

namespace {

// Whether this process's user (`kind` USRQUOTA, `id` its uid) or group is at a limit of its quota
// on the file system of the open folder `fd`: its hard limit, or its soft limit once the grace
// time ran out. False where the file system keeps no quota or will not say.
bool at_quota_limit([[maybe_unused]] int fd, [[maybe_unused]] int kind,
                    [[maybe_unused]] unsigned id) {
#ifdef SYS_quotactl_fd
  struct dqblk quota {};
  if (::syscall(SYS_quotactl_fd, fd, QCMD(Q_GETQUOTA, kind), id, &quota) != 0) return false;
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  auto at = [now](uint64_t used, uint64_t hard, uint64_t soft, uint64_t grace_end) {
    return (hard != 0 && used >= hard) || (soft != 0 && used > soft && grace_end != 0 &&
                                           grace_end <= now);
  };
  const uint64_t used_blocks = (quota.dqb_curspace + QIF_DQBLKSIZE - 1) / QIF_DQBLKSIZE;
  return at(used_blocks, quota.dqb_bhardlimit, quota.dqb_bsoftlimit, quota.dqb_btime) ||
         at(quota.dqb_curinodes, quota.dqb_ihardlimit, quota.dqb_isoftlimit, quota.dqb_itime);
#else
  return false;
#endif
}

}  // namespace

std::optional<FolderRoom> folder_room(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct statvfs info;
  if (!fd || ::fstatvfs(fd.get(), &info) != 0) return std::nullopt;
  // Root may also use what is kept back for it (and the file system may keep more back even from
  // root: only a trial write tells).
  const bool root = ::geteuid() == 0;
  return FolderRoom{
      .read_only = (info.f_flag & ST_RDONLY) != 0,
      .blocks = info.f_blocks,
      .blocks_left = root ? info.f_bfree : info.f_bavail,
      .block_size = info.f_frsize,
      .inodes = info.f_files,
      .inodes_left = root ? info.f_ffree : info.f_favail,
      .over_quota = at_quota_limit(fd.get(), USRQUOTA, ::geteuid()) ||
                    at_quota_limit(fd.get(), GRPQUOTA, ::getegid()),
  };
}

namespace {

// A file of this process's own in the open folder `dir` that no name reaches: unnamed (O_TMPFILE)
// where the file system makes such files, else made under a new name that is removed at once.
// -1 with errno when none can be made.
int nameless_file(int dir) {
  int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  static std::atomic<uint64_t> made{0};
  for (int tries = 0; tries < 64; ++tries) {
    const std::string name =
        ".quor-room-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
    fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::unlinkat(dir, name.c_str(), 0);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Reserves `bytes` of room for the file `fd` (fallocate): 0, the errno of the refusal, or
// EOPNOTSUPP where the file system reserves no room. Never writes: where no reservation can be
// made the folder's figures tell (disk_answer), so that asking costs a build nothing.
int take_room(int fd, uint64_t bytes) {
  for (;;) {
    if (::fallocate(fd, 0, 0, static_cast<off_t>(bytes)) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == ENOSYS ? EOPNOTSUPP : errno;
  }
}

}  // namespace

int trial_write(const fs::path& folder, uint64_t bytes) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  UniqueFd file(nameless_file(dir.get()));
  if (!file) return errno;
  return take_room(file.get(), std::max<uint64_t>(bytes, 1));
}

int disk_answer(const fs::path& folder, uint64_t bytes, const FolderDisk& disk) {
  const int answer = disk.trial ? disk.trial(folder, bytes) : ENOENT;
  // The disk's own answer, as the programs of the compile, writing as this process, get it.
  if (answer == 0 || is_write_refusal(answer)) return answer;
  // No trial could be made there: the folder's figures are all there is to go by. A file system
  // that keeps no count of its blocks or inodes says it has none.
  const std::optional<FolderRoom> state = disk.room ? disk.room(folder) : std::nullopt;
  if (!state) return answer;
  if (state->read_only) return EROFS;
  if (state->over_quota) return EDQUOT;
  const bool full = (state->blocks > 0 && state->block_size > 0 &&
                     state->blocks_left < (bytes + state->block_size - 1) / state->block_size) ||
                    (state->inodes > 0 && state->inodes_left == 0);
  return full ? ENOSPC : 0;
}

std::optional<WriteRefusal> disk_refusal(const fs::path& folder, uint64_t bytes,
                                         const FolderDisk& disk) {
  const int answer = disk_answer(folder, bytes, disk);
  if (!is_write_refusal(answer)) return std::nullopt;
  return WriteRefusal{folder, answer};
}

std::optional<WriteRefusal> find_write_refusal(std::string_view log, const fs::path& out,
                                               const FolderDisk& disk, uint64_t earlier_pdf) {
  std::optional<RefusedWrite> refused = refused_write(log);
  // TeX names no reason for a file it cannot open for writing, and a converter may leave a PDF
  // cut short without a word: only the file system can tell.
  if (!refused && (log.find("I can't write on file `") != std::string_view::npos ||
                   log.ends_with(kCutPdfText))) {
    refused = RefusedWrite{};
  }
  if (!refused) return std::nullopt;
  fs::path folder = out;
  if (!refused->file.empty()) {
    const fs::path file = fs::path(refused->file).lexically_normal();
    if (file.is_absolute() && !path_within(out, file)) folder = file.parent_path();
  }
  // Room freed after the program said so (its own files removed, anyone's) does not unsay it.
  if (refused->error == ENOSPC && refused->last_words) return WriteRefusal{folder, ENOSPC};
  // A program that gave up the PDF it was writing freed the room that PDF took again: the disk
  // agrees when it has no room for more than that PDF can have taken. Else a byte must be refused.
  const uint64_t asked =
      refused->output_removed ? std::max(kRoomAfterRemovedOutput, earlier_pdf) + 1 : 1;
  const int answer = disk_answer(folder, asked, disk);
  const bool read_only = answer == EROFS;
  const bool over_quota = answer == EDQUOT;
  const bool full = answer == ENOSPC;
  int error = refused->error;
  bool confirmed = false;
  switch (error) {
    case EROFS:
      confirmed = read_only;
      break;
    case EDQUOT:
      confirmed = over_quota || full;
      break;
    case ENOSPC:
      confirmed = full;
      break;
    default:
      error = read_only ? EROFS : over_quota ? EDQUOT : full ? ENOSPC : 0;
      confirmed = error != 0;
  }
  if (confirmed) return WriteRefusal{folder, error};
  // The program's own last words that a write failed: refused all the same, though the disk
  // cannot confirm why now.
  if (refused->last_words && refused->error == 0) return WriteRefusal{folder, 0};
  return std::nullopt;
}

bool is_write_refusal(int error) { return is_refused_write(error); }

int write_refusal_errno(const std::error_code& error) {
  const std::error_condition condition = error.default_error_condition();
  if (condition.category() != std::generic_category() || !is_write_refusal(condition.value())) {
    return 0;
  }
  return condition.value();
}

std::string write_refusal_cause(const WriteRefusal& refusal) {
  if (refusal.error == 0) {
    return "写不进 " + lossy_utf8(refusal.folder.string()) +
           "：程序说写入失败，没说原因；磁盘现在还有空间，确认不了是不是满了";
  }
  return refused_write_cause(refusal.folder, refusal.error);
}

std::string write_refusal_advice(const WriteRefusal& refusal) {
  if (refusal.error == 0) {
    return "看看 " + lossy_utf8(refusal.folder.string()) +
           " 所在的磁盘还剩多少空间：这次要写的文件可能比剩下的大，腾出空间再重编；不用改源码";
  }
  return refused_write_advice(refusal.folder, refusal.error, "，再重编；不用改源码");
}

std::string little_room_cause(const WriteRefusal& refusal, std::string_view error,
                              std::string_view place) {
  return std::string(error) + std::string(place) + "；不过 " +
         lossy_utf8(refusal.folder.string()) +
         " 所在的磁盘剩的空间比上一遍编译写下的文件还少，也可能是写不下了";
}

std::string little_room_advice(const WriteRefusal& refusal, std::string_view place) {
  return "先在 " + lossy_utf8(refusal.folder.string()) +
         " 所在的磁盘上腾出空间再重编；还是这个错，再改源码" + std::string(place);
}

std::optional<std::string> pdf_copy_refusal_advice(const fs::path& destination, int error,
                                                   std::string_view elsewhere) {
  if (!is_write_refusal(error)) return std::nullopt;
  std::error_code ec;
  fs::path folder = fs::absolute(destination, ec).parent_path();
  if (ec) folder = destination.parent_path();
  const std::string name = lossy_utf8(folder.string());
  const std::string tail = std::string(elsewhere) + "；不用改源码";
  switch (error) {
    case EROFS:
      return "把 " + name + " 所在的文件系统重新挂成可写的" + tail;
    case EDQUOT:
      return "删掉 " + name + " 所在磁盘上自己的一些文件（或请管理员放宽配额）" + tail;
    default:
      return "在 " + name + " 所在的磁盘上腾出空间" + tail;
  }
}

uint64_t compile_ms(std::chrono::steady_clock::time_point start, const CompileResult& result) {
  auto elapsed = std::chrono::steady_clock::now() - start - result.setup;
  if (elapsed < std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string entry_pdf_name(std::string_view entry) { return entry_stem(entry) + ".pdf"; }

CompileResult compile_run(std::string_view program, const fs::path& project,
                          std::string_view entry, const fs::path& out,
                          std::chrono::nanoseconds timeout, const RunLimits& limits,
                          const CompileProgressFn& progress, bool seeded, int project_fd,
                          uint64_t earlier_pdf) {
  std::error_code ec;
  // The PDF an earlier success left in the folder, before the compile removes it.
  if (const uintmax_t kept = fs::file_size(out / entry_pdf_name(entry), ec); !ec) {
    earlier_pdf = std::max<uint64_t>(earlier_pdf, kept);
  }
  fs::create_directories(out, ec);
  if (int refused = write_refusal_errno(ec)) {
    // Where no folder can be made, no program of the compile could write a file.
    return CompileResult{
        .log = "建不了输出目录 " + lossy_utf8(out.string()) + "：" + ec.message() + "\n",
        .write_refused = WriteRefusal{absolute_or_same(out).parent_path(), refused}};
  }
  Preparation prepared = prepare_engine(program, progress, deadline_after(timeout));
  if (prepared.blocked) return prepared_result(blocked_result(*prepared.blocked), {});
  const TimeLimit deadline(deadline_after(timeout));
  fs::path out_abs = absolute_or_same(out);
  if (is_latex_engine(program)) {
    return noting_write_refusal(
        prepared_result(without_pauses(compile_passes(PassesInput{.engine = program,
                                                                  .project = project,
                                                                  .project_fd = project_fd,
                                                                  .entry = entry,
                                                                  .out = out_abs,
                                                                  .deadline = deadline,
                                                                  .limits = limits,
                                                                  .progress = progress,
                                                                  .seeded = seeded}),
                                       deadline),
                        std::move(prepared)),
        out_abs, earlier_pdf);
  }
  if (program == "tectonic") {
    return noting_write_refusal(
        without_pauses(tectonic_run(absolute_or_same(project), project_fd, entry, out_abs,
                                    deadline, limits, progress),
                       deadline),
        out_abs, earlier_pdf);
  }
  return mock_run(project, entry, out);
}

CompileResult run_engine_compile(std::string_view program, const fs::path& project,
                                 std::string_view entry, const fs::path& out,
                                 std::chrono::nanoseconds timeout, const RunLimits& limits) {
  std::error_code ec;
  fs::create_directories(out, ec);
  if (!is_latex_engine(program)) return compile_run(program, project, entry, out, timeout, limits, {});
  Preparation prepared = prepare_engine(program, {}, deadline_after(timeout));
  if (prepared.blocked) return prepared_result(blocked_result(*prepared.blocked), {});
  const TimeLimit deadline(deadline_after(timeout));
  return prepared_result(without_pauses(compile_passes(PassesInput{.engine = program,
                                                                   .project = project,
                                                                   .entry = entry,
                                                                   .out = absolute_or_same(out),
                                                                   .deadline = deadline,
                                                                   .limits = limits,
                                                                   .progress = {},
                                                                   .jobname_mode = true}),
                                        deadline),
                         std::move(prepared));
}

std::string mock_pdf_bytes(std::string_view entry_text) {
  std::vector<std::string_view> lines{"Quor / 澄笺 -- mock engine", "No TeX binary was found on PATH.",
                                      "This PDF only proves the pipeline works.", ""};
  std::string_view rest = entry_text;
  for (int taken = 0; taken < 18 && !rest.empty(); ++taken) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  std::string content = "BT\n/F1 11 Tf\n72 780 Td\n15 TL\n";
  for (std::string_view line : lines) {
    content += '(';
    for (char c : line) {
      if (c < 0x20 || c > 0x7e) continue;  // also drops every byte of a non-ASCII character
      if (c == '(' || c == ')' || c == '\\') content += '\\';
      content += c;
    }
    content += ") Tj\nT*\n";
  }
  content += "ET\n";

  const std::string bodies[5] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> "
      ">> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::string pdf = "%PDF-1.4\n";
  size_t offsets[5];
  for (int i = 0; i < 5; ++i) {
    offsets[i] = pdf.size();
    pdf += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 6\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace quor
