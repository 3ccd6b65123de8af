// One build run of the build command: a compile through the compile driver with the run's caps
// and progress lines on standard error, the saved log, the missing inputs explained line by
// line, and for a failure the diagnosis file and the error lines, for a success the page count
// and the lists of loose ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/context.h"
#include "compile/compile.h"
#include "core/issue.h"
#include "tex/status.h"

namespace quor {

// Output-file size cap of a build run, and so the largest PDF the build command delivers.
inline constexpr uint64_t kBuildFileSizeCap = uint64_t{2} << 30;

// The result of one build run; everything that the build command reports and explains.
struct BuildReport {
  bool ok = false;
  std::string reason;  // empty when ok; else "timeout", "memory", "fileSize" or "failed"
  uint64_t ms = 0;     // time spent in the compile driver, without the one-time cache fill
  bool folder_removed = false;
  // The compile made as many \include folders as one compile may and TeX wanted another
  // (CompileResult::aux_folders_full).
  bool aux_folders_full = false;  // the project folder was deleted before or while it compiled
  // The compile never ran: one of the data folder's own folders or its lock stood in the way
  // (CompileResult::failure); the message.
  std::optional<std::string> failure;
  // What the compile went without, and why (CompileResult::warnings).
  std::vector<std::string> warnings;
  // A program of the compile could not be started, or the walls it runs in could not be put up
  // or proven, and so the run failed (CompileResult::not_started): "无法启动 <program>：<reason>".
  std::optional<std::string> startFailure;
  // A failed run whose TeX program stopped because it could not open a file (tex_program_stop,
  // compile/joblog.h): "<program> 打不开 <file>：<reason>".
  std::optional<std::string> openFailure;
  // With openFailure: the file was a device (a terminal the document reads, say), which a build
  // never gets: the source is what to change.
  bool openFailureDevice = false;
  // A failed run where a write was refused for want of room or by a read-only file system: one of
  // the compile's (CompileResult::write_refused), else one of the run's own files in the work
  // folder (the saved log, the diagnosis).
  std::optional<WriteRefusal> writeRefused;
  // A failed run that went without the font name map, and missed a font or ran out of time
  // (CompileResult::font_map_missing): the map and what kept it, the cause in place of the font.
  std::optional<std::string> fontMapMissing;
  std::optional<std::string> fontMapAdvice;  // with fontMapMissing: what to do (its hint)
  std::optional<uint64_t> pages;  // successful runs only
  std::optional<std::string> pdf;  // the PDF in the output folder
  std::string log;                 // "{stem}.log" in the work folder
  std::vector<std::string> errors;  // at most 10, failed runs only
  std::vector<std::string> packages;  // sorted, no repeats
  std::vector<std::string> missing;
  // The first of `missing` is a font whose file TeX Live has, named in the source in a way that
  // loads nothing: what to write instead.
  std::optional<std::string> fontFileHint;
  std::vector<std::string> packageLines;
  std::vector<std::string> compatLines;
  std::vector<std::string> undefinedRefs;  // successful runs; at most 20 each, no repeats
  std::vector<std::string> undefinedCites;
  std::vector<std::string> missingChars;
  std::vector<std::string> overfull;
  std::vector<std::string> bibLines;
  // The TeX log was longer than what was left of the build's read budget and went unread: the
  // line the build's log ends with (tex_log_too_long_message).
  std::optional<std::string> texLogTooLong;
  std::optional<std::string> errorFile;
  std::optional<uint32_t> errorLine;
  std::optional<IssueKind> errorKind;
  std::optional<std::string> diagnosis;
  std::optional<StaleKernel> stale;
};

// Where one build run works.
struct BuildRunInput {
  std::filesystem::path project;  // canonical
  std::string entry;              // relative to the project
  std::string engine;             // the program
  std::filesystem::path work;     // the project's work folder
  std::filesystem::path out;      // work / engine
  std::chrono::seconds timeout;
  int project_fd = -1;  // `project` opened once for the build (borrowed); the compile runs in it
};

// Compiles once and reports. Writes "{stem}.log" and, for a failure with an error line,
// "{stem}.diagnosis.md" in the work folder: a diagnosis that could not be written is not named,
// and a write of either refused for want of room or by a read-only file system is the failed
// run's writeRefused; other write failures are ignored. Never fails.
BuildReport run_cli_build(CliContext& ctx, const BuildRunInput& input);

// The family name of the font file `file` as its own name table gives it, read from the file that
// kpsewhich finds in a tree (an absolute answer, never a file of a working folder): what the
// source may load it by instead. None when there is no such file, no family name that source text
// can carry as it is, or the file holds another face than the family's regular one (a bold face,
// say), which the family name would not load.
std::optional<std::string> tex_font_family(const std::string& file);

// The entry's file stem for the work folder's files: the last component up to its last "." (the
// whole name when its only "." is the first character); empty for none, "." or "..".
std::string work_file_stem(std::string_view entry);

// The page count of a successful run's log: "(N page" after "Output written on " in the last
// pass (the text after the driver's last "== … 第 … 遍" header), lines joined, and after the
// PDF's file name `pdf_name` when it follows there; none without it.
std::optional<uint64_t> log_page_count(std::string_view log, std::string_view pdf_name = {});

// The text of the project file `file` named by a TeX log, for a diagnosis: read only beneath the
// project (safe_project_path), only a regular file of at most 1 MiB, valid UTF-8; none else. With
// `project_fd` (the project folder open, borrowed) it is read beneath that very folder, never
// leaving it, whatever its path `project` names now.
std::optional<std::string> read_diagnosis_source(const std::filesystem::path& project,
                                                 std::string_view file, int project_fd = -1);

}  // namespace quor
