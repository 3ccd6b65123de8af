#include "texlive/tlmgr.h"

#include <gtest/gtest.h>

#include "core/toolenv.h"
#include "tex/prescan.h"
#include "test_support.h"
#include "texlive/install.h"
#include "texlive/progress.h"
#include "texlive/tltext.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

TEST(CollectOutputLines, PicksValidPackageNamesOnce) {
  std::string text =
      "tlmgr: package foo is not relocatable, cannot install it in user mode!\r\n"
      "tlmgr: package foo is not relocatable, cannot install it in user mode!\n"
      "tlmgr: package  is not relocatable\n"
      "tlmgr: package -x is not relocatable\n"
      "tlmgr: package " + std::string(65, 'a') + " is not relocatable\n"
      "tlmgr: package a;rm is not relocatable\n"
      "tlmgr: package bar.baz_2 is not relocatable\n";
  EXPECT_EQ(collect_output_lines(text, "package ", std::string_view(" is not relocatable")),
            (std::vector<std::string>{"foo", "bar.baz_2"}));
  EXPECT_EQ(collect_output_lines("tlmgr: unknown package: nope  \nunknown package: \n",
                                 "unknown package: ", std::nullopt),
            (std::vector<std::string>{"nope"}));
}

TEST(ClassifyNetworkFailure, LooksForKnownPhrasesInAnyCase) {
  EXPECT_TRUE(classify_network_failure("curl: (7) Failed to connect: Connection Refused"));
  EXPECT_TRUE(classify_network_failure("TLPDB: could not get texlive.tlpdb from x"));
  EXPECT_FALSE(classify_network_failure(""));
  EXPECT_FALSE(classify_network_failure("package foo is not relocatable"));
}

TEST(PackageNameRule, LengthLeadingDashAndCharacters) {
  EXPECT_TRUE(valid_package_name(std::string(64, 'a')));
  EXPECT_TRUE(valid_package_name("a-b.c_9"));
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("-a"),
                          std::string("a+b"), std::string("é"), std::string("a b"),
                          std::string("a/b")}) {
    EXPECT_FALSE(valid_package_name(bad)) << bad;
  }
}

// A fake tlmgr that records its arguments and environment: the runner's command lines.
TEST(TlmgrRunner, DirectCommandLineAndEnvironment) {
  quor_test::TempDir dir;
  fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  fs::path log = dir.path / "log";
  quor_test::write_text(bin / "tlmgr", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " +
                                           log.string() + "\necho \"$PERL5OPT|$TMPDIR|$TEMP\" >> " +
                                           log.string() + "\nexit 3\n");
  fs::permissions(bin / "tlmgr", fs::perms::owner_all);
  ToolEnv env;
  env.path = bin.string() + ":/usr/bin:/bin";
  env.managed = true;
  set_tool_env(env);
  begin_install({"a"});
  fs::path temp;
  with_install_progress([&](InstallProgress& p) { temp = p.temp_dir; });
  auto outcome = run_tlmgr_commands(bin / "tlmgr", {{"install", "a", "b"}, {"never"}}, true, false,
                                    std::string("http://127.0.0.1:1/tl"), true,
                                    Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(std::holds_alternative<TlmgrRun>(outcome));
  const TlmgrRun& run = std::get<TlmgrRun>(outcome);
  EXPECT_FALSE(run.success);
  EXPECT_FALSE(run.elevated);
  EXPECT_EQ(quor_test::read_text(log),
            "--usermode\n--repository\nhttp://127.0.0.1:1/tl\ninstall\na\nb\n"
            "-MIO::Handle;STDOUT->autoflush(1)|" + temp.string() + "|" + temp.string() + "\n");
  end_install();
}

TEST(TlmgrRunner, ElevatedRunWithoutPkexecRefusesBeforeRunning) {
  quor_test::TempDir dir;
  ToolEnv env;
  env.path = dir.path.string();  // no pkexec here; /usr/bin and /bin are looked at too
  set_tool_env(env);
  if (fs::exists("/usr/bin/pkexec") || fs::exists("/bin/pkexec")) GTEST_SKIP() << "pkexec present";
  auto outcome = run_tlmgr_commands(dir.path / "tlmgr", {{"install", "a"}}, false, false,
                                    std::nullopt, true, Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_NE(std::get<std::string>(outcome).find("pkexec"), std::string::npos);
}

TEST(InstallRound, RefusesBadNamesBeforeAnyTool) {
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{}, {std::string(65, 'a')}, {"-x"}, {"a+b"}, {"ok", "é"}}) {
    InstallOutcome outcome = install_packages(names, true, std::nullopt, true, false);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_EQ(std::get<std::string>(outcome), "宏包名不合法");
  }
}

TEST(InstallReply, NineKeysInTheirOrder) {
  InstallReport report;
  report.log = "a\"b";
  EXPECT_EQ(write_install_reply(report).body,
            R"({"ok":false,"cancelled":false,"admin":false,"offline":false,"log":"a\"b",)"
            R"("archive":null,"repoYear":null,"also":[],"tlmgrUpdated":false})");
  report.archive = "https://x/2022/tlnet-final";
  report.repoYear = 2024;
  report.also = {"b"};
  EXPECT_NE(write_install_reply(report).body.find(
                R"("archive":"https://x/2022/tlnet-final","repoYear":2024,"also":["b"])"),
            std::string::npos);
}

// The support files the follow-up scan of an install follows.
TEST(LoadedSupportFiles, CommandsListsOptionsAndComments) {
  EXPECT_EQ(prescan_tex("\\documentclass[a4paper]{article}\n"
                                 "\\RequirePackage{bussproofs}\\RequirePackage{tikz}\n"
                                 "\\usepackage[x]{a, b,a}\n"
                                 "% \\usepackage{commented}\n"
                                 "\\usepackagefoo{no}\n"
                                 "\\LoadClass{report}\n").files,
            (std::vector<std::string>{"article.cls", "bussproofs.sty", "tikz.sty", "a.sty",
                                      "b.sty", "report.cls"}));
}

}  // namespace
}  // namespace quor
