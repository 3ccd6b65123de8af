// The table of the eleven built-in templates. Their files are kept as plain files in the folder
// "builtin" beside this source and compiled in by embed_builtin.cmake; the table names them in
// copy order and takes their bytes from there.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "templates/builtin.h"

namespace quor {

namespace {

struct Row {
  std::string_view id;
  std::string_view name;
  std::string_view category;
  std::string_view engine;
  std::initializer_list<std::string_view> paths;  // in copy order
};

BuiltinTemplate make_template(const Row& row) {
  BuiltinTemplate out{row.id, row.name, row.category, "main.tex", row.engine, {}};
  for (std::string_view path : row.paths) {
    std::string key = std::string(row.id) + "/" + std::string(path);
    const std::string_view* content = embedded_builtin_file(key);
    if (content == nullptr) {
      // Only a build that lost a file of the folder gets here; no template may come out short.
      std::fprintf(stderr, "built-in template file %s is missing from the build\n", key.c_str());
      std::abort();
    }
    out.files.push_back({path, *content});
  }
  return out;
}

}  // namespace

const std::vector<BuiltinTemplate>& builtin_templates() {
  static const std::vector<BuiltinTemplate> table = [] {
    const Row rows[] = {
        {"article-zh", "中文论文", "paper", "xelatex", {"main.tex", "refs.bib"}},
        {"article-zh-tw", "繁體中文論文", "paper", "xelatex", {"main.tex", "refs.bib"}},
        {"paper-en", "English Paper", "paper", "xelatex", {"main.tex", "refs.bib"}},
        {"paper-ja", "日本語論文", "paper", "lualatex", {"main.tex", "refs.bib"}},
        {"paper-ko", "한국어 논문", "paper", "xelatex", {"main.tex", "refs.bib"}},
        {"thesis-zh",
         "中文学位论文",
         "thesis",
         "xelatex",
         {"main.tex", "refs.bib", "front/cover.tex", "front/abstract.tex", "front/thanks.tex",
          "chapters/intro.tex", "chapters/related.tex", "chapters/method.tex",
          "chapters/experiment.tex", "chapters/conclusion.tex"}},
        {"report-zh", "中文报告", "report", "xelatex", {"main.tex"}},
        {"resume-zh", "中文简历", "resume", "xelatex", {"main.tex"}},
        {"resume-en", "English Resume", "resume", "xelatex", {"main.tex"}},
        {"slides-zh", "中文幻灯片", "slides", "xelatex", {"main.tex"}},
        {"poster", "Academic Poster", "poster", "xelatex", {"main.tex"}},
    };
    std::vector<BuiltinTemplate> out;
    for (const Row& row : rows) out.push_back(make_template(row));
    return out;
  }();
  return table;
}

}  // namespace quor
