// The job log parser: turns the log of one compile (engine passes and tool sections, each opened
// by a "== " header line) into the ordered, capped and numbered issue report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/issue.h"

namespace quor {

// The issues of one compile with their totals. The counts cover the whole log, before the caps.
struct IssueReport {
  std::vector<Issue> issues;  // errors, then warnings, then boxes; log order within a level
  uint32_t errors = 0;
  uint32_t warnings = 0;  // at most 300 of them are listed
  uint32_t boxes = 0;     // at most 200 of them are listed, the largest excess first kept
};

// The report of a job log. Only the last engine pass is read for TeX messages; tool sections
// are read wherever they stand. Never fails: any text gives some report, and the same text
// always gives the same ids.
IssueReport parse_job_log(std::string_view log);

// The same for a compile that ran in `project`: file names holding spaces are read as far as
// they name an existing file there (or an absolute one).
IssueReport parse_job_log(std::string_view log, const std::filesystem::path& project);

// A TeX program that cannot open a file it must (an input it may not read, its recorder or output
// file in a folder it cannot write) stops at once with "<program>: <file>: <system error text>"
// on standard error and no error of TeX's own. The last such line of the last pass: the
// program (a name ending in "tex"), the file ("./" dropped) and the system's text; none when
// there is none. Standard error follows standard output in the log, so the message may share its
// line with the end of the last output line.
struct ProgramStop {
  std::string program;
  std::string file;
  std::string reason;
};
std::optional<ProgramStop> tex_program_stop(std::string_view log);

// A write that the system refused for want of room (ENOSPC, EDQUOT) or because the file system
// is read-only (EROFS), or that failed without a reason, as a program of a compile reported it.
struct RefusedWrite {
  int error = 0;     // ENOSPC, EDQUOT or EROFS; 0 where the program named no reason
  std::string file;  // as the line names it, "./" dropped; empty when it names none
  // The program gave up the PDF it was writing (pdfTeX removes it), so that the room it took
  // may be free again.
  bool output_removed = false;
  // The program said it in its own last words (the end of its pass, a tool's own line), where no
  // text of a document stands: the system's text there is evidence by itself.
  bool last_words = false;
};

// The first refused write that a program reported in `log` (every pass, every tool's section),
// read only from the forms in which the programs print it and only where they print them, so
// that no text a document prints (\typeout, \message, \errmessage, an error's context) counts:
//  - in a TeX pass, the words it ended with (last_words): pdfTeX's and LuaTeX's fatal I/O error
//    ("fflush() failed (<text>)", "fwrite() failed" without a reason) followed by "==> Fatal
//    error occurred, no output PDF file produced!", XeTeX's "Error <n> (<text>) generating
//    output;" with "file <file> may not be valid." and its closing lines ("SyncTeX written on",
//    "Transcript written on"), each followed only by what kpathsea then printed on standard error
//    (which follows all of standard output, its first line at the end of a line standard output
//    left unfinished): "fclose: <text>" for each file it could not close, and last its fatal
//    "<program>: <file>: <text>"; kpathsea's fatal "<program>: <call>: <text>" on the pass's last
//    line (or before what was left of a line of standard output), or the abort of a program on a
//    file kpathsea could not close ("xfclose: Assertion `f' failed.", no reason); else kpathsea's
//    "<program>: <file>: <text>" for an absolute file before any error of TeX's;
//  - in a tool's section, a whole line "<call>: <text>" or "<program>: <file>: <text>" (bibtex,
//    makeindex), and in biber's Perl's "...: <text> at <script> line <n>." and "... (<text>) at
//    <script> line <n>" (last_words).
// TeX's broken lines are read joined where TeX printed the message. None when there is none.
// Whether the file system agrees is the caller's to ask (find_write_refusal, compile/compile.h).
std::optional<RefusedWrite> refused_write(std::string_view log);

// The 64-bit FNV-1a hash of the issue's id key "Level|Kind|file|message" (capitalised level and
// kind names, an absent file as nothing). Issues with equal keys are told apart by the
// occurrence number that parse_job_log puts after the hash in the id.
uint64_t issue_key_hash(const Issue& issue);

// {"issues": [...], "errors": n, "warnings": n, "boxes": n}, keys sorted.
json issue_report_json(const IssueReport& report);

}  // namespace quor
