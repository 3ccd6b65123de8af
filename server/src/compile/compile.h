// One compile of a project's main file into an output folder: the LaTeX engines through the
// multi-pass driver, tectonic in a single run, and a placeholder PDF when no TeX is installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/runner.h"

namespace quor {

// A program of a compile that could not be started: the system refused to start it, or the
// walls it runs in could not be put up or proven.
struct StartFailure {
  std::string program;  // as the compile names it ("pdflatex", "xdvipdfmx")
  std::string detail;   // the system's or the wall's reason
};

// A write of a build that the system refused for want of room (ENOSPC, EDQUOT) or because the
// file system is read-only (EROFS), and the folder it was to go into.
struct WriteRefusal {
  std::filesystem::path folder;
  // ENOSPC, EDQUOT or EROFS; 0 where a program said in its last words that a write failed,
  // without a reason, and the disk did not confirm want of room (the room may have been freed
  // since: the program gave up what it wrote).
  int error = 0;
  // Nothing says that a write of the build was refused or cut: a pass failed on what the source
  // says while the folder had less room than the last pass's files. The source's error stands;
  // the room is told beside it (little_room_cause), never as the cause.
  bool unconfirmed = false;
};

// Whether `error` is one of a refused write's: ENOSPC, EDQUOT or EROFS.
bool is_write_refusal(int error);

// The errno of `error` when it is a refused write's, whatever its category (the system's or the
// generic one); 0 for any other error.
int write_refusal_errno(const std::error_code& error);

// What a build that failed for `refusal` says: the cause, which names the folder and the
// system's text, and the advice (room made there, or the file system made writable; never a
// change of the source). A refusal the disk did not confirm (error 0) says so, and advises to
// look at the room left there.
std::string write_refusal_cause(const WriteRefusal& refusal);
std::string write_refusal_advice(const WriteRefusal& refusal);

// What a build that failed on `error` (the source's error as the front end words it, "源码有错：…")
// at `place` ("（main.tex 第 12 行）", or empty) says where the disk of the folder of `refusal`
// (WriteRefusal::unconfirmed) had less room than the last pass's files: the cause names the error,
// its place and the room; the advice is to make room there first, then to look at the source.
std::string little_room_cause(const WriteRefusal& refusal, std::string_view error,
                              std::string_view place);
std::string little_room_advice(const WriteRefusal& refusal, std::string_view place);

// The advice for a PDF that could not be copied to `destination` because the system refused the
// write with `error` (an errno): make room there, or make the file system writable, with
// `elsewhere` (another place the caller can name, or nothing) after it; none for other errors.
std::optional<std::string> pdf_copy_refusal_advice(const std::filesystem::path& destination,
                                                   int error, std::string_view elsewhere);

// What the file system of a folder tells of its room, as this process may use it: another view
// of the disk than a trial write (trial_write), for its read-only flag, its inodes and quotas, and
// where no trial can be made.
struct FolderRoom {
  bool read_only = false;
  uint64_t blocks = 0;       // the file system's, in `block_size` units; 0 when it keeps no count
  uint64_t blocks_left = 0;  // those it counts as free for this process (root: also those kept
                             // for root, though a file system may still keep some back)
  uint64_t block_size = 0;
  uint64_t inodes = 0;  // 0 when it keeps no count
  uint64_t inodes_left = 0;
  bool over_quota = false;  // this user or group is at a limit of its quota there
};

// The room of the file system of `folder` (statvfs, and the quotas of this user and group where
// the file system keeps them); none when it cannot be asked.
std::optional<FolderRoom> folder_room(const std::filesystem::path& folder);
using FolderRoomQuery = std::function<std::optional<FolderRoom>(const std::filesystem::path&)>;

// What the disk of `folder` answers when this process asks it for `bytes` of room there, as any
// writer of this user sees it whatever the file system (the room it keeps back from every writer,
// an overlay's upper disk, quotas): 0 when it gives them, ENOSPC, EDQUOT or EROFS when it
// refuses, another errno when it cannot be asked (no folder, no right to write there, or
// EOPNOTSUPP: the file system reserves no room). The trial is a file of its own that no name
// reaches (O_TMPFILE, else a name removed at once), given the room with fallocate; it never
// writes the room, and it leaves nothing behind.
int trial_write(const std::filesystem::path& folder, uint64_t bytes);
using WriteTrial = std::function<int(const std::filesystem::path&, uint64_t)>;

// The disk a failure is weighed against: the trial write is its answer; the figures are asked
// where no trial can be made. Tests give a disk of their own.
struct FolderDisk {
  WriteTrial trial = trial_write;
  FolderRoomQuery room = folder_room;
};

// What `disk` answers to a write of `bytes` in `folder`: the trial's answer (0 or a refusal's
// errno) where one can be made; else the folder's figures decide: EROFS (read-only), EDQUOT (at
// a limit of a quota), ENOSPC (fewer blocks left than the bytes take, or no inode left), else 0.
// Another errno where neither can be asked.
int disk_answer(const std::filesystem::path& folder, uint64_t bytes, const FolderDisk& disk);

// The refused write with which the disk of `folder` answers this process's write of `bytes`
// there (disk_answer), for the folder; none when it takes them or cannot be asked.
std::optional<WriteRefusal> disk_refusal(const std::filesystem::path& folder, uint64_t bytes = 1,
                                         const FolderDisk& disk = {});

// The room at most left on a file system on which a program that gave up the PDF it was writing
// (RefusedWrite::output_removed) ran out of room: that PDF's room is free again. A larger PDF
// of an earlier success of the same document raises it to that PDF's size.
inline constexpr uint64_t kRoomAfterRemovedOutput = uint64_t{64} << 20;

// The refused write that a failed compile into `out` (absolute) met (CompileResult::write_refused):
// one that a program reported in `log` (refused_write, compile/joblog.h), or a file TeX could not
// open for writing ("I can't write on file"), or a PDF cut short (kCutPdfText). A program's own
// last words that it ran out of room (RefusedWrite::last_words with ENOSPC) stand by themselves,
// whatever room was freed since. Otherwise only where the disk of the folder, asked right after
// the compile (before anything of it is removed) as `disk` answers, agrees: it refuses a byte
// there (ENOSPC, EDQUOT, EROFS), or, where the program gave up its PDF, more than that PDF can
// have taken: kRoomAfterRemovedOutput, or `earlier_pdf` (the bytes of the PDF of an earlier
// success of the same document) when that is more. Where no trial can be made, the folder's
// figures decide (read-only, at its quota, no block or no inode left). Where the program named no
// reason, the disk's answer is the reason. A program's own last words that a write failed with
// no reason (pdfTeX's "fwrite() failed") that the disk does not confirm are a refused write all
// the same, with error 0. The folder is `out`, or the folder of the file the program named when
// that is an absolute path outside it.
std::optional<WriteRefusal> find_write_refusal(std::string_view log,
                                               const std::filesystem::path& out,
                                               const FolderDisk& disk = {},
                                               uint64_t earlier_pdf = 0);

// The outcome of one compile. Every failure is told here; a compile never fails otherwise.
struct CompileResult {
  std::string log;                          // the whole job log of the compile
  std::optional<std::filesystem::path> pdf;  // set when a PDF was produced
  bool ok = false;                          // the compile succeeded
  bool timed_out = false;                   // the deadline cut the compile short
  std::optional<LimitKind> limit;           // a cap cut the compile short
  bool folder_removed = false;              // failed because the project folder was deleted
  // Kept apart from the compile's clock: the one-time fill of the shared LuaTeX font caches and
  // getting the font name map, spent before it started, and the time the compile stood stopped
  // (TimeLimit, core/runner.h), which neither the time limit nor the compile's reported time
  // counts.
  std::chrono::nanoseconds setup{0};
  // What the compile went without and why, one line each (the font name map it could not have
  // in time); the log begins with the same lines.
  std::vector<std::string> warnings;
  // The compile failed while it went without the font name map (XeLaTeX and LuaLaTeX): what kept
  // the map from it, naming the map and its cause (font_map_for_compile's `missing`). A font it
  // then did not find is no fault of the source. Set only when `ok` is false.
  std::optional<std::string> font_map_missing;
  // With font_map_missing: what to do about it (font_map_for_compile's `advice`).
  std::optional<std::string> font_map_advice;
  // What kept the compile from running at all: one of the data folder's own folders could not be
  // used (a link, another user's, no folder) or its lock was not had within the time limit
  // (`timed_out` is then set too). The message names that folder or lock.
  std::optional<std::string> failure;
  // The compile failed because one of its programs could not be started (the engine, the
  // converter, tectonic, or every program when the project folder could not be opened); the log
  // says so in a line "无法启动 <program>: <detail>". Set only when `ok` is false.
  std::optional<StartFailure> not_started;
  // TeX still could not write an \include's .aux file after the compile had made kMostAuxFolders
  // folders for them: the log ends with the bound's line (aux_folders_full_message).
  bool aux_folders_full = false;
  // What the compile left of its budget for reading what its tools wrote (BuildReads,
  // core/build_reads.h), for the reads after it (its TeX log, the last good copy), whether it
  // succeeded or not; none when it used none (tectonic, the placeholder).
  std::optional<uint64_t> reads_left;
  // The compile failed where a write of it was refused for want of room or by a read-only file
  // system, as a program of it said and its file system agreed (find_write_refusal), where a
  // program (an engine pass that ended well, a tool) had written its output and the disk refused
  // a write right after it or after the pass that failed then (output cut short by the disk,
  // whatever the program said), or where its output folder could not be made for that reason.
  // Set only when `ok` is false.
  std::optional<WriteRefusal> write_refused;
};

// One progress note of a compile, always delivered on the compiling thread.
struct CompileProgress {
  enum class Kind {
    Output,  // `text`: a section header or a batch of console lines joined with "\n"
    Pass,    // `number`: the pass that starts, from 1
    Page,    // `number`: pages shipped out so far in this pass
    Tool,    // `text`: the tool run that starts
    Pdf,     // the DVI-to-PDF conversion starts
  };
  Kind kind = Kind::Output;
  std::string text;
  uint32_t number = 0;
};

using CompileProgressFn = std::function<void(const CompileProgress&)>;

// The log texts of a run cut short by the deadline, the memory cap or the file-size cap (each
// begins with a line feed); the cap texts give the cap in whole MiB.
inline constexpr std::string_view kTimeoutText = "\n编译超时，已终止。可用 --timeout 调整上限。";
// kTimeoutText as the service's log says it: the service takes its limit from the setting
// "timeoutSecs", not from a command-line option.
inline constexpr std::string_view kServiceTimeoutText =
    "\n编译超时，已终止。可在设置里调整编译时限（timeoutSecs，单位秒）。";
// The progress line of a compile that first fills the shared LuaTeX font caches.
inline constexpr std::string_view kFillText = "== 准备 LuaTeX 字体缓存（只在第一次用 LuaLaTeX 时）";

// The log text of a compile whose project folder was deleted before or while it ran.
inline constexpr std::string_view kFolderRemovedText =
    "\n项目文件夹在编译过程中被删除了，编译没法继续。";
std::string limit_text(LimitKind kind, const RunLimits& limits);

// Says at the end of `log` that `program` could not be started for `fail` (a failure of
// run_limited), in the line "无法启动 <program>: <detail>" with the fail's detail, or its message
// when it has none; returns that for CompileResult::not_started.
StartFailure note_start_failure(std::string_view program, const Fail& fail, std::string& log);

// Whole milliseconds from `start` (taken just before compile_run) to now, less the `setup` of
// the compile's `result`: the compile's own time. 0 when the clock went backwards.
uint64_t compile_ms(std::chrono::steady_clock::time_point start, const CompileResult& result);

// The name of the PDF an entry produces: the entry's stem (entry_stem) plus ".pdf".
std::string entry_pdf_name(std::string_view entry);

// Compiles `entry` (relative to `project`) into `out`, created with its parents when missing,
// with `program`: the five LaTeX engines (exact names) through compile_passes, "tectonic" in one
// run, any other name writes the 706-byte placeholder PDF of the entry's first lines. An output
// folder that cannot be made for want of room or on a read-only file system fails the compile at
// once, with write_refused naming the folder it was to be made in. One
// deadline of now + `timeout` (bounded to a year) covers everything, begun after a lualatex
// compile's one-time fill of the shared font caches (its time in `setup`, a failure in the first
// line of the log, kFillText as progress while it runs); time this process stood stopped
// (TimeLimit in core/runner.h) moves it on and is in `setup` too; a program of the compile
// stopped alone is no pause. `progress` is called on this thread and may be empty. `seeded`: `out` holds the state files of an earlier success
// (PassesInput::seeded). `project_fd`: the project folder opened once by the caller
// (open_project_folder, compile/confine.h; borrowed), in which the programs run
// (PassesInput::project_fd); -1 opens `project`. `earlier_pdf`: the bytes of the PDF of an
// earlier success of the same document kept elsewhere (a PDF such a success left in `out` is
// measured here), against which the room of a failure is weighed (find_write_refusal).
CompileResult compile_run(std::string_view program, const std::filesystem::path& project,
                          std::string_view entry, const std::filesystem::path& out,
                          std::chrono::nanoseconds timeout, const RunLimits& limits,
                          const CompileProgressFn& progress, bool seeded = false,
                          int project_fd = -1, uint64_t earlier_pdf = 0);

// The trial compile: like compile_run without progress, but the LaTeX engines run with an
// explicit job name and TeX's error context raised to 99 lines, for a fuller error text.
CompileResult run_engine_compile(std::string_view program, const std::filesystem::path& project,
                                 std::string_view entry, const std::filesystem::path& out,
                                 std::chrono::nanoseconds timeout, const RunLimits& limits);

// The bytes of the placeholder PDF for an entry text (read leniently by the caller): one A4 page
// in Helvetica with three fixed lines, an empty line and the text's first 18 lines in printable
// ASCII. Pure.
std::string mock_pdf_bytes(std::string_view entry_text);

}  // namespace quor
