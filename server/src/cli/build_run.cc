/*
 * Runs one build for the command line and turns its outcome into a BuildReport. run_cli_build
 * starts the compile while ProgressPrinter reports passes and pages on standard error, then reads
 * the TeX log, saves the run's log, resolves missing inputs and parses the issues. From there a
 * failed run gets a reason, a diagnosis file and its first errors, while a successful one gets
 * reference, layout and page-count results. The helpers above it word the messages and read fonts,
 * logs and sources. The order matters: the success flag and any refused write are stored in the
 * report before the first file is saved, because saving consults both.
 */
#include "cli/build_run.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "compile/compile.h"
#include "compile/diagnose.h"
#include "compile/excerpts.h"
#include "compile/joblog.h"
#include "compile/layout.h"
#include "compile/logparse.h"
#include "compile/missing_inputs.h"
#include "cli/own_files.h"
#include "cli/run_settings.h"
#include "core/beneath.h"
#include "core/paths.h"
#include "core/runner.h"
#include "core/toolenv.h"
#include "library/fileread.h"
#include "tex/fontfile.h"
#include "texlive/detect.h"
#include "texlive/lookup.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// The largest source file a diagnosis reads.
constexpr size_t kDiagnosisSourceLimit = size_t{1} << 20;

// The progress lines of a run on standard error. On a terminal the pass line counts the shipped
// pages in place; elsewhere every line is whole.
class ProgressPrinter {
 public:
  // Pages are counted in place only when standard error (descriptor 2) is a terminal and TERM is
  // not "dumb"; an unset TERM does not prevent it. In JSON mode live_ stays false too.
  explicit ProgressPrinter(bool json) : json_(json) {
    const char* term = std::getenv("TERM");
    live_ = !json && ::isatty(2) && !(term && std::string_view(term) == "dumb");
  }

  // The compile's progress callback. Every text begins with what end_line returns or with a
  // carriage return, so a counter line still open is either closed or overwritten, never run into
  // by the next message.
  void operator()(const CompileProgress& event) {
    if (json_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    switch (event.kind) {
      case CompileProgress::Kind::Pass:
        text = end_line() + "   第 " + std::to_string(event.number) + " 遍";
        pass_ = event.number;
        if (live_) {
          // The line is left without its break so that page events can rewrite it; the next pass,
          // tool line or finish() supplies the break.
          open_ = true;
        } else {
          text += "\n";
        }
        break;
      case CompileProgress::Kind::Tool:
        text = end_line() + "   " + event.text + "\n";
        break;
      case CompileProgress::Kind::Page:
        // Once a tool line has closed the pass line, page events are dropped until the next pass
        // opens a new one; a carriage return then would overwrite the wrong line.
        if (!live_ || !open_) return;
        text = "\r   第 " + std::to_string(pass_) + " 遍：" + std::to_string(event.number) + " 页";
        break;
      default:
        return;
    }
    write(text);
  }

  // Must follow the last event: it ends a counter line still open, so that later text on standard
  // error starts on its own line. It writes nothing when no line is open, which includes JSON
  // mode.
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    write(end_line());
  }

 private:
  // Returns the missing line break at most once per open line, clearing open_ as it does. Callers
  // hold mutex_ and must write the result, or the break is lost.
  std::string end_line() {
    if (!open_) return "";
    open_ = false;
    return "\n";
  }
  static void write(const std::string& text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

  bool json_;
  bool live_ = false;
  bool open_ = false;  // a pass line without its line break is on the terminal
  // A page event's number is the page, so the pass number is kept here to redraw the whole line.
  uint32_t pass_ = 0;
  // Guards open_ and pass_ and keeps each message whole. json_ and live_ are read without it where
  // needed, which works because they do not change after construction.
  std::mutex mutex_;
};

// Keeps the first occurrence and the order of arrival. The search is linear, which suits the short
// lists of a report.
void push_once(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

// Adds to one of the lists of a successful run: no repeats, at most 20 entries.
void push_capped(std::vector<std::string>& list, std::string text) {
  // The size is tested before the repeat check, so a full list is left as it is whatever the text.
  if (list.size() >= 20) return;
  push_once(list, std::move(text));
}

std::string points(double pt) { return std::to_string(static_cast<int64_t>(std::nearbyint(pt))); }

// Writes one of the run's own files in the work folder `work`; whether that worked. For a failed
// run, a write refused for want of room or by a read-only file system is its writeRefused,
// unless the compile met one first (not only little room).
bool save_run_file(const fs::path& path, std::string_view text, const fs::path& work,
                   BuildReport& report) {
  // A failed write does not stop the run: the caller learns of it from the result, and only a
  // refusal by the disk is recorded in the report. report.ok must be final before this is called,
  // since it decides whether the refusal is recorded at all.
  std::error_code error = write_own_file(path, text);
  const int refused = write_refusal_errno(error);
  if (refused != 0 && !report.ok && (!report.writeRefused || report.writeRefused->unconfirmed)) {
    report.writeRefused = WriteRefusal{work, refused};
  }
  return !error;
}

// A missing font whose file kpsewhich finds in the TeX trees: the source names it in a way that
// loads nothing (a file name without its extension, say).
bool font_file_in_tex(const MissingItem& item) {
  return item.kind == MissingKind::Font && !item.package && item.lookup == LookupState::Found &&
         item.fontFile.has_value();
}

// `family` is the family name of a font_file_in_tex item's file, when known.
std::string missing_line(const CliContext& ctx, const MissingItem& item,
                         const std::optional<std::string>& family) {
  const std::string& name = item.file;
  switch (item.kind) {
    case MissingKind::File:
      switch (item.lookup) {
        case LookupState::Found:
          return name + "：在宏包 " + item.package.value_or("") + " 里，可以装";
        case LookupState::Absent:
          return name + "：TeX Live 里没有这个文件，检查拼写，或者它该是项目自己带的";
        case LookupState::Project: {
          // Stays empty when no project path is known or the file has no parent folder in it.
          std::string folder;
          if (item.projectPath) folder = fs::path(*item.projectPath).parent_path().generic_string();
          return name + "：项目里有，但在子目录 " + folder + "，TeX 不会去找；挪到项目根目录";
        }
        default:
          return name + "：查不到属于哪个宏包（多半是离线或没有 tlmgr），联网后重试，或用 " +
                 ctx.program + " mirror probe 换个下载源";
      }
    case MissingKind::Font:
      // Tried from the most useful advice down: a package to install, then a file already in the
      // TeX trees that this name does not load, then a font found in neither place.
      if (item.package) {
        return "字体 " + name + "：TeX Live 里有 " + *item.package + "，用 " + ctx.program +
               " install " + *item.package + " 装上";
      }
      if (font_file_in_tex(item)) {
        return "字体 " + name + "：TeX Live 里有它的文件 " + *item.fontFile +
               "，按这个名字加载不了；按文件名加载要带扩展名（\\setmainfont{" + *item.fontFile +
               "}）" + (family ? "，或按字体名加载（\\setmainfont{" + *family + "}）" : "");
      }
      return "字体 " + name + "：TeX Live 和系统里都没有，装进系统，或在源码里换成已有的字体";
    case MissingKind::Tool: {
      std::string needed;
      for (size_t i = 0; i < item.neededBy.size(); ++i) {
        if (i > 0) needed += "、";
        needed += item.neededBy[i];
      }
      return "程序 " + name + (needed.empty() ? "" : "（" + needed + " 要用）") +
             "：转换 EPS/PS 插图要它，澄笺不自带；用 sudo apt install ghostscript 装";
    }
  }
  // Reached only for a kind none of the cases handles; the bare name is still a usable line.
  return name;
}

// Builds "main.tex:12: " when file and line are known, "main.tex: " with the file alone, and no
// prefix otherwise, a line without a file being dropped. The place of the error follows in
// brackets when it adds something.
std::string error_line(const Issue& issue) {
  std::string prefix;
  if (issue.file && issue.line) {
    prefix = *issue.file + ":" + std::to_string(*issue.line) + ": ";
  } else if (issue.file) {
    prefix = *issue.file + ": ";
  }
  // A "not found" message is left without the source excerpt.
  if (issue.here && issue.message.find("not found") == std::string::npos) {
    std::string_view here = trim_white_space(*issue.here);
    constexpr std::string_view kMark = "⟨here⟩";
    // Only a mark at the very end is cut, so "\foo ⟨here⟩" becomes "\foo"; one in the middle
    // stays, as it separates what TeX had read from what follows. If nothing but the mark was
    // there, the excerpt is omitted.
    if (here.size() >= kMark.size() && here.substr(here.size() - kMark.size()) == kMark) {
      here = trim_white_space(here.substr(0, here.size() - kMark.size()));
    }
    if (!here.empty()) return prefix + issue.message + "（出错处 " + std::string(here) + "）";
  }
  return prefix + issue.message;
}

}  // namespace

// Returns a family name that can be offered as an alternative to the font's file name, or none
// whenever that is uncertain: file not found, unreadable, without faces, not a regular face, or a
// name awkward to type in TeX.
std::optional<std::string> tex_font_family(const std::string& file) {
  std::vector<std::string> found = kpsewhich_probe({file});
  if (found.empty()) return std::nullopt;
  const fs::path path = found.front();
  FontFile font(path);
  if (!font.is_open()) return std::nullopt;
  std::vector<FontFace> faces = read_file_faces(font.fd(), path);
  // For a file holding several faces only the first is considered.
  if (faces.empty()) return std::nullopt;
  // A family name loads the family's regular face: any other face keeps its file's name.
  const FontFace& face = faces.front();
  const std::string style = ascii_lower(trim_white_space(face.style));
  const bool regular = !face.italic && face.weight == 400 &&
                       (style == "regular" || style == "book" || style == "roman" ||
                        style == "normal" || style == "plain");
  if (!regular) return std::nullopt;
  const std::string& family = face.families.front();
  // The name is pasted into \setmainfont{...}, so control characters and those TeX treats
  // specially rule it out. The cast to unsigned keeps the bytes of UTF-8 names, all 0x80 or above,
  // from counting as control characters.
  bool plain = std::none_of(family.begin(), family.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '{' || c == '}' ||
           c == '\\' || c == '%' || c == '#';
  });
  if (!plain) return std::nullopt;
  return family;
}

// Names the run's files after the entry: "ch/main.tex" gives "main", "a.b.tex" gives "a.b", and
// ".tex" stays ".tex" because a leading dot starts no extension. An entry ending in a slash, or
// whose last part is "." or "..", gives an empty stem.
std::string work_file_stem(std::string_view entry) {
  size_t slash = entry.rfind('/');
  std::string_view name = slash == std::string_view::npos ? entry : entry.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "";
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return lossy_utf8(name);
  return lossy_utf8(name.substr(0, dot));
}

// Reads the page count of the last pass only, since earlier passes may have written a different
// number of pages. None when that pass reports no output.
std::optional<uint64_t> log_page_count(std::string_view log, std::string_view pdf_name) {
  std::vector<std::string_view> lines = text_lines(log);
  size_t start = 0;
  // Searches backwards for the last pass heading, such as "== xelatex 第 2 遍"; with no heading the
  // whole log is used.
  for (size_t i = lines.size(); i-- > 0;) {
    std::string_view line = trim_text_end(lines[i]);
    if (line.substr(0, 3) == "== " && line.find(" 第 ") != std::string_view::npos &&
        line.size() >= 3 && line.substr(line.size() - 3) == "遍") {
      start = i + 1;
      break;
    }
  }
  // TeX wraps long log lines at a fixed width, which can split the phrase, the file name or the
  // count, so the lines are joined with nothing between them before searching.
  std::string joined;
  for (size_t i = start; i < lines.size(); ++i) joined += lines[i];
  size_t at = joined.find("Output written on ");
  if (at == std::string::npos) return std::nullopt;
  // The output's own name may hold "(12 pages" (a source called "notes (12 pages).tex"): the
  // count is looked for after it. XeLaTeX writes XDV, converted after the last pass, so its line
  // names "<stem>.xdv" (and the converter's output, later, the PDF).
  if (!pdf_name.empty()) {
    std::string stem(pdf_name);
    if (stem.ends_with(".pdf")) stem.resize(stem.size() - 4);
    // npos is the largest value, so any real position beats it and a name not found never does.
    // The earliest of the three names after the phrase wins; if none occurs, the search for the
    // count starts at the phrase itself.
    size_t nearest = std::string::npos;
    size_t length = 0;
    for (const std::string& name : {std::string(pdf_name), stem + ".xdv", stem + ".dvi"}) {
      size_t found = joined.find(name, at);
      if (found < nearest) {
        nearest = found;
        length = name.size();
      }
    }
    if (nearest != std::string::npos) at = nearest + length;
  }
  // With "Output written on notes (12 pages).pdf (3 pages, 900 bytes)." the search starts after
  // the name and gives 3. Brackets without a number followed by " page" are passed over; that text
  // matches both "1 page" and "3 pages".
  for (size_t open = joined.find('(', at); open != std::string::npos;
       open = joined.find('(', open + 1)) {
    std::string digits = parse_leading_number(std::string_view(joined).substr(open + 1));
    if (digits.empty()) continue;
    if (joined.compare(open + 1 + digits.size(), 5, " page") != 0) continue;
    return parse_decimal_u64(digits);
  }
  return std::nullopt;
}

// Returns the text of a source named in the log, or none if it lies outside the project, cannot be
// read within the limit or is not UTF-8. A project_fd of zero or more is borrowed and stays open;
// a negative one makes the function open the folder itself.
std::optional<std::string> read_diagnosis_source(const fs::path& project, std::string_view file,
                                                 int project_fd) {
  std::string rel;
  fs::path named(file);
  if (named.is_absolute()) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(named, ec);
    // TeX names files of its own trees by absolute path; those are not project sources. Only the
    // named path is resolved here, so project has to be canonical already for the two to compare.
    if (ec || !path_within(project, resolved) || resolved == project) return std::nullopt;
    rel = resolved.lexically_relative(project).generic_string();
  } else {
    rel = normalize_rel_path(file);
  }
  if (rel.empty()) return std::nullopt;
  // Beneath the folder that was compiled nothing but the read itself is needed, which never
  // leaves it: its old path may name nothing now, or another folder.
  UniqueFd root;
  // root is declared outside this block so that the descriptor copied into project_fd stays open
  // until the read below is done.
  if (project_fd < 0) {
    if (!safe_project_path(project, rel) || open_folder(project, root)) return std::nullopt;
    project_fd = root.get();
  }
  std::string bytes;
  if (read_file_beneath(project_fd, rel, bytes, kDiagnosisSourceLimit)) return std::nullopt;
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// Performs a single run and never installs anything; the build command calls it again with the
// same input after installing the packages listed in the report.
BuildReport run_cli_build(CliContext& ctx, const BuildRunInput& in) {
  BuildReport report;
  Settings settings = ctx.settings;
  RunLimits limits{.memory_bytes = memory_limit_bytes(settings.memory_mb),
                   .file_size_bytes = kBuildFileSizeCap};
  if (!ctx.json) {
    std::string head = "== 编译 " + in.entry + "（" + in.engine + "）\n";
    std::fwrite(head.data(), 1, head.size(), stderr);
    std::fflush(stderr);
  }
  // The per-user TeX folders where the engines keep caches and formats must exist: a compile
  // may write only to folders that exist when it starts.
  for (const char* name : {"TEXMFVAR", "TEXMFCONFIG", "TEXMFCACHE"}) {
    if (std::optional<std::string> folder = tool_env_var(name); folder && !folder->empty()) {
      std::error_code ec;
      // An error is deliberately dropped: the compile is still tried without the folder.
      fs::create_directories(*folder, ec);
    }
  }
  ProgressPrinter printer(ctx.json);
  auto started = std::chrono::steady_clock::now();
  CompileResult result =
      compile_run(in.engine, in.project, in.entry, in.out,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(in.timeout), limits,
                  [&printer](const CompileProgress& event) { printer(event); }, false,
                  in.project_fd);
  printer.finish();
  // The TeX log is read within what is left of the compile's time limit and read budget.
  constexpr std::chrono::seconds kYear = std::chrono::hours(24 * 365);
  // The deadline counts from the start plus the setup time: with a limit of 120 s and 5 s of setup
  // it falls 125 s after the start. Capping the limit at a year keeps the addition to the time
  // point from overflowing. Without a remaining budget from the compile, the full one applies.
  BuildReads reads(started + result.setup + std::min<std::chrono::seconds>(in.timeout, kYear),
                   result.reads_left.value_or(kBuildReadBudget));
  const TexLogLines tex_log = read_build_tex_log(result, in.out, in.entry, reads);
  if (tex_log.read == BuildReads::Read::Spent) {
    report.texLogTooLong = tex_log_too_long_message(tex_log.bytes);
  }
  report.ms = compile_ms(started, result);
  report.folder_removed = result.folder_removed;
  report.failure = result.failure;
  report.warnings = result.warnings;
  if (!result.ok && result.not_started) {
    report.startFailure =
        "无法启动 " + result.not_started->program + "：" + result.not_started->detail;
  }
  if (!result.ok) {
    if (std::optional<ProgramStop> stop = tex_program_stop(result.log)) {
      report.openFailure = stop->program + " 打不开 " + stop->file + "：" + stop->reason;
      report.openFailureDevice = stop->file.starts_with("/dev/");
    }
  }
  report.aux_folders_full = result.aux_folders_full;
  // This and report.ok below are set before save_run_file is first called: it keeps a confirmed
  // refusal met by the compile and records its own only for a failed run.
  report.writeRefused = result.write_refused;
  report.ok = result.ok;
  std::string stem = work_file_stem(in.entry);
  fs::path log_path = in.work / (stem + ".log");
  save_run_file(log_path, result.log, in.work, report);
  report.log = lossy_utf8(log_path.string());
  if (result.pdf) report.pdf = lossy_utf8(result.pdf->string());

  // Missing inputs, each explained once.
  // The checks after the compile read the folder it compiled, wherever that is now.
  const fs::path compiled = in.project_fd >= 0 ? inherited_folder_path(in.project_fd) : in.project;
  MissingInputs found =
      detect_missing_inputs(compiled, in.entry, tex_log, result.log, result.ok, in.engine);
  std::vector<MissingItem> items;
  if (!found.files.empty() || !found.hints.empty() || !found.items.empty()) {
    items = resolve_missing(found, ctx.file_index_mutex, ctx.file_index, cli_mirror_url(ctx),
                            cli_mirror_is_preset(ctx));
    missing_items(items, found.items);
  }
  for (const MissingItem& item : items) {
    std::optional<std::string> family;
    if (font_file_in_tex(item)) {
      family = tex_font_family(*item.fontFile);
      // Tested before this item's line is added, so the hint is given only when such a font heads
      // the missing list.
      if (report.missing.empty()) {
        report.fontFileHint = "在源码里把字体 " + item.file + " 写成 " + *item.fontFile +
                              (family ? " 或 " + *family : "") + "，再重编";
      }
    }
    push_once(report.missing, missing_line(ctx, item, family));
    // Only packages of missing files are collected for automatic installation; a font's package is
    // merely named in its line. Two files from one package give two package lines but, after the
    // sort below, one package.
    if (item.kind == MissingKind::File && item.lookup == LookupState::Found && item.package) {
      report.packageLines.push_back(*item.package + "（" + item.file + "）");
      report.packages.push_back(*item.package);
    }
  }
  // A missing font map is reported only where it may explain the outcome: the run timed out or a
  // font is among the missing items.
  if (result.font_map_missing &&
      (result.timed_out || std::any_of(items.begin(), items.end(), [](const MissingItem& item) {
         return item.kind == MissingKind::Font;
       }))) {
    report.fontMapMissing = result.font_map_missing;
    report.fontMapAdvice = result.font_map_advice;
  }
  // unique removes only neighbouring repeats, hence the sort first.
  std::sort(report.packages.begin(), report.packages.end());
  report.packages.erase(std::unique(report.packages.begin(), report.packages.end()),
                        report.packages.end());
  for (const CompatHit& hit : found.compat) {
    report.compatLines.push_back(hit.file + ":" + std::to_string(hit.line) +
                                 "：已知的旧样式与新版 TeX 不兼容（" + hit.id +
                                 "），在澄笺里打开项目可一键修复");
  }

  if (!result.ok) {
    // The time limit takes precedence over a resource limit. The build command relies on the exact
    // word "timeout": a report with a failure and any other reason is treated there as a data
    // folder problem.
    if (result.timed_out) {
      report.reason = "timeout";
    } else if (result.limit == LimitKind::Memory) {
      report.reason = "memory";
    } else if (result.limit == LimitKind::FileSize) {
      report.reason = "fileSize";
    } else {
      report.reason = "failed";
    }
  }

  // With the project folder the parser can tell where a file name with spaces ends.
  IssueReport parsed = parse_job_log(result.log, compiled);
  // Points into parsed.issues, which must therefore not be changed while it is in use.
  const Issue* first_error = nullptr;
  for (const Issue& issue : parsed.issues) {
    if (issue.level == IssueLevel::Error) {
      first_error = &issue;
      break;
    }
  }
  if (first_error) {
    report.errorFile = first_error->file;
    report.errorLine = first_error->line;
    report.errorKind = first_error->kind;
  }

  if (!result.ok) {
    if (first_error) {
      DiagnosedError error = diagnosed_error(*first_error);
      std::string text = "Engine: " + in.engine + "\n";
      std::optional<std::string> source;
      if (first_error->file) {
        source = read_diagnosis_source(in.project, *first_error->file, in.project_fd);
      }
      // Without a readable source the diagnosis is still written, from the error alone.
      if (source) {
        const std::string& file = *first_error->file;
        std::vector<Excerpt> excerpts = pick_excerpts(*source, file, error);
        std::optional<LineDiff> changes;
        // Only the last success of the very folder compiled tells what changed in it.
        if (std::optional<std::string> good =
                read_last_good(in.project, normalize_rel_path(file), in.project_fd)) {
          changes = diff_lines(*good, *source);
        }
        text += build_diagnosis(*source, file, error, changes, excerpts);
      } else {
        text += build_diagnosis("", "", error, std::nullopt, {});
      }
      fs::path diagnosis = in.work / (stem + ".diagnosis.md");
      // The path is reported only if the file was written, so the reader is not sent to a missing
      // or outdated diagnosis.
      if (save_run_file(diagnosis, text, in.work, report)) {
        report.diagnosis = lossy_utf8(diagnosis.string());
      }
    }
    report.stale = detect_stale_kernel(result.log);
    for (const Issue& issue : parsed.issues) {
      if (issue.level != IssueLevel::Error) continue;
      // Counts errors, not issues, and keeps repeats, so the list holds the first ten in log
      // order.
      if (report.errors.size() >= 10) break;
      report.errors.push_back(error_line(issue));
    }
    // A failed run ends here; its reference, citation, character, bibliography, layout and page
    // results stay unset.
    return report;
  }

  for (const Issue& issue : parsed.issues) {
    switch (issue.kind) {
      case IssueKind::UndefinedRef:
        // An issue without a key names nothing to look for and is skipped.
        if (issue.key) push_capped(report.undefinedRefs, *issue.key);
        break;
      case IssueKind::UndefinedCite:
        if (issue.key) push_capped(report.undefinedCites, *issue.key);
        break;
      case IssueKind::MissingChar:
        if (issue.key) {
          push_capped(report.missingChars,
                      issue.source ? *issue.key + "，字体 " + *issue.source : *issue.key);
        }
        break;
      case IssueKind::Bib:
        push_capped(report.bibLines, issue.source.value_or("bib") + "：" + issue.message);
        break;
      default:
        break;
    }
  }
  for (const Layout& item : layout_items(parsed.issues)) {
    std::string text;
    switch (item.kind) {
      case LayoutKind::PageOverflow:
        text = "有一页的内容比版心高 " + points(item.pt) + "pt，多半是图表或长公式放不下";
        break;
      case LayoutKind::FloatTooLarge:
        text = "有浮动体（图、表）比页面大 " + points(item.pt) + "pt";
        break;
      case LayoutKind::LineOverflow:
        text = item.line ? "第 " + std::to_string(*item.line) + " 行附近有一行超出版心 " +
                               points(item.pt) + "pt"
                         : "有一行超出版心 " + points(item.pt) + "pt";
        break;
    }
    // Repeats are judged after rounding: two overflows of 3.1pt and 3.2pt without line numbers
    // make one entry, while the same excess near different lines makes two.
    push_capped(report.overfull, std::move(text));
  }
  // Without a PDF the name is empty, and log_page_count then skips its search for the name.
  report.pages =
      log_page_count(result.log, result.pdf ? result.pdf->filename().string() : std::string());
  return report;
}

}  // namespace quor
