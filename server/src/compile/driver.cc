#include "compile/driver.h"

#include <malloc.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compile/bibtools.h"
#include "compile/confine.h"
#include "compile/passes.h"
#include "core/walls.h"
#include "library/entry.h"
#include "library/walk.h"
#include "tex/fontmap.h"
#include "core/beneath.h"
#include "core/paths.h"
#include "core/toolenv.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// The most entries of the project folder looked at for its texmf folders.
constexpr size_t kMostProjectEntries = 100000;

}  // namespace

CompileWork compile_work() {
  return CompileWork{.engine_runs = g_engine_runs,
                     .lookups = g_lookups,
                     .names_looked_up = g_names_looked_up,
                     .aux_folders_made = g_aux_folders_made};
}

std::vector<std::string> project_texmf_names(int project_fd) {
  std::vector<std::string> names;
  for (const std::string& name : folder_names(project_fd, kMostProjectEntries)) {
    struct stat st;
    if (ascii_lower(name).find("texmf") == std::string::npos ||
        ::fstatat(project_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    for (const char* inner : {"tex", "fonts", "bibtex"}) {
      if (::fstatat(project_fd, (name + "/" + inner).c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
        names.push_back(name);
        break;
      }
    }
  }
  return names;
}

std::vector<fs::path> project_texmf_trees(const fs::path& project) {
  std::vector<fs::path> trees;
  UniqueFd folder = open_project_folder(project);
  if (!folder) return trees;
  for (const std::string& name : project_texmf_names(folder.get())) trees.push_back(project / name);
  return trees;
}

namespace {

// `project_trees` followed by `after`.
std::vector<fs::path> joined(std::vector<fs::path> project_trees,
                             const std::vector<fs::path>& after) {
  project_trees.insert(project_trees.end(), after.begin(), after.end());
  return project_trees;
}

// The TEXMFAUXTREES value: every usable tree followed by ","; none when no tree is usable.
std::optional<std::string> aux_trees_value(const std::vector<fs::path>& trees) {
  std::string value;
  for (const fs::path& tree : trees) {
    const std::string& text = tree.native();
    if (!is_valid_utf8(text) || text.find(',') != std::string::npos) continue;
    value += text;
    value += ',';
  }
  if (value.empty()) return std::nullopt;
  return value;
}

// biblatex's request for its bibliography tool, lower-cased as rerun_phrase_seen reads it:
// "Please (re)run Biber on the file: <job> and rerun LaTeX afterwards." (BibTeX for the
// bibtex backend, which says "file(s)").
constexpr std::string_view kBiblatexToolEnd = "rerun latex afterwards";

// Whether the console text asks for another pass: TeX wraps long lines, so the phrases are
// looked for with line breaks removed, and in any case. biblatex's request to run a tool in
// `settled` (tools that have run on their current input, in this compile or in the one that
// recorded the same input) and then LaTeX is no such request: running LaTeX again without a new
// tool result would only print it again.
bool rerun_phrase_seen(std::string_view console, const std::vector<std::string>& settled) {
  std::string joined;
  joined.reserve(console.size());
  for (char c : console) {
    if (c != '\r' && c != '\n') joined += c;
  }
  joined = lower_case(joined);
  for (const std::string& tool : settled) {
    // Copied without the requests, in one sweep: linear however many requests the text holds.
    const std::string request = "please (re)run " + lower_case(tool) + " on the file";
    std::string kept;
    size_t from = 0;
    for (size_t at = joined.find(request); at != std::string::npos;
         at = joined.find(request, from)) {
      size_t end = joined.find(kBiblatexToolEnd, at + request.size());
      if (end == std::string::npos) break;
      kept.append(joined, from, at - from);
      from = end + kBiblatexToolEnd.size();
    }
    if (from == 0) continue;
    kept.append(joined, from);
    joined = std::move(kept);
  }
  for (std::string_view phrase :
       {"rerun to get", "rerun latex", "label(s) may have changed", "please rerun"}) {
    if (joined.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string Passes::project_named(std::string text) const {
  const std::string prefix = inherited_folder_path(folder).native() + "/";
  size_t at = text.find(prefix);
  if (at == std::string::npos) return text;
  std::string named;
  named.reserve(text.size());
  size_t from = 0;
  for (; at != std::string::npos; at = text.find(prefix, from)) {
    named.append(text, from, at - from);
    from = at + prefix.size();
  }
  named.append(text, from);
  return named;
}

void Passes::ready(Command& command, const std::optional<std::string>& trees) const {
  if (trees) command.env.emplace_back("TEXMFAUXTREES", *trees);
  confine_compile_command(command, confinement);
  command.env.insert(command.env.end(), input.env.begin(), input.env.end());
}

bool Passes::has_pdf() const {
  std::error_code ec;
  return fs::exists(pdf_path, ec);
}

std::optional<CompileEnd> Passes::late() {
  if (!reads.late()) return std::nullopt;
  result.log += kTimeoutText;
  return CompileEnd::stopped(true, std::nullopt);
}

void Passes::ask_disk(uint64_t more) {
  if (wrote && !disk_refused) disk_refused = disk_refusal(out, more + 1, input.disk);
}

void Passes::note_cut_file(uint64_t more) {
  if (!disk_refused) {
    disk_refused = disk_refusal(out, more + 1, input.disk).value_or(WriteRefusal{out, 0});
  }
}

void Passes::note_little_room() {
  if (disk_refused || !input.disk.room) return;
  const std::optional<FolderRoom> room = input.disk.room(out);
  if (!room || room->blocks == 0 || room->block_size == 0) return;
  uint64_t files = 0;
  std::error_code ec;
  for (const fs::directory_entry& entry : list_dir(fs::directory_iterator(out, ec))) {
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) files += entry.file_size(ec);
  }
  if (room->blocks_left < files / room->block_size) {
    disk_refused = WriteRefusal{.folder = out, .error = ENOSPC, .unconfirmed = true};
  }
}

namespace {

// The first and the last kilobytes of the regular file `name` of the folder `dir` (reached
// through no link), and its size; none when it is no such file.
struct FileEnds {
  uint64_t size = 0;
  std::string head;
  std::string tail;
};
constexpr size_t kEndBytes = 4096;

std::optional<FileEnds> file_ends(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  FileEnds ends{.size = static_cast<uint64_t>(info.st_size)};
  auto read_at = [&](uint64_t from, std::string& into) {
    into.resize(static_cast<size_t>(std::min<uint64_t>(kEndBytes, ends.size - from)));
    const ssize_t got = ::pread(fd.get(), into.data(), into.size(), static_cast<off_t>(from));
    into.resize(got > 0 ? static_cast<size_t>(got) : 0);
  };
  read_at(0, ends.head);
  read_at(ends.size > kEndBytes ? ends.size - kEndBytes : 0, ends.tail);
  return ends;
}

}  // namespace

bool Passes::cut_short(const std::string& name, FileKind kind) const {
  if (!out_fd) return false;
  const std::optional<FileEnds> ends = file_ends(out_fd.get(), name);
  if (!ends) return false;
  switch (kind) {
    case FileKind::Synctex:
      return !synctex_ended(ends->tail);
    case FileKind::ToolOutput:
      return ends->size > 0 && !tool_output_ended(ends->head, ends->tail);
    case FileKind::Transcript:
      return ends->size == 0;
  }
  return false;
}

bool synctex_ended(std::string_view tail) {
  if (tail.size() > 1024) tail.remove_prefix(tail.size() - 1024);
  const size_t postamble = tail.rfind("\nPostamble:\n");
  return postamble != std::string_view::npos &&
         tail.find("\nPost scriptum:", postamble) != std::string_view::npos;
}

bool tool_output_ended(std::string_view head, std::string_view tail) {
  if (head.starts_with("% $ biblatex auxiliary file $")) {
    return tail.find("\\endinput") != std::string_view::npos;
  }
  constexpr std::string_view kBegin = "\\begin{";
  const size_t begin = head.find(kBegin);
  if (begin == std::string_view::npos) return true;
  const size_t close = head.find('}', begin + kBegin.size());
  if (close == std::string_view::npos) return false;
  const std::string end =
      "\\end{" + std::string(head.substr(begin + kBegin.size(), close - begin - kBegin.size())) + "}";
  return tail.find(end) != std::string_view::npos;
}

CompileResult Passes::finish(const CompileEnd& end) {
  CompileResult done = std::move(result);
  done.ok = end.ok;
  done.timed_out = end.timed_out;
  done.limit = end.limit;
  if (end.pdf && has_pdf()) done.pdf = pdf_path;
  // Only a failed compile names a program that could not start.
  if (done.ok) done.not_started.reset();
  // Output the disk cut short fails a later pass, in words of the source's.
  if (!done.ok && !done.write_refused) done.write_refused = disk_refused;
  return done;
}

bool folder_removed(int folder_fd) {
  struct stat st;
  return ::fstat(folder_fd, &st) == 0 && st.st_nlink == 0;
}

std::string entry_stem(std::string_view entry) {
  fs::path name = fs::path(std::string(entry)).filename();
  if (name.empty() || name == "." || name == "..") return "main";
  // path::stem keeps a name whose only dot is its first character whole.
  return lossy_utf8(name.stem().native());
}

namespace {

// Line in front of the log of a seeded compile that had to start over.
constexpr std::string_view kSeedDroppedText =
    "沿用上次成功编译的辅助文件时第 1 遍失败，已丢弃这些文件，从头重新编译。\n";

// Removes everything inside the folder `out`, never following a link.
void empty_folder(const fs::path& out) {
  UniqueFd dir;
  if (open_folder(out, dir)) return;
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& entry : list_dir(fs::directory_iterator(out, ec))) {
    names.push_back(entry.path().filename().native());
  }
  for (const std::string& name : names) remove_tree_at(dir.get(), name);
}

// The state of a compile into `input.out`, every program in the project folder open as `folder`,
// its reads drawn from `reads`, before anything runs.
Passes open_passes(const PassesInput& input, int folder, BuildReads& reads) {
  std::error_code ec;
  fs::path project = fs::absolute(input.project, ec);
  fs::path out = fs::absolute(input.out, ec);
  if (project.empty()) project = input.project;
  if (out.empty()) out = input.out;
  const std::string stem = entry_stem(input.entry);
  UniqueFd out_fd;
  (void)open_folder(out, out_fd);
  return Passes{.input = input,
                .project = std::move(project),
                .folder = folder,
                .out = out,
                .engine = std::string(input.engine),
                .stem = stem,
                .pdf_path = out / (stem + ".pdf"),
                .confinement = {},
                .result = {},
                .reads = reads,
                .out_fd = std::move(out_fd)};
}

// Holds the compile's TeX variable tree in `held` (to the end of the compile) and confines its
// programs; the log and the warnings name a lock the compile went without, and the log says when
// the kernel cannot confine them. An end when the tree cannot be had.
std::optional<CompileEnd> hold_trees(Passes& p, std::optional<CompileConfinement>& held) {
  if (p.input.confinement) {
    p.confinement = *p.input.confinement;
  } else {
    held.emplace(compile_confinement(p.out, p.folder, p.project, p.input.deadline.end()));
    if (held->failure) {
      p.result.log += held->failure->message + "\n";
      p.result.failure = held->failure->message;
      return CompileEnd{.timed_out = held->failure->timed_out};
    }
    if (held->warning) {
      p.result.log += *held->warning + "\n";
      p.result.warnings.push_back(*held->warning);
    }
    p.confinement = held->confinement;
  }
  p.confinement.read_beneath = p.input.read_beneath;
  // A compile's row (core/walls.h) has Landlock where the kernel has it, and runs without.
  if (!has(walls_for(ChildKind::kCompile).value_or(0), Wall::kLandlock)) {
    p.result.log += kUnconfinedText;
  }
  return std::nullopt;
}

// Clears the output folder of an earlier compile's output and makes the folders TeX writes the
// \include'd .aux files in.
AuxFolders make_output_folders(const Passes& p) {
  std::error_code ec;
  // A PDF left by an earlier compile into this folder must never pass for this one's.
  for (const char* ext : {".pdf", ".dvi", ".xdv"}) fs::remove(p.out / (p.stem + ext), ec);
  return make_aux_folders(p);
}

// The main aux file as a pass left it, read once per pass, and its hash (aux_content_hash):
// none when it was left unread (past the budget or the deadline), which counts as a change.
std::optional<uint64_t> read_aux(Passes& p, std::string& text) {
  text.clear();
  if (!p.out_fd) return 0;
  switch (p.reads.read_beneath(p.out_fd.get(), p.stem + ".aux", text)) {
    case BuildReads::Read::Done: {
      SipHasher13 hasher;
      hasher.write_u64(text.size());
      hasher.write(text);
      return hasher.finish();
    }
    case BuildReads::Read::Spent:
    case BuildReads::Read::Late:
      return std::nullopt;
    default:
      return 0;
  }
}

// Whether the aux file has settled: its hash after the last pass (or as the compile that left
// the output folder left it), and whether there was one.
struct AuxSettling {
  bool have_prev = false;
  std::optional<uint64_t> prev_hash = 0;

  // Whether the pass that left the aux file with `hash` leaves nothing to do: the aux file is
  // unchanged, no tool ran (`tools_ran`) and the console asked for no other pass
  // (`phrase_seen`). An aux file left unread counts as changed.
  bool settled(std::optional<uint64_t> hash, bool tools_ran, bool phrase_seen) {
    const bool rerun = !have_prev || !hash || !prev_hash || *hash != *prev_hash || tools_ran ||
                       phrase_seen;
    have_prev = true;
    prev_hash = hash;
    return !rerun;
  }
};

// The tools' records and the aux file as the compile that left the output folder left them.
Tools plan_tools(Passes& p, AuxSettling& settling) {
  std::error_code ec;
  const bool aux_existed = fs::is_regular_file(p.out / (p.stem + ".aux"), ec);
  Tools tools = read_tools(p, aux_existed);
  settling.have_prev = aux_existed;
  if (aux_existed) {
    std::string text;
    settling.prev_hash = read_aux(p, text);
  }
  return tools;
}

// The TEXMFAUXTREES values of a compile: every usable tree of the project's texmf folders, then
// `input.aux_trees`, as the engine and the converter name them and as the tools do.
struct SearchTrees {
  std::optional<std::string> engine;
  std::optional<std::string> tools;
};

SearchTrees search_trees(Passes& p) {
  const PassesInput& input = p.input;
  // The project's texmf folders as the programs name them, so that they are the very folder's:
  // relative to the working folder where a program runs in the project (the engine's log and
  // recorder file then name the project's files as before), through the inherited descriptor
  // where it may run elsewhere (the tools).
  std::vector<fs::path> here_trees;
  std::vector<fs::path> inherited_trees;
  if (input.project_trees) {
    here_trees = inherited_trees = *input.project_trees;
  } else {
    for (const std::string& name : project_texmf_names(p.folder)) {
      here_trees.push_back(fs::path(".") / name);
      inherited_trees.push_back(inherited_folder_path(p.folder) / name);
    }
  }
  const std::vector<fs::path>& after = input.aux_trees;
  SearchTrees trees{.engine = aux_trees_value(joined(here_trees, after)),
                    .tools = aux_trees_value(joined(inherited_trees, after))};
  // A confined compile that may read only some folders must still read the trees it is given
  // (those in the project folder are readable with it).
  if (!p.confinement.read_beneath.empty()) {
    const std::vector<fs::path> readable =
        joined(input.project_trees.value_or(std::vector<fs::path>{}), after);
    p.confinement.read_beneath.insert(p.confinement.read_beneath.end(), readable.begin(),
                                      readable.end());
  }
  return trees;
}

// The engine's command of every pass, with `trees` as its TEXMFAUXTREES.
Command engine_command(const Passes& p, const std::optional<std::string>& trees) {
  Command command = tool_command(p.engine);
  command.folder_fd = p.folder;
  p.ready(command, trees);
  command.args = {"-interaction=nonstopmode", "-halt-on-error", "-file-line-error",
                  "-synctex=-1", "-recorder"};
  if (p.engine == "xelatex") {
    command.args.push_back("-no-pdf");
  }
  command.args.push_back("-output-directory=" + p.out.native());
  if (p.input.jobname_mode) {
    command.args.push_back("-jobname=" + p.stem);
    command.args.push_back("\\errorcontextlines=99\\relax\\input{" + std::string(p.input.entry) +
                           "}");
  } else {
    command.args.push_back(guard_operand(std::string(p.input.entry)));
  }
  return command;
}

// One engine run of a pass, and whether it failed for want of a folder beyond the bound.
struct EngineRun {
  Result<RunOutput> run;
  bool aux_folders_full = false;
};

// Runs the engine for pass `pass`. TeX stops when the folder of an \include's .aux is missing
// from the output folder (the project walk leaves some folders out): the folder is made there
// and the pass run again. The folders made stay in the output folder for the later passes and
// the next compile.
EngineRun run_engine(Passes& p, uint32_t pass, const std::optional<std::string>& trees,
                     AuxFolders& aux_folders) {
  std::string header = "== " + p.engine + " 第 " + std::to_string(pass) + " 遍";
  p.result.log += header + "\n";
  p.send_output(header);
  p.send(CompileProgress{.kind = CompileProgress::Kind::Pass, .number = pass});
  const Command command = engine_command(p, trees);
  ++g_engine_runs;
  auto run = run_limited(command, p.input.deadline, p.input.limits, p.page_sink(), p.line_sink(),
                         false);
  AuxFolderStep step = AuxFolderStep::None;
  while (run.ok() && !run->success && !run->timed_out && !run->limit &&
         (step = aux_folders.step(p, run->output)) == AuxFolderStep::Made) {
    ++g_engine_runs;
    run = run_limited(command, p.input.deadline, p.input.limits, p.page_sink(), p.line_sink(),
                      false);
  }
  return EngineRun{.run = std::move(run), .aux_folders_full = step == AuxFolderStep::Full};
}

// Whether the console of a pass says that SyncTeX finished its file ("SyncTeX written on", at
// the start of a line).
bool synctex_finished(std::string_view console) {
  return console.starts_with("SyncTeX written on ") ||
         console.find("\nSyncTeX written on ") != std::string_view::npos;
}

// The bytes of the SyncTeX file a pass left in the output folder; 0 when there is none.
uint64_t synctex_bytes(const Passes& p) {
  struct stat info;
  if (!p.out_fd || ::fstatat(p.out_fd.get(), (p.stem + ".synctex").c_str(), &info,
                             AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode)) {
    return 0;
  }
  return static_cast<uint64_t>(info.st_size);
}

// Runs the passes, each the engine and then the tools the aux file asks for, until the aux file,
// the tools and the console agree that nothing changed, five at most. An end when a run ends the
// compile. When `input.seeded` and the first engine pass fails (not cut short by the deadline or
// a cap), stops at once with `seed_failed` set.
std::optional<CompileEnd> run_passes(Passes& p, const SearchTrees& trees, Tools& tools,
                                     AuxSettling& settling, AuxFolders& aux_folders,
                                     bool& seed_failed) {
  // Whether the last pass that ended well finished its SyncTeX file.
  bool synctex_written = false;
  for (uint32_t pass = 1;; ++pass) {
    // TeX writes its new SyncTeX file beside this one and replaces it only at the pass's end.
    const uint64_t synctex_before = synctex_bytes(p);
    EngineRun engine = run_engine(p, pass, trees.engine, aux_folders);
    Result<RunOutput>& run = engine.run;
    if (!run.ok()) {
      p.result.not_started = note_start_failure(p.engine, run.fail(), p.result.log);
      return CompileEnd{};
    }
    p.result.log += run->output;
    if (run->timed_out) p.result.log += kTimeoutText;
    if (run->limit) p.result.log += limit_text(*run->limit, p.input.limits);
    if (engine.aux_folders_full) p.result.log += aux_folders.full_text();
    if (!run->success) {
      // What a program wrote before this pass may have been cut short by the disk: asked now,
      // before anything reads the source for the failure, for a byte.
      if (!run->timed_out && !run->limit) {
        p.ask_disk();
        p.note_little_room();
      }
      if (pass == 1 && p.input.seeded && !run->timed_out && !run->limit) {
        seed_failed = true;
        return CompileEnd{};
      }
      p.result.aux_folders_full = engine.aux_folders_full;
      return CompileEnd::stopped(run->timed_out, run->limit);
    }
    // TeX's \write ends well on a full disk, its file cut short. A SyncTeX file without its end
    // was cut so; and SyncTeX gives up its file without a word when a write of it fails, so a
    // pass that does not finish the file the pass before finished met a refused write. Else the
    // disk is asked as the pass left it for the room the pass had to find beside what it left:
    // the SyncTeX file that stood before it, which it freed at its end (never the next pass's
    // need).
    p.wrote = true;
    const bool synctex_given_up = synctex_written && !synctex_finished(run->output);
    synctex_written = synctex_finished(run->output);
    if (synctex_given_up) {
      // The file it gave up would have taken about the room of the one before it.
      p.note_cut_file(synctex_before);
    } else if (p.cut_short(p.stem + ".synctex", Passes::FileKind::Synctex)) {
      p.note_cut_file();
    } else {
      p.ask_disk(synctex_before);
    }
    std::string aux_text;
    const std::optional<uint64_t> aux_hash = read_aux(p, aux_text);
    ToolsRan ran;
    if (std::optional<CompileEnd> end = run_tools(p, tools, aux_text, trees.tools, ran)) {
      return end;
    }
    // Packages that keep their state in side files of their own (hyperref's outlines checked by
    // rerunfilecheck, for one) ask for the next pass only in words.
    if (settling.settled(aux_hash, ran.any, rerun_phrase_seen(run->output, ran.settled))) break;
    if (pass == 5) {
      p.result.log += "\n已跑满 5 遍，交叉引用可能仍未稳定。\n";
      break;
    }
  }
  return std::nullopt;
}

// One compile into `input.out`, every program in the project folder open as `folder`, in its
// stages. When `input.seeded` and the first engine pass fails (not cut short by the deadline or
// a cap), stops at once with `seed_failed` set and an empty result; otherwise `seed_failed` is
// cleared.
CompileResult compile_passes_once(const PassesInput& input, int folder, BuildReads& reads,
                                  bool& seed_failed) {
  seed_failed = false;
  Passes p = open_passes(input, folder, reads);
  // The project's own tree is held to the end of the compile.
  std::optional<CompileConfinement> held;
  if (std::optional<CompileEnd> blocked = hold_trees(p, held)) return p.finish(*blocked);
  AuxFolders aux_folders = make_output_folders(p);
  AuxSettling settling;
  Tools tools = plan_tools(p, settling);
  const SearchTrees trees = search_trees(p);
  std::optional<CompileEnd> end = run_passes(p, trees, tools, settling, aux_folders, seed_failed);
  if (seed_failed) return CompileResult{};
  if (!end) {
    save_tools(p, tools);
    end = convert_output(p, trees.engine);
  }
  return p.finish(end ? *end : judge_output(p));
}

}  // namespace

namespace {

CompileResult compile_passes_timed(const PassesInput& input) {
  UniqueFd opened;
  int folder = input.project_fd;
  if (folder < 0) {
    opened = open_project_folder(input.project);
    if (!opened) {
      const std::string detail = std::error_code(errno, std::generic_category()).message();
      return CompileResult{.log = "无法启动 " + std::string(input.engine) + ": " + detail,
                           .not_started = StartFailure{std::string(input.engine), detail}};
    }
    folder = opened.get();
  }
  // A folder deleted before or during the compile makes every program fail in its own words
  // (pdfTeX with no error line, LuaTeX on getcwd): the log then says what happened.
  auto noting_removal = [folder](CompileResult result) {
    if (!result.ok && folder_removed(folder)) {
      result.log += kFolderRemovedText;
      result.folder_removed = true;
    }
    return result;
  };
  if (folder_removed(folder)) return noting_removal(CompileResult{});
  BuildReads reads(input.deadline);
  bool seed_failed = false;
  CompileResult result = compile_passes_once(input, folder, reads, seed_failed);
  result.reads_left = reads.left();
  if (!seed_failed) return noting_removal(std::move(result));
  empty_folder(input.out);
  if (input.progress) {
    input.progress(CompileProgress{.kind = CompileProgress::Kind::Output,
                                   .text = std::string(kSeedDroppedText.substr(
                                       0, kSeedDroppedText.size() - 1))});
  }
  PassesInput fresh = input;
  fresh.seeded = false;
  result = compile_passes_once(fresh, folder, reads, seed_failed);
  result.reads_left = reads.left();
  result.log.insert(0, kSeedDroppedText);
  return noting_removal(std::move(result));
}

}  // namespace

namespace {

// compile_passes with the font name map got first for the engines that read it.
CompileResult compile_passes_with_map(const PassesInput& given) {
  // The font name map is had before the compile's clock runs: what getting it took (a check of
  // its stamp, a build, a short wait for another build) moves the deadline on by as much, so it
  // never costs the compile its time limit.
  if (!engine_reads_font_map(given.engine)) return compile_passes_timed(given);
  CompileFontMap map = font_map_for_compile(given.engine);
  PassesInput input = given;
  input.deadline.set_aside(map.took);
  if (map.tree) input.aux_trees.push_back(*map.tree);
  CompileResult result = compile_passes_timed(input);
  result.setup += map.took;
  if (map.warning) {
    result.log.insert(0, *map.warning + "\n");
    result.warnings.push_back(*map.warning);
  }
  if (!result.ok && map.missing) {
    result.font_map_missing = map.missing;
    result.font_map_advice = map.advice;
  }
  return result;
}

}  // namespace

CompileResult compile_passes(const PassesInput& given) {
  CompileResult result = compile_passes_with_map(given);
  // What the compile's own bookkeeping took (the logs read, the parsed lines, the reads between
  // passes) goes back to the system once it is freed: an idle service keeps none of it.
  ::malloc_trim(0);
  return result;
}

std::vector<fs::directory_entry> list_dir(fs::directory_iterator listing, size_t most) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (; listing != fs::directory_iterator() && entries.size() < most; listing.increment(ec)) {
    if (ec) break;
    entries.push_back(*listing);
  }
  return entries;
}

void sort_by_file_name(std::vector<fs::directory_entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const fs::directory_entry& a, const fs::directory_entry& b) {
                     return a.path().filename().native() < b.path().filename().native();
                   });
}

}  // namespace quor
