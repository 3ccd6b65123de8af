#include "compile/driver.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compile/bibtools.h"
#include "compile/confine.h"
#include "core/walls.h"
#include "library/entry.h"
#include "library/tex_comments.h"
#include "library/walk.h"
#include "tex/fontmap.h"
#include "tex/prescan.h"
#include "core/beneath.h"
#include "core/build_reads.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/toolenv.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// The most entries of the project folder looked at for its texmf folders.
constexpr size_t kMostProjectEntries = 100000;

// Where a later compile finds a file that a bibliography tool read: relative to the project
// folder, relative to the output folder, or by its absolute path.
enum class ReadBase : char { Project = 'p', Out = 'o', Absolute = 'a' };

// One file a bibliography tool read in its last run, with the digest of its content then.
struct ReadFile {
  ReadBase base = ReadBase::Absolute;
  std::string path;
  uint64_t digest = 0;
};

// The files a bibliography tool read in its last run, as its transcript told them after the run;
// `complete` and `cut` as ToolReads says.
struct ReadRecord {
  std::vector<ReadFile> files;
  bool complete = true;
  bool cut = false;
};

// What the tools state file "<stem>.quor-tools" keeps: the first line "bibs <hash>" (the
// bib_tree_hash of the project), one line "<tool> <key>" per tool that ran, and for bibtex and
// biber the files their last run read: "files <tool> all" (or "some" when the record is not
// complete, "cut" when its transcript named more files than a record keeps), then one line
// "file <tool> <digest> <base> <path>" per file.
struct ToolState {
  std::vector<std::pair<std::string, uint64_t>> keys;
  std::map<std::string, ReadRecord, std::less<>> reads;
};

bool is_bibliography_tool(std::string_view tool) { return tool == kBibtex || tool == kBiber; }

// Bytes read so far by this process to digest the files that bibliography tools read.
std::atomic<uint64_t> g_tool_read_bytes{0};
// The other counters of compile_work.
std::atomic<uint64_t> g_engine_runs{0};
std::atomic<uint64_t> g_lookups{0};
std::atomic<uint64_t> g_names_looked_up{0};
std::atomic<uint64_t> g_aux_folders_made{0};

// What one compile may read at most of the files that bibliography tools read, to digest them:
// a file up to kMostDigestedFileBytes long is digested by its content while the compile's
// budget of kMostDigestedBytes lasts; any other file by its identity. A tool's transcript may
// name any file (a style's `top$` prints what it likes), so neither a large file nor many of them
// are ever read whole.
constexpr uint64_t kMostDigestedFileBytes = 16ULL << 20;
constexpr uint64_t kMostDigestedBytes = 64ULL << 20;

// A file a bibliography tool could have read: a regular file that can be opened for reading
// (links followed, as the tool follows them), open for reading, and its status. Opened by path
// first, without reading access, so that nothing else (a FIFO, a device) is ever opened for
// reading.
struct ReadableFile {
  UniqueFd fd;
  struct stat info {};
};

std::optional<ReadableFile> readable_regular_file(const fs::path& path) {
  UniqueFd handle(::open(path.c_str(), O_PATH | O_CLOEXEC));
  ReadableFile file;
  if (!handle || ::fstat(handle.get(), &file.info) != 0 || !S_ISREG(file.info.st_mode)) {
    return std::nullopt;
  }
  const std::string again = "/proc/self/fd/" + std::to_string(handle.get());
  file.fd = UniqueFd(::open(again.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.fd) return std::nullopt;
  return file;
}

uint64_t nonzero(uint64_t digest) { return digest == 0 ? 1 : digest; }

// The identity digest of a file: its size, modification time, change time, inode and device.
// The change time moves with every write and cannot be set back (`touch -r` sets back only the
// modification time), so a file written with its size and modification time kept has another
// identity. A digest recorded before the change time was part of it matches no file: such a
// file counts as changed once.
uint64_t identity_digest(const struct stat& info) {
  SipHasher13 hasher;
  hasher.write("identity");
  hasher.write_u64(static_cast<uint64_t>(info.st_size));
  hasher.write_u64(static_cast<uint64_t>(info.st_mtim.tv_sec));
  hasher.write_u64(static_cast<uint64_t>(info.st_mtim.tv_nsec));
  hasher.write("ctime");
  hasher.write_u64(static_cast<uint64_t>(info.st_ctim.tv_sec));
  hasher.write_u64(static_cast<uint64_t>(info.st_ctim.tv_nsec));
  hasher.write_u64(static_cast<uint64_t>(info.st_ino));
  hasher.write_u64(static_cast<uint64_t>(info.st_dev));
  return nonzero(hasher.finish());
}

// What one compile reads to digest the files that bibliography tools read: at most
// kMostDigestedBytes, drawn from the build's read budget, and each file (by its identity) once,
// however often and under whatever names the tools name it.
struct Digests {
  BuildReads& reads;
  uint64_t left = kMostDigestedBytes;
  std::map<uint64_t, std::optional<uint64_t>> taken{};  // by identity_digest
};

// The content digest of `file` (its size, then its bytes), taken from `digests`; none when the
// file is longer than kMostDigestedFileBytes or what is left to read, when the deadline passes
// meanwhile, or when it cannot be read to its end.
std::optional<uint64_t> content_digest(const ReadableFile& file, Digests& digests) {
  const uint64_t identity = identity_digest(file.info);
  if (auto known = digests.taken.find(identity); known != digests.taken.end()) {
    return known->second;
  }
  const uint64_t size = static_cast<uint64_t>(file.info.st_size);
  std::optional<uint64_t> digest;
  if (size <= kMostDigestedFileBytes && size <= digests.left && digests.reads.draw(size)) {
    digests.left -= size;
    SipHasher13 hasher;
    hasher.write_u64(size);
    std::vector<char> buffer(65536);
    uint64_t left = size;
    while (left > 0 && !digests.reads.late()) {
      ssize_t got = ::read(file.fd.get(), buffer.data(), std::min<uint64_t>(left, buffer.size()));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      g_tool_read_bytes += static_cast<uint64_t>(got);
      count_build_read(static_cast<uint64_t>(got), 0);
      hasher.write(std::string_view(buffer.data(), static_cast<size_t>(got)));
      left -= static_cast<uint64_t>(got);
    }
    if (left == 0) {
      count_build_read(0, 1);
      digest = nonzero(hasher.finish());
    }
  }
  digests.taken.emplace(identity, digest);
  return digest;
}

// The digest a file a bibliography tool read is recorded by: its content's (content_digest)
// while that is to be had from `digests`, else its identity's; 0 when `path` is no file the tool
// could have read (readable_regular_file).
uint64_t file_digest(const fs::path& path, Digests& digests) {
  std::optional<ReadableFile> file = readable_regular_file(path);
  if (!file) return 0;
  return content_digest(*file, digests).value_or(identity_digest(file->info));
}

// Whether the file at `path` is as it was when `digest` (file_digest) was recorded: the same
// identity, or else the same content, when that is to be had from `digests`.
bool file_unchanged(const fs::path& path, uint64_t digest, Digests& digests) {
  std::optional<ReadableFile> file = readable_regular_file(path);
  if (!file) return false;
  if (identity_digest(file->info) == digest) return true;
  return content_digest(*file, digests) == digest;
}

// The tools state file's entries; bibtex and biber only when the .bib/.bst tree is unchanged
// since the file was written, when their last run's record of what it read was not cut short by
// the bound of names, and, where that walk reached its bound (`walk_cut`), when that record is
// complete.
ToolState read_tool_state(std::string_view text, uint64_t bibs_hash, bool walk_cut) {
  ToolState state;
  std::string_view rest = text;
  bool first = true;
  bool bibs_fresh = false;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (first) {
      first = false;
      if (line.ends_with('\r')) line.remove_suffix(1);
      bibs_fresh = line.starts_with("bibs ") && parse_decimal_u64(line.substr(5)) == bibs_hash;
      continue;
    }
    if (line.starts_with("files ")) {
      std::string_view fields = line.substr(6);
      size_t blank = fields.find(' ');
      if (blank == std::string_view::npos) continue;
      std::string_view tool = fields.substr(0, blank);
      if (!is_bibliography_tool(tool)) continue;
      ReadRecord& record = state.reads[std::string(tool)];
      record.complete = fields.substr(blank + 1) == "all";
      record.cut = fields.substr(blank + 1) == "cut";
      continue;
    }
    if (line.starts_with("file ")) {
      // "file <tool> <digest> <base> <path>": the path, last, may hold blanks.
      std::string_view fields = line.substr(5);
      std::string_view parts[3];
      bool whole = true;
      for (std::string_view& part : parts) {
        size_t blank = fields.find(' ');
        if (blank == std::string_view::npos) {
          whole = false;
          break;
        }
        part = fields.substr(0, blank);
        fields.remove_prefix(blank + 1);
      }
      auto digest = whole ? parse_decimal_u64(parts[1]) : std::nullopt;
      auto record = whole ? state.reads.find(parts[0]) : state.reads.end();
      if (!digest || record == state.reads.end() || parts[2].size() != 1 ||
          std::string_view("poa").find(parts[2][0]) == std::string_view::npos) {
        continue;
      }
      record->second.files.push_back(ReadFile{.base = static_cast<ReadBase>(parts[2][0]),
                                              .path = std::string(fields),
                                              .digest = *digest});
      continue;
    }
    size_t blank = line.rfind(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view name = line.substr(0, blank);
    auto key = parse_decimal_u64(line.substr(blank + 1));
    if (!key || !is_tool_name(name)) continue;
    state.keys.emplace_back(std::string(name), *key);
  }
  std::erase_if(state.keys, [&](const auto& entry) {
    if (!is_bibliography_tool(entry.first)) return false;
    if (!bibs_fresh) return true;
    auto record = state.reads.find(entry.first);
    if (record != state.reads.end() && record->second.cut) return true;
    return walk_cut && (record == state.reads.end() || !record->second.complete);
  });
  std::erase_if(state.reads, [&](const auto& record) {
    return std::none_of(state.keys.begin(), state.keys.end(),
                        [&](const auto& entry) { return entry.first == record.first; });
  });
  return state;
}

// The tools state file's text for `state` (read_tool_state). A file whose path holds a line
// break is left out of its record, which then counts as not complete.
std::string tool_state_text(uint64_t bibs_hash, const ToolState& state) {
  std::string text = "bibs " + std::to_string(bibs_hash) + "\n";
  for (const auto& [tool, key] : state.keys) text += tool + " " + std::to_string(key) + "\n";
  for (const auto& [tool, record] : state.reads) {
    std::string lines;
    bool complete = record.complete;
    for (const ReadFile& file : record.files) {
      if (file.path.find_first_of("\r\n") != std::string::npos) {
        complete = false;
        continue;
      }
      lines += "file " + tool + " " + std::to_string(file.digest) + " " +
               static_cast<char>(file.base) + " " + file.path + "\n";
    }
    text += "files " + tool + (record.cut ? " cut\n" : complete ? " all\n" : " some\n") + lines;
  }
  return text;
}

}  // namespace

uint64_t tool_read_bytes_digested() { return g_tool_read_bytes; }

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

bool exists_no_error(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

bool whole_pdf(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  char tail[1024];
  const off_t from = info.st_size > static_cast<off_t>(sizeof tail)
                         ? info.st_size - static_cast<off_t>(sizeof tail)
                         : 0;
  const ssize_t read = ::pread(fd.get(), tail, sizeof tail, from);
  return read > 0 && std::string_view(tail, static_cast<size_t>(read)).find("%%EOF") !=
                         std::string_view::npos;
}

namespace {

// The state of one compile_passes call.
struct Passes {
  const PassesInput& input;
  fs::path project;
  int folder;  // the project folder, open: every program runs in it
  fs::path out;
  std::string engine;
  std::string stem;
  fs::path pdf_path;
  Confinement confinement;
  CompileResult result;
  // What this compile reads of what its tools wrote or named: one budget, its deadline, for the
  // compile and a start over alike.
  BuildReads& reads;
  // The output folder, open once the compile starts.
  UniqueFd out_fd{};
  // What it reads to digest the files the bibliography tools read.
  mutable Digests digests{reads};

  void send(CompileProgress note) const {
    if (input.progress) input.progress(note);
  }
  void send_output(std::string text) const {
    send(CompileProgress{.kind = CompileProgress::Kind::Output, .text = std::move(text)});
  }
  std::function<void(const std::string&)> line_sink() const {
    return [this](const std::string& lines) { send_output(lines); };
  }

  // The tools name the project's files through the folder's descriptor path, which means
  // nothing outside them (in this process the number is another descriptor): their output names
  // those files relative to the project, as the engine's does.
  // Linear in the text, however often it names the folder.
  std::string project_named(std::string text) const {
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
  std::function<void(const std::string&)> tool_line_sink() const {
    return [this](const std::string& lines) { send_output(project_named(lines)); };
  }

  // Where this compile finds a file a bibliography tool read.
  fs::path located(const ReadFile& file) const {
    switch (file.base) {
      case ReadBase::Project:
        return inherited_folder_path(folder) / file.path;
      case ReadBase::Out:
        return out / file.path;
      case ReadBase::Absolute:
        break;
    }
    return file.path;
  }

  // A file as a tool named it, `relative` saying where a relative name starts: names in the
  // project (through its descriptor path) and in the output folder are kept relative to them, so
  // that the record holds in a later compile into another output folder (a seeded one).
  ReadFile read_file_named(std::string name, ReadBase relative) const {
    const std::string project_prefix = inherited_folder_path(folder).native() + "/";
    const std::string out_prefix = out.native() + "/";
    ReadFile file;
    if (name.starts_with(project_prefix)) {
      file = ReadFile{.base = ReadBase::Project, .path = name.substr(project_prefix.size())};
    } else if (name.starts_with(out_prefix)) {
      file = ReadFile{.base = ReadBase::Out, .path = name.substr(out_prefix.size())};
    } else if (name.starts_with('/')) {
      file = ReadFile{.base = ReadBase::Absolute, .path = std::move(name)};
    } else {
      while (name.starts_with("./")) name.erase(0, 2);
      file = ReadFile{.base = relative, .path = std::move(name)};
    }
    file.digest = file_digest(located(file), digests);
    return file;
  }

  // Whether every file of `record` is still as it was when the tool read it.
  bool reads_unchanged(const ReadRecord& record) const {
    for (const ReadFile& file : record.files) {
      if (!file_unchanged(located(file), file.digest, digests)) return false;
    }
    return true;
  }

  // The record of what the bibliography tool `tool` read in the run just ended, `ran` being its
  // command: the files its transcript names, BibTeX's found as BibTeX found them (kpsewhich with
  // the same variables, folder and confinement), biber's as it reports them (relative ones in
  // the project folder, where it runs). None when the run left no transcript.
  std::optional<ReadRecord> record_reads(const std::string& tool, const Command& ran) const {
    ToolReadsReader reader(tool);
    if (reads.lines_beneath(out_fd.get(), stem + ".blg", [&reader](std::string_view line,
                                                                    bool cut) {
          reader.line(line, cut);
        }) != BuildReads::Read::Done) {
      return std::nullopt;
    }
    ToolReads named = reader.finish();
    ReadRecord record{.files = {}, .complete = named.complete, .cut = named.cut};
    std::vector<std::string> paths;
    if (tool != kBibtex) {
      paths = std::move(named.names);
    } else if (!named.names.empty()) {
      Command lookup = ran;
      lookup.program = tool_command("kpsewhich").program;
      lookup.args = {"-progname=" + fs::path(ran.program).filename().native()};
      for (const std::string& name : named.names) lookup.args.push_back(guard_operand(name));
      lookup.discard_stderr = true;
      ++g_lookups;
      g_names_looked_up += named.names.size();
      auto run = run_limited(lookup, input.deadline, input.limits);
      if (run.ok() && !run->timed_out && !run->limit) {
        std::string_view rest = run->output;
        while (!rest.empty()) {
          size_t end = rest.find('\n');
          std::string_view line = rest.substr(0, end);
          rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
          if (!line.empty()) paths.emplace_back(line);
        }
      }
      if (paths.size() != named.names.size()) record.complete = false;
    }
    const ReadBase relative = tool == kBibtex ? ReadBase::Out : ReadBase::Project;
    for (std::string& path : paths) {
      ReadFile file = read_file_named(std::move(path), relative);
      // A name that is no file the tool could have read (no regular file, not readable) tells
      // nothing of what it read.
      if (file.digest != 0) record.files.push_back(std::move(file));
    }
    return record;
  }

  // Ends the compile with the verdict of a run that did not succeed.
  CompileResult& stopped(bool timed_out, std::optional<LimitKind> limit) {
    result.ok = false;
    result.timed_out = timed_out;
    result.limit = limit;
    if (exists_no_error(pdf_path)) result.pdf = pdf_path;
    return result;
  }

  // Runs the DVI/XDV-to-PDF converter from an argv on "<out>/<stem><ext>", after `options`,
  // writing the PDF path. It runs in the project folder (by its descriptor), as an
  // engine-started driver would, so that images named relative to the project are found; the
  // operands are absolute for that.
  // False ends the compile (deadline or cap); a failed conversion only removes the partial PDF.
  bool convert(const std::string& program, std::vector<std::string> options,
               std::string_view ext, const std::optional<std::string>& aux_trees) {
    result.log += "\n== " + program + "\n";
    send_output("== " + program);
    send(CompileProgress{.kind = CompileProgress::Kind::Pdf});
    Command command = tool_command(program);
    command.folder_fd = folder;
    command.args = std::move(options);
    command.args.insert(command.args.end(),
                        {"-o", guard_operand(pdf_path.native()),
                         guard_operand((out / (stem + std::string(ext))).native())});
    if (aux_trees) command.env.emplace_back("TEXMFAUXTREES", *aux_trees);
    confine_compile_command(command, confinement);
    command.env.insert(command.env.end(), input.env.begin(), input.env.end());
    auto run = run_limited(command, input.deadline, input.limits, {}, line_sink(), false);
    if (!run.ok()) {
      // The compile goes on to its end, which finds no PDF.
      result.not_started = note_start_failure(program, run.fail(), result.log);
      return true;
    }
    result.log += run->output;
    std::error_code ec;
    if (run->limit) {
      result.log += limit_text(*run->limit, input.limits);
      fs::remove(pdf_path, ec);
      result = CompileResult{
          .log = std::move(result.log), .limit = run->limit, .warnings = std::move(result.warnings)};
      return false;
    }
    if (!run->success) {
      fs::remove(pdf_path, ec);
      if (run->timed_out) {
        result.log += kTimeoutText;
        result = CompileResult{.log = std::move(result.log),
                               .timed_out = true,
                               .warnings = std::move(result.warnings)};
        return false;
      }
    }
    return true;
  }
};

}  // namespace

namespace {

// Makes in `out` the folder of every .tex file among `entries`; returns those folders.
std::set<std::string> make_folders_of_tex_files(const std::vector<TreeEntry>& entries,
                                                const fs::path& out) {
  std::error_code ec;
  std::set<std::string> folders;
  for (const TreeEntry& entry : entries) {
    if (entry.dir || !is_tex_path(entry.path)) continue;
    fs::path folder = fs::path(entry.path).parent_path();
    if (folder.empty() || !folders.insert(folder.generic_string()).second) continue;
    fs::create_directories(out / folder, ec);
  }
  return folders;
}

// The width at which TeX breaks the lines it prints (max_print_line).
constexpr size_t kTexLineWidth = 79;

// The log's line when TeX still cannot write an \include's .aux file after the compile made `most`
// folders for them.
std::string aux_folders_full_text(int most) { return "\n" + aux_folders_full_message(most) + "\n"; }

// Whether TeX broke the printed `line` at its full width: a line that reaches max_print_line goes
// on in the next one. pdfTeX counts bytes, XeTeX and LuaTeX characters.
bool broken_at_width(std::string_view line) {
  if (line.size() == kTexLineWidth) return true;
  return line.size() > kTexLineWidth && is_valid_utf8(line) &&
         decode_utf8(line).size() == kTexLineWidth;
}

}  // namespace

std::string aux_folders_full_message(int most_folders) {
  const std::string most = std::to_string(most_folders);
  return "\\include 的 .aux 文件所在的文件夹，一次编译最多建 " + most + " 个；这次已建满 " + most +
         " 个，TeX 还要写进新的文件夹，编译停止。";
}

std::optional<std::string> unwritable_aux_folder(std::string_view log) {
  constexpr std::string_view kCannotWrite = "I can't write on file `";
  size_t at = log.rfind(kCannotWrite);
  if (at == std::string_view::npos) return std::nullopt;
  // The name as TeX printed it, over as many broken lines as it took.
  size_t line_start = log.rfind('\n', at);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::string text;
  size_t from = at + kCannotWrite.size();
  for (;;) {
    size_t end = log.find('\n', from);
    std::string_view rest = log.substr(from, end == std::string_view::npos ? end : end - from);
    std::string_view line =
        log.substr(line_start, end == std::string_view::npos ? end : end - line_start);
    if (rest.ends_with('\r')) rest.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    text += rest;
    if (end == std::string_view::npos || !broken_at_width(line)) break;
    line_start = from = end + 1;
  }
  constexpr std::string_view kEnd = ".aux'.";
  if (!std::string_view(text).ends_with(kEnd)) return std::nullopt;
  text.resize(text.size() - 2);  // the name, with its ".aux"
  size_t last_slash = text.rfind('/');
  if (text.starts_with('/') || last_slash == std::string::npos) return std::nullopt;
  return relative_beneath(std::string_view(text).substr(0, last_slash));
}

void make_tex_folders(const fs::path& project, const fs::path& out) {
  std::vector<TreeEntry> entries;
  walk_project_files(project, project, entries, 0);
  make_folders_of_tex_files(entries, out);
}

std::set<std::string> make_tex_folders_at(int project_fd, const fs::path& out) {
  std::vector<TreeEntry> entries;
  walk_project_tree(inherited_folder_path(project_fd), entries);
  return make_folders_of_tex_files(entries, out);
}

namespace {

// The deepest folder below an output folder that remove_files_keeping_folders enters, and the
// most entries it lists in one folder.
constexpr int kKeptFolderDepth = 16;
constexpr size_t kKeptFolderEntries = 20000;

// Removes every item of the folder open as `dir` that is not a folder (links included, never
// followed) and does the same in its sub-folders down to kKeptFolderDepth.
void remove_files_keeping_folders_at(int dir, int depth) {
  for (const std::string& name : folder_names(dir, kKeptFolderEntries)) {
    struct stat info;
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(info.st_mode)) {
      ::unlinkat(dir, name.c_str(), 0);
      continue;
    }
    UniqueFd sub;
    if (depth >= kKeptFolderDepth ||
        open_beneath(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, sub)) {
      remove_tree_at(dir, name);
      continue;
    }
    remove_files_keeping_folders_at(sub.get(), depth + 1);
  }
}

}  // namespace

void remove_files_keeping_folders(const fs::path& out) {
  UniqueFd dir;
  if (open_folder(out, dir)) return;
  remove_files_keeping_folders_at(dir.get(), 0);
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

// The end of the TeX log `name` in the folder open as `dir` (at most its last 64 KiB, the bytes
// as TeX wrote them: the console output the runner hands on has bytes that are not UTF-8
// replaced), drawn from `reads`; or nothing.
std::string log_tail(int dir, const std::string& name, BuildReads& reads) {
  constexpr off_t kTail = 64 * 1024;
  UniqueFd log;
  struct stat st;
  if (open_beneath_no_links(dir, name, O_RDONLY | O_NONBLOCK, 0, log) ||
      ::fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {};
  }
  off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
  if (!reads.draw(static_cast<uint64_t>(st.st_size - from))) return {};
  std::string text(static_cast<size_t>(st.st_size - from), '\0');
  ssize_t got = ::pread(log.get(), text.data(), text.size(), from);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  count_build_read(text.size(), 1);
  return text;
}

// Whether the folder `folder` (relative) is beneath the folder open as `out_fd`, as a folder
// reached through no link, or is made there now (following no link, never above it).
bool folder_there_or_made(int out_fd, const std::string& folder) {
  UniqueFd made;
  if (!open_beneath_no_links(out_fd, folder, O_PATH | O_DIRECTORY, 0, made)) return true;
  if (make_folders_no_links(out_fd, folder, made)) return false;
  ++g_aux_folders_made;
  return true;
}

// Makes the folder `folder` as folder_there_or_made does; true only when it was not there.
bool make_new_folder(int out_fd, const std::string& folder) {
  UniqueFd there;
  if (!open_beneath_no_links(out_fd, folder, O_PATH | O_DIRECTORY, 0, there)) return false;
  return folder_there_or_made(out_fd, folder);
}

// The folders of an output folder that a compile's \include'd .aux files are written in, beyond
// those the project walk makes: the document needs them, and at most kMostAuxFolders of them,
// whether made by this compile or kept from an earlier one.
struct AuxFolders {
  std::set<std::string> walked;   // made from the project walk; never counted
  std::set<std::string> scanned;  // found by the scan before the first pass, made or not
  std::set<std::string> made;     // made by this compile after TeX could not write in them
};

// Adds to `folders` the folder, relative to the output folder `out` and not among `walked`, of
// the .aux file that the recorder line `line` says TeX wrote ("OUTPUT <out>/<folder>/<name>.aux").
void add_recorded_aux_folder(std::string_view line, const fs::path& out,
                             const std::set<std::string>& walked, std::set<std::string>& folders) {
  const std::string_view base = out.native();
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with("OUTPUT ")) return;
  line.remove_prefix(7);
  if (!line.starts_with(base) || line.size() <= base.size() || line[base.size()] != '/' ||
      !line.ends_with(".aux")) {
    return;
  }
  line.remove_prefix(base.size() + 1);
  size_t slash = line.rfind('/');
  if (slash == std::string_view::npos) return;
  std::optional<std::string> folder = relative_beneath(line.substr(0, slash));
  if (folder && !walked.contains(*folder)) folders.insert(std::move(*folder));
}

// What TeX's failed run asked of the output folder.
enum class AuxFolderStep {
  None,  // no folder to make: TeX failed otherwise, or the folder is there or cannot be made
  Made,  // the folder TeX could not write an \include's .aux file in is made now
  Full,  // making it would give the document more than kMostAuxFolders folders
};

// The most sources, and bytes of them in all, that include_folders reads.
constexpr size_t kMostScannedSources = 2000;
constexpr uint64_t kMostScannedBytes = 64ULL << 20;

// The text of the regular file `name` in the project folder open as `project_fd` (links followed,
// as TeX follows them), at most `budget` bytes of it, taken from `budget`; none for anything else.
std::optional<std::string> read_source_at(int project_fd, const std::string& name,
                                          uint64_t& budget) {
  // Opened as a file a tool reads is: nothing but a regular file is ever opened for reading.
  std::optional<ReadableFile> file =
      readable_regular_file(inherited_folder_path(project_fd) / name);
  if (!file) return std::nullopt;
  std::string text(static_cast<size_t>(std::min<uint64_t>(
                       static_cast<uint64_t>(file->info.st_size), budget)),
                   '\0');
  size_t have = 0;
  while (have < text.size()) {
    ssize_t got = ::read(file->fd.get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  text.resize(have);
  budget -= have;
  return text;
}

}  // namespace

std::vector<std::string> include_folders(int project_fd, std::string_view entry) {
  std::vector<std::string> folders;
  std::unordered_set<std::string> folders_seen;
  std::unordered_set<std::string> sources_seen;
  std::vector<std::string> stack;
  if (auto first = relative_beneath(entry)) stack.push_back(*first);
  uint64_t budget = kMostScannedBytes;
  while (!stack.empty() && sources_seen.size() < kMostScannedSources && budget > 0) {
    std::string source = std::move(stack.back());
    stack.pop_back();
    if (!sources_seen.insert(source).second) continue;
    std::optional<std::string> text = read_source_at(project_fd, source, budget);
    if (!text) continue;
    const Prescan scan = prescan_tex(strip_comments(lossy_utf8(*text)));
    // Only an \include writes an .aux file in the folder it names; every name leads on.
    for (const std::string& include : scan.includes) {
      std::optional<std::string> name = relative_beneath(include);
      if (!name) continue;
      size_t slash = name->rfind('/');
      if (slash != std::string::npos && folders_seen.insert(name->substr(0, slash)).second) {
        folders.push_back(name->substr(0, slash));
      }
    }
    for (const std::string& input : scan.inputs) {
      std::optional<std::string> name = relative_beneath(input);
      if (!name) continue;
      stack.push_back(*name + ".tex");
      stack.push_back(*name);
    }
  }
  return folders;
}

namespace {

// Makes beneath the output folder open as `out_fd`, before the first pass, the folders of the
// \include names the sources lead to (include_folders) that the project walk did not make
// (`walked`), as long as there are fewer than `most` of them, those already there included.
// Returns every folder of those names that the walk did not make, made or not.
std::set<std::string> make_include_folders(int project_fd, std::string_view entry, int out_fd,
                                           const std::set<std::string>& walked, int most) {
  std::set<std::string> scanned;
  int there = 0;
  for (const std::string& folder : include_folders(project_fd, entry)) {
    if (walked.contains(folder)) continue;
    scanned.insert(folder);
    if (there >= most) continue;
    if (folder_there_or_made(out_fd, folder)) ++there;
  }
  return scanned;
}

// One compile into `input.out`, every program in the project folder open as `folder`. When
// `input.seeded` and the first engine pass fails (not cut short by the deadline or a cap),
// stops at once with `seed_failed` set and an empty result.
CompileResult compile_passes_once(const PassesInput& input, int folder, BuildReads& reads,
                                  bool& seed_failed) {
  std::error_code ec;
  Passes p{.input = input,
           .project = fs::absolute(input.project, ec),
           .folder = folder,
           .out = fs::absolute(input.out, ec),
           .engine = std::string(input.engine),
           .stem = entry_stem(input.entry),
           .pdf_path = {},
           .confinement = {},
           .result = {},
           .reads = reads};
  if (p.project.empty()) p.project = input.project;
  if (p.out.empty()) p.out = input.out;
  p.pdf_path = p.out / (p.stem + ".pdf");
  (void)open_folder(p.out, p.out_fd);
  // The project's own tree is held to the end of the compile.
  std::optional<CompileConfinement> confined;
  if (input.confinement) {
    p.confinement = *input.confinement;
  } else {
    confined.emplace(compile_confinement(p.out, folder, p.project, input.deadline));
    if (confined->failure) {
      p.result.log += confined->failure->message + "\n";
      CompileResult blocked{.log = std::move(p.result.log),
                            .timed_out = confined->failure->timed_out};
      blocked.failure = confined->failure->message;
      return blocked;
    }
    if (confined->warning) {
      p.result.log += *confined->warning + "\n";
      p.result.warnings.push_back(*confined->warning);
    }
    p.confinement = confined->confinement;
  }
  p.confinement.read_beneath = input.read_beneath;
  // A compile's row (core/walls.h) has Landlock where the kernel has it, and runs without.
  if (!has(walls_for(ChildKind::kCompile).value_or(0), Wall::kLandlock)) {
    p.result.log += kUnconfinedText;
  }
  const fs::path aux_path = p.out / (p.stem + ".aux");
  const fs::path state_path = p.out / (p.stem + ".quor-tools");
  const bool is_ptex = p.engine == "platex" || p.engine == "uplatex";
  // xelatex only writes XDV and xdvipdfmx runs once, from an argv, after the last pass: a PDF
  // driver started by every pass would convert (and embed the fonts of) every intermediate
  // pass, and xelatex would start it through a shell that reads some characters of the output
  // folder and the stem specially.
  const bool xdv_route = p.engine == "xelatex";

  // A PDF left by an earlier compile into this folder must never pass for this one's.
  for (const char* ext : {".pdf", ".dvi", ".xdv"}) fs::remove(p.out / (p.stem + ext), ec);

  AuxFolders aux_folders{.walked = make_tex_folders_at(folder, p.out), .scanned = {}, .made = {}};
  const int most_aux_folders =
      input.most_aux_folders > 0 ? input.most_aux_folders : kMostAuxFolders;
  // The folders of the chapters' .aux files, made before TeX would stop at each missing one.
  if (p.out_fd) {
    aux_folders.scanned =
        make_include_folders(folder, input.entry, p.out_fd.get(), aux_folders.walked,
                             most_aux_folders);
  }

  const bool aux_existed = fs::is_regular_file(aux_path, ec);
  bool bibs_walk_cut = false;
  const uint64_t bibs_hash = bib_tree_hash(inherited_folder_path(folder), 0, &bibs_walk_cut);
  ToolState state;
  // The main aux file as a pass left it, read once per pass, and its hash (aux_content_hash):
  // none when it was left unread (past the budget or the deadline), which counts as a change.
  auto read_aux = [&p](std::string& text) -> std::optional<uint64_t> {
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
  };
  std::optional<uint64_t> prev_aux_hash = 0;
  if (aux_existed) {
    std::string text;
    if (p.out_fd) p.reads.read_beneath(p.out_fd.get(), p.stem + ".quor-tools", text);
    state = read_tool_state(text, bibs_hash, bibs_walk_cut);
    prev_aux_hash = read_aux(text);
  }
  // A read cut short by the deadline ends the compile as a run cut short by it does.
  auto late = [&p]() -> CompileResult* {
    if (!p.reads.late()) return nullptr;
    p.result.log += kTimeoutText;
    return &p.stopped(true, std::nullopt);
  };
  // Whether the files a bibliography tool read in its last run are unchanged, looked at once
  // per compile, when the tool's input is first found unchanged; a tool that ran in this compile
  // read them as they are.
  std::map<std::string, bool, std::less<>> reads_unchanged;
  auto same_reads = [&](const std::string& tool) {
    if (!is_bibliography_tool(tool)) return true;
    auto known = reads_unchanged.find(tool);
    if (known != reads_unchanged.end()) return known->second;
    auto record = state.reads.find(tool);
    const bool same = record == state.reads.end() || p.reads_unchanged(record->second);
    reads_unchanged.emplace(tool, same);
    return same;
  };
  bool have_prev = aux_existed;
  // The project's texmf folders as the programs name them, so that they are the very folder's:
  // relative to the working folder where a program runs in the project (the engine's log and
  // recorder file then name the project's files as before), through the inherited descriptor
  // where it may run elsewhere (the tools).
  std::vector<fs::path> here_trees;
  std::vector<fs::path> inherited_trees;
  if (input.project_trees) {
    here_trees = inherited_trees = *input.project_trees;
  } else {
    for (const std::string& name : project_texmf_names(folder)) {
      here_trees.push_back(fs::path(".") / name);
      inherited_trees.push_back(inherited_folder_path(folder) / name);
    }
  }
  const std::vector<fs::path>& after = input.aux_trees;
  const std::optional<std::string> aux_trees = aux_trees_value(joined(here_trees, after));
  const std::optional<std::string> tool_aux_trees = aux_trees_value(joined(inherited_trees, after));
  // A confined compile that may read only some folders must still read the trees it is given
  // (those in the project folder are readable with it).
  if (!p.confinement.read_beneath.empty()) {
    const std::vector<fs::path> readable =
        joined(input.project_trees.value_or(std::vector<fs::path>{}), after);
    p.confinement.read_beneath.insert(p.confinement.read_beneath.end(), readable.begin(),
                                      readable.end());
  }

  auto on_page = [&p](uint32_t pages) {
    p.send(CompileProgress{.kind = CompileProgress::Kind::Page, .number = pages});
  };

  // What TeX's failed run, whose console was `console`, asks of the output folder: the folder of
  // an \include'd .aux file it could not write, made unless the document would then have more
  // than kMostAuxFolders of them, those TeX wrote in on this run (its recorder file says which,
  // kept ones included) and those this compile made counted.
  auto aux_folder_step = [&](std::string_view console) {
    if (console.find("I can't write on file `") == std::string_view::npos || !p.out_fd) {
      return AuxFolderStep::None;
    }
    std::optional<std::string> wanted =
        unwritable_aux_folder(log_tail(p.out_fd.get(), p.stem + ".log", p.reads));
    if (!wanted || aux_folders.walked.contains(*wanted)) return AuxFolderStep::None;
    if (!aux_folders.made.contains(*wanted)) {
      // Every folder the scan found counts, wherever its \include stands: TeX may meet one the
      // scan listed last before it writes any .aux.
      std::set<std::string> in_use = aux_folders.made;
      in_use.insert(aux_folders.scanned.begin(), aux_folders.scanned.end());
      std::set<std::string> recorded;
      if (p.reads.lines_beneath(p.out_fd.get(), p.stem + ".fls",
                                [&](std::string_view line, bool) {
                                  add_recorded_aux_folder(line, p.out, aux_folders.walked,
                                                          recorded);
                                }) == BuildReads::Read::Done) {
        in_use.merge(recorded);
      }
      in_use.insert(*wanted);
      if (in_use.size() > static_cast<size_t>(most_aux_folders)) return AuxFolderStep::Full;
    }
    if (!make_new_folder(p.out_fd.get(), *wanted)) return AuxFolderStep::None;
    aux_folders.made.insert(*wanted);
    return AuxFolderStep::Made;
  };

  for (uint32_t pass = 1;; ++pass) {
    std::string header = "== " + p.engine + " 第 " + std::to_string(pass) + " 遍";
    p.result.log += header + "\n";
    p.send_output(header);
    p.send(CompileProgress{.kind = CompileProgress::Kind::Pass, .number = pass});

    Command command = tool_command(p.engine);
    if (aux_trees) command.env.emplace_back("TEXMFAUXTREES", *aux_trees);
    command.folder_fd = folder;
    confine_compile_command(command, p.confinement);
    command.env.insert(command.env.end(), input.env.begin(), input.env.end());
    command.args = {"-interaction=nonstopmode", "-halt-on-error", "-file-line-error",
                    "-synctex=-1", "-recorder"};
    if (p.engine == "xelatex") {
      command.args.push_back("-no-pdf");
    }
    command.args.push_back("-output-directory=" + p.out.native());
    if (input.jobname_mode) {
      command.args.push_back("-jobname=" + p.stem);
      command.args.push_back("\\errorcontextlines=99\\relax\\input{" + std::string(input.entry) +
                             "}");
    } else {
      command.args.push_back(guard_operand(std::string(input.entry)));
    }

    // TeX stops when the folder of an \include's .aux is missing from the output folder (the
    // project walk leaves some folders out): the folder is made there and the pass run again.
    // The folders made stay in the output folder for the later passes and the next compile.
    ++g_engine_runs;
    auto run = run_limited(command, input.deadline, input.limits, on_page, p.line_sink(), false);
    AuxFolderStep step = AuxFolderStep::None;
    while (run.ok() && !run->success && !run->timed_out && !run->limit &&
           (step = aux_folder_step(run->output)) == AuxFolderStep::Made) {
      ++g_engine_runs;
      run = run_limited(command, input.deadline, input.limits, on_page, p.line_sink(), false);
    }
    const bool aux_folders_full = step == AuxFolderStep::Full;
    if (!run.ok()) {
      CompileResult failed;
      failed.not_started = note_start_failure(p.engine, run.fail(), p.result.log);
      failed.log = std::move(p.result.log);
      failed.warnings = std::move(p.result.warnings);
      return failed;
    }
    p.result.log += run->output;
    if (run->timed_out) p.result.log += kTimeoutText;
    if (run->limit) p.result.log += limit_text(*run->limit, input.limits);
    if (aux_folders_full) p.result.log += aux_folders_full_text(most_aux_folders);
    if (!run->success) {
      if (pass == 1 && input.seeded && !run->timed_out && !run->limit) {
        seed_failed = true;
        return CompileResult{};
      }
      p.result.aux_folders_full = aux_folders_full;
      return p.stopped(run->timed_out, run->limit);
    }
    bool tool_ran = false;
    std::vector<std::string> settled;
    std::string aux_text;
    const std::optional<uint64_t> aux_hash = read_aux(aux_text);
    std::vector<ToolRun> plan = plan_aux_tools(p.project, p.out, p.out_fd.get(), p.stem, aux_text,
                                               p.engine, folder, p.reads);
    if (CompileResult* ended = late()) return *ended;
    for (ToolRun& tool_run : plan) {
      settled.push_back(tool_run.tool);
      std::pair<std::string, uint64_t> entry{tool_run.tool, tool_run.key};
      const bool recorded =
          std::find(state.keys.begin(), state.keys.end(), entry) != state.keys.end();
      const bool same = recorded && same_reads(tool_run.tool);
      if (CompileResult* ended = late()) return *ended;
      if (same) continue;
      std::erase_if(state.keys, [&](const auto& pair) { return pair.first == tool_run.tool; });
      state.keys.push_back(entry);
      const bool bibliography = is_bibliography_tool(tool_run.tool);
      if (bibliography) {
        // Only a transcript of this run tells what it read.
        state.reads.erase(tool_run.tool);
        reads_unchanged.insert_or_assign(tool_run.tool, true);
        fs::remove(p.out / (p.stem + ".blg"), ec);
      }
      bool tool_started = !tool_run.commands.empty();
      tool_ran = true;
      p.send(CompileProgress{.kind = CompileProgress::Kind::Tool, .text = tool_run.tool});
      for (Command& tool_command_line : tool_run.commands) {
        if (tool_aux_trees) tool_command_line.env.emplace_back("TEXMFAUXTREES", *tool_aux_trees);
        confine_compile_command(tool_command_line, p.confinement);
        tool_command_line.env.insert(tool_command_line.env.end(), input.env.begin(),
                                     input.env.end());
        p.result.log += "\n== " + tool_run.tool + "\n";
        p.send_output("== " + tool_run.tool);
        auto tool = run_limited(tool_command_line, input.deadline, input.limits, {},
                                p.tool_line_sink(), false);
        if (!tool.ok()) {
          // The compile goes on without what the tool would have made.
          note_start_failure(tool_run.tool, tool.fail(), p.result.log);
          p.result.log += "\n";
          tool_started = false;
          continue;
        }
        p.result.log += p.project_named(std::move(tool->output));
        if (tool->timed_out) {
          p.result.log += kTimeoutText;
          return p.stopped(true, std::nullopt);
        }
        if (tool->limit) {
          p.result.log += limit_text(*tool->limit, input.limits);
          return p.stopped(false, tool->limit);
        }
        if (!tool->success) {
          p.result.log += "\n" + tool_run.tool + " 没有正常结束，参考文献或术语表可能不完整。\n";
        }
      }
      if (bibliography && tool_started) {
        if (auto record = p.record_reads(tool_run.tool, tool_run.commands.front())) {
          state.reads.insert_or_assign(tool_run.tool, std::move(*record));
        }
        if (CompileResult* ended = late()) return *ended;
      }
    }

    const bool phrase_seen = rerun_phrase_seen(run->output, settled);
    // Packages that keep their state in side files of their own (hyperref's outlines checked by
    // rerunfilecheck, for one) ask for the next pass only in words. An aux file left unread
    // counts as changed.
    const bool rerun = !have_prev || !aux_hash || !prev_aux_hash || *aux_hash != *prev_aux_hash ||
                       tool_ran || phrase_seen;
    have_prev = true;
    prev_aux_hash = aux_hash;
    if (!rerun) break;
    if (pass == 5) {
      p.result.log += "\n已跑满 5 遍，交叉引用可能仍未稳定。\n";
      break;
    }
  }

  write_bytes_atomic(state_path, tool_state_text(bibs_hash, state));

  if (is_ptex) {
    if (!p.convert("dvipdfmx", {}, ".dvi", std::nullopt)) return p.result;
  } else if (xdv_route) {
    // The project's trees, as xelatex saw them.
    if (!p.convert("xdvipdfmx", {"-E"}, ".xdv", aux_trees)) {
      return p.result;
    }
  }

  if (exists_no_error(p.pdf_path)) {
    if (whole_pdf(p.pdf_path)) {
      return CompileResult{.log = std::move(p.result.log),
                           .pdf = p.pdf_path,
                           .ok = true,
                           .warnings = std::move(p.result.warnings)};
    }
    p.result.log += kCutPdfText;
    return CompileResult{.log = std::move(p.result.log),
                         .warnings = std::move(p.result.warnings),
                         .not_started = std::move(p.result.not_started)};
  }
  p.result.log += "编译结束但没有产出 PDF。";
  return CompileResult{.log = std::move(p.result.log),
                       .warnings = std::move(p.result.warnings),
                       .not_started = std::move(p.result.not_started)};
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
  CompileFontMap map = font_map_for_compile();
  PassesInput input = given;
  input.deadline += map.took;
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

namespace {

// How far a bibliography walk goes: folders down to `deepest` levels below its first folder, and,
// when `entries` is set, at most that many entries listed in all. `cut` tells whether the walk
// left out a folder below the deepest level or listed all the entries it could.
struct BibWalkBound {
  int deepest = 2;
  std::optional<size_t> entries;
  bool cut = false;
};

// A hash of the .bib and .bst files of `folder` (at `depth` below the walk's first folder) and of
// its sub-folders within `bound`, each named `prefix` followed by its name; 0 when `folder` cannot
// be listed.
uint64_t hash_bib_files(const fs::path& folder, const std::string& prefix, int depth,
                        BibWalkBound& bound) {
  std::error_code ec;
  fs::directory_iterator listing(folder, ec);
  if (ec) return 0;
  std::vector<fs::directory_entry> entries =
      list_dir(std::move(listing), bound.entries.value_or(SIZE_MAX));
  if (bound.entries) {
    if (entries.size() >= *bound.entries) bound.cut = true;
    *bound.entries -= entries.size();
  }
  sort_by_file_name(entries);
  SipHasher13 hasher;
  for (const fs::directory_entry& entry : entries) {
    struct stat info;
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (depth < bound.deepest) {
        hasher.write_u64(hash_bib_files(
            entry.path(), prefix + entry.path().filename().native() + "/", depth + 1, bound));
      } else {
        bound.cut = true;
      }
      continue;
    }
    std::string name = entry.path().filename().native();
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot != 4) continue;
    std::string ext = ascii_lower(name.substr(dot + 1));
    if (ext != "bib" && ext != "bst") continue;
    // Named relative to the first folder: the same files hash the same, whether the folder is
    // named by its path or through a descriptor.
    const std::string path = prefix + name;
    hasher.write_u64(path.size());
    hasher.write(path);
    hasher.write_u64(static_cast<uint64_t>(info.st_size));
    hasher.write_u64(1);
    hasher.write_u64(static_cast<uint64_t>(info.st_mtim.tv_sec));
    hasher.write_u32(static_cast<uint32_t>(info.st_mtim.tv_nsec));
  }
  return hasher.finish();
}

// How deep below a project texmf tree's "bibtex" folder its databases and styles are looked for
// (bibtex/bib/<package>/<part>/refs.bib), and how many entries of those folders at most.
constexpr int kTexmfBibDepth = 4;
constexpr size_t kTexmfBibEntries = 2000;

}  // namespace

uint64_t bib_tree_hash(const fs::path& folder, int depth, bool* cut) {
  if (cut) *cut = false;
  BibWalkBound own;
  const uint64_t hash = hash_bib_files(folder, "", depth, own);
  if (depth != 0 || hash == 0) return hash;
  // BibTeX and biber also find the databases and styles of the project's own texmf trees, whose
  // "bibtex" folder holds them further down than the project's sub-folders are looked at.
  UniqueFd project(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::vector<std::string> trees =
      project ? project_texmf_names(project.get()) : std::vector<std::string>{};
  if (trees.empty()) return hash;
  SipHasher13 hasher;
  hasher.write_u64(hash);
  BibWalkBound bound{.deepest = kTexmfBibDepth, .entries = kTexmfBibEntries};
  for (const std::string& name : trees) {
    const std::string prefix = name + "/bibtex/";
    hasher.write_u64(prefix.size());
    hasher.write(prefix);
    hasher.write_u64(hash_bib_files(folder / name / "bibtex", prefix, 0, bound));
  }
  if (cut) *cut = bound.cut;
  return hasher.finish();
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
