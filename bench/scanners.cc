// The text scanners that read whole sources, timed on 64 KiB and 4 MiB inputs beside `grep`
// reading the same file once (the cost of one pass over the bytes):
// - the symbol index's bibliography scan on a .bib of ordinary entries;
// - the symbol index's label scan and outline on a .tex of headings and labels (the outline
//   through scan_outline, which reads the file itself);
// - the dependency prescan on an ordinary source, and on one long line of bare "\input a ".
// A scan that looked at each entry's file from its start again, or at a line again for every
// command on it, grows with the square of its input; these grow with the input. Prints times
// and the ratios quor / grep; never fails on the numbers.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bench_util.h"
#include "library/symbols.h"
#include "library/tex_comments.h"
#include "tex/prescan.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `unit(i)` repeated until the text holds `bytes` bytes (cut there).
std::string repeated(size_t bytes, const std::function<std::string(size_t)>& unit) {
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += unit(i);
  out.resize(bytes);
  return out;
}

std::string bib(size_t bytes) {
  return repeated(bytes, [](size_t i) {
    std::string n = std::to_string(i);
    return "@article{key" + n + ",\n  title = {On the {Title} " + n +
           "},\n  author = \"A. Author and B. Author\",\n  journal = {Journal},\n  year = 2020\n}\n\n";
  });
}

std::string tex(size_t bytes) {
  return repeated(bytes, [](size_t i) {
    std::string n = std::to_string(i);
    return "\\section{Section " + n + "}\\label{sec:" + n +
           "}\nSome text with a reference~\\ref{sec:" + n + "} and a 50\\% share.\n% a comment\n";
  });
}

std::string preamble(size_t bytes) {
  return repeated(bytes, [](size_t i) {
    std::string n = std::to_string(i);
    return "\\usepackage[opt]{pkg" + n + "}\\input{chapter" + n +
           "}\n\\includegraphics[width=3cm]{fig" + n + "}\n";
  });
}

std::string input_line(size_t bytes) {
  return repeated(bytes, [](size_t) { return std::string("\\input a "); });
}

// The median of three runs of `work`, in milliseconds.
double time_ms(const std::function<void()>& work) {
  std::vector<double> samples;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    work();
    samples.push_back(ms_since(start));
  }
  return median_ms(samples);
}

}  // namespace

int main() {
  fs::path folder = make_bench_folder("quor-bench-scanners-");
  if (folder.empty()) return 1;
  struct Input {
    const char* name;
    std::function<std::string(size_t)> make;
    const char* pattern;  // what grep counts in the same file
    std::function<size_t(const std::string&, const fs::path&)> scan;
  };
  const Input inputs[] = {
      {"symbols: .bib entries", bib, "@",
       [](const std::string& text, const fs::path&) {
         std::vector<quor::BibItem> out;
         quor::scan_bib(text, "refs.bib", out);
         return out.size();
       }},
      {"symbols: .tex labels", tex, "\\\\label",
       [](const std::string& text, const fs::path&) {
         std::vector<quor::LabelItem> out;
         quor::scan_labels(quor::strip_comments(text), "main.tex", out);
         return out.size();
       }},
      {"symbols: .tex outline", tex, "\\\\section",
       [](const std::string&, const fs::path& root) {
         std::set<std::string> visited;
         std::vector<quor::OutlineItem> items;
         quor::scan_outline(root, "input.txt", visited, items, 0);
         return items.size();
       }},
      {"prescan: preamble", preamble, "\\\\usepackage",
       [](const std::string& text, const fs::path&) {
         quor::Prescan p = quor::prescan_tex(text);
         return p.files.size() + p.inputs.size() + p.graphics.size();
       }},
      {"prescan: one line of \\input a", input_line, "\\\\input",
       [](const std::string& text, const fs::path&) {
         return quor::prescan_tex(text).inputs.size();
       }},
  };
  std::printf("text scanners against one pass of grep -c over the same file (medians of 3)\n");
  std::printf("%-32s %8s %12s %12s %9s %8s\n", "input", "size", "quor", "grep -c", "ratio",
              "items");
  for (const Input& input : inputs) {
    for (size_t bytes : {size_t{64} << 10, size_t{4} << 20}) {
      std::string text = input.make(bytes);
      fs::path file = folder / "input.txt";
      FILE* f = std::fopen(file.c_str(), "wb");
      if (!f) return 1;
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
      size_t items = 0;
      double quor_ms = time_ms([&] { items = input.scan(text, folder); });
      double grep_ms =
          time_ms([&] { run_quiet({"grep", "-c", "--", input.pattern, file.string()}); });
      std::printf("%-32s %5zu KiB %9.2f ms %9.2f ms %9.2f %8zu\n", input.name, bytes >> 10, quor_ms,
                  grep_ms, quor_ms / grep_ms, items);
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
