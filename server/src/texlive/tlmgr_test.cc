/*
 * Tests how tlmgr is driven and how its output is read: package names, network failures, command
 * lines, the archive fallback and the install reply, plus the support files found in a TeX source.
 * No real tlmgr runs. A shell script of that name in a temporary folder stands in for it, reached
 * through set_tool_env, and the fallback test scripts each attempt with a callback. The tool
 * environment and the remembered repository outlive a single call, so tests that depend on them
 * set the environment first and then call forget_tlmgr_caches.
 */
#include "texlive/tlmgr.h"

#include <stdlib.h>

#include <map>

#include <gtest/gtest.h>

#include "core/toolenv.h"
#include "tex/prescan.h"
#include "test_support.h"
#include "texlive/install.h"
#include "texlive/progress.h"
#include "texlive/root.h"
#include "texlive/tltext.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

TEST(CollectOutputLines, PicksValidPackageNamesOnce) {
  // The two lines for foo differ in their line ending and must still yield one entry. The rejected
  // names are, in order, empty, led by a dash, 65 bytes long, and holding a semicolon.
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
  // Without a suffix the name runs to the end of the line, where the trailing blanks are dropped.
  // The second line leaves an empty name and adds nothing.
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
  // The 65-byte name is one past the limit, and "é" fails because its UTF-8 bytes lie outside the
  // ASCII ranges.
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
  // Every call appends its arguments and environment to the log.
  quor_test::write_text(bin / "tlmgr", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> " +
                                           log.string() + "\necho \"$PERL5OPT|$TMPDIR|$TEMP\" >> " +
                                           log.string() + "\nexit 3\n");
  // The script can only be started once it is executable. It exits with 3, so the install command
  // and the version query both end as failures.
  fs::permissions(bin / "tlmgr", fs::perms::owner_all);
  ToolEnv env;
  env.path = bin.string() + ":/usr/bin:/bin";
  env.managed = true;
  set_tool_env(env);
  // Nothing an earlier test left cached may answer here, since the log is expected to show the
  // --version query reaching the script.
  forget_tlmgr_caches();
  begin_install({"a"});
  fs::path temp;
  // The install's own temporary folder is read out here because the command must receive it as
  // both TMPDIR and TEMP.
  with_install_progress([&](InstallProgress& p) { temp = p.temp_dir; });
  auto outcome = run_tlmgr_commands(bin / "tlmgr", {{"install", "a", "b"}, {"never"}}, true, false,
                                    std::string("http://127.0.0.1:1/tl"), true,
                                    Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(std::holds_alternative<TlmgrRun>(outcome));
  const TlmgrRun& run = std::get<TlmgrRun>(outcome);
  EXPECT_FALSE(run.success);
  EXPECT_FALSE(run.elevated);
  // Global options come before the subcommand, and each argument has its own line, so a wrongly
  // joined or split argument would show. PERL5OPT makes Perl flush its output at once instead of
  // in blocks. The closing "||" says that the version query ran with none of the three variables
  // set.
  EXPECT_EQ(quor_test::read_text(log),
            "--usermode\n--repository\nhttp://127.0.0.1:1/tl\ninstall\na\nb\n"
            "-MIO::Handle;STDOUT->autoflush(1)|" + temp.string() + "|" + temp.string() + "\n"
            // The failed command stops the list; the fallback check asks for the local release.
            "--version\n||\n");
  // The install state is shared beyond this test, so the install begun above is ended here.
  end_install();
  forget_tlmgr_caches();
}

// The fallback around one tlmgr command, with scripted attempts: which repositories are tried,
// in which order, and what the run reports and remembers.
TEST(ArchiveFallback, TriesTheLocalReleaseArchivesInOrderAndRemembersTheOneThatAnswers) {
  quor_test::ToolEnvReset reset;
  quor_test::TempDir dir;
  // The local release comes from this version line, so the archives tried below must be those of
  // 2022.
  quor_test::write_text(dir.path / "tlmgr",
                        "#!/bin/sh\necho 'TeX Live (https://tug.org/texlive) version 2022'\n");
  fs::permissions(dir.path / "tlmgr", fs::perms::owner_all);
  ToolEnv env;
  env.path = dir.path.string();
  set_tool_env(env);
  forget_tlmgr_caches();
  // A value set in the surrounding shell must not influence the list of archives.
  unsetenv("QUOR_TL_ARCHIVE");
  const std::vector<std::string> archives = archive_repositories(2022, false);
  // Both entries are indexed below, so the test stops here if there are not exactly two.
  ASSERT_EQ(archives.size(), 2u);
  // The message that sets off the fallback. The remote's year, 2023, is what repo_year reports
  // when no archive helps.
  const std::string newer = "Local TeX Live (2022) is older than remote repository (2023).";

  // Each attempt answers from a script keyed by the repository it was given.
  struct Answer {
    bool success = false;
    bool timed_out = false;
    bool cancelled = false;
    std::string output;
  };
  std::map<std::string, Answer> script;
  std::vector<std::string> tried;
  // The callback holds script and tried by reference, so each scenario only replaces their
  // contents. A repository without a script entry gets a default Answer, a plain failure with
  // empty output, and still appears in tried.
  RepositoryAttempt attempt = [&](const std::optional<std::string>& target) -> Result<RunOutput> {
    std::string key = target.value_or("(own)");
    tried.push_back(key);
    RunOutput out;
    out.success = script[key].success;
    out.timed_out = script[key].timed_out;
    out.cancelled = script[key].cancelled;
    out.output = script[key].output;
    return out;
  };
  std::optional<std::string> repo = "https://mirror.example/tlnet";

  // Without the fallback the newer release is only reported.
  script = {{*repo, {false, false, false, newer}}};
  FallbackRun run = run_with_archive_fallback(repo, false, attempt);
  EXPECT_EQ(tried, std::vector<std::string>{*repo});
  EXPECT_EQ(run.repo_year, 2023u);
  EXPECT_EQ(run.archive, std::nullopt);

  // A cancelled attempt is not followed by any archive.
  tried.clear();
  script = {{*repo, {false, false, true, newer}}};
  run = run_with_archive_fallback(repo, true, attempt);
  EXPECT_EQ(tried, std::vector<std::string>{*repo});
  // The output names the newer release here too, but a cancelled run reports no year.
  EXPECT_EQ(run.repo_year, std::nullopt);

  // An archive that times out ends the fallback with the newer year.
  tried.clear();
  script = {{*repo, {false, false, false, newer}}, {archives[0], {false, true, false, ""}}};
  run = run_with_archive_fallback(repo, true, attempt);
  EXPECT_EQ(tried, (std::vector<std::string>{*repo, archives[0]}));
  EXPECT_EQ(run.repo_year, 2023u);
  // Only an archive that answered is remembered, and here none did.
  EXPECT_EQ(cached_repository(), std::nullopt);

  // The first archive fails, the second answers and is remembered for this repository only.
  tried.clear();
  script = {{*repo, {false, false, false, newer}},
            {archives[0], {false, false, false, "404"}},
            {archives[1], {true, false, false, "ok"}}};
  run = run_with_archive_fallback(repo, true, attempt);
  EXPECT_EQ(tried, (std::vector<std::string>{*repo, archives[0], archives[1]}));
  EXPECT_TRUE(run.run.success);
  EXPECT_EQ(run.archive, archives[1]);
  // The year is reported only while the mismatch stands; an archive that answered settles it.
  EXPECT_EQ(run.repo_year, std::nullopt);
  EXPECT_EQ(cached_repository(), archives[1]);
  tried.clear();
  // The script is unchanged, so asking the mirror first would show up in tried. The remembered
  // archive takes its place at once.
  run = run_with_archive_fallback(repo, true, attempt);
  EXPECT_EQ(tried, std::vector<std::string>{archives[1]});
  EXPECT_EQ(run.archive, archives[1]);
  tried.clear();
  // A run without a named repository is a different request, so the archive remembered for the
  // mirror must not be used for it.
  run_with_archive_fallback(std::nullopt, true, attempt);
  EXPECT_EQ(tried, std::vector<std::string>{"(own)"});
  forget_tlmgr_caches();
}

TEST(TlmgrRunner, ElevatedRunWithoutPkexecRefusesBeforeRunning) {
  quor_test::TempDir dir;
  ToolEnv env;
  env.path = dir.path.string();  // no pkexec here; /usr/bin and /bin are looked at too
  set_tool_env(env);
  // The test cannot hide these two fixed folders, so where pkexec is installed the refusal cannot
  // be provoked.
  if (fs::exists("/usr/bin/pkexec") || fs::exists("/bin/pkexec")) GTEST_SKIP() << "pkexec present";
  // There is no tlmgr at this path. An error that names pkexec therefore shows that the run was
  // refused before any attempt to start it.
  auto outcome = run_tlmgr_commands(dir.path / "tlmgr", {{"install", "a"}}, false, false,
                                    std::nullopt, true, Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_NE(std::get<std::string>(outcome).find("pkexec"), std::string::npos);
}

TEST(InstallRound, RefusesBadNamesBeforeAnyTool) {
  // The cases are an empty list, a name that is too long, a leading dash, a forbidden character,
  // and one bad name after a good one, which refuses the whole request.
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{}, {std::string(65, 'a')}, {"-x"}, {"a+b"}, {"ok", "é"}}) {
    InstallOutcome outcome = install_packages(names, true, std::nullopt, true, false);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    // The text is compared exactly; it is Chinese for an invalid package name.
    EXPECT_EQ(std::get<std::string>(outcome), "宏包名不合法");
  }
}

TEST(InstallReply, NineKeysInTheirOrder) {
  InstallReport report;
  report.log = "a\"b";
  // The body is compared as text, which fixes the key order as well. Unset values are written as
  // null instead of being left out, and the quote in the log is escaped.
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
