#include "platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder from mkdtemp holding fake programs in bin/, which becomes the whole PATH of this
// process (and so of the children run_limited starts) while the object lives.
struct FakeBin {
  fs::path dir;
  fs::path bin;
  std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
  FakeBin() {
    std::string pattern = (fs::temp_directory_path() / "quor-platform-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    bin = dir / "bin";
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/setsid", bin / "setsid");
    setenv("PATH", bin.c_str(), 1);
  }
  ~FakeBin() {
    setenv("PATH", saved_path.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A program that writes its arguments, one per line, then "END" to <name>.log, and exits with
  // `status`; shell built-ins only.
  fs::path fake(const std::string& name, int status) {
    fs::path log = dir / (name + ".log");
    fs::path program = bin / name;
    std::ofstream(program) << "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
                              "echo END; } > '"
                           << log.string() << "'\nexit " << status << "\n";
    fs::permissions(program, fs::perms::owner_all);
    return log;
  }
};

// The arguments recorded in `log` once it is complete; a detached fake may still be starting,
// so this waits up to a minute. Empty when the program never ran.
std::vector<std::string> recorded(const fs::path& log) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!read_text(log).ends_with("END\n") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string> lines;
  std::string text = read_text(log);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (!lines.empty()) lines.pop_back();  // END
  return lines;
}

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
  fs::path alive = fakes.dir / "alive";
  fs::path program = fakes.bin / "xdg-open";
  std::ofstream(program) << "#!/bin/sh\n/bin/sleep 7\necho yes > '" << alive.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_TRUE(open_with_system("https://example.org/").ok());
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(alive) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(fs::exists(alive));
}

}  // namespace
}  // namespace quor
