#include "core/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::recorded;

TEST(FileUri, EncodesEverythingButPlainPathBytes) {
  struct Case {
    std::string path;
    std::string uri;
  };
  for (const Case& c : std::vector<Case>{
           {"/a/b.tex", "file:///a/b.tex"},
           {"/my docs/it's.tex", "file:///my%20docs/it%27s.tex"},
           {"/x/\\\"],['y", "file:///x/%5C%22%5D%2C%5B%27y"},
           {"/论文/a~b_c-d.e", "file:///%E8%AE%BA%E6%96%87/a~b_c-d.e"},
           {"/100%", "file:///100%25"},
       }) {
    EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
  }
}

// A folder from mkdtemp holding fake programs in bin/, which becomes the whole PATH of this
// process (and so of the children run_limited starts) while the object lives.
struct FakeBin {
  quor_test::TempDir dir{"quor-platform-"};
  fs::path bin = dir.path / "bin";
  quor_test::ScopedEnv path{"PATH", bin.string()};
  FakeBin() {
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/setsid", bin / "setsid");
  }
  // A fake program <name> recording its arguments in <name>.log, as quor_test::write_fake.
  fs::path fake(const std::string& name, int status) {
    fs::path log = dir.path / (name + ".log");
    quor_test::write_fake(bin / name, log, status);
    return log;
  }
};

TEST(RevealPath, AsksTheFileManagerOverDBus) {
  FakeBin fakes;
  fs::path gdbus = fakes.fake("gdbus", 0);
  fs::path xdg = fakes.fake("xdg-open", 0);
  ASSERT_TRUE(reveal_path("/srv/my thesis/main.tex").ok());
  EXPECT_EQ(recorded(gdbus),
            (std::vector<std::string>{"call", "--session", "--dest", "org.freedesktop.FileManager1",
                                      "--object-path", "/org/freedesktop/FileManager1", "--method",
                                      "org.freedesktop.FileManager1.ShowItems",
                                      "['file:///srv/my%20thesis/main.tex']", ""}));
  EXPECT_FALSE(fs::exists(xdg));
}

TEST(RevealPath, FallsBackToTheContainingFolder) {
  struct Case {
    int gdbus_status;  // -1: no gdbus at all
    std::string target;
    std::string opened;
  };
  for (const Case& c : std::vector<Case>{
           {1, "/srv/p/-rf.tex", "/srv/p"},
           {-1, "/srv/p/chapters", "/srv/p"},
       }) {
    FakeBin fakes;
    if (c.gdbus_status >= 0) fakes.fake("gdbus", c.gdbus_status);
    fs::path xdg = fakes.fake("xdg-open", 0);
    ASSERT_TRUE(reveal_path(c.target).ok()) << c.target;
    EXPECT_EQ(recorded(xdg), (std::vector<std::string>{c.opened})) << c.target;
  }
}

TEST(RevealPath, FailsWhenNothingCanShowIt) {
  FakeBin fakes;
  fakes.fake("gdbus", 1);
  Status shown = reveal_path("/srv/p/main.tex");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.fail().code, "folder.revealFailed");
  EXPECT_EQ(shown.fail().message,
            "无法打开文件管理器: " + shown.fail().params["detail"].get<std::string>());

  // Texts that cannot name a file are refused before anything runs.
  fs::path gdbus = fakes.fake("gdbus", 0);
  fs::remove(gdbus);
  for (const fs::path& target :
       {fs::path("relative/main.tex"), fs::path(std::string("/a\0b", 4))}) {
    EXPECT_EQ(reveal_path(target).fail().code, "folder.revealFailed") << target;
  }
  EXPECT_FALSE(fs::exists(gdbus));
}

TEST(OpenWithSystem, HandsTheTargetToXdgOpenDetached) {
  FakeBin fakes;
  fs::path xdg = fakes.fake("xdg-open", 0);
  ASSERT_TRUE(open_with_system("https://example.org/a b").ok());
  EXPECT_EQ(recorded(xdg), (std::vector<std::string>{"https://example.org/a b"}));
  fs::remove(xdg);
  for (std::string target : {std::string(), std::string("--help"), std::string("/a\0b", 4)}) {
    Status opened = open_with_system(target);
    ASSERT_FALSE(opened.ok()) << target;
    EXPECT_EQ(opened.fail().code, "system.openFailed");
  }
  EXPECT_FALSE(fs::exists(xdg));
  fs::remove(fakes.bin / "xdg-open");
  EXPECT_EQ(open_with_system("/srv/p/main.pdf").fail().code, "system.openFailed");
}

// An application that is still running when the launch gives up waiting keeps running: it sits
// in a session of its own, out of reach of the runner's process-group kill.
TEST(OpenWithSystem, LaunchedProgramOutlivesTheCall) {
  FakeBin fakes;
  fs::path alive = fakes.dir.path / "alive";
  fs::path program = fakes.bin / "xdg-open";
  std::ofstream(program) << "#!/bin/sh\n/bin/sleep 7\necho yes > '" << alive.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_TRUE(open_with_system("https://example.org/").ok());
  EXPECT_TRUE(quor_test::eventually([&] { return fs::exists(alive); }));
}

}  // namespace
}  // namespace quor
