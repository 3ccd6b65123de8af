// Where the TeX programs that the system runs outside a compile work: each of the real programs
// (behind wrappers that note the folder they were started in) through the code that runs it, with
// files planted in the temporary folder and in the folder the test was started from, as another
// user would plant them there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/datadir.h"
#include "core/toolenv.h"
#include "core/workfolder.h"
#include "tex/detect.h"
#include "tex/engine_files.h"
#include "tex/engine_formats.h"
#include "tex/fontfile.h"
#include "texlive/fontmaps.h"
#include "texlive/inventory.h"
#include "texlive/lookup.h"
#include "texlive/root.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::read_text;
using quor_test::TempDir;
using quor_test::write_script;

TEST(ToolFolders, NoTexProgramRunsInAFolderItDidNotMakeForThatRun) {
  ASSERT_FALSE(make_data_folder());
  const fs::path work = fs::canonical(std::getenv("QUOR_HOME")) / "work";
  TempDir dir;
  quor_test::PlantedFolders planted(dir.path);
  for (const char* name : {"latex.ltx", "pdflatex.ini", "article.cls", "texmf.cnf",
                           "HaranoAjiMincho-Regular.otf"}) {
    planted.plant(name, "");
  }
  const fs::path bin = dir.path / "bin";
  const fs::path log = dir.path / "folders.log";
  const std::vector<std::string> programs = {"kpsewhich", "fmtutil-user", "updmap-user", "tlmgr"};
  for (const std::string& program : programs) {
    write_script(bin / program, "printf '%s %s |%s|\\n' " + program +
                                    " \"$(pwd -P)\" \"$(ls -A | tr '\\n' ' ')\" >> '" +
                                    log.string() + "'\nexec /usr/bin/" + program + " \"$@\"");
  }
  const fs::path user = dir.path / "user";
  set_tool_env(ToolEnv{{{"TEXMFHOME", (user / "texmf").string()},
                        {"TEXMFVAR", (user / "texmf-var").string()},
                        {"TEXMFCONFIG", (user / "texmf-config").string()}},
                       bin.string() + ":/usr/bin:/bin",
                       false});
  const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::minutes(15); };
  // The user tree declares a map that its updmap configuration does not list yet; another user
  // has put a map of that name in the temporary folder and in the folder this test started from.
  quor_test::write_text(user / "texmf" / "tlpkg" / "texlive.tlpdb",
                        "name quorfolders\nexecute addMap quorfolders.map\n");
  quor_test::write_text(
      user / "texmf" / "fonts" / "map" / "dvips" / "quorfolders" / "quorfolders.map", "");
  planted.plant("quorfolders.map", "planted ptmr8r Times-Roman <planted.pfb\n");

  struct Row {
    const char* what;
    const char* program;
    std::function<void()> run;
  };
  const Row rows[] = {
      {"the lookup of missing files", "kpsewhich", [] { (void)kpsewhich_probe({"article.cls"}); }},
      {"the font folders", "kpsewhich", [] { (void)font_dirs(); }},
      {"the Japanese embedding check", "kpsewhich", [] { (void)haranoaji_found(); }},
      {"the kernel probe", "kpsewhich", [&] { (void)probe_own_tex(bin.string() + ":/usr/bin"); }},
      {"the TeX Live root", "kpsewhich",
       [&] { (void)texlive_root_from_tlmgr(bin / "tlmgr"); }},
      {"an engine format", "fmtutil-user",
       [&] { (void)build_format(user / "texmf-var", {{"pdflatex", "pdftex"}}, deadline()); }},
      {"the font maps", "updmap-user",
       [&] { (void)run_updmap(bin / "updmap-user", deadline(), {"--listmaps"}); }},
      {"the user tree's font maps", "updmap-user", [] { (void)setup_case_font_maps(); }},
      {"the package inventory", "tlmgr", [&] { (void)tlmgr_info_installed(bin / "tlmgr", false); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::error_code ignored;
    fs::remove(log, ignored);
    row.run();
    std::istringstream lines(read_text(log));
    std::string line;
    size_t runs = 0;
    while (std::getline(lines, line)) {
      SCOPED_TRACE(line);
      std::istringstream words(line);
      std::string program, folder;
      words >> program >> folder;
      if (program != row.program) continue;
      ++runs;
      EXPECT_EQ(fs::path(folder).parent_path(), work);
      // Nothing in it but Quor's mark.
      EXPECT_TRUE(line.ends_with(" |" + std::string(kFolderMark) + " |"));
      EXPECT_FALSE(fs::exists(folder));    // and gone after the run
    }
    EXPECT_GT(runs, 0u) << read_text(log);
  }
}

}  // namespace
}  // namespace quor
