#include "texlive/progress.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/cancel.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json progress_reply() {
  static AppState state;
  Request request;
  return json::parse(handle_case_install_progress(state, request).body)["progress"];
}

InstallProgress snapshot() {
  InstallProgress copy;
  with_install_progress([&](InstallProgress& p) { copy = p; });
  return copy;
}

TEST(InstallProgressRecord, FreshRecordAndItsPrivateFolder) {
  end_install();
  EXPECT_TRUE(progress_reply().is_null());
  begin_install({"foo"});
  json p = progress_reply();
  EXPECT_EQ(p, json::parse(R"({"cancellable":false,"downloading":0,"elapsed":0,"estimate":null,
      "followup":false,"got":null,"index":0,"kb":null,"package":null,"phase":"connect",
      "spent":null,"total":0,"want":null})"));
  fs::path temp = snapshot().temp_dir;
  EXPECT_TRUE(fs::is_directory(temp));
  EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(temp.filename().string().starts_with("quor-tlmgr-"));
  end_install();
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(progress_reply().is_null());
}

// tlmgr announces a package before it fetches its container: the install stays cancellable
// while the container is on its way and not once tlmgr has it (decompressed, or gone after it
// came), nor after the finishing lines.
TEST(InstallProgressRecord, TlmgrLinesMoveTheRecordAndCloseTheCancelWindowWhenWriting) {
  begin_install({"foo"});
  fs::path temp = snapshot().temp_dir;
  with_install_progress([](InstallProgress& p) { p.cancellable = true; });
  set_install_cancel();
  EXPECT_TRUE(install_cancel_requested());
  tlmgr_progress_sink("tlmgr: package repository x\nprefetching 4 containers\n");
  EXPECT_EQ(snapshot().phase, "download");
  EXPECT_EQ(snapshot().total, 4u);
  parse_tlmgr_progress("[3/10, 00:05/1:02:03] install: amsmath [123k]");
  InstallProgress p = snapshot();
  EXPECT_EQ(p.phase, "install");
  EXPECT_EQ(p.index, 3u);
  EXPECT_EQ(p.total, 10u);
  EXPECT_EQ(p.package, "amsmath");
  EXPECT_EQ(p.kb, 123u);
  EXPECT_EQ(p.tlmgr_spent, 5u);
  EXPECT_EQ(p.estimate, 3723u);
  // Nothing fetched yet, then the container arriving: still cancellable.
  EXPECT_TRUE(install_cancel_requested());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  quor_test::write_text(temp / "tl" / "amsmath.tar.xz", "partial");
  EXPECT_TRUE(install_cancel_requested());
  EXPECT_EQ(progress_reply()["cancellable"], true);
  // Decompressed: tlmgr writes the files now. The window stays closed once it closed.
  quor_test::write_text(temp / "tl" / "amsmath.tar", "tar");
  EXPECT_FALSE(install_cancel_requested());
  fs::remove_all(temp / "tl");
  EXPECT_FALSE(install_cancel_requested());
  EXPECT_EQ(progress_reply()["cancellable"], false);

  // The next package: tlmgr makes a fresh folder for it, which alone changes nothing; a
  // container that came and went in it between two looks is being written.
  parse_tlmgr_progress("[4/10, 00:06/1:02:03] install: bar [1k]");
  EXPECT_TRUE(install_cancel_requested());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // One folder made: two made one inside the other would change the outer one, when a tick of
  // the file system's clock falls between them, as a container that came and went does.
  fs::create_directory(temp / "bar-folder");
  EXPECT_TRUE(install_cancel_requested());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  quor_test::write_text(temp / "bar-folder" / "bar.tar", "tar");
  fs::remove(temp / "bar-folder" / "bar.tar");
  EXPECT_FALSE(install_cancel_requested());

  parse_tlmgr_progress("[1/2, ?\?:?\?/?\?:?\?] reinstall: bar");
  p = snapshot();
  EXPECT_EQ(p.package, "bar");
  EXPECT_FALSE(p.kb.has_value());
  EXPECT_FALSE(p.tlmgr_spent.has_value());
  for (const char* ignored : {"[1/2 00:01/00:02] install: x", "[a/2, 00:01/00:02] install: x",
                              "[1/2, 00:01/00:02] remove: x", "prefetching x containers"}) {
    parse_tlmgr_progress(ignored);
    EXPECT_EQ(snapshot().package, "bar") << ignored;
  }
  parse_tlmgr_progress("running mktexlsr ...");
  EXPECT_EQ(snapshot().phase, "finish");
  EXPECT_FALSE(install_cancel_requested());
  end_install();
  EXPECT_FALSE(install_cancel_requested());
}

// The install's own temporary folder is no package's folder: made as the install began, it tells
// nothing of a container, also where the install line came in its clock tick and the folder
// changed after it was made (its mark went in a tick later, on a busy machine).
TEST(InstallProgressRecord, TheInstallsOwnFolderTellsNothingOfAContainer) {
  begin_install({"foo"});
  const fs::path temp = snapshot().temp_dir;
  with_install_progress([](InstallProgress& p) { p.cancellable = true; });
  set_install_cancel();
  parse_tlmgr_progress("[1/1, 00:01/00:02] install: foo [1k]");
  struct statx made {};
  ASSERT_EQ(::statx(AT_FDCWD, temp.c_str(), 0, STATX_BTIME, &made), 0) << temp;
  if (!(made.stx_mask & STATX_BTIME)) {
    end_install();
    GTEST_SKIP() << "the file system of " << temp << " keeps no birth times";
  }
  with_install_progress([&](InstallProgress& p) {
    p.install_line_at = {made.stx_btime.tv_sec, static_cast<long>(made.stx_btime.tv_nsec)};
  });
  const struct timespec changed[2] = {{0, UTIME_OMIT}, {made.stx_btime.tv_sec + 1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), changed, 0), 0) << temp;
  EXPECT_TRUE(install_cancel_requested());
  EXPECT_EQ(progress_reply()["cancellable"], true);
  end_install();
}

TEST(InstallProgressRecord, DownloadFiguresFromTheTemporaryFolder) {
  begin_install({"foo"});
  fs::path temp = snapshot().temp_dir;
  quor_test::write_text(temp / "a" / "foo.tar.xz", std::string(100, 'x'));
  quor_test::write_text(temp / "a" / "foo.doc.tar.xz", std::string(50, 'x'));
  quor_test::write_text(temp / "bar.tar.xz", std::string(7, 'x'));
  quor_test::write_text(temp / "1" / "2" / "3" / "4" / "5" / "deep.tar.xz", "xx");
  // A copy of the repository's package database: more than 1 MiB, beginning "name ".
  std::string database = "name foo\ncontainersize 100\ndoccontainersize 50\nsrccontainersize 9\n"
                         "name bar\ncontainersize 7\n";
  database.resize(1048577, '\n');
  quor_test::write_text(temp / "texlive.tlpdb", database);
  json p = progress_reply();
  EXPECT_EQ(p["got"], 157);
  // bar was not requested; its container adds it. Sources do not count by default.
  EXPECT_EQ(p["want"], 157);
  fs::remove(temp / "a" / "foo.doc.tar.xz");
  EXPECT_EQ(progress_reply()["got"], 157);
  end_install();
}

// However many polls run at once, the repository database is read by one of them, line by
// line: a 48 MiB database costs a few MiB, measured in a child process of its own.
TEST(InstallProgressRecord, PollsShareOneStreamingReadOfTheDatabase) {
  begin_install({"foo"});
  fs::path temp = snapshot().temp_dir;
  {
    std::ofstream out(temp / "texlive.tlpdb", std::ios::binary);
    out << "name foo\ncontainersize 100\n\n";
    std::string block;
    for (int i = 0; i < 1000; ++i) {
      block += "name filler" + std::to_string(i) + "\ncontainersize 1\nrunfiles size=1\n";
      block += " RELOC/tex/latex/filler/filler-with-a-long-name-" + std::to_string(i) + ".sty\n\n";
    }
    while (out.tellp() < (48 << 20)) out << block;
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    std::vector<std::thread> pollers;
    std::atomic<int> wanted{0};
    for (int i = 0; i < 4; ++i) {
      pollers.emplace_back([&] {
        if (progress_reply()["want"] == 100) ++wanted;
      });
    }
    for (std::thread& t : pollers) t.join();
    bool known = progress_reply()["want"] == 100;
    getrusage(RUSAGE_SELF, &after);
    long grown = known ? after.ru_maxrss - before.ru_maxrss : -1;
    (void)!write(fds[1], &grown, sizeof grown);
    _exit(0);
  }
  close(fds[1]);
  long grown = -2;
  ASSERT_EQ(read(fds[0], &grown, sizeof grown), static_cast<ssize_t>(sizeof grown));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  end_install();
  ASSERT_GE(grown, 0) << "the sizes were not worked out";
  EXPECT_LT(grown, 16 * 1024) << "kilobytes";
}

TEST(TlpdbOption, FirstOptionLineDecides) {
  EXPECT_TRUE(tlpdb_option("x\ndepend opt_install_srcfiles:1\n", "install_srcfiles", false));
  EXPECT_FALSE(tlpdb_option("depend opt_install_docfiles:0\r\n", "install_docfiles", true));
  EXPECT_TRUE(tlpdb_option("", "install_docfiles", true));
}

}  // namespace
}  // namespace quor
