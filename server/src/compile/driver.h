// The multi-pass compile driver: runs a LaTeX engine until the document is stable, with the
// bibliography, index and glossary tools in between, and writes the job log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compile/compile.h"
#include "core/runner.h"

namespace quor {

// The inputs of one compile_passes call; all are only borrowed for the call.
struct PassesInput {
  std::string_view engine;  // "pdflatex", "xelatex", "lualatex", "platex" or "uplatex"
  // The project folder's path: it names the compile's TeX variable tree, and the driver's own
  // looks into the project (its .tex folders, whether it holds .bib files) go there.
  std::filesystem::path project;
  // The project folder, opened once by the caller with open_project_folder (compile/confine.h;
  // borrowed, open for the call): every program runs in the folder it names, and the compile's
  // TeX variable tree is chosen by its identity. -1: compile_passes opens `project` once itself.
  int project_fd = -1;
  std::string_view entry;         // the main file, relative to `project`
  std::filesystem::path out;      // exists; every file of the compile is written there
  // One limit for every run and read of the compile; a pause moves it on (TimeLimit). Shared
  // with the caller, who reads what the compile stood stopped (TimeLimit::paused) from it.
  TimeLimit deadline;
  RunLimits limits;                                // handed unchanged to every run
  CompileProgressFn progress;                      // may be empty
  // Hands the entry as "\input{entry}" under an explicit job name, with TeX's error context
  // raised to 99 lines (the trial compile's fuller error text).
  bool jobname_mode = false;
  // `out` already holds the state files of an earlier successful compile (seed_output_folder).
  // When the first pass fails on them, the folder is emptied and the compile starts over as a
  // fresh one; the log then begins with a line saying so and holds only the fresh compile.
  bool seeded = false;
  // When non-empty, every program of the compile may read and execute only beneath these
  // folders and the folders it may write to (compile_confinement, compile/confine.h); the caller
  // lists everything the programs need (the TeX trees, system libraries, fonts).
  std::vector<std::filesystem::path> read_beneath;
  // When set, the programs may write only where this says (its own read list is replaced by
  // `read_beneath`); otherwise compile_confinement decides. TMPDIR goes to its first folder.
  std::optional<Confinement> confinement;
  // Variables every program of the compile gets after those of the tool environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Trees TeX searches before its own, after the project's texmf folders (TEXMFAUXTREES), the
  // font name map's tree after them. With `read_beneath`, these are readable too.
  std::vector<std::filesystem::path> aux_trees;
  // The project's texmf folders when `project` is not where they are to be found (the trial
  // compile's mirror, whose entries are links); otherwise project_texmf_trees(project).
  std::optional<std::vector<std::filesystem::path>> project_trees;
  // When not 0, the most folders for \include'd .aux files in place of kMostAuxFolders: tests
  // reach the bound with a smaller one.
  int most_aux_folders = 0;
  // The disk of the output folder as the compile asks it whether a write of it was refused
  // (disk_refusal); tests give one of their own.
  FolderDisk disk;
};

// Every program runs confined (compile_confinement, compile/confine.h, with TMPDIR in `out`);
// where the kernel has no Landlock the log says so once and the programs run unconfined. Every
// program runs in the project folder opened once for the call (`project_fd`) and names the
// project's texmf folders and bibliography folder through it, so a folder moved away or made anew
// at the path while the compile runs changes nothing of it; a project folder that cannot be
// opened ends the compile with "无法启动 <engine>: <error>", and a failed compile whose folder was
// deleted meanwhile says so at the end of its log (kFolderRemovedText, `folder_removed`).
// Runs the engine over the entry in passes (at most five) until the aux file, the tools and the
// console agree that nothing changed (the console asks in words: "Rerun to get", "Rerun LaTeX",
// "Label(s) may have changed" or "Please rerun", in any case and across wrapped lines), running
// the tools run_aux_tools plans after each pass (skipping those whose input is unchanged since
// the tools state file "<stem>.quor-tools" was written), then dvipdfmx for platex/uplatex.
// For bibtex and biber the input also holds the .bib/.bst files of the project (bib_tree_hash)
// and every file their last run read, as their transcript "<stem>.blg" names them and wherever
// they lie (BibTeX's found again with kpsewhich as BibTeX found them): the state file keeps a
// digest of each, and a changed one reruns the tool. Only regular files the tool could have read
// count (other names are left out); one up to 16 MiB is digested by its content, while the
// compile has read less than 64 MiB for such digests, any other by its identity (size,
// modification time, inode, device), never read; each file once per compile, however named.
// Without such a record a walk of the texmf trees that reached its bound counts as changed.
// What the driver reads between passes (the aux files and those they input, the tools state
// file, the .bcf, .blg, .idx, .nlo and glossary files, the log's end, the recorder file, the
// digests) goes through one BuildReads (core/build_reads.h): beneath the output folder through
// no link, from one budget of kBuildReadBudget bytes, checking the deadline as it goes. An input
// left unread counts as changed (the tool runs again, the aux file asks for another pass); a
// read that the deadline cuts short ends the compile as a timed-out run does.
// XeLaTeX and LuaLaTeX compiles list the font name map's tree (font_map_for_compile,
// tex/fontmap.h) after `aux_trees`, the other engines never ask for it. What getting the map took
// is no part of the compile's time: the deadline moves on by as much (TimeLimit::set_aside) and
// the result's `setup` counts it. A compile that goes without a current map begins its log with the line that says
// why, which `warnings` holds too; one that failed with no map at all (not even one of its own)
// names the map and its cause in `font_map_missing`.
// Removes "<stem>.pdf", ".dvi" and ".xdv" left in `out` by an earlier run first. Never fails:
// the result's log and flags tell every failure.
// xelatex writes XDV in every pass and xdvipdfmx runs once after the last, from an argv. The
// converters run in the project folder with absolute operands, so that images named relative to
// the project are found.
CompileResult compile_passes(const PassesInput& input);

// The bytes this process has read so far to digest the files that bibliography tools read (a
// counter of work).
uint64_t tool_read_bytes_digested();

// Counters of the work compiles did in this process: engine runs started (a pass run again after
// making an \include's folder counts again), kpsewhich runs that looked up what BibTeX read and
// the names they were given, and folders made in output folders for \include'd .aux files.
struct CompileWork {
  uint64_t engine_runs = 0;
  uint64_t lookups = 0;
  uint64_t names_looked_up = 0;
  uint64_t aux_folders_made = 0;
};
CompileWork compile_work();

// The folders (relative, "/"-separated) of the \include names of the sources that `entry` leads
// to through \input, \include and \subfile, as the dependency prescan reads them, in the order
// found, each once: the folders TeX writes the chapters' .aux files in (an \input'd file needs
// none). The sources are read in the project folder open as `project_fd` (links followed, as TeX
// follows them; regular files only, at most 2000 sources and 64 MiB in all), and a name counts
// as the file itself and with ".tex". Names that are absolute or climb out with ".." are left out.
std::vector<std::string> include_folders(int project_fd, std::string_view entry);

// With -output-directory TeX writes the aux file of \include{chapters/intro} to
// <out>/chapters/intro.aux and fails when that folder is missing. Makes in `out` every folder of
// `project` that holds a .tex file, as the project walk sees them (its skip rules and depth,
// links never entered); compile_passes does so before the first pass.
void make_tex_folders(const std::filesystem::path& project, const std::filesystem::path& out);

// make_tex_folders for the project folder open as `project_fd`, walked through its descriptor
// (whatever is at its path meanwhile); links in it must lead into the folder's present place.
// Returns the folders (relative, "/"-separated) it made or found there.
std::set<std::string> make_tex_folders_at(int project_fd, const std::filesystem::path& out);

// The most folders a document may have for the .aux files of \include beyond those of the project
// walk, whether this compile makes them or finds them kept from an earlier one: before the first
// pass those of include_folders (beneath the output folder, never through a link there), then one
// for each that TeX still could not write (each runs the pass again), counted with every folder
// TeX wrote an .aux file in on that run (its recorder file). A compile that would need more fails
// with aux_folders_full set, its log ending with aux_folders_full_message, however many of them
// an earlier compile left: the same document gets the same answer every time. The folders made
// stay in the output folder.
inline constexpr int kMostAuxFolders = 500;

// The end of the log of a compile that left its PDF cut short: empty, or without the "%%EOF" that
// every PDF writer puts in its last kilobyte. A converter that could not write the whole PDF (a
// full disk) may end as if it had; such a PDF is no output.
inline constexpr std::string_view kCutPdfText = "编译结束，但 PDF 没有写完整。";

// Whether the PDF at `path` was written to its end: a regular file with "%%EOF" in its last
// kilobyte. A compile whose PDF is not whole ends its log with kCutPdfText and has no output.
bool whole_pdf(const std::filesystem::path& path);

// Whether the text of a SyncTeX file ends as SyncTeX ends every file it finishes: its
// "Postamble:" and, after it, its "Post scriptum:" line in its last kilobyte (`tail`). A pass that
// ended well with a SyncTeX file without them lost the file's end to the disk.
bool synctex_ended(std::string_view tail);

// Whether a tool's output whose first kilobytes are `head` and last ones `tail` ends as it
// began: a file that opens an environment ("\begin{theindex}", "\begin{thebibliography}",
// "\begin{theglossary}", "\begin{thenomenclature}") closes it, and biblatex's .bbl ("% $ biblatex
// auxiliary file $") ends with "\endinput". A file of any other form counts as ended.
bool tool_output_ended(std::string_view head, std::string_view tail);

// The bound's message, "\include 的 .aux 文件所在的文件夹，一次编译最多建 500 个；…", for the bound
// `most`.
std::string aux_folders_full_message(int most = kMostAuxFolders);

// The folder, relative to the output folder, of the .aux file that TeX says in its log `log` (the
// last "I can't write on file `<name>.aux'.", over lines broken at TeX's width) it could not
// write: an \include whose folder the output folder lacks. None without such a message, for a
// name without a folder, an absolute name or one that climbs out with "..".
std::optional<std::string> unwritable_aux_folder(std::string_view log);

// Empties the output folder `out` of a failed compile but for its folders: the files go (no
// state of a failed compile is used again), the folders made for \include'd .aux files stay for
// the next compile. Links are removed, never followed; folders deeper than 16 levels go whole.
void remove_files_keeping_folders(const std::filesystem::path& out);

// Whether the folder open as `folder_fd` has been deleted (no name leads to it any more).
bool folder_removed(int folder_fd);

// The folders of the project that TeX searches first (TEXMFAUXTREES): sub-folders of `project`
// (not links) whose name holds "texmf" in any ASCII case and that hold a tex, fonts or bibtex
// folder, sorted by path.
std::vector<std::filesystem::path> project_texmf_trees(const std::filesystem::path& project);

// The names of those folders in the project folder open as `project_fd`, sorted.
std::vector<std::string> project_texmf_names(int project_fd);

// The file stem of an entry: its last component without the last extension (a name whose only
// dot is its first character stays whole), invalid UTF-8 replaced; "main" when the entry has no
// file name.
std::string entry_stem(std::string_view entry);

// A 64-bit hash of the names (relative to `folder`), sizes and modification times of the .bib and
// .bst files in `folder` and its sub-folders down to two levels below it (depth 0 for the first
// call), and, from depth 0, of those in the "bibtex" folder of each of the project's texmf trees
// (project_texmf_names) down to four levels below it, where BibTeX and biber find them too (at
// most 2000 entries of those folders); symbolic links are not followed. 0 when `folder` cannot be
// listed. Stable only within this system's own files. With `cut`, tells there whether the walk of
// the texmf trees reached its bound: a folder four levels below a "bibtex" folder has
// sub-folders, or the walk listed as many entries as it may.
uint64_t bib_tree_hash(const std::filesystem::path& folder, int depth, bool* cut = nullptr);

// The entries of an opened folder listing in the order the system returns them, at most `most`
// of them; entries that cannot be read are skipped and a failing listing ends the list.
std::vector<std::filesystem::directory_entry> list_dir(std::filesystem::directory_iterator listing,
                                                       size_t most = SIZE_MAX);

// Sorts folder entries stably by file name, comparing bytes (a name comes before every longer
// name that begins with it).
void sort_by_file_name(std::vector<std::filesystem::directory_entry>& entries);

}  // namespace quor
