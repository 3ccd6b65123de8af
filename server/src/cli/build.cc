// The command "build".
#include "cli/build.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/args.h"
#include "cli/build_run.h"
#include "cli/commands.h"
#include "cli/failure.h"
#include "cli/install.h"
#include "cli/interrupt.h"
#include "cli/own_files.h"
#include "cli/resolve.h"
#include "cli/run_settings.h"
#include "compile/compile.h"
#include "compile/confine.h"
#include "compile/driver.h"
#include "core/beneath.h"
#include "core/datadir.h"
#include "core/hash.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/refused_write.h"
#include "library/fileread.h"
#include "service/server.h"
#include "tex/detect.h"
#include "tex/engine.h"
#include "texlive/tltext.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

std::string error_text(int error) { return std::strerror(error); }

nlohmann::json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

}  // namespace

std::string build_work_dir(const fs::path& project) {
  std::string text = project.string();
  SipHasher13 hasher;
  uint64_t counter = 0;
  size_t i = 0;
  while (i < text.size()) {
    bool after_separator = i > 0 && text[i - 1] == '/';
    size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + i, end - i);
    if (!part.empty() && !(part == "." && after_separator)) {
      hasher.write(part);
      counter += part.size();
      counter = (counter >> 2) | (counter << 62);
    }
    i = end + 1;
  }
  hasher.write_u64(counter);
  return hex64(hasher.finish());
}

namespace {

// The advice for a work folder `folder` that could not be made or used because the system refused
// a write with `error` for want of room or on a read-only file system, for the disk of the folder
// that refused it (the one holding the uppermost folder not there, when `folder` is missing, as
// on a first run whose data folder cannot be made); none for other errors.
std::optional<std::string> refused_write_hint(const fs::path& folder, std::error_code error) {
  if (int refused = write_refusal_errno(error)) {
    return write_refusal_advice(WriteRefusal{unmade_folder_disk(folder), refused});
  }
  return std::nullopt;
}

}  // namespace

std::variant<WorkDirLock, CliError> lock_work_dir(const CliContext& ctx, int work_fd,
                                                  const fs::path& work,
                                                  std::chrono::steady_clock::time_point deadline) {
  const fs::path path = work / ".lock";
  HeldLock lock;
  std::error_code error;
  LockTake took = lock_file_at(work_fd, ".lock", LOCK_EX | LOCK_NB, deadline, lock, error);
  if (took == LockTake::Busy) {
    if (!ctx.json) {
      std::fputs("== 这个项目正在另一处编译，等它结束\n", stderr);
      std::fflush(stderr);
    }
    took = lock_file_at(work_fd, ".lock", LOCK_EX, deadline, lock, error);
  }
  switch (took) {
    case LockTake::Held:
      return WorkDirLock(std::move(lock));
    case LockTake::TimedOut:
      return cli_error("build.lockTimeout", lock_wait_timeout_text(path),
                       "同一项目的另一次编译还没结束；等它结束再编译，或放宽 --timeout", 1);
    default:
      return cli_error("build.workDir",
                       "工作目录 " + lossy_utf8(work.string()) + " 的锁用不了：" +
                           private_folder_problem(path, error, 0),
                       refused_write_hint(work, error), 3);
  }
}

namespace {

// Copies the data of `in` (`size` bytes) to the empty file `out`, skipping the holes of a sparse
// file so that they stay holes; the length is set at the end.
std::error_code copy_contents(int in, int out, uint64_t size) {
  bool in_kernel = true;  // until the kernel refuses to copy between these two files
  auto copy_range = [&](off_t from, off_t to) -> std::error_code {
    off_t in_at = from;
    off_t out_at = from;
    while (in_at < to) {
      size_t want = static_cast<size_t>(std::min<off_t>(to - in_at, off_t{1} << 30));
      ssize_t n = in_kernel ? ::copy_file_range(in, &in_at, out, &out_at, want, 0) : -1;
      if (n < 0 && in_kernel && errno == EINTR) continue;
      if (n < 0 && in_kernel &&
          (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        in_kernel = false;
      }
      if (!in_kernel) {
        // No in-kernel copy between these files: through a buffer.
        static thread_local char buffer[1 << 16];
        ssize_t got = ::pread(in, buffer, std::min<size_t>(want, sizeof buffer), in_at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::error_code(got < 0 ? errno : EIO, std::generic_category());
        for (ssize_t done = 0; done < got;) {
          ssize_t w = ::pwrite(out, buffer + done, static_cast<size_t>(got - done), out_at);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) return std::error_code(w < 0 ? errno : EIO, std::generic_category());
          done += w;
          out_at += w;
        }
        in_at += got;
        continue;
      }
      if (n < 0) return std::error_code(errno, std::generic_category());
      if (n == 0) return std::make_error_code(std::errc::io_error);  // shrank under us
    }
    return {};
  };
  off_t end = static_cast<off_t>(size);
  for (off_t at = 0; at < end;) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0) {
      // No hole information: everything counts as data.
      if (std::error_code ec = copy_range(at, end)) return ec;
      break;
    }
    if (data >= end) break;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    if (std::error_code ec = copy_range(data, hole)) return ec;
    at = hole;
  }
  if (::ftruncate(out, end) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace

std::optional<PdfCopyFailure> copy_pdf(const fs::path& pdf, const fs::path& destination,
                                       uint64_t max_bytes) {
  auto system_error = [](int error) { return PdfCopyFailure{error_text(error), error}; };
  // A device, FIFO or folder at the destination is never replaced: renaming over /dev/null or
  // a pipe someone reads from would destroy it rather than deliver the PDF.
  struct stat target;
  if (::stat(destination.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
    return PdfCopyFailure{not_regular_file_error().message()};
  }
  int in = ::open(pdf.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return system_error(errno);
  struct stat source;
  std::optional<PdfCopyFailure> failed;
  if (::fstat(in, &source) != 0) {
    failed = system_error(errno);
  } else if (!S_ISREG(source.st_mode)) {
    failed = PdfCopyFailure{not_regular_file_error().message()};
  } else if (static_cast<uint64_t>(source.st_size) > max_bytes) {
    failed = system_error(EFBIG);
  }
  if (failed) {
    ::close(in);
    return failed;
  }
  fs::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  std::string pattern = (parent / ("." + destination.filename().string() + ".quor-XXXXXX")).string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    int error = errno;
    ::close(in);
    return system_error(error);
  }
  std::error_code copied = copy_contents(in, fd, static_cast<uint64_t>(source.st_size));
  ::close(in);
  if (copied) {
    ::close(fd);
    ::unlink(pattern.c_str());
    return PdfCopyFailure{copied.message(), copied.value()};  // the generic category: an errno
  }
  // mkstemp makes 0600; a PDF is an ordinary document.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(pattern.c_str());
    return system_error(error);
  }
  if (::rename(pattern.c_str(), destination.c_str()) != 0) {
    int error = errno;
    ::unlink(pattern.c_str());
    return system_error(error);
  }
  return std::nullopt;
}

CliResult cli_build(CliContext& ctx, const std::vector<std::string>& args) {
  auto parsed = parse_cli_args("build", args, {"entry", "engine", "out", "timeout", "mirror", "tex"},
                               {"install", "no-pdf", "fresh"}, 1);
  if (CliError* error = std::get_if<CliError>(&parsed)) return *error;
  const ParsedArgs& p = std::get<ParsedArgs>(parsed);
  bool install = p.has("install");
  if (auto error = apply_mirror_override(ctx, p.value("mirror"))) return *error;
  if (std::optional<std::string> tex = p.value("tex")) {
    std::optional<TexChoice> choice = parse_tex_choice(*tex);
    if (!choice) {
      return cli_error("cli.badTex", "--tex 不认识 " + *tex,
                       "可选 auto（默认，本机 TeX 太旧时用内置的）、own（本机的）、bundled（澄笺内置的）", 2);
    }
    if (apply_tex_choice(*choice)) prepare_managed_tex();
  }

  auto location = resolve_project_arg(
      ctx, p.positionals.empty() ? std::nullopt : std::optional<std::string>(p.positionals[0]));
  if (CliError* error = std::get_if<CliError>(&location)) return *error;
  ProjectLocation& project = std::get<ProjectLocation>(location);
  std::optional<std::string> entry_arg = project.entry;
  if (std::optional<std::string> entry = p.value("entry")) entry_arg = entry;
  auto resolved = resolve_entry(ctx, project.folder, entry_arg);
  if (CliError* error = std::get_if<CliError>(&resolved)) return *error;
  std::string entry = std::get<std::string>(resolved);
  fs::path target = entry_arg ? project.folder / entry : project.folder;

  std::string engine_arg = p.value("engine").value_or("auto");
  std::string compiler = engine_arg == "mock" ? "mock" : resolve_compiler("auto");
  if (compiler == "mock" && engine_arg != "mock") return tex_not_found_error();
  auto chosen = choose_cli_engine(ctx, project.folder, entry, compiler, engine_arg);
  if (CliError* error = std::get_if<CliError>(&chosen)) return *error;
  CliEngineChoice choice = std::get<CliEngineChoice>(chosen);

  std::optional<std::string> installed_engine;
  std::optional<CliError> install_failure;
  if (choice.install_engine && install) {
    auto engine = install_engine_cli(ctx, *choice.install_engine);
    if (CliError* error = std::get_if<CliError>(&engine)) {
      install_failure = *error;
    } else {
      installed_engine = std::get<std::string>(engine);
      auto again = choose_cli_engine(ctx, project.folder, entry, compiler, engine_arg);
      if (CliError* error = std::get_if<CliError>(&again)) return *error;
      choice = std::get<CliEngineChoice>(again);
    }
  }

  std::chrono::seconds timeout;
  if (std::optional<std::string> typed = p.value("timeout")) {
    std::optional<uint64_t> secs = parse_unsigned(*typed);
    if (!secs || *secs == 0) {
      return cli_error("cli.badTimeout", "--timeout 要一个正整数（秒），收到的是 " + *typed,
                       std::nullopt, 2);
    }
    timeout = bounded_timeout(*secs);
  } else {
    timeout = settings_timeout(ctx.settings.timeout_secs, std::chrono::seconds(120));
  }

  // The work folders are this user's alone and never reached through a link, and the build waits
  // for its work folder's lock no longer than its time limit.
  const auto lock_deadline = std::chrono::steady_clock::now() + timeout;
  const fs::path work_folders_path = data_dir() / "cli";
  const std::string work_name = build_work_dir(project.folder);
  fs::path work = work_folders_path / work_name;
  UniqueFd work_folders;
  uid_t owner = 0;
  if (std::error_code err = make_private_folder(work_folders_path, work_folders, &owner)) {
    return cli_error("build.workDir",
                     "建不了工作目录 " + lossy_utf8(work_folders_path.string()) + "：" +
                         private_folder_problem(work_folders_path, err, owner),
                     refused_write_hint(work_folders_path, err), 3);
  }
  if (::mkdirat(work_folders.get(), work_name.c_str(), 0700) != 0 && errno != EEXIST) {
    const std::error_code error(errno, std::generic_category());
    return cli_error("build.workDir",
                     "建不了工作目录 " + lossy_utf8(work.string()) + "：" +
                         private_folder_problem(work, error, 0),
                     refused_write_hint(work_folders_path, error), 3);
  }
  UniqueFd work_fd(::openat(work_folders.get(), work_name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat work_st;
  if (!work_fd || ::fstat(work_fd.get(), &work_st) != 0 || work_st.st_uid != ::geteuid()) {
    std::error_code err(work_fd ? EPERM : errno, std::system_category());
    struct stat link_st;
    if (!work_fd && ::fstatat(work_folders.get(), work_name.c_str(), &link_st,
                              AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link_st.st_mode)) {
      err = std::error_code(ELOOP, std::system_category());
    }
    return cli_error("build.workDir",
                     "建不了工作目录 " + lossy_utf8(work.string()) + "：" +
                         private_folder_problem(work, err, work_fd ? work_st.st_uid : 0),
                     std::nullopt, 3);
  }
  // The output folder is made here, the user's alone whatever the umask or an inherited ACL; one
  // already there is left to the check below.
  (void)::mkdirat(work_fd.get(), choice.program.c_str(), 0700);
  // Every level from the data folder down to the output folder is this user's alone.
  if (std::optional<std::string> problem =
          not_own_alone_levels(data_dir(), "cli/" + work_name + "/" + choice.program)) {
    return cli_error("build.workDir", "工作目录不能用：" + *problem + "，Quor 不用它",
                     "移走它（或者改正它的所有者和权限），然后再编译", 3);
  }
  auto locked = lock_work_dir(ctx, work_fd.get(), work, lock_deadline);
  if (CliError* error = std::get_if<CliError>(&locked)) return *error;
  WorkDirLock lock = std::move(std::get<WorkDirLock>(locked));
  std::error_code ec;

  // The project folder, opened once: every build run compiles in it, and the output folder of
  // earlier builds is reused only when they built this very folder.
  UniqueFd folder = open_project_folder(project.folder);
  if (!folder && (errno == ENOENT || errno == ENOTDIR)) {
    return cli_error("build.folderRemoved",
                     "项目文件夹 " + lossy_utf8(project.folder.string()) +
                         " 在编译开始前被删除或移走了",
                     "文件夹找回来（或放回原处）之后再编译", 3);
  }
  fs::path out = work / choice.program;
  if (p.has("fresh")) fs::remove_all(out, ec);
  keep_output_for_folder(out, folder.get(), project.folder);
  (void)::mkdirat(work_fd.get(), choice.program.c_str(), 0700);  // made again when removed
  set_interrupt_cleanup(out);

  BuildRunInput input{project.folder, entry, choice.program, work, out, timeout,
                      folder ? folder.get() : -1};
  std::vector<std::string> installed;
  BuildReport report = run_cli_build(ctx, input);
  if (report.failure && report.reason != "timeout") {
    // A folder of the data folder in the way: nothing was compiled.
    fs::remove_all(out, ec);
    set_interrupt_cleanup(std::nullopt);
    return cli_error("build.dataFolder", *report.failure, std::nullopt, 3);
  }
  if (!install_failure && install) {
    for (int rounds = 3; !report.ok && rounds > 0; --rounds) {
      std::vector<std::string> wanted;
      for (const std::string& name : report.packages) {
        if (std::find(installed.begin(), installed.end(), name) == installed.end()) {
          wanted.push_back(name);
        }
      }
      if (wanted.empty()) break;
      if (auto error = check_package_names(wanted)) {
        install_failure = *error;
        break;
      }
      if (!ctx.json) {
        std::string names;
        for (const std::string& name : wanted) names += (names.empty() ? "" : " ") + name;
        std::string line = "== 安装宏包 " + names + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
      }
      auto also = install_packages_cli(ctx, wanted);
      if (CliError* error = std::get_if<CliError>(&also)) {
        install_failure = *error;
        break;
      }
      installed.insert(installed.end(), wanted.begin(), wanted.end());
      for (const std::string& name : std::get<std::vector<std::string>>(also)) {
        installed.push_back(name);
      }
      report = run_cli_build(ctx, input);
    }
  }

  nlohmann::json pdf;  // null unless a copy was made
  if (report.ok && report.pdf && !p.has("no-pdf")) {
    // Without --out the PDF goes into the very folder that was compiled, through its descriptor:
    // wherever it was moved meanwhile, never into another folder now at its path, and a folder
    // that was deleted is never made again.
    fs::path destination;
    fs::path named;  // the destination as the messages name it
    // What could not be written when the copy fails: the PDF, or a folder that had to be made
    // for it (the advice names the disk of the folder it goes into).
    fs::path refused;
    std::optional<PdfCopyFailure> failed;
    if (std::optional<std::string> chosen = p.value("out")) {
      destination = named = refused = fs::path(*chosen);
      if (fs::path parent = destination.parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) {
          refused = first_missing_folder(parent);
          failed = PdfCopyFailure{
              "建不了文件夹 " + lossy_utf8(refused.string()) + "：" + error_text(ec.value()),
              ec.value()};
        }
      }
    } else {
      destination = inherited_folder_path(folder.get()) / entry_pdf_name(entry);
      named = refused = project.folder / entry_pdf_name(entry);
    }
    if (!failed) failed = copy_pdf(*report.pdf, destination, kBuildFileSizeCap);
    if (failed) {
      set_interrupt_cleanup(std::nullopt);
      return cli_error("export.writeFailed",
                       "PDF 写不进 " + lossy_utf8(named.string()) + "：" + failed->text,
                       pdf_copy_refusal_advice(refused, failed->error, "，或用 --out 把 PDF 写到别处"), 3);
    }
    fs::path absolute = fs::canonical(destination, ec);
    pdf = lossy_utf8((ec ? named : absolute).string());
  }
  // A failed build leaves no state behind but the folders it made for \include'd chapters; an
  // output folder left with none goes too.
  if (!report.ok) {
    remove_files_keeping_folders(out);
    fs::remove(out, ec);
  }
  set_interrupt_cleanup(std::nullopt);

  std::string target_text = shell_quote(lossy_utf8(target.string()));
  uint32_t exit = 0;
  std::optional<FailureAdvice> advice;
  if (!report.ok) {
    advice = summarize_failure(ctx, target_text, report, static_cast<uint64_t>(timeout.count()));
    exit = 1;
    if (!install_failure) {
      if ((!report.packages.empty() || choice.install_engine) && !install) {
        advice->next.insert(advice->next.begin(),
                            ctx.program + " build " + target_text + " --install");
      }
    } else {
      advice->error += "；自动安装没成：" + install_failure->message;
      if (install_failure->hint) advice->hint = install_failure->hint;
      advice->next = install_failure->next;
      exit = install_failure->exit;
    }
    if (report.stale) {
      advice = explain_version_mismatch(ctx, target_text, *report.stale);
      exit = 3;
    }
  }

  std::vector<std::string> warnings = choice.warnings;
  warnings.insert(warnings.end(), report.warnings.begin(), report.warnings.end());
  warnings.insert(warnings.end(), report.compatLines.begin(), report.compatLines.end());
  warnings.insert(warnings.end(), report.bibLines.begin(), report.bibLines.end());
  if (report.texLogTooLong) warnings.push_back(*report.texLogTooLong);

  CliOutput o;
  set_output_bool(o, "ok", report.ok);
  if (advice) {
    set_output_string(o, "error", advice->error);
    if (advice->hint) set_output_string(o, "hint", *advice->hint);
    set_output_value(o, "errorFile", optional_json(report.errorFile));
    set_output_value(o, "errorLine",
                     report.errorLine ? nlohmann::json(*report.errorLine) : nlohmann::json());
    set_output_value(o, "errorKind",
                     report.errorKind ? nlohmann::json(std::string(issue_kind_name(*report.errorKind)))
                                      : nlohmann::json());
    set_output_value(o, "diagnosis", optional_json(report.diagnosis));
    set_output_value(o, "startFailure", optional_json(report.startFailure));
  }
  set_output_string(o, "entry", entry);
  set_output_string(o, "engine", choice.program);
  set_output_value(o, "ms", report.ms);
  set_output_value(o, "pages", report.pages ? nlohmann::json(*report.pages) : nlohmann::json());
  set_output_value(o, "pdf", pdf);
  set_output_string(o, "log", report.log);
  set_output_list(o, "errors", report.errors);
  set_output_list(o, "packages", report.packages);
  set_output_list(o, "missing", report.missing);
  set_output_list(o, "installed", installed);
  set_output_value(o, "installedEngine", optional_json(installed_engine));
  set_output_list(o, "undefinedRefs", report.undefinedRefs);
  set_output_list(o, "undefinedCites", report.undefinedCites);
  set_output_list(o, "missingChars", report.missingChars);
  set_output_list(o, "overfull", report.overfull);
  set_output_list(o, "warnings", warnings);
  set_output_list(o, "next", advice ? advice->next : std::vector<std::string>());
  return CliSuccess{std::move(o), exit};
}

}  // namespace quor
