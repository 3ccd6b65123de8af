// fontspec asks for fonts of the TeX trees by family name; real xelatex and lualatex compile such
// a document once the font name map is built and listed in the compile's aux trees, also through
// the service while other users' files lie where kpsewhich looks first.
#include <gtest/gtest.h>

#include "alegreya.h"
#include "build_fixture.h"
#include "compile/driver.h"
#include "core/runner.h"
#include "core/toolenv.h"
#include "tex/fontmap.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::ScopedEnv;
using quor_test::TempDir;
using quor_test::write_text;

// FandolSong is a TeX Live font that fontconfig does not know and that ships no .fontspec file.
constexpr const char* kDocument =
    "\\documentclass{article}\n"
    "\\usepackage{fontspec}\n"
    "\\setmainfont{FandolSong}\n"
    "\\begin{document}\n"
    "Plain text and \\textbf{bold text}.\n"
    "\\end{document}\n";

struct FontspecCompile : ::testing::Test {
  TempDir home;
  TempDir data;
  TempDir project;
  ScopedEnv home_variable{"HOME", home.path.string()};
  ScopedEnv data_variable{"QUOR_HOME", data.path.string()};

  void SetUp() override {
    set_tool_env(ToolEnv{});
    write_text(project.path / "main.tex", kDocument);
  }

  CompileResult compile(const std::string& engine, const fs::path& out) {
    return compile_passes(PassesInput{
        .engine = engine,
        .project = project.path,
        .entry = "main.tex",
        .out = out,
        .deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15),
        .limits = RunLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30}});
  }
};

// The compile driver gets the map itself, with nothing set up for it (as in `quor build`): the
// first compile of the process (this test runs in a process of its own, as every test does)
// builds it, with its one line on standard error, and the later ones take the tree it keeps.
TEST_F(FontspecCompile, TheFirstCompileBuildsTheFontNameMap) {
  // Without the map xelatex cannot find the family by its name.
  TempDir alone;
  write_text(alone.path / "main.tex", kDocument);
  Command xelatex = tool_command("xelatex");
  xelatex.args = {"-interaction=nonstopmode", "-halt-on-error", "main.tex"};
  xelatex.cwd = alone.path;
  Result<RunOutput> without =
      run_limited(xelatex, std::chrono::steady_clock::now() + std::chrono::minutes(15));
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE(without->success);
  EXPECT_NE(without->output.find("FandolSong"), std::string::npos) << without->output;

  for (const char* engine : {"xelatex", "lualatex"}) {
    SCOPED_TRACE(engine);
    TempDir out;
    testing::internal::CaptureStderr();
    CompileResult with = compile(engine, out.path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(with.ok) << with.log.substr(with.log.size() > 3000 ? with.log.size() - 3000 : 0);
    ASSERT_TRUE(with.pdf);
    EXPECT_TRUE(fs::is_regular_file(*with.pdf));
    EXPECT_EQ(quor_test::count_occurrences(err, "  字体映射: "),
              std::string(engine) == "xelatex" ? 1u : 0u)
        << err;
  }
  EXPECT_TRUE(fs::exists(data.path / "fontspec/tex/latex/quor-fontspec/FandolSong.fontspec"));
}

}  // namespace
}  // namespace quor

namespace quor_test {
namespace {

// The working folder of this test program set to `folder` for the life of the object, so that a
// program started meanwhile starts there.
struct WorkingFolderOf {
  fs::path before = fs::current_path();
  explicit WorkingFolderOf(const fs::path& folder) { fs::current_path(folder); }
  ~WorkingFolderOf() { fs::current_path(before); }
  WorkingFolderOf(const WorkingFolderOf&) = delete;
  WorkingFolderOf& operator=(const WorkingFolderOf&) = delete;
};

// Another user may put an empty Alegreya.fontspec into the shared temporary folder and into the
// folder the service was started from; kpsewhich run in either names it ("./Alegreya.fontspec").
// The service's map still gives Alegreya its file, and XeLaTeX through the service embeds it.
TEST(FontspecService, FamilyFilesPlantedWhereKpsewhichLooksFirstHideNoFamily) {
  if (std::optional<std::string> lacking = alegreya_test_unavailable()) GTEST_SKIP() << *lacking;
  TempDir temporary("quor-planted-tmp-");
  TempDir started_in("quor-planted-cwd-");
  for (const fs::path& folder : {temporary.path, started_in.path}) {
    write_text(folder / "Alegreya.fontspec", "");
  }
  std::unique_ptr<BuildLibrary> lib;
  {
    WorkingFolderOf cwd(started_in.path);
    lib = std::make_unique<BuildLibrary>(
        std::vector<std::pair<std::string, ProjectFiles>>{
            {"alegreya", {{"main.tex", kAlegreyaDocument}}}},
        "/usr/bin:/bin", json::object(),
        [&](std::map<std::string, std::string>& env) { env["TMPDIR"] = temporary.path.string(); });
  }
  ASSERT_TRUE(lib->server->serving()) << lib->server->stderr_text();
  json reply = lib->build_and_wait("alegreya");
  auto log = lib->get("/api/p/alegreya/log/latest");
  ASSERT_EQ(reply["ok"], true) << reply.dump() << "\n" << (log ? log->body : "");
  EXPECT_TRUE(fs::exists(lib->home.data / "fontspec/tex/latex/quor-fontspec/Alegreya.fontspec"));
  auto pdf = lib->get("/api/p/alegreya/pdf/" + reply["jobId"].get<std::string>());
  ASSERT_TRUE(pdf);
  ASSERT_EQ(pdf->status, 200);
  write_text(lib->home.dir.path / "built.pdf", pdf->body);
  const std::string fonts = pdf_fonts(lib->home.dir.path / "built.pdf");
  EXPECT_TRUE(embeds_alegreya(fonts)) << fonts;
}

}  // namespace
}  // namespace quor_test
