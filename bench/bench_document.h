// The document of the build benchmarks: 30 pages with cross-references and a bibtex
// bibliography citing 19 of its 20 entries, a one-word edit of it, and a new citation.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

inline void write_document(const std::filesystem::path& folder) {
  std::ofstream bib(folder / "refs.bib");
  for (int i = 0; i < 20; ++i) {
    bib << "@article{ref" << i << ",\n  author = {Author " << i << " and Other Person},\n"
        << "  title = {On Topic Number " << i << "},\n  journal = {Journal of Tests},\n"
        << "  year = {" << 1990 + i << "},\n  volume = {" << i + 1 << "},\n  pages = {1--10}\n}\n";
  }
  std::ofstream tex(folder / "main.tex");
  tex << "\\documentclass{article}\n\\usepackage{natbib}\n\\begin{document}\n"
      << "\\tableofcontents\n";
  const char* paragraph =
      "The quick brown fox jumps over the lazy dog while the compiler counts its passes, "
      "and every sentence here only fills the page so that the engine has real work to do. ";
  for (int section = 0; section < 30; ++section) {
    tex << "\\section{Part " << section << "}\\label{sec:" << section << "}\n";
    for (int p = 0; p < 5; ++p) {
      for (int s = 0; s < 4; ++s) tex << paragraph;
      tex << "See Section~\\ref{sec:" << (section + 7) % 30 << "} on page~\\pageref{sec:"
          << (section + 3) % 30 << "} and \\citet{ref" << (section + p) % 19 << "}.\n\n";
    }
    tex << "\\newpage\n";
  }
  tex << "\\bibliographystyle{plainnat}\n\\bibliography{refs}\n\\end{document}\n";
}

// Changes the first "brown" of the document into "black": a one-word edit.
inline void edit_one_word(const std::filesystem::path& folder) {
  std::ifstream in(folder / "main.tex");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  text.replace(text.find("brown"), 5, "black");
  std::ofstream(folder / "main.tex") << text;
}

// Cites ref19, which the document did not cite yet, after the first "lazy dog".
inline void add_citation(const std::filesystem::path& folder) {
  std::ifstream in(folder / "main.tex");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  size_t at = text.find("lazy dog") + 8;
  text.insert(at, " \\citep{ref19}");
  std::ofstream(folder / "main.tex") << text;
}

}  // namespace
