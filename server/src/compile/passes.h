// The state of one compile_passes call and the stages it runs in order, shared by the files that
// hold them: driver.cc (the trees, the folders, the engine's passes, the result), tool_runs.cc
// (the tools a pass asks for and what they leave for the next compile), aux_folders.cc (the
// folders of \include'd .aux files) and pdf_output.cc (the conversion and the judged output).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "compile/compile.h"
#include "compile/driver.h"
#include "compile/tool_state.h"
#include "core/beneath.h"
#include "core/build_reads.h"
#include "core/runner.h"

namespace quor {

// The counters of compile_work, counted by the stages that do the work.
inline std::atomic<uint64_t> g_engine_runs{0};
inline std::atomic<uint64_t> g_lookups{0};
inline std::atomic<uint64_t> g_names_looked_up{0};
inline std::atomic<uint64_t> g_aux_folders_made{0};

// How a compile ends: only what sets one end apart from the others. Everything else its result
// holds (the log, the warnings, what kept it from running, the program that could not start,
// the bound of .aux folders) is the run's state, which Passes::finish hands on at every end.
struct CompileEnd {
  bool ok = false;
  bool timed_out = false;
  std::optional<LimitKind> limit;
  bool pdf = false;  // the PDF, where one is there, is the result's

  // The end of a run that did not succeed: the PDF it left, if any, is the result's.
  static CompileEnd stopped(bool timed_out, std::optional<LimitKind> limit) {
    return CompileEnd{.timed_out = timed_out, .limit = limit, .pdf = true};
  }
};

// The state of one compile_passes call.
struct Passes {
  const PassesInput& input;
  std::filesystem::path project;
  int folder;  // the project folder, open: every program runs in it
  std::filesystem::path out;
  std::string engine;
  std::string stem;
  std::filesystem::path pdf_path;
  Confinement confinement;
  // The run's state, which every end of the compile hands on (finish).
  CompileResult result;
  // What this compile reads of what its tools wrote or named: one budget, its deadline, for the
  // compile and a start over alike.
  BuildReads& reads;
  // The output folder, open once the compile starts.
  UniqueFd out_fd{};
  // What it reads to digest the files the bibliography tools read.
  mutable Digests digests{reads};
  // A program of this compile ended well after writing its output into the output folder: an
  // engine pass (its aux, index and glossary files written with \write) or a tool.
  bool wrote = false;
  // The refused write with which the disk of the output folder answered a write right after such
  // a program, or after a pass that failed after one (disk_refusal): a program whose output the
  // disk cut short may say nothing of it and end well (TeX's \write, makeindex), and only a later
  // pass fails on what it left. Also the converter's, whose own count says it wrote more than
  // its PDF holds (unconfirmed, error 0, where the disk has room for what it lost). A failed
  // compile's (finish).
  std::optional<WriteRefusal> disk_refused;

  // The converter ended well, but wrote less than it says it wrote, or on a disk that then
  // refused a write: its PDF is not taken as whole.
  bool converted_on_full_disk = false;

  // Asks the disk of the output folder for a write of `more` bytes and one, once a program wrote
  // its output there (until it refuses one).
  void ask_disk(uint64_t more = 0);

  // A program that ended well left a file without its end, or gave it up: the disk cut a write
  // of it. The refusal is the disk's answer to `more` bytes and one (the room of the file given
  // up), or without a reason (error 0) where it has that room now.
  void note_cut_file(uint64_t more = 0);

  // A pass failed and nothing says that a write was cut: where the output folder's disk has less
  // room left than the files the folder holds, the failure says so beside the source's error
  // (WriteRefusal::unconfirmed).
  void note_little_room();

  // Whether the file `name` of the output folder lacks its end: none there, or it ends as its
  // kind ends (`synctex` or a tool's output: synctex_ended, tool_output_ended), or, for a tool's
  // transcript (`transcript`), holds anything.
  enum class FileKind { Synctex, ToolOutput, Transcript };
  bool cut_short(const std::string& name, FileKind kind) const;

  void send(CompileProgress note) const {
    if (input.progress) input.progress(note);
  }
  void send_output(std::string text) const {
    send(CompileProgress{.kind = CompileProgress::Kind::Output, .text = std::move(text)});
  }
  std::function<void(const std::string&)> line_sink() const {
    return [this](const std::string& lines) { send_output(lines); };
  }
  std::function<void(uint32_t)> page_sink() const {
    return [this](uint32_t pages) {
      send(CompileProgress{.kind = CompileProgress::Kind::Page, .number = pages});
    };
  }
  // The tools name the project's files through the folder's descriptor path, which means
  // nothing outside them (in this process the number is another descriptor): their output names
  // those files relative to the project, as the engine's does.
  // Linear in the text, however often it names the folder.
  std::string project_named(std::string text) const;
  std::function<void(const std::string&)> tool_line_sink() const {
    return [this](const std::string& lines) { send_output(project_named(lines)); };
  }

  // Makes `command` one of the compile's: `trees` as its TEXMFAUXTREES, then its confinement,
  // then the input's variables.
  void ready(Command& command, const std::optional<std::string>& trees) const;

  // Whether a PDF is at `pdf_path`.
  bool has_pdf() const;

  // A read cut short by the deadline ends the compile as a run cut short by it does.
  std::optional<CompileEnd> late();

  // The result of the compile that ends as `end` says, from the run's state.
  CompileResult finish(const CompileEnd& end);
};

// What TeX's failed run asked of the output folder.
enum class AuxFolderStep {
  None,  // no folder to make: TeX failed otherwise, or the folder is there or cannot be made
  Made,  // the folder TeX could not write an \include's .aux file in is made now
  Full,  // making it would give the document more than `most` folders
};

// The folders of an output folder that a compile's \include'd .aux files are written in, beyond
// those the project walk makes: the document needs them, and at most `most` of them
// (kMostAuxFolders unless the input says), whether made by this compile or kept from an earlier
// one.
struct AuxFolders {
  std::set<std::string> walked;   // made from the project walk; never counted
  std::set<std::string> scanned;  // found by the scan before the first pass, made or not
  std::set<std::string> made;     // made by this compile after TeX could not write in them
  int most = kMostAuxFolders;

  // What TeX's failed run, whose console was `console`, asks of the output folder: the folder of
  // an \include'd .aux file it could not write, made unless the document would then have more
  // than `most` of them, those TeX wrote in on this run (its recorder file says which, kept ones
  // included) and those this compile made counted.
  AuxFolderStep step(const Passes& p, std::string_view console);

  // The log's line when TeX still cannot write an \include's .aux file after the compile made
  // `most` folders for them.
  std::string full_text() const;
};

// Makes, before the first pass, the folders of the output folder that TeX writes the .aux files
// of the project's .tex files and of the document's \include names in (aux_folders.cc).
AuxFolders make_aux_folders(const Passes& p);

// The tools' side of one compile: their state file as the compile that left the output folder
// wrote it and as this one leaves it (tool_runs.cc).
struct Tools {
  uint64_t bibs_hash = 0;  // bib_tree_hash of the project
  ToolState state;
  // Whether the files a bibliography tool read in its last run are unchanged, looked at once
  // per compile, when the tool's input is first found unchanged; a tool that ran in this compile
  // read them as they are.
  std::map<std::string, bool, std::less<>> reads_unchanged;
};

// The tools state file of the output folder, read when the compile that left it left its aux
// file there too (`aux_existed`).
Tools read_tools(Passes& p, bool aux_existed);

// Writes the tools state file for the next compile.
void save_tools(const Passes& p, const Tools& tools);

// What the tools did after one pass: those that ran on their current input, in this compile or
// in the one that recorded the same input (`settled`), and whether one ran now.
struct ToolsRan {
  std::vector<std::string> settled;
  bool any = false;
};

// Runs the tools the aux file `aux` of the pass just ended asks for (plan_aux_tools), each but
// those whose input is unchanged since it last ran, with `trees` as their TEXMFAUXTREES. An end
// when a tool or a read is cut short.
std::optional<CompileEnd> run_tools(Passes& p, Tools& tools, std::string_view aux,
                                    const std::optional<std::string>& trees, ToolsRan& ran);

// Turns the engine's DVI or XDV output into the PDF (dvipdfmx for platex and uplatex, xdvipdfmx
// for xelatex, with `trees` as TEXMFAUXTREES); nothing for the engines that write the PDF. An end
// when the conversion is cut short (pdf_output.cc).
std::optional<CompileEnd> convert_output(Passes& p, const std::optional<std::string>& trees);

// How a compile whose runs all ended ends: with its PDF when that is whole (and the converter
// wrote all it says on a disk that took it), else failed, the log saying why.
CompileEnd judge_output(Passes& p);

}  // namespace quor
