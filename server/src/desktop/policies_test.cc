#include "desktop/policies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

TEST(WindowPolicies, NavigationAndNewWindows) {
  const UrlOrigin service{"http", "127.0.0.1", 43117};
  struct Case {
    const char* target;
    bool loads;
    bool opened;  // handed to the system opener
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:43117/", true, false},
      {"http://127.0.0.1:43117/p/x?y=1#z", true, false},
      {"HTTP://127.0.0.1:43117/index.html", true, false},
      {"http://localhost:43117/", false, true},  // same port, another host
      {"http://127.0.0.1:43118/", false, true},
      {"https://127.0.0.1:43117/", false, true},
      {"http://127.0.0.1/", false, true},  // default port 80
      {"about:blank", true, false},
      {"https://example.org/docs", false, true},
      {"mailto:someone@example.org", false, true},
      {"file:///etc/passwd", false, true},  // cancelled; the opener drops the scheme
      {"data:text/html,<p>x</p>", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<std::string> opened;
    ExternalOpener opener = [&](const std::string& url) { opened.push_back(url); };
    EXPECT_EQ(filter_navigation(c.target, service, opener), c.loads);
    EXPECT_EQ(opened.size(), c.opened ? 1u : 0u);
    opened.clear();
    refuse_new_window(c.target, service, opener);
    // A new window of the service's own origin opens nothing at all; every other target,
    // "about:" included, is handed to the opener (which drops schemes it does not open).
    bool service_page = c.loads && !std::string(c.target).starts_with("about:");
    EXPECT_EQ(opened.size(), service_page ? 0u : 1u);
  }
}

TEST(WindowPolicies, DownloadNames) {
  struct Case {
    const char* proposed;
    const char* url;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"paper.pdf", "http://127.0.0.1:1/api/p/x/pdf/3", "paper.pdf"},
      {"", "http://127.0.0.1:1/files/my%20paper.pdf?x=1#f", "my%20paper.pdf"},
      {"..", "http://127.0.0.1:1/a/b.zip", "b.zip"},
      {".", "http://127.0.0.1:1/a/b.zip", "b.zip"},
      {"", "http://127.0.0.1:1/a/", "download"},
      {"", "http://127.0.0.1:1", "download"},
      {"", "http://127.0.0.1:1?q=/x", "download"},
      {"", "blob:whatever", "download"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_name(c.proposed, c.url), c.name) << c.proposed << " " << c.url;
  }
}

TEST(WindowPolicies, FreeDownloadPathsNeverCollide) {
  quor_test::TempDir dir;
  fs::path d = dir.path;
  auto nothing_held = [](const fs::path&) { return false; };
  for (const char* existing : {"a.tar.gz", "a.tar (2).gz", "README", "notes.", ".bashrc"}) {
    std::ofstream(d / existing) << "x";
  }
  EXPECT_EQ(free_download_path(d, "new.pdf", nothing_held), d / "new.pdf");
  EXPECT_EQ(free_download_path(d, "a.tar.gz", nothing_held), d / "a.tar (3).gz");
  EXPECT_EQ(free_download_path(d, "README", nothing_held), d / "README (2)");
  EXPECT_EQ(free_download_path(d, "notes.", nothing_held), d / "notes (2).");
  EXPECT_EQ(free_download_path(d, ".bashrc", nothing_held), d / ".bashrc (2)");
  // A dangling link counts as free only when the status query fails: it follows links.
  fs::create_symlink(d / "missing-target", d / "link.txt");
  EXPECT_EQ(free_download_path(d, "link.txt", nothing_held), d / "link.txt");

  // Names held by pending downloads are taken, so two downloads of one name at once differ.
  PendingDownloads pending;
  fs::path first = pending.reserve(1, d, "same.bin");
  fs::path second = pending.reserve(2, d, "same.bin");
  fs::path third = pending.reserve(3, d, "same.bin");
  EXPECT_EQ(first, d / "same.bin");
  EXPECT_EQ(second, d / "same (2).bin");
  EXPECT_EQ(third, d / "same (3).bin");
  EXPECT_EQ(pending.release(2), second);
  EXPECT_EQ(pending.release(2), std::nullopt);
  // Once released, the name is free again unless a file took it.
  EXPECT_EQ(pending.reserve(4, d, "same.bin"), d / "same (2).bin");
}

// A finished download moves from its private file into the Downloads folder; whatever the user
// put at its reserved name while it ran stays as it is, and the download takes the next free name.
TEST(WindowPolicies, FinishedDownloadNeverReplacesWhatAppearedMeanwhile) {
  enum class Kind { None, File, Folder, DanglingLink };
  struct Case {
    const char* name;
    Kind at_reserved;         // what appeared at "report (2).txt" while the download ran
    bool next_held;           // "report (3).txt" is held by another pending download
    const char* final_name;   // where the download ends up
  };
  const std::vector<Case> cases = {
      {"nothing appeared", Kind::None, false, "report (2).txt"},
      {"a file of the user", Kind::File, false, "report (3).txt"},
      {"a folder", Kind::Folder, false, "report (3).txt"},
      {"a dangling link", Kind::DanglingLink, false, "report (3).txt"},
      {"a file, and the next name held", Kind::File, true, "report (4).txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quor_test::TempDir dir;
    fs::path d = dir.path / "Downloads";
    fs::path staged_dir = d / ".private";
    fs::create_directories(staged_dir);
    std::ofstream(d / "report.txt") << "older\n";
    fs::path staged = staged_dir / "report (2).txt";
    std::ofstream(staged) << "downloaded\n";
    fs::path reserved = d / "report (2).txt";
    switch (c.at_reserved) {
      case Kind::None:
        break;
      case Kind::File:
        std::ofstream(reserved) << "mine\n";
        break;
      case Kind::Folder:
        fs::create_directory(reserved);
        std::ofstream(reserved / "inside") << "mine\n";
        break;
      case Kind::DanglingLink:
        fs::create_symlink(d / "nowhere", reserved);
        break;
    }
    auto held = [&](const fs::path& p) { return c.next_held && p == d / "report (3).txt"; };
    std::optional<fs::path> placed = place_download(staged, reserved, d, "report.txt", held);
    ASSERT_EQ(placed, d / c.final_name);
    EXPECT_EQ(quor_test::read_text(*placed), "downloaded\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));
    EXPECT_EQ(quor_test::read_text(d / "report.txt"), "older\n");
    switch (c.at_reserved) {
      case Kind::None:
        break;
      case Kind::File:
        EXPECT_EQ(quor_test::read_text(reserved), "mine\n");
        break;
      case Kind::Folder:
        EXPECT_EQ(quor_test::read_text(reserved / "inside"), "mine\n");
        break;
      case Kind::DanglingLink:
        EXPECT_TRUE(fs::is_symlink(reserved));
        EXPECT_FALSE(fs::exists(d / "nowhere"));
        break;
    }
  }
  // A private file that is gone cannot be placed, and nothing is created for it.
  quor_test::TempDir dir;
  EXPECT_EQ(place_download(dir.path / "gone", dir.path / "x.txt", dir.path, "x.txt",
                           [](const fs::path&) { return false; }),
            std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path / "x.txt"));
}

}  // namespace
}  // namespace quor
