// The bibliography, index and glossary tools a document needs after an engine pass: which tool
// runs on which input, with ready commands and a key that changes when that input changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/hash.h"
#include "core/runner.h"

namespace quor {

class BuildReads;

// Tool names, in the order their runs appear in a plan. They are also the keys of the tools
// state file and the names of the job log's tool sections.
inline constexpr std::string_view kBiber = "biber";
inline constexpr std::string_view kBibtex = "bibtex";
inline constexpr std::string_view kMakeindexGlossaries = "makeindex (glossaries)";
inline constexpr std::string_view kMakeindex = "makeindex";
inline constexpr std::string_view kMakeindexNomencl = "makeindex (nomencl)";

// Whether `name` is one of the five tool names above.
bool is_tool_name(std::string_view name);

// One planned tool run: the driver skips it when it has recorded the same tool with the same key.
struct ToolRun {
  // Run in this order; every one built with tool_command. Empty for a glossary run whose aux
  // file declares no glossary (the run still counts as a tool run).
  std::vector<Command> commands;
  std::string tool;  // one of the tool names above
  uint64_t key = 0;  // identifies the input the tool works on
};

// The tools the document needs now, from what the engine wrote into `out` for `stem` and from
// the .bib/.bbl files of `project`: at most one of biber/bibtex, at most one glossary run, then
// makeindex and the nomenclature. Runs nothing. Never fails: unreadable files only leave runs
// out or hash to 0. Operands made from a stem that begins with "-" get "./" in front. Glossaries
// always go through makeindex from an argv (never the makeglossaries script, which hands the
// aux file's declarations to a shell), with TeX's quotes around a job name that holds a blank
// removed from the style name; a xindy style gets no glossary run. The bibtex run uses the
// program of the `engine`'s family: pbibtex for "platex", upbibtex for "uplatex", else bibtex
// (the run's tool name stays "bibtex"). With `project_fd`, the project folder open as a
// descriptor (borrowed, open while the commands run), every command gets it (Command::folder_fd):
// biber runs in it and bibtex's search paths name it through it, and the plan's own looks (.bbl,
// .bib files) go through it too, so the tools read that very folder whatever is at the path
// meanwhile; otherwise they go by `project`.
// What it reads of the output folder goes through `reads` (the build's budget and deadline; a
// budget of its own when none is given): only regular files beneath the folder, reached through
// no link. An input left unread (past the budget, or an "\@input" name that is absolute, climbs
// out with ".." or goes through a link, which BibTeX may still read) makes the tool's key one of
// this build alone (BuildReads::unknown), so the tool runs.
std::vector<ToolRun> run_aux_tools(const std::filesystem::path& project,
                                   const std::filesystem::path& out, const std::string& stem,
                                   std::string_view engine = {}, int project_fd = -1,
                                   BuildReads* reads = nullptr);

// run_aux_tools for the text `aux` the caller has read of the main aux file (empty when it could
// not), with the output folder open as `out_fd` (-1: nothing in it is read).
std::vector<ToolRun> plan_aux_tools(const std::filesystem::path& project,
                                    const std::filesystem::path& out, int out_fd,
                                    const std::string& stem, std::string_view aux,
                                    std::string_view engine, int project_fd, BuildReads& reads);

// The aux files of the output folder open as `out_fd` that the "\@input{<name>}" lines of `aux`
// name, as BuildReads::read_once reads them: each file once however it is spelled, a name that is
// absolute, climbs out with ".." or goes through a link never read. `unread` tells that such a
// name, or one past the budget or the deadline, was left unread.
struct InputAux {
  std::vector<std::string> texts;
  bool unread = false;
};
InputAux read_input_aux(int out_fd, std::string_view aux, BuildReads& reads);

// The name of an "\@input{<name>}" line of an aux file, or none for any other line.
std::optional<std::string> input_aux_name(std::string_view line);

// The content hash of a file: its length (8 bytes, little-endian), then its bytes; 0 when the
// file cannot be read (no regular file, or a link).
uint64_t aux_content_hash(const std::filesystem::path& path);

// The folders' paths joined with ":" (an empty path contributes only its separator), or none
// when a path holds ":".
std::optional<std::string> join_search_path(const std::vector<std::filesystem::path>& folders);

// Whether `folder` or its sub-folders down to two levels below it (depth 0 for the first call)
// hold a file whose extension is "bib" in any ASCII case. Links are not followed; unreadable
// folders and entries count as holding none.
bool has_bib_file(const std::filesystem::path& folder, int depth);

// The databases a document names for its bibliography tool: for biber the data sources of the
// control file "<out>/<stem>.bcf", else the names of the "\bibdata{...}" lines of `aux` and of
// the aux files it inputs (read_input_aux), each once, in order.
std::vector<std::string> named_databases(const std::filesystem::path& out, const std::string& stem,
                                         std::string_view aux);

// Whether a database of `names` can be found where BibTeX and biber look for it in the project
// `folder`: the name (with ".bib" added unless it ends with it) relative to the folder, or in
// the "bib" folder of the "bibtex" folder of one of the project's texmf trees
// (project_texmf_names) or at any depth below it. Names that are absolute or climb out with ".." are not looked for. Links
// in the trees are not followed; a search that would list more than kMostDatabaseSearchEntries
// entries counts as finding one.
bool database_found(const std::filesystem::path& folder, const std::vector<std::string>& names);
inline constexpr size_t kMostDatabaseSearchEntries = 20000;

// The files a bibliography tool's transcript ("<stem>.blg") says the tool read, named as the
// tool names them, each once, in order: BibTeX's style ("The style file: X") and databases
// ("Database file #N: X"), biber's data sources ("Found <kind> data source 'X'"). `complete` is
// false when the transcript tells of a file the tool could not open or find (BibTeX's "I
// couldn't open", biber's "Cannot find") or of a data source that is no file (a URL), and when
// it names nothing. At most kMostToolReadNames names, of kMostToolReadNameBytes bytes in all, are
// kept (a real bibliography reads a style and a few databases; a style's `top$` may print any
// number of such lines): past either bound the rest are left out, and `complete` is false and
// `cut` true, so that the next compile runs the tool again. Linear in the transcript.
struct ToolReads {
  std::vector<std::string> names;
  bool complete = true;
  bool cut = false;
};
ToolReads tool_reads(std::string_view tool, std::string_view blg);

// tool_reads over a transcript handed on line by line (BuildReads::lines_beneath), so that what
// is held of it is the names kept: `line` takes each line without its "\n" and whether it was cut
// (a name on a cut line is not all there: the record is then not complete); `finish` gives
// what tool_reads would.
class ToolReadsReader {
 public:
  explicit ToolReadsReader(std::string_view tool);
  void line(std::string_view line, bool cut);
  ToolReads finish();

 private:
  void keep(std::string_view name);
  std::string tool_;
  ToolReads reads_;
  std::unordered_set<std::string> seen_names_;
  size_t name_bytes_ = 0;
  uint64_t seen_ = 0;
};
inline constexpr size_t kMostToolReadNames = 1000;
inline constexpr size_t kMostToolReadNameBytes = 256 * 1024;

// Counters of the work tool_reads did in this process: the names its transcripts named (`seen`,
// repeats included) and those it kept.
struct ToolReadNames {
  uint64_t seen = 0;
  uint64_t kept = 0;
};
ToolReadNames tool_read_names();

// Feeds every "\citation{", "\bibdata{" and "\bibstyle{" line of an aux text into `hasher`,
// each followed by the byte 0xff: the lines whose change makes bibtex run again.
void hash_bib_lines(std::string_view aux, SipHasher13& hasher);

// A glossary declared by an "\@newglossary" line of an aux file: the extensions of its
// makeindex transcript, output and input.
struct GlossaryFiles {
  std::string log_ext;
  std::string out_ext;
  std::string in_ext;
};

// The glossaries an aux text declares, in line order. Lines with fewer than four groups, or with
// an extension that is empty or holds anything but ASCII letters, digits, "-" and "_", are
// skipped.
std::vector<GlossaryFiles> newglossary_entries(std::string_view aux);

// `operand` with "./" in front when it begins with "-" or "&", so that no program reads a file
// name as an option, and no TeX engine reads a main file as the format named after "&";
// unchanged otherwise.
std::string guard_operand(std::string operand);

}  // namespace quor
