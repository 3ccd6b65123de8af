// fontspec asks for fonts of the TeX trees by family name; real xelatex and lualatex compile such
// a document once the font name map is built and listed in the compile's aux trees, also through
// the service while other users' files lie where kpsewhich looks first.
#include <gtest/gtest.h>

#include "alegreya.h"
#include "build_fixture.h"
#include "compile/driver.h"
#include "core/datadir.h"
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

  CompileResult compile(const std::string& engine, const fs::path& out,
                        std::string_view entry = "main.tex") {
    return compile_passes(PassesInput{
        .engine = engine,
        .project = project.path,
        .entry = entry,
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

// What the map costs a compile, in kpsewhich runs (a wrapper first on the tool search path notes
// each): a pdfLaTeX compile runs none, a new data folder included; with a current map in place,
// the first XeLaTeX compile of the process runs one (the font folders, three variables in one
// run), and the later ones none.
TEST_F(FontspecCompile, KpsewhichRunsTheMapCostsACompile) {
  TempDir bin;
  const fs::path runs = bin.path / "runs.log";
  quor_test::write_script(bin.path / "kpsewhich",
                          "printf 'run: %s\\n' \"$*\" >> '" + runs.string() +
                              "'\nexec /usr/bin/kpsewhich \"$@\"");
  set_tool_env(ToolEnv{{}, bin.path.string() + ":/usr/bin:/bin", false});
  auto taken = [&runs] {
    std::string text = quor_test::read_text(runs);
    std::error_code ec;
    fs::remove(runs, ec);
    return text;
  };
  write_text(project.path / "plain.tex",
             "\\documentclass{article}\n\\begin{document}\nText.\n\\end{document}\n");
  auto compile_plain = [&](const std::string& engine) {
    TempDir out;
    CompileResult result = compile_passes(PassesInput{
        .engine = engine,
        .project = project.path,
        .entry = "plain.tex",
        .out = out.path,
        .deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15),
        .limits = RunLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30}});
    EXPECT_TRUE(result.ok) << result.log;
    return result;
  };
  // The map's runs name its variables or family files; the first compile of the process may run
  // one other, which asks where its TeX variable trees are.
  auto map_runs = [](const std::string& runs) {
    return quor_test::count_occurrences(runs, "TEXMFHOME") +
           quor_test::count_occurrences(runs, ".fontspec");
  };
  for (int i = 0; i < 2; ++i) {
    compile_plain("pdflatex");
    const std::string runs = taken();
    EXPECT_EQ(map_runs(runs), 0u) << "pdflatex compile " << i << ": " << runs;
    EXPECT_LE(quor_test::count_occurrences(runs, "run: "), i == 0 ? 1u : 0u) << runs;
  }
  EXPECT_FALSE(fs::exists(data.path / "fontspec"));

  testing::internal::CaptureStderr();
  ASSERT_EQ(build_fontspec_map(), std::optional<fs::path>(data.path / "fontspec"));
  testing::internal::GetCapturedStderr();
  taken();
  testing::internal::CaptureStderr();
  CompileResult first = compile_plain("xelatex");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("字体映射"), std::string::npos) << "a current map was built again: " << err;
  const std::string first_runs = taken();
  EXPECT_EQ(quor_test::count_occurrences(first_runs, "run: "), 1u) << first_runs;
  EXPECT_EQ(map_runs(first_runs), 1u) << first_runs;
  compile_plain("xelatex");
  EXPECT_EQ(taken(), "");
}

// XeLaTeX in a new data folder while another process holds the map's lock (a `quor build` stopped
// while it builds the map): the compile waits the short wait only, then builds a map of its own
// without the lock and finds Alegreya by its family name. Its log names the lock and who holds
// it; its own map goes with it, and the data folder gets none.
TEST_F(FontspecCompile, WithTheMapsLockHeldXeLaTeXStillFindsAFontByName) {
  if (std::optional<std::string> lacking = quor_test::alegreya_test_unavailable()) {
    GTEST_SKIP() << *lacking;
  }
  // Settled as `quor build` settles it: the compile's own folders go into its "work".
  ASSERT_FALSE(make_data_folder());
  write_text(project.path / "alegreya.tex", quor_test::kAlegreyaDocument);
  quor_test::TakenMapLock held(data.path);
  ASSERT_TRUE(held.fd);
  TempDir out;
  testing::internal::CaptureStderr();
  CompileResult result = compile("xelatex", out.path, "alegreya.tex");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.ok) << result.log.substr(result.log.size() > 3000 ? result.log.size() - 3000 : 0);
  ASSERT_TRUE(result.pdf);
  const std::string fonts = quor_test::pdf_fonts(*result.pdf);
  EXPECT_TRUE(quor_test::embeds_alegreya(fonts)) << fonts;
  ASSERT_EQ(result.warnings.size(), 1u);
  const std::string& warning = result.warnings.front();
  EXPECT_TRUE(result.log.starts_with(warning + "\n"));
  EXPECT_NE(warning.find("锁 " + (data.path / "locks/fontspec").string() + "，进程 " +
                         std::to_string(::getpid())),
            std::string::npos)
      << warning;
  EXPECT_NE(warning.find("这次用给这次编译单独建的映射"), std::string::npos) << warning;
  EXPECT_GE(std::chrono::duration<double>(result.setup).count(),
            std::chrono::duration<double>(kCompileWait).count() - 0.5);
  EXPECT_FALSE(fs::exists(data.path / "fontspec"));
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(data.path / "work", ec)) << "the compile's own map stayed";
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
// The service's map still gives Alegreya its file, and XeLaTeX through the service embeds it;
// also after the map was removed while the service runs.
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

  // The user removes the map while the service runs (rm -rf, as when a cache seems wrong): the
  // next compile does not take the map it kept for gone, but builds it again.
  fs::remove_all(lib->home.data / "fontspec");
  reply = lib->build_and_wait("alegreya");
  log = lib->get("/api/p/alegreya/log/latest");
  ASSERT_EQ(reply["ok"], true) << reply.dump() << "\n" << (log ? log->body : "");
  EXPECT_TRUE(fs::exists(lib->home.data / "fontspec/tex/latex/quor-fontspec/Alegreya.fontspec"));
  pdf = lib->get("/api/p/alegreya/pdf/" + reply["jobId"].get<std::string>());
  ASSERT_TRUE(pdf);
  ASSERT_EQ(pdf->status, 200);
  write_text(lib->home.dir.path / "rebuilt.pdf", pdf->body);
  const std::string again = pdf_fonts(lib->home.dir.path / "rebuilt.pdf");
  EXPECT_TRUE(embeds_alegreya(again)) << again;
}

// The service's start-up refresh of the map waits for another process's build (the test holds the
// map's lock from before the start), and its first compiles go on meanwhile, each within a limit
// far below that wait: a pdfLaTeX compile does not wait at all, and a XeLaTeX compile in a data
// folder without a map waits a short while only (until kCompileWait after the refresh began
// waiting), outside its limit, and its log names the lock.
// Once the lock is let go, the refresh builds the map.
TEST(FontspecService, FirstCompilesGoOnWhileTheStartUpRefreshWaitsForAnotherBuild) {
  const std::string plain =
      "\\documentclass{article}\n\\begin{document}\nText.\n\\end{document}\n";
  std::unique_ptr<TakenMapLock> held;
  fs::path data;
  // Before the service starts, and so before its refresh begins to wait.
  const auto started = std::chrono::steady_clock::now();
  BuildLibrary lib({{"plain", {{"main.tex", plain}}},
                    {"plainxe", {{"main.tex", "% !TEX program = xelatex\n" + plain}}}},
                   "/usr/bin:/bin", json{{"timeoutSecs", 60}},
                   [&](std::map<std::string, std::string>& env) {
                     data = env["QUOR_HOME"];
                     held = std::make_unique<TakenMapLock>(data);
                   });
  ASSERT_TRUE(held && held->fd);
  ASSERT_TRUE(lib.server->serving()) << lib.server->stderr_text();
  const fs::path lock = data / "locks/fontspec";
  // The refresh is at the lock: it goes there at the service's start, a moment's work even on a
  // busy machine.
  ASSERT_TRUE(eventually([&] { return waits_for_flock(lib.server->pid(), lock); },
                         std::chrono::minutes(1)))
      << "the service began no refresh at its start";
  const double wait = std::chrono::duration<double>(quor::kCompileWait).count();

  auto began = std::chrono::steady_clock::now();
  json reply = lib.build_and_wait("plain");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 60);
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  auto plain_log = lib.get("/api/p/plain/log/latest");
  ASSERT_TRUE(plain_log);
  EXPECT_EQ(plain_log->body.find("字体映射"), std::string::npos) << plain_log->body.substr(0, 2000);

  reply = lib.build_and_wait("plainxe");
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
            wait - 0.5);
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  auto log = lib.get("/api/p/plainxe/log/latest");
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->body.starts_with("字体映射：")) << log->body.substr(0, 2000);
  EXPECT_NE(log->body.find("锁 " + lock.string()), std::string::npos) << log->body.substr(0, 2000);

  held.reset();
  EXPECT_TRUE(eventually([&] {
    return lib.server->stderr_text().find("  字体映射: ") != std::string::npos;
  })) << lib.server->stderr_text();
  EXPECT_TRUE(fs::is_directory(data / "fontspec/tex/latex/quor-fontspec"));
}

}  // namespace
}  // namespace quor_test
