#include "compile/bibtools.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include "compile/driver.h"
#include "core/beneath.h"
#include "core/build_reads.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/toolenv.h"

namespace quor {

namespace {

// Lines split at "\n", with a "\r" before the "\n" dropped.
std::vector<std::string_view> aux_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!last || !line.empty()) lines.push_back(line);
    if (last) break;
    start = end + 1;
  }
  return lines;
}

bool regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// "bib" style test on the last dot: exactly three characters after it, the dot not first.
bool has_extension_ci(const std::string& name, std::string_view ext) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot - 1 != ext.size()) return false;
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = name[dot + 1 + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ext[i]) return false;
  }
  return true;
}

bool is_extension_word(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// BIBINPUTS/BSTINPUTS for bibtex: the project folder first, then the process's own value
// (or one empty entry, so that the default search path follows).
std::optional<std::string> bibtex_search_path(const std::filesystem::path& project,
                                              const char* variable) {
  std::vector<std::filesystem::path> folders{project};
  if (const char* own = std::getenv(variable)) {
    std::string_view rest(own);
    while (true) {
      size_t colon = rest.find(':');
      folders.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  } else {
    folders.emplace_back();
  }
  return join_search_path(folders);
}

// bibtex cannot read the kanji functions of Japanese styles (is.kanji.str$ and the like):
// pLaTeX and upLaTeX documents get the bibtex of their own engine family.
std::string bibtex_program(std::string_view engine) {
  if (engine == "platex") return "pbibtex";
  if (engine == "uplatex") return "upbibtex";
  return "bibtex";
}

// A list of names in order of first appearance, each once, duplicates found by hashing.
struct NameList {
  std::vector<std::string>& names;
  std::unordered_set<std::string> seen{};

  // Adds `name` unless it is empty or there already; true when it was added.
  bool add(std::string name) {
    if (name.empty() || !seen.insert(name).second) return false;
    names.push_back(std::move(name));
    return true;
  }
};

// The names of the "\bibdata{a,b}" lines of an aux text.
void add_bibdata_names(std::string_view aux, NameList& names) {
  constexpr std::string_view prefix = "\\bibdata{";
  for (std::string_view line : aux_lines(aux)) {
    if (!line.starts_with(prefix)) continue;
    std::string_view list = line.substr(prefix.size());
    list = list.substr(0, list.rfind('}'));
    while (true) {
      size_t comma = list.find(',');
      names.add(std::string(trim_white_space(list.substr(0, comma))));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
}

// `text` with the five predefined XML entities replaced by their characters.
std::string xml_unescaped(std::string_view text) {
  std::string plain;
  while (!text.empty()) {
    bool replaced = false;
    for (auto [entity, character] : {std::pair{"&amp;", '&'}, std::pair{"&lt;", '<'},
                                     std::pair{"&gt;", '>'}, std::pair{"&quot;", '"'},
                                     std::pair{"&apos;", '\''}}) {
      if (text.starts_with(entity)) {
        plain += character;
        text.remove_prefix(std::string_view(entity).size());
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      plain += text.front();
      text.remove_prefix(1);
    }
  }
  return plain;
}

// Adds the data sources of biber's control file `bcf` in the output folder open as `out_fd` to
// `names`; false when the file is there but was left unread (past the budget or the deadline).
bool add_bcf_data_sources(int out_fd, const std::string& bcf, BuildReads& reads, NameList& names) {
  std::string text;
  BuildReads::Read read = reads.read_beneath(out_fd, bcf, text);
  if (read == BuildReads::Read::Spent || read == BuildReads::Read::Late) return false;
  constexpr std::string_view open = "<bcf:datasource";
  constexpr std::string_view close = "</bcf:datasource>";
  std::string_view rest = text;
  for (size_t at = rest.find(open); at != std::string_view::npos; at = rest.find(open)) {
    rest.remove_prefix(at + open.size());
    size_t start = rest.find('>');
    size_t end = rest.find(close);
    if (start == std::string_view::npos || end == std::string_view::npos || end < start) break;
    names.add(xml_unescaped(trim_white_space(rest.substr(start + 1, end - start - 1))));
    rest.remove_prefix(end + close.size());
  }
  return true;
}

}  // namespace

std::optional<std::string> input_aux_name(std::string_view line) {
  if (!line.starts_with("\\@input{") || line.size() <= 8 || !line.ends_with('}')) {
    return std::nullopt;
  }
  return std::string(line.substr(8, line.size() - 9));
}

InputAux read_input_aux(int out_fd, std::string_view aux, BuildReads& reads) {
  InputAux inputs;
  std::unordered_set<std::string_view> named;
  std::set<std::pair<dev_t, ino_t>> files;
  for (std::string_view line : aux_lines(aux)) {
    std::optional<std::string> name = input_aux_name(line);
    if (!name || !named.insert(line).second) continue;
    std::string text;
    switch (out_fd < 0 ? BuildReads::Read::Missing : reads.read_once(out_fd, *name, text, files)) {
      case BuildReads::Read::Done:
        inputs.texts.push_back(std::move(text));
        break;
      case BuildReads::Read::Missing:
        break;  // nothing there for the tool either, or a file read already
      case BuildReads::Read::Refused:
      case BuildReads::Read::Spent:
        inputs.unread = true;
        break;
      case BuildReads::Read::Late:
        inputs.unread = true;
        return inputs;
    }
  }
  return inputs;
}

namespace {

// The content hash (aux_content_hash) of the file `name` in the output folder open as `out_fd`,
// read through `reads`: 0 when it is no regular file there, a key of this build alone
// (BuildReads::unknown) when it was left unread.
uint64_t output_content_hash(int out_fd, const std::string& name, BuildReads& reads) {
  if (out_fd < 0) return 0;
  SipHasher13 hasher;
  struct stat info {};
  bool sized = false;
  BuildReads::Read read = reads.feed_beneath(out_fd, name, info, [&](std::string_view piece) {
    if (!sized) hasher.write_u64(static_cast<uint64_t>(info.st_size));
    sized = true;
    hasher.write(piece);
  });
  switch (read) {
    case BuildReads::Read::Done:
      if (!sized) hasher.write_u64(0);
      return hasher.finish();
    case BuildReads::Read::Spent:
    case BuildReads::Read::Late:
      return reads.unknown(static_cast<uint64_t>(info.st_size));
    default:
      return 0;
  }
}

// The databases the document names (named_databases), with `inputs` the aux files the main one
// inputs (read_input_aux, called when needed); false when a file that could name one was left
// unread.
template <typename Inputs>
bool databases_named(int out_fd, const std::string& stem, std::string_view aux, bool biber,
                     Inputs&& inputs, BuildReads& reads, std::vector<std::string>& names) {
  NameList list{names};
  if (biber) return add_bcf_data_sources(out_fd, stem + ".bcf", reads, list);
  add_bibdata_names(aux, list);
  const InputAux& included = inputs();
  for (const std::string& text : included.texts) add_bibdata_names(text, list);
  return !included.unread;
}

// `folder`: the project folder as the tools name it (the path, or the inherited descriptor's);
// the plan looks at the folder the same way.
std::optional<ToolRun> plan_bibliography(const std::filesystem::path& project,
                                         const std::filesystem::path& folder,
                                         const std::filesystem::path& out, int out_fd,
                                         const std::string& stem, std::string_view aux,
                                         std::string_view engine, int project_fd,
                                         BuildReads& reads) {
  const std::string bcf = stem + ".bcf";
  const bool biber = out_fd >= 0 && regular_file_at(out / bcf);
  const bool bibdata = aux.find("\\bibdata{") != std::string_view::npos;
  // The aux files the main one inputs, read once for both the shipped .bbl and the key.
  std::optional<InputAux> inputs;
  auto input_aux = [&]() -> const InputAux& {
    if (!inputs) inputs = read_input_aux(out_fd, aux, reads);
    return *inputs;
  };
  // A shipped .bbl stands alone only while no database the document names can be found; a
  // name left unread may be such a database.
  if (regular_file_at(folder / (stem + ".bbl")) && !has_bib_file(folder, 0)) {
    std::vector<std::string> names;
    if (databases_named(out_fd, stem, aux, biber, input_aux, reads, names) &&
        !database_found(folder, names)) {
      return std::nullopt;
    }
  }
  if (biber) {
    ToolRun run{.commands = {tool_command("biber")}, .tool = std::string(kBiber),
                .key = output_content_hash(out_fd, bcf, reads)};
    Command& command = run.commands.front();
    if (project_fd < 0) command.cwd = project;  // else the folder the descriptor names
    command.args = {"--output-directory=" + out.native(), guard_operand(stem)};
    return run;
  }
  if (!bibdata) return std::nullopt;
  SipHasher13 hasher;
  hash_bib_lines(aux, hasher);
  for (const std::string& included : input_aux().texts) hash_bib_lines(included, hasher);
  // BibTeX reads what the names left unread name (an absolute one too): as this build cannot
  // tell whether that changed, it counts as changed, once per build.
  uint64_t key = hasher.finish();
  if (input_aux().unread) key = reads.unknown(key);
  ToolRun run{.commands = {tool_command(bibtex_program(engine))}, .tool = std::string(kBibtex),
              .key = key};
  Command& command = run.commands.front();
  command.cwd = out;
  command.args = {guard_operand(stem)};
  if (auto value = bibtex_search_path(folder, "BIBINPUTS")) {
    command.env.emplace_back("BIBINPUTS", *value);
  }
  if (auto value = bibtex_search_path(folder, "BSTINPUTS")) {
    command.env.emplace_back("BSTINPUTS", *value);
  }
  return run;
}

std::optional<ToolRun> plan_glossaries(const std::filesystem::path& out, int out_fd,
                                       const std::string& stem, std::string_view aux,
                                       BuildReads& reads) {
  std::string style;
  bool found_style = false;
  for (std::string_view line : aux_lines(aux)) {
    std::string_view trimmed = trim_white_space(line);
    constexpr std::string_view prefix = "\\@istfilename{";
    if (!trimmed.starts_with(prefix)) continue;
    std::string_view rest = trimmed.substr(prefix.size());
    style = std::string(rest.substr(0, rest.find('}')));
    found_style = true;
    break;
  }
  if (!found_style || style.empty() || style.find_first_of("\\/") != std::string::npos) {
    return std::nullopt;
  }
  std::vector<GlossaryFiles> glossaries = newglossary_entries(aux);
  SipHasher13 hasher;
  for (const GlossaryFiles& glossary : glossaries) {
    hasher.write_u64(output_content_hash(out_fd, stem + "." + glossary.in_ext, reads));
  }
  uint64_t key = hasher.finish();

  // Never the makeglossaries script: it hands what the aux file declares, which the document
  // writes, to a shell. makeindex runs from an argv instead; a xindy style gets no run.
  if (style.ends_with(".xdy")) return std::nullopt;
  // TeX quotes a job name that holds a blank ("my thesis".ist); the file itself has no quotes.
  std::erase(style, '"');
  ToolRun run{.commands = {}, .tool = std::string(kMakeindexGlossaries), .key = key};
  for (const GlossaryFiles& glossary : glossaries) {
    Command command = tool_command("makeindex");
    command.cwd = out;
    command.args = {"-s", guard_operand(style),
                    "-t", guard_operand(stem + "." + glossary.log_ext),
                    "-o", guard_operand(stem + "." + glossary.out_ext),
                    guard_operand(stem + "." + glossary.in_ext)};
    run.commands.push_back(std::move(command));
  }
  return run;
}

}  // namespace

bool is_tool_name(std::string_view name) {
  return name == kBiber || name == kBibtex || name == kMakeindexGlossaries ||
         name == kMakeindex || name == kMakeindexNomencl;
}

std::vector<ToolRun> run_aux_tools(const std::filesystem::path& project,
                                   const std::filesystem::path& out, const std::string& stem,
                                   std::string_view engine, int project_fd, BuildReads* reads) {
  BuildReads own;
  BuildReads& through = reads ? *reads : own;
  UniqueFd out_fd;
  std::string aux;
  if (!open_folder(out, out_fd)) through.read_beneath(out_fd.get(), stem + ".aux", aux);
  return plan_aux_tools(project, out, out_fd.get(), stem, aux, engine, project_fd, through);
}

std::vector<ToolRun> plan_aux_tools(const std::filesystem::path& project,
                                    const std::filesystem::path& out, int out_fd,
                                    const std::string& stem, std::string_view aux,
                                    std::string_view engine, int project_fd, BuildReads& reads) {
  std::vector<ToolRun> plan;
  const std::filesystem::path folder =
      project_fd >= 0 ? inherited_folder_path(project_fd) : project;
  if (auto run = plan_bibliography(project, folder, out, out_fd, stem, aux, engine, project_fd,
                                   reads)) {
    plan.push_back(std::move(*run));
  }
  if (auto run = plan_glossaries(out, out_fd, stem, aux, reads)) plan.push_back(std::move(*run));

  const std::string idx = stem + ".idx";
  if (regular_file_at(out / idx)) {
    ToolRun run{.commands = {tool_command("makeindex")}, .tool = std::string(kMakeindex),
                .key = output_content_hash(out_fd, idx, reads)};
    run.commands.front().cwd = out;
    run.commands.front().args = {guard_operand(idx)};
    plan.push_back(std::move(run));
  }
  const std::string nlo = stem + ".nlo";
  if (regular_file_at(out / nlo)) {
    ToolRun run{.commands = {tool_command("makeindex")}, .tool = std::string(kMakeindexNomencl),
                .key = output_content_hash(out_fd, nlo, reads)};
    run.commands.front().cwd = out;
    run.commands.front().args = {guard_operand(nlo), "-s", "nomencl.ist", "-o",
                                 guard_operand(stem + ".nls")};
    plan.push_back(std::move(run));
  }
  for (ToolRun& run : plan) {
    for (Command& command : run.commands) command.folder_fd = project_fd;
  }
  return plan;
}

uint64_t aux_content_hash(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd folder;
  if (open_folder(parent, folder)) return 0;
  BuildReads reads;
  return output_content_hash(folder.get(), path.filename().native(), reads);
}

std::optional<std::string> join_search_path(const std::vector<std::filesystem::path>& folders) {
  std::string joined;
  for (size_t i = 0; i < folders.size(); ++i) {
    const std::string& folder = folders[i].native();
    if (folder.find(':') != std::string::npos) return std::nullopt;
    if (i > 0) joined += ':';
    joined += folder;
  }
  return joined;
}

bool has_bib_file(const std::filesystem::path& folder, int depth) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    auto status = it->symlink_status(ec);
    if (ec) continue;
    if (std::filesystem::is_directory(status)) {
      if (depth <= 1 && has_bib_file(it->path(), depth + 1)) return true;
    } else if (has_extension_ci(it->path().filename().native(), "bib")) {
      return true;
    }
  }
  return false;
}

namespace {

// Counters of the work tool_reads did in this process.
std::atomic<uint64_t> g_names_seen{0};
std::atomic<uint64_t> g_names_kept{0};

// Whether `name` is a relative name that stays inside the folder it is taken in.
bool stays_inside(const std::string& name) {
  if (name.empty() || name.starts_with('/')) return false;
  std::string_view rest = name;
  while (true) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Whether one of `names` is a file in `folder` (the last link followed).
bool file_in(const std::filesystem::path& folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    struct stat info;
    if (::stat((folder / name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) return true;
  }
  return false;
}

// Whether one of `names` is a file in `root` or in a folder at any depth below it, as kpathsea's
// "//" finds it; links to folders are not entered. Every listed entry is taken from `budget`,
// and a search that runs out of it counts as finding one.
bool file_below(const std::filesystem::path& root, const std::vector<std::string>& names,
                size_t& budget) {
  std::deque<std::filesystem::path> folders{root};
  while (!folders.empty()) {
    std::filesystem::path folder = std::move(folders.front());
    folders.pop_front();
    if (file_in(folder, names)) return true;
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    std::vector<std::string> entries = folder_names(dir.get(), budget);
    if (entries.size() >= budget) return true;
    budget -= entries.size();
    for (const std::string& name : entries) {
      struct stat info;
      if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(info.st_mode)) {
        folders.push_back(folder / name);
      }
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> named_databases(const std::filesystem::path& out, const std::string& stem,
                                         std::string_view aux) {
  std::vector<std::string> names;
  UniqueFd out_fd;
  if (open_folder(out, out_fd)) return names;
  BuildReads reads;
  std::string bcf;
  const bool biber = reads.read_beneath(out_fd.get(), stem + ".bcf", bcf) == BuildReads::Read::Done;
  databases_named(
      out_fd.get(), stem, aux, biber, [&] { return read_input_aux(out_fd.get(), aux, reads); },
      reads, names);
  return names;
}

bool database_found(const std::filesystem::path& folder, const std::vector<std::string>& names) {
  // BibTeX adds ".bib" to a name that does not end with it.
  std::vector<std::string> files;
  for (const std::string& name : names) {
    if (stays_inside(name)) files.push_back(name.ends_with(".bib") ? name : name + ".bib");
  }
  if (files.empty()) return false;
  if (file_in(folder, files)) return true;
  UniqueFd project(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!project) return false;
  size_t budget = kMostDatabaseSearchEntries;
  for (const std::string& tree : project_texmf_names(project.get())) {
    if (file_below(folder / tree / "bibtex" / "bib", files, budget)) return true;
  }
  return false;
}

ToolReadsReader::ToolReadsReader(std::string_view tool) : tool_(tool) {}

void ToolReadsReader::keep(std::string_view name) {
  ++seen_;
  // A name past the bounds is not kept, and the record is then not complete.
  if (reads_.names.size() >= kMostToolReadNames ||
      name_bytes_ + name.size() > kMostToolReadNameBytes) {
    reads_.complete = false;
    reads_.cut = true;
    return;
  }
  if (!name.empty() && seen_names_.insert(std::string(name)).second) {
    reads_.names.emplace_back(name);
    name_bytes_ += name.size();
  }
}

void ToolReadsReader::line(std::string_view line, bool cut) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (tool_ == kBiber) {
    if (line.find("ERROR - Cannot find") != std::string_view::npos) reads_.complete = false;
    size_t found = line.find("INFO - Found ");
    if (found == std::string_view::npos) return;
    std::string_view rest = line.substr(found);
    constexpr std::string_view source = " data source '";
    size_t at = rest.find(source);
    if (at == std::string_view::npos) return;
    // A line cut short names a source whose name is not all there.
    if (cut) {
      reads_.complete = false;
      return;
    }
    if (!rest.ends_with('\'')) return;
    std::string_view name = rest.substr(at + source.size());
    name.remove_suffix(1);
    if (name.find("://") != std::string_view::npos) {
      reads_.complete = false;
      return;
    }
    keep(name);
  } else {
    if (line.starts_with("I couldn't open")) reads_.complete = false;
    constexpr std::string_view style = "The style file: ";
    constexpr std::string_view database = "Database file #";
    std::optional<std::string_view> name;
    if (line.starts_with(style)) {
      name = line.substr(style.size());
    } else if (line.starts_with(database)) {
      size_t colon = line.find(": ");
      if (colon != std::string_view::npos) name = line.substr(colon + 2);
    }
    if (name && cut) {
      reads_.complete = false;
    } else if (name) {
      keep(*name);
    }
  }
}

ToolReads ToolReadsReader::finish() {
  if (reads_.names.empty()) reads_.complete = false;
  g_names_seen += seen_;
  g_names_kept += reads_.names.size();
  return std::move(reads_);
}

ToolReads tool_reads(std::string_view tool, std::string_view blg) {
  ToolReadsReader reader(tool);
  for (std::string_view line : aux_lines(blg)) reader.line(line, false);
  return reader.finish();
}

ToolReadNames tool_read_names() { return {.seen = g_names_seen, .kept = g_names_kept}; }

void hash_bib_lines(std::string_view aux, SipHasher13& hasher) {
  for (std::string_view line : aux_lines(aux)) {
    if (line.starts_with("\\citation{") || line.starts_with("\\bibdata{") ||
        line.starts_with("\\bibstyle{")) {
      hasher.write(line);
      hasher.write("\xff");
    }
  }
}

std::vector<GlossaryFiles> newglossary_entries(std::string_view aux) {
  std::vector<GlossaryFiles> glossaries;
  for (std::string_view line : aux_lines(aux)) {
    std::string_view trimmed = trim_white_space(line);
    constexpr std::string_view prefix = "\\@newglossary";
    if (!trimmed.starts_with(prefix)) continue;
    std::string_view rest = trimmed.substr(prefix.size());
    std::vector<std::string_view> groups;
    bool started = false;
    while (true) {
      size_t close = rest.find('}');
      std::string_view piece = trim_white_space(rest.substr(0, close));
      if (piece.starts_with('{')) {
        started = true;
        groups.push_back(piece.substr(1));
      } else if (started) {
        break;
      }
      if (close == std::string_view::npos) break;
      rest.remove_prefix(close + 1);
    }
    if (groups.size() < 4 || !is_extension_word(groups[1]) || !is_extension_word(groups[2]) ||
        !is_extension_word(groups[3])) {
      continue;
    }
    glossaries.push_back(GlossaryFiles{.log_ext = std::string(groups[1]),
                                       .out_ext = std::string(groups[2]),
                                       .in_ext = std::string(groups[3])});
  }
  return glossaries;
}

std::string guard_operand(std::string operand) {
  if (operand.starts_with('-') || operand.starts_with('&')) operand.insert(0, "./");
  return operand;
}

}  // namespace quor
