#include "compile/passes.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "compile/bibtools.h"
#include "core/jsonfile.h"
#include "core/toolenv.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// Where this compile finds a file a bibliography tool read.
fs::path located(const Passes& p, const ReadFile& file) {
  switch (file.base) {
    case ReadBase::Project:
      return inherited_folder_path(p.folder) / file.path;
    case ReadBase::Out:
      return p.out / file.path;
    case ReadBase::Absolute:
      break;
  }
  return file.path;
}

// A file as a tool named it, `relative` saying where a relative name starts: names in the
// project (through its descriptor path) and in the output folder are kept relative to them, so
// that the record holds in a later compile into another output folder (a seeded one).
ReadFile read_file_named(const Passes& p, std::string name, ReadBase relative) {
  const std::string project_prefix = inherited_folder_path(p.folder).native() + "/";
  const std::string out_prefix = p.out.native() + "/";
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
  file.digest = file_digest(located(p, file), p.digests);
  return file;
}

// Whether every file of `record` is still as it was when the tool read it.
bool reads_unchanged(const Passes& p, const ReadRecord& record) {
  for (const ReadFile& file : record.files) {
    if (!file_unchanged(located(p, file), file.digest, p.digests)) return false;
  }
  return true;
}

// The paths kpsewhich finds for `names` as BibTeX, run as `ran`, found them (the same
// variables, folder and confinement); a name it cannot find is left out.
std::vector<std::string> bibtex_paths(const Passes& p, const Command& ran,
                                      const std::vector<std::string>& names) {
  std::vector<std::string> paths;
  Command lookup = ran;
  lookup.program = tool_command("kpsewhich").program;
  lookup.args = {"-progname=" + fs::path(ran.program).filename().native()};
  for (const std::string& name : names) lookup.args.push_back(guard_operand(name));
  lookup.discard_stderr = true;
  ++g_lookups;
  g_names_looked_up += names.size();
  auto run = run_limited(lookup, p.input.deadline, p.input.limits);
  if (run.ok() && !run->timed_out && !run->limit) {
    std::string_view rest = run->output;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (!line.empty()) paths.emplace_back(line);
    }
  }
  return paths;
}

// The record of what the bibliography tool `tool` read in the run just ended, `ran` being its
// command: the files its transcript names, BibTeX's found as BibTeX found them (bibtex_paths),
// biber's as it reports them (relative ones in the project folder, where it runs). None when
// the run left no transcript.
std::optional<ReadRecord> record_reads(const Passes& p, const std::string& tool,
                                       const Command& ran) {
  ToolReadsReader reader(tool);
  if (p.reads.lines_beneath(p.out_fd.get(), p.stem + ".blg",
                            [&reader](std::string_view line, bool cut) {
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
    paths = bibtex_paths(p, ran, named.names);
    if (paths.size() != named.names.size()) record.complete = false;
  }
  const ReadBase relative = tool == kBibtex ? ReadBase::Out : ReadBase::Project;
  for (std::string& path : paths) {
    ReadFile file = read_file_named(p, std::move(path), relative);
    // A name that is no file the tool could have read (no regular file, not readable) tells
    // nothing of what it read.
    if (file.digest != 0) record.files.push_back(std::move(file));
  }
  return record;
}

// Whether the files the bibliography tool `tool` read in its last run are unchanged
// (Tools::reads_unchanged); true for the other tools.
bool same_reads(const Passes& p, Tools& tools, const std::string& tool) {
  if (!is_bibliography_tool(tool)) return true;
  auto known = tools.reads_unchanged.find(tool);
  if (known != tools.reads_unchanged.end()) return known->second;
  auto record = tools.state.reads.find(tool);
  const bool same = record == tools.state.reads.end() || reads_unchanged(p, record->second);
  tools.reads_unchanged.emplace(tool, same);
  return same;
}

// Records that `run` runs now on its current input: its key, and for a bibliography tool no
// record of what it read until its transcript of this run tells.
void record_start(const Passes& p, Tools& tools, const ToolRun& run) {
  std::erase_if(tools.state.keys, [&](const auto& pair) { return pair.first == run.tool; });
  tools.state.keys.emplace_back(run.tool, run.key);
  if (!is_bibliography_tool(run.tool)) return;
  // Only a transcript of this run tells what it read.
  tools.state.reads.erase(run.tool);
  tools.reads_unchanged.insert_or_assign(run.tool, true);
  std::error_code ec;
  fs::remove(p.out / (p.stem + ".blg"), ec);
}

// The files the tool `tool` wrote in the output folder by `command`, each with its kind: makeindex
// its output ("-o", else the input's name with ".ind") and its transcript ("-t", else ".ilg");
// BibTeX and biber "<stem>.bbl" and "<stem>.blg".
std::vector<std::pair<std::string, Passes::FileKind>> tool_files(const Passes& p,
                                                                 const std::string& tool,
                                                                 const Command& command) {
  using Kind = Passes::FileKind;
  if (is_bibliography_tool(tool)) {
    return {{p.stem + ".bbl", Kind::ToolOutput}, {p.stem + ".blg", Kind::Transcript}};
  }
  std::string output, transcript, input;
  for (size_t i = 0; i < command.args.size(); ++i) {
    const std::string& arg = command.args[i];
    if ((arg == "-o" || arg == "-t" || arg == "-s" || arg == "-p") && i + 1 < command.args.size()) {
      if (arg == "-o") output = command.args[i + 1];
      if (arg == "-t") transcript = command.args[i + 1];
      ++i;
    } else if (!arg.starts_with('-')) {
      input = arg;
    }
  }
  const std::string base = input.substr(0, input.rfind('.'));
  if (output.empty() && !input.empty()) output = base + ".ind";
  if (transcript.empty() && !input.empty()) transcript = base + ".ilg";
  std::vector<std::pair<std::string, Kind>> files;
  if (!output.empty()) files.emplace_back(output, Kind::ToolOutput);
  if (!transcript.empty()) files.emplace_back(transcript, Kind::Transcript);
  return files;
}

// Runs the commands of `run` in order, with `trees` as their TEXMFAUXTREES. An end when one is
// cut short; `started` tells whether there was one and each of them started.
std::optional<CompileEnd> run_tool_commands(Passes& p, ToolRun& run,
                                            const std::optional<std::string>& trees,
                                            bool& started) {
  started = !run.commands.empty();
  p.send(CompileProgress{.kind = CompileProgress::Kind::Tool, .text = run.tool});
  for (Command& command : run.commands) {
    p.ready(command, trees);
    p.result.log += "\n== " + run.tool + "\n";
    p.send_output("== " + run.tool);
    auto tool = run_limited(command, p.input.deadline, p.input.limits, {}, p.tool_line_sink(),
                            false);
    if (!tool.ok()) {
      // The compile goes on without what the tool would have made.
      note_start_failure(run.tool, tool.fail(), p.result.log);
      p.result.log += "\n";
      started = false;
      continue;
    }
    p.result.log += p.project_named(std::move(tool->output));
    if (tool->timed_out) {
      p.result.log += kTimeoutText;
      return CompileEnd::stopped(true, std::nullopt);
    }
    if (tool->limit) {
      p.result.log += limit_text(*tool->limit, p.input.limits);
      return CompileEnd::stopped(false, tool->limit);
    }
    // A tool may end well, even say it wrote its output, where the disk cut that short (makeindex
    // does): what it wrote is looked at for its end, and the disk is asked as it stands right
    // after the tool.
    p.wrote = true;
    if (tool->success) {
      for (const auto& [name, kind] : tool_files(p, run.tool, command)) {
        if (p.cut_short(name, kind)) p.note_cut_file();
      }
    }
    p.ask_disk();
    if (!tool->success) {
      p.result.log += "\n" + run.tool + " 没有正常结束，参考文献或术语表可能不完整。\n";
    }
  }
  return std::nullopt;
}

}  // namespace

Tools read_tools(Passes& p, bool aux_existed) {
  bool walk_cut = false;
  Tools tools{.bibs_hash = bib_tree_hash(inherited_folder_path(p.folder), 0, &walk_cut)};
  if (aux_existed) {
    std::string text;
    if (p.out_fd) p.reads.read_beneath(p.out_fd.get(), p.stem + ".quor-tools", text);
    tools.state = read_tool_state(text, tools.bibs_hash, walk_cut);
  }
  return tools;
}

void save_tools(const Passes& p, const Tools& tools) {
  write_bytes_atomic(p.out / (p.stem + ".quor-tools"), tool_state_text(tools.bibs_hash, tools.state));
}

std::optional<CompileEnd> run_tools(Passes& p, Tools& tools, std::string_view aux,
                                    const std::optional<std::string>& trees, ToolsRan& ran) {
  std::vector<ToolRun> plan = plan_aux_tools(p.project, p.out, p.out_fd.get(), p.stem, aux,
                                             p.engine, p.folder, p.reads);
  if (std::optional<CompileEnd> end = p.late()) return end;
  for (ToolRun& run : plan) {
    ran.settled.push_back(run.tool);
    const std::pair<std::string, uint64_t> entry{run.tool, run.key};
    const bool recorded =
        std::find(tools.state.keys.begin(), tools.state.keys.end(), entry) != tools.state.keys.end();
    const bool same = recorded && same_reads(p, tools, run.tool);
    if (std::optional<CompileEnd> end = p.late()) return end;
    if (same) continue;
    record_start(p, tools, run);
    ran.any = true;
    bool started = false;
    if (std::optional<CompileEnd> end = run_tool_commands(p, run, trees, started)) return end;
    if (is_bibliography_tool(run.tool) && started) {
      if (std::optional<ReadRecord> record = record_reads(p, run.tool, run.commands.front())) {
        tools.state.reads.insert_or_assign(run.tool, std::move(*record));
      }
      if (std::optional<CompileEnd> end = p.late()) return end;
    }
  }
  return std::nullopt;
}

}  // namespace quor
