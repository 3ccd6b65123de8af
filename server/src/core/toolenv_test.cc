/*
 * Checks the program search, the building of PATH, the environment laid over commands, its
 * adoption from the process and the cutting of output, largely through tables of cases run in a
 * loop. The searches work on real files in temporary folders, and two tests start real children to
 * see which values reach them. The slot is shared by the whole process and cannot be emptied, so a
 * test that depends on it installs its own value first and does not rely on the order of tests.
 */
#include "core/toolenv.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::ScopedEnv;
using quor_test::TempDir;
using quor_test::write_text;

// The default mode makes the file executable, which the script run as a child below needs. Callers
// name files in folders not made yet and count on write_text to make them.
void write_file(const fs::path& file, const std::string& text, fs::perms mode = fs::perms(0755)) {
  write_text(file, text);
  fs::permissions(file, mode);
}

TEST(FindInPath, SearchesEntriesInOrderForRegularFiles) {
  TempDir tmp;
  const fs::path a = tmp.path / "a", b = tmp.path / "b", c = tmp.path / "c";
  fs::create_directories(a / "tool");  // a folder named like the program
  write_file(b / "tool", "#!/bin/sh\n");
  write_file(c / "tool", "#!/bin/sh\n");
  write_file(a / "plain", "no execute bit", fs::perms(0644));
  fs::create_directories(c);
  // The link leads into b, yet the expected result is c / "linked": the search returns the entry
  // joined with the name, not the link's target.
  fs::create_symlink(b / "tool", c / "linked");
  fs::create_symlink(tmp.path / "missing", a / "broken");
  // A regular file of the same name in a later folder shows that the broken link in a does not end
  // the search.
  write_file(c / "broken", "#!/bin/sh\n");

  struct Case {
    std::string list;
    std::string name;
    std::optional<fs::path> want;
  };
  // In the first case a / "tool" is a folder, so b's file is found before c's; the second puts c
  // in front and gets c's file. The last case starts with a folder that does not exist, which is
  // passed over like a folder without the program.
  const std::vector<Case> cases = {
      {a.native() + ":" + b.native() + ":" + c.native(), "tool", b / "tool"},
      {c.native() + ":" + b.native(), "tool", c / "tool"},
      {a.native() + ":" + b.native(), "plain", a / "plain"},  // execute bit not examined
      {c.native(), "linked", c / "linked"},                   // links are followed
      {a.native() + ":" + c.native(), "broken", c / "broken"},  // a broken link is skipped
      {a.native(), "tool", std::nullopt},
      {"", "tool", std::nullopt},
      {tmp.path.native() + "/none:" + b.native(), "tool", b / "tool"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(find_in_path(tc.list, tc.name), tc.want) << tc.list << " " << tc.name;
  }
}

TEST(FindInPath, EmptyEntriesNeverMeanTheWorkingFolder) {
  TempDir tmp;
  write_file(tmp.path / "tool", "#!/bin/sh\n");
  const fs::path b = tmp.path / "b";
  write_file(b / "tool", "#!/bin/sh\n");
  fs::path old = fs::current_path();
  // The working folder now holds a "tool", so reading an empty entry as the working folder would
  // find it and fail the checks below.
  fs::current_path(tmp.path);
  EXPECT_EQ(find_in_path("", "tool"), std::nullopt);
  EXPECT_EQ(find_in_path("::", "tool"), std::nullopt);
  EXPECT_EQ(find_in_path("/nonexistent::" + b.native(), "tool"), b / "tool");
  // The working folder belongs to the whole process, so it is put back for later tests. The checks
  // above are EXPECT, not ASSERT, so this line is reached even when one fails.
  fs::current_path(old);
}

TEST(BuildToolPath, PutsTheTwoFoldersFirstAndKeepsTheRestInOrder) {
  struct Case {
    std::string old;
    std::optional<std::string> want;
  };
  // In the first case "/t/bin/" is dropped as equal to the first folder, while the repeated
  // "/usr/bin" stays. "/t/bin/sub" and "/t" stay because whole paths are compared, not prefixes.
  const std::vector<Case> cases = {
      {"/usr/bin:/t/bin/:/bin:/usr/bin", "/t/bin:/e/bin:/usr/bin:/bin:/usr/bin"},
      {"/t//bin:/e/./bin:/x", "/t/bin:/e/bin:/x"},  // equal as paths
      {"/t/bin/sub:/t", "/t/bin:/e/bin:/t/bin/sub:/t"},
      {"", "/t/bin:/e/bin"},  // no empty entry, so no trailing ":"
      {"::/usr/bin:", "/t/bin:/e/bin:/usr/bin"},
      {"e/bin", "/t/bin:/e/bin:e/bin"},  // relative is not absolute
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(build_tool_path({"/t/bin", "/e/bin"}, tc.old), tc.want) << tc.old;
  }
  EXPECT_EQ(build_tool_path({"/t/b:in", "/e/bin"}, "/usr/bin"), std::nullopt);
  // The trailing ":" would end the joined text in an empty entry, which programs read as the
  // working folder.
  EXPECT_EQ(build_tool_path({"/t/bin", "/e/bin:"}, ""), std::nullopt);
}

TEST(ToolCommand, ResolvesBareNamesOnTheToolPathAndLaysTheEnvironmentOver) {
  TempDir tmp;
  const fs::path t = tmp.path / "t", u = tmp.path / "u";
  // xelatex exists only in the second folder, so finding it shows that the search goes past the
  // first entry.
  write_file(t / "kpsewhich", "#!/bin/sh\n");
  write_file(u / "xelatex", "#!/bin/sh\n");
  const std::string list = t.native() + ":" + u.native() + ":/usr/bin";
  ToolEnv env;
  env.vars = {{"TEXMFHOME", "/d/texmf"}, {"TEXMFVAR", "/d/var"}, {"TEXMFCONFIG", "/d/config"}};
  env.path = list;
  env.managed = true;
  set_tool_env(env);

  // The comparison covers order as well: PATH, the pairs as given, then VARTEXFONTS. The last pair
  // is expected only while the process running the tests has no VARTEXFONTS of its own.
  const std::vector<std::pair<std::string, std::string>> want_env = {
      {"PATH", list}, {"TEXMFHOME", "/d/texmf"}, {"TEXMFVAR", "/d/var"},
      {"TEXMFCONFIG", "/d/config"}, {"VARTEXFONTS", "$TEXMFVAR/fonts"}};
  struct Case {
    fs::path program;
    std::string want;
  };
  // t / "xelatex" does not exist and is still kept, since a program given with a "/" is neither
  // searched for nor checked.
  const std::vector<Case> cases = {
      {"xelatex", (u / "xelatex").native()},
      {"kpsewhich", (t / "kpsewhich").native()},
      {"./xelatex", "./xelatex"},                          // relative path: no search
      {(t / "xelatex").native(), (t / "xelatex").native()},  // absolute: used as given
      {"nosuchtool", "nosuchtool"},
      {"xe\xff", "xe\xff"},  // not UTF-8
  };
  for (const auto& tc : cases) {
    Command command = tool_command(tc.program);
    EXPECT_EQ(command.program, tc.want);
    EXPECT_TRUE(command.args.empty());
    // The environment is the same in each case, whether or not the program was found.
    EXPECT_EQ(command.env, want_env);
  }
  EXPECT_TRUE(tool_env_installed());
  EXPECT_EQ(tool_search_path(), list);

  // A caller's later variable wins, in the child as well.
  Command command = tool_command("sh");
  // A fixed shell takes the place of the program, while the environment laid over by tool_command
  // stays in the command.
  command.program = "/bin/sh";
  command.args = {"-c", "printf '%s|%s|%s|%s' \"$PATH\" \"$TEXMFHOME\" \"$TEXMFCONFIG\" \"$TEXMFVAR\""};
  // The command now holds TEXMFVAR twice, "/d/var" and then "/mine"; the output below shows that
  // the child sees the later one.
  command.env.emplace_back("TEXMFVAR", "/mine");
  // The deadline keeps a hanging child from blocking the test run.
  auto run = run_limited(command, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->output, list + "|/d/texmf|/d/config|/mine");
}

TEST(ToolCommand, EmptyEnvironmentSearchesTheProcessPathAndChangesNothing) {
  TempDir tmp;
  const fs::path a = tmp.path / "a", b = tmp.path / "b";
  fs::create_directories(a);
  write_file(b / "xelatex", "#!/bin/sh\necho \"$QUOR_TOOLENV_MARK\"\n");
  // An earlier test may have left a managed value in the slot, whose path would be searched
  // instead of the process PATH.
  set_tool_env(ToolEnv{});
  ScopedEnv path("PATH", a.native() + ":" + b.native() + ":/usr/bin:/bin");
  // The script prints this variable, which is not part of the command's environment, so its output
  // shows that the child still inherits the process's variables.
  ScopedEnv mark("QUOR_TOOLENV_MARK", "inherited");
  Command command = tool_command("xelatex");
  EXPECT_EQ(command.program, (b / "xelatex").native());
  // Only the folder for generated fonts, which would otherwise be Debian's shared one.
  EXPECT_EQ(command.env, (std::vector<std::pair<std::string, std::string>>{
                             {"VARTEXFONTS", "$TEXMFVAR/fonts"}}));
  auto run = run_limited(command, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->output, "inherited\n");
}

TEST(ToolEnvVar, PairFirstThenProcessEnvironment) {
  ScopedEnv home("TEXMFHOME", "/process/texmf");
  ScopedEnv var("TEXMFVAR", "/process/var");
  // Unset for this test, so that an answer for the lower-case name could come only from a lookup
  // that ignores case.
  ScopedEnv lower("texmfhome", std::nullopt);
  ToolEnv env;
  // The name appears twice to show that the first pair is the one returned.
  env.vars = {{"TEXMFHOME", "/pair/texmf"}, {"TEXMFHOME", "/second/texmf"}};
  env.managed = true;
  set_tool_env(env);
  EXPECT_EQ(tool_env_var("TEXMFHOME"), "/pair/texmf");
  EXPECT_EQ(tool_env_var("TEXMFVAR"), "/process/var");
  EXPECT_EQ(tool_env_var("texmfhome"), std::nullopt);
  set_tool_env(ToolEnv{});
  EXPECT_EQ(tool_env_var("TEXMFHOME"), "/process/texmf");
}

TEST(AdoptProcessToolEnv, TakesTheManagedTreeFromTheProcess) {
  TempDir tmp;
  const fs::path tl_bin = tmp.path / "tl" / "bin" / "x86_64-linux";
  write_file(tl_bin / "tlmgr", "#!/bin/sh\n");
  // PATH will name the tree through this link, so the expected canonical folder comes out only if
  // the link is resolved.
  fs::create_symlink(tl_bin, tmp.path / "tlbin-link");
  const fs::path home = tmp.path / "user" / "texmf";
  const fs::path canonical_bin = fs::canonical(tl_bin);
  // Built from the unresolved temporary path, because the engine folder is derived from the text
  // of TEXMFHOME. It is never created, as adoption does not look for it.
  const fs::path engine = tmp.path / "user" / "engine" / "bin" / "x86_64-linux";

  struct Case {
    bool managed;
    std::optional<std::string> path, texmfhome, texmfvar, texmfcache;
    std::optional<std::string> want_path;
    std::vector<std::pair<std::string, std::string>> want_vars;
  };
  // The link's text differs from the canonical folder, and same_path resolves nothing, so this
  // entry remains in the expected PATH behind the two front folders.
  const std::string process_path = (tmp.path / "tlbin-link").native() + ":/usr/bin:/bin";
  // The second case ends TEXMFHOME in "/" and must give the same engine folder; its TEXMFCACHE is
  // already set, so no pair is added. The third lacks TEXMFHOME and the fourth a tlmgr, and either
  // is enough to leave the path none. The last is unmanaged and ignores the variables.
  const std::vector<Case> cases = {
      {true, process_path, home.native(), "/v", std::nullopt,
       canonical_bin.native() + ":" + engine.native() + ":" + process_path,
       {{"TEXMFCACHE", "/v"}}},
      {true, process_path, home.native() + "/", "/v", "/c",
       canonical_bin.native() + ":" + engine.native() + ":" + process_path, {}},
      {true, process_path, std::nullopt, "/v", std::nullopt, std::nullopt,
       {{"TEXMFCACHE", "/v"}}},
      {true, (tmp.path / "no-tlmgr").native(), home.native(), std::nullopt, std::nullopt,
       std::nullopt, {}},
      {false, process_path, home.native(), "/v", std::nullopt, std::nullopt, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    ScopedEnv path("PATH", tc.path);
    ScopedEnv texmfhome("TEXMFHOME", tc.texmfhome);
    ScopedEnv texmfvar("TEXMFVAR", tc.texmfvar);
    ScopedEnv texmfcache("TEXMFCACHE", tc.texmfcache);
    // Replaces the whole slot, so no path or pair from the case before can carry over.
    adopt_process_tool_env(tc.managed);
    auto env = current_tool_env();
    EXPECT_EQ(env->managed, tc.managed) << i;
    EXPECT_EQ(env->path, tc.want_path) << i;
    EXPECT_EQ(env->vars, tc.want_vars) << i;
  }
}

TEST(TailLines, KeepsTheLastLines) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  // "a\n\nb" splits into "a", "" and "b", and the last two join to "\nb". "a\nb\n\n" ends in one
  // empty line, because only the final newline starts no further one, so n = 1 gives the empty
  // text.
  const std::vector<Case> cases = {
      {"a\r\nb\nc\n", 2, "b\nc"},
      {"only", 5, "only"},
      {"", 3, ""},
      {"a\nb\n", 0, ""},
      {"a\n\nb", 2, "\nb"},  // an empty line in the middle is a line
      {"a\rb\n", 1, "a\rb"},  // a lone CR does not end a line
      {"a\nb\n\n", 1, ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tail_lines(tc.text, tc.n), tc.want) << tc.text;
  }
}

}  // namespace
}  // namespace quor
