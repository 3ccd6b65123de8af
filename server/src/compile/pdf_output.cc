#include "compile/passes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "compile/bibtools.h"
#include "core/toolenv.h"

namespace quor {

namespace fs = std::filesystem;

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

// What the converter's last "<n> bytes written" in `output` says it wrote beyond the size of the
// PDF at `pdf` (0 where it says no more); none where it names no count, or the same size.
std::optional<uint64_t> bytes_lost(std::string_view output, const fs::path& pdf) {
  constexpr std::string_view kWritten = " bytes written";
  const size_t at = output.rfind(kWritten);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at;
  while (start > 0 && output[start - 1] >= '0' && output[start - 1] <= '9') --start;
  if (start == at) return std::nullopt;
  uint64_t said = 0;
  for (size_t i = start; i < at; ++i) {
    if (said > (UINT64_MAX - 9) / 10) return std::nullopt;
    said = said * 10 + static_cast<uint64_t>(output[i] - '0');
  }
  std::error_code ec;
  const uintmax_t size = fs::file_size(pdf, ec);
  if (ec || size == said) return std::nullopt;
  return said > size ? said - size : 0;
}

// Runs the DVI/XDV-to-PDF converter from an argv on "<out>/<stem><ext>", after `options`,
// writing the PDF path. It runs in the project folder (by its descriptor), as an
// engine-started driver would, so that images named relative to the project are found; the
// operands are absolute for that.
// An end when the deadline or a cap cuts it short; a failed conversion only removes the partial
// PDF, and one that cannot start leaves the compile to end without a PDF.
std::optional<CompileEnd> convert(Passes& p, const std::string& program,
                                  std::vector<std::string> options, std::string_view ext,
                                  const std::optional<std::string>& aux_trees) {
  p.result.log += "\n== " + program + "\n";
  p.send_output("== " + program);
  p.send(CompileProgress{.kind = CompileProgress::Kind::Pdf});
  Command command = tool_command(program);
  command.folder_fd = p.folder;
  command.args = std::move(options);
  command.args.insert(command.args.end(),
                      {"-o", guard_operand(p.pdf_path.native()),
                       guard_operand((p.out / (p.stem + std::string(ext))).native())});
  p.ready(command, aux_trees);
  auto run = run_limited(command, p.input.deadline, p.input.limits, {}, p.line_sink(), false);
  if (!run.ok()) {
    // The compile goes on to its end, which finds no PDF.
    p.result.not_started = note_start_failure(program, run.fail(), p.result.log);
    return std::nullopt;
  }
  p.result.log += run->output;
  std::error_code ec;
  if (run->limit) {
    p.result.log += limit_text(*run->limit, p.input.limits);
    fs::remove(p.pdf_path, ec);
    return CompileEnd{.limit = run->limit};
  }
  if (!run->success) {
    fs::remove(p.pdf_path, ec);
    if (run->timed_out) {
      p.result.log += kTimeoutText;
      return CompileEnd{.timed_out = true};
    }
    return std::nullopt;
  }
  // The converter checks none of its writes: where the disk did not take some of them, its PDF
  // lacks them though it ends as a whole one does. Its own count of what it wrote, "<n> bytes
  // written", then differs from the PDF's size (a disk that refused writes and took later ones
  // once it had a little room again), and the disk agrees where it has no room for what the
  // converter lost; else its count is its own word that a write failed, which the disk cannot
  // confirm now. Or the disk refuses a write right after it.
  std::optional<WriteRefusal> refused;
  if (const std::optional<uint64_t> lost = bytes_lost(run->output, p.pdf_path)) {
    refused = disk_refusal(p.out, *lost + 1, p.input.disk).value_or(WriteRefusal{p.out, 0});
  } else {
    refused = disk_refusal(p.out, 1, p.input.disk);
  }
  p.converted_on_full_disk = refused.has_value();
  if (!p.disk_refused) p.disk_refused = std::move(refused);
  return std::nullopt;
}

}  // namespace

std::optional<CompileEnd> convert_output(Passes& p, const std::optional<std::string>& trees) {
  if (p.engine == "platex" || p.engine == "uplatex") {
    return convert(p, "dvipdfmx", {}, ".dvi", std::nullopt);
  }
  // xelatex only writes XDV and xdvipdfmx runs once, from an argv, after the last pass: a PDF
  // driver started by every pass would convert (and embed the fonts of) every intermediate
  // pass, and xelatex would start it through a shell that reads some characters of the output
  // folder and the stem specially. It gets the project's trees, as xelatex saw them.
  if (p.engine == "xelatex") return convert(p, "xdvipdfmx", {"-E"}, ".xdv", trees);
  return std::nullopt;
}

CompileEnd judge_output(Passes& p) {
  if (!p.has_pdf()) {
    p.result.log += "编译结束但没有产出 PDF。";
    return CompileEnd{};
  }
  if (p.converted_on_full_disk || !whole_pdf(p.pdf_path)) {
    p.result.log += kCutPdfText;
    return CompileEnd{};
  }
  return CompileEnd{.ok = true, .pdf = true};
}

}  // namespace quor
