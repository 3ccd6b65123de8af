#include "desktop/login_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "tex/detect.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(LoginPath, EntriesBetweenMarkers) {
  EXPECT_EQ(login_path_entries("Welcome!\n\n__QUOR__/usr/bin:/opt/x/bin__QUOR__"),
            (Strings{"/usr/bin", "/opt/x/bin"}));
  EXPECT_EQ(login_path_entries("\n__QUOR__/a:/b"), (Strings{"/a", "/b"}));
  EXPECT_EQ(login_path_entries("__QUOR____QUOR__"), (Strings{""}));
  EXPECT_EQ(login_path_entries("no marker at all /usr/bin"), Strings{});
  EXPECT_EQ(login_path_entries("__QUOR__/a\xff:/b__QUOR__"), Strings{});
  EXPECT_EQ(login_path_entries("x__QUOR__/a__QUOR__/b__QUOR__"), (Strings{"/a"}));
}

TEST(LoginPath, SameFolder) {
  EXPECT_TRUE(same_path_folder("/usr/bin", "/usr/bin/"));
  EXPECT_TRUE(same_path_folder("/usr//bin", "/usr/./bin"));
  EXPECT_FALSE(same_path_folder("/usr/bin", "/usr/bin/.."));
  EXPECT_FALSE(same_path_folder("/usr/bin", "usr/bin"));
  EXPECT_FALSE(same_path_folder("/usr/bin", "/USR/bin"));
}

TEST(LoginPath, AugmentedPathKeepsTheProcessEntriesFirst) {
  quor_test::TempDir dir;
  fs::path t = dir.path;
  fs::path opt = t / "opt" / "bin";
  fs::path tl = t / "texlive";
  std::string platform(tex_platform());
  for (const fs::path& p :
       {opt, tl / "2024" / "bin" / platform, tl / "2025" / "bin" / platform,
        tl / "2026" / "bin" / "other-platform", tl / "latest" / "bin" / platform}) {
    fs::create_directories(p);
  }
  fs::path newest = tl / "2025" / "bin" / platform;
  ASSERT_EQ(well_known_path_folders(tl), (Strings{newest.string(), "/usr/local/bin"}));
  ASSERT_EQ(well_known_path_folders(t / "none"), (Strings{"/usr/local/bin"}));
  ASSERT_TRUE(fs::is_directory("/usr/local/bin"));

  // The login shell's /usr/bin/ is already there; the newest TeX Live comes after the login
  // entries, and /usr/local/bin last.
  EXPECT_EQ(augmented_path("/usr/bin:/bin", {"/usr/bin/", opt.string(), newest.string()},
                           well_known_path_folders(tl)),
            "/usr/bin:/bin:" + opt.string() + ":" + newest.string() + ":/usr/local/bin");

  fs::create_directory_symlink(opt, t / "link");
  std::ofstream(t / "file") << "x";
  EXPECT_EQ(augmented_path("/usr/bin::/usr/bin",
                           {"", (t / "missing").string(), (t / "file").string(),
                            (t / "link").string(), (t / "link/").string(), "/usr/./bin"},
                           {}),
            "/usr/bin::/usr/bin:" + (t / "link").string());
  EXPECT_EQ(augmented_path(std::nullopt, {}, {"/usr/local/bin"}), "/usr/local/bin");
  EXPECT_EQ(augmented_path(std::nullopt, {}, {}), "");
}

// Real login shells with login files that misbehave; each case has a HOME of its own and sets
// SHELL. "@HOME@" in a login file stands for that HOME. Whatever a login file starts must be gone
// when the probe returns: every login shell of every start would otherwise leave it behind.
TEST(LoginPath, ProbeOfRealLoginShells) {
  struct Case {
    const char* name;
    const char* shell;
    const char* login_file;  // in HOME
    const char* content;
    bool reports;          // the probe gives the login PATH with /opt/quor-probe in it
    const char* leftover;  // a command line part of a process that must be gone afterwards
  };
  const bool has_agent = fs::exists("/usr/bin/ssh-agent");
  std::vector<Case> cases = {
      {"bash greets", "/bin/bash", ".profile",
       "echo hello; echo oops >&2\nPATH=\"$PATH:/opt/quor-probe\"\n", true, nullptr},
      {"dash greets", "/bin/dash", ".profile", "printf 'hi\\n'\nPATH=\"$PATH:/opt/quor-probe\"\n",
       true, nullptr},
      {"greeting with a replacement character", "/bin/bash", ".bash_profile",
       "printf 'caf\\357\\277\\275\\n'\nPATH=\"$PATH:/opt/quor-probe\"\n", true, nullptr},
      {"greeting that is not UTF-8", "/bin/bash", ".bash_profile",
       "printf 'caf\\351\\n'\nPATH=\"$PATH:/opt/quor-probe\"\n", false, nullptr},
      {"reads the terminal", "/bin/bash", ".profile",
       "read answer < /dev/tty\nPATH=\"$PATH:/opt/quor-probe\"\n", true, nullptr},
      {"child holds the pipe", "/bin/dash", ".profile",
       "sleep 30.5 &\nPATH=\"$PATH:/opt/quor-probe\"\n", true, "sleep 30.5"},
      {"daemon in a session of its own", "/bin/bash", ".bash_profile",
       "setsid -f sleep 30.25 >/dev/null 2>&1\nPATH=\"$PATH:/opt/quor-probe\"\n", true,
       "sleep 30.25"},
      {"daemon in a session of its own holds the pipe", "/bin/bash", ".bash_profile",
       "setsid sleep 30.75 &\nPATH=\"$PATH:/opt/quor-probe\"\n", true, "sleep 30.75"},
      {"sleeps", "/bin/bash", ".profile", "sleep 40.25\n", false, "sleep 40.25"},
      {"sleeps for ever after printing", "/bin/bash", ".bash_profile",
       "PATH=\"$PATH:/opt/quor-probe\"\ntrap 'sleep 1000.125' EXIT\n", false, "sleep 1000.125"},
      {"daemon holds the pipe and the shell sleeps", "/bin/bash", ".bash_profile",
       "setsid sleep 1000.375 &\nsleep 1000.625\n", false, "sleep 1000.375"},
      {"prints without end", "/bin/dash", ".profile", "yes quor-endless\n", false,
       "yes quor-endless"},
      // Messages of the day of 2 MB, more than the probe keeps: from a pipe, and from the
      // shell's own printf.
      {"2 MB greeting through a pipe", "/bin/bash", ".bash_profile",
       "yes 'Welcome to the cluster.' | head -c 2000000\nPATH=\"$PATH:/opt/quor-probe\"\n", true,
       nullptr},
      {"2 MB greeting from printf", "/bin/bash", ".profile",
       "printf '%2000000s\\n' welcome\nPATH=\"$PATH:/opt/quor-probe\"\n", true, nullptr},
      {"2 MB greeting from printf in dash", "/bin/dash", ".profile",
       "printf '%2000000s\\n' welcome\nPATH=\"$PATH:/opt/quor-probe\"\n", true, nullptr},
      {"2 MB greeting that ends in a byte that is not UTF-8", "/bin/bash", ".bash_profile",
       "printf '%2000000s\\351\\n' welcome\nPATH=\"$PATH:/opt/quor-probe\"\n", false, nullptr},
  };
  if (has_agent) {
    cases.push_back({"ssh-agent", "/bin/bash", ".bash_profile",
                     "eval \"$(ssh-agent -s -a @HOME@/agent.sock)\" >/dev/null\n"
                     "PATH=\"$PATH:/opt/quor-probe\"\n",
                     true, "/agent.sock"});
  }
  const char* old_home = getenv("HOME");
  const char* old_shell = getenv("SHELL");
  std::string saved_home = old_home ? old_home : "";
  std::string saved_shell = old_shell ? old_shell : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quor_test::TempDir home;
    std::string content = c.content;
    for (size_t at = content.find("@HOME@"); at != std::string::npos; at = content.find("@HOME@")) {
      content.replace(at, 6, home.path.string());
    }
    std::ofstream(home.path / c.login_file) << content;
    setenv("HOME", home.path.c_str(), 1);
    setenv("SHELL", c.shell, 1);
    auto start = std::chrono::steady_clock::now();
    Strings entries = probe_login_path();
    // The fakes sleep 30 s and more: a probe that waited for them is far beyond this bound, one
    // that ends them at its deadline far below it even on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    bool found = std::find(entries.begin(), entries.end(), "/opt/quor-probe") != entries.end();
    EXPECT_EQ(found, c.reports);
    if (!c.reports) {
      EXPECT_TRUE(entries.empty());
    }
    if (c.leftover) {
      std::string leftover = c.leftover;
      if (leftover.front() == '/') leftover = home.path.string() + leftover;
      EXPECT_FALSE(quor_test::process_running_in_home(leftover, home.path)) << leftover;
    }
  }
  setenv("SHELL", "", 1);
  EXPECT_TRUE(probe_login_path().empty());
  setenv("HOME", saved_home.c_str(), 1);
  if (old_shell) {
    setenv("SHELL", saved_shell.c_str(), 1);
  } else {
    unsetenv("SHELL");
  }
}

}  // namespace
}  // namespace quor
