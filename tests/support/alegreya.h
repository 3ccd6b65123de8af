// A document that asks fontspec for Alegreya by its family name, and what a test of it needs.
// TeX Live ships Alegreya (OpenType, fonts/opentype/huerta/alegreya) without a .fontspec file,
// and fontconfig does not know it: XeLaTeX finds it by name only through the font name map.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "test_support.h"

namespace quor_test {

inline constexpr const char* kAlegreyaDocument =
    "% !TEX program = xelatex\n"
    "\\documentclass{article}\n"
    "\\usepackage{fontspec}\n"
    "\\setmainfont{Alegreya}\n"
    "\\begin{document}\n"
    "Set in Alegreya, asked for by its family name.\n"
    "\\end{document}\n";

// Why this machine cannot run such a test (for GTEST_SKIP), or none: Debian's TeX Live must hold
// Alegreya's fonts and no Alegreya.fontspec, and pdffonts (poppler-utils) must be there.
inline std::optional<std::string> alegreya_test_unavailable() {
  TempDir empty("quor-alegreya-probe-");
  std::optional<std::string> font = program_output(empty.path, {"kpsewhich", "Alegreya-Regular.otf"});
  if (!font || !font->starts_with("/")) return "kpsewhich finds no Alegreya-Regular.otf";
  std::optional<std::string> own = program_output(empty.path, {"kpsewhich", "Alegreya.fontspec"});
  if (!own || !own->empty()) return "TeX Live ships an Alegreya.fontspec here";
  if (!program_output(empty.path, {"pdffonts", "-v"})) return "no pdffonts (poppler-utils)";
  return std::nullopt;
}

// The font list pdffonts gives for `pdf` (empty when it gives none).
inline std::string pdf_fonts(const std::filesystem::path& pdf) {
  return program_output(pdf.parent_path(), {"pdffonts", pdf.string()}).value_or("");
}

// Whether that list names an embedded face of Alegreya: a subset ("ABCDEF+Alegreya-Regular")
// marked embedded.
inline bool embeds_alegreya(const std::string& fonts) {
  size_t at = fonts.find("+Alegreya-Regular");
  if (at == std::string::npos) return false;
  std::string line = fonts.substr(at, fonts.find('\n', at) - at);
  return line.find(" yes ") != std::string::npos;
}

}  // namespace quor_test
