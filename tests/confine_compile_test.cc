// A compile may write only beneath its output and project folders and its project's own TeX
// variable tree: real lualatex whose Lua code writes to an absolute path and to "../" leaves no
// file there while a fontspec document still compiles, and makeindex started through \write18
// cannot be told to write outside.
#include <gtest/gtest.h>

#include "compile/confine.h"
#include "compile/driver.h"
#include "core/landlock.h"
#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::ScopedEnv;
using quor_test::TempDir;
using quor_test::write_text;

struct ConfinedCompile : ::testing::Test {
  TempDir home;
  TempDir data;
  TempDir top;  // holds the project, the output folder and a folder outside both
  fs::path project = top.path / "project";
  fs::path out = top.path / "out";
  fs::path outside = top.path / "outside";
  ScopedEnv home_variable{"HOME", home.path.string()};
  ScopedEnv data_variable{"QUOR_HOME", data.path.string()};

  void SetUp() override {
    if (landlock_abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
    set_tool_env(ToolEnv{});
    fs::create_directories(out);
    fs::create_directories(outside);
  }

  CompileResult compile(const std::string& engine) {
    return compile_passes(PassesInput{
        .engine = engine,
        .project = project,
        .entry = "main.tex",
        .out = out,
        .deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15),
        .limits = RunLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30}});
  }
};

std::string tail(const std::string& log) {
  return log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

TEST_F(ConfinedCompile, LuaWritesOutsideFailWhileFontspecCompiles) {
  // Each io.open reports whether it got the file into the PDF's log line.
  write_text(project / "main.tex",
             "% !TEX program = lualatex\n\\documentclass{article}\n\\usepackage{fontspec}\n"
             "\\begin{document}\n\\directlua{\n"
             "  for _, name in ipairs({'" + (outside / "abs.txt").string() + "', '../escaped.txt',"
             " '" + (out / "allowed.txt").string() + "', 'inside.txt'}) do\n"
             "    local f = io.open(name, 'w')\n"
             "    texio.write_nl('quor-probe ' .. name .. ' ' .. (f and 'opened' or 'refused'))\n"
             "    if f then f:write('x') f:close() end\n"
             "  end}\n"
             "Text in the main font.\n\\end{document}\n");
  CompileResult result = compile("lualatex");
  EXPECT_TRUE(result.ok) << tail(result.log);
  EXPECT_FALSE(fs::exists(outside / "abs.txt")) << tail(result.log);
  EXPECT_FALSE(fs::exists(top.path / "escaped.txt")) << tail(result.log);
  EXPECT_TRUE(fs::exists(out / "allowed.txt")) << tail(result.log);
  EXPECT_TRUE(fs::exists(project / "inside.txt")) << tail(result.log);
  EXPECT_EQ(result.log.find(kUnconfinedText), std::string::npos);
}

TEST_F(ConfinedCompile, ShellEscapeToolsStayInside) {
  write_text(project / "words.idx", "\\indexentry{alpha}{1}\n");
  write_text(project / "main.tex",
             "\\documentclass{article}\n\\begin{document}\n"
             "\\immediate\\write18{makeindex -o " + (outside / "abs.ind").string() + " words.idx}\n"
             "\\immediate\\write18{makeindex -o ../escaped.ind words.idx}\n"
             "\\immediate\\write18{makeindex -o inside.ind words.idx}\n"
             "Index probes.\n\\end{document}\n");
  for (const char* engine : {"pdflatex", "xelatex"}) {
    SCOPED_TRACE(engine);
    CompileResult result = compile(engine);
    EXPECT_TRUE(result.ok) << tail(result.log);
    EXPECT_FALSE(fs::exists(outside / "abs.ind"));
    EXPECT_FALSE(fs::exists(top.path / "escaped.ind"));
    EXPECT_TRUE(fs::exists(project / "inside.ind")) << tail(result.log);
    fs::remove(project / "inside.ind");
  }
}

// The confinement of a compile: the output folder, the project folder by its descriptor, the
// project's own variable tree and the devices TeX uses; the user's variable trees stay
// read-only. TMPDIR is the output folder and the TeX variables point into the project's tree.
TEST(CompileConfinement, WritesBeneathOutputProjectOwnTreeAndDevices) {
  quor_test::ToolEnvReset reset;
  TempDir dir;
  ScopedEnv data_variable{"QUOR_HOME", (dir.path / "data").string()};
  set_tool_env(ToolEnv{.vars = {{"TEXMFVAR", (dir.path / "var").string()},
                                {"TEXMFCONFIG", (dir.path / "config").string()}}});
  fs::create_directories(dir.path / "project");
  UniqueFd project = open_project_folder(dir.path / "project");
  ASSERT_TRUE(project);
  CompileConfinement confined =
      compile_confinement(dir.path / "out", project.get(), dir.path / "project");
  const Confinement& confinement = confined.confinement;
  const auto& w = confinement.write_beneath;
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[0], dir.path / "out");
  EXPECT_EQ(confinement.write_beneath_fd, project.get());
  EXPECT_EQ(std::find(w.begin(), w.end(), dir.path / "project"), w.end());
  EXPECT_EQ(w[1], project_var_tree(dir.path / "project"));
  EXPECT_EQ(w[1], confined.tree.path());
  EXPECT_EQ(w[1].parent_path().parent_path(), dir.path / "data");
  EXPECT_TRUE(fs::is_directory(w[1]));
  EXPECT_NE(project_var_tree(dir.path / "other"), w[1]);
  for (const fs::path& refused : {dir.path / "var", dir.path / "config", fs::path("/dev")}) {
    EXPECT_EQ(std::find(w.begin(), w.end(), refused), w.end()) << refused;
  }
  EXPECT_NE(std::find(w.begin(), w.end(), fs::path("/dev/null")), w.end());
  EXPECT_TRUE(confinement.read_beneath.empty());
  Command command;
  confine_compile_command(command, confinement);
  ASSERT_TRUE(command.confine);
  auto value = [&](const std::string& name) {
    std::string found;
    for (const auto& [key, text] : command.env) {
      if (key == name) found = text;
    }
    return found;
  };
  EXPECT_EQ(value("TEXMFVAR"), w[1].string());
  EXPECT_EQ(command.env.back(), (std::pair<std::string, std::string>{"TMPDIR", (dir.path / "out").string()}));
}

}  // namespace
}  // namespace quor
