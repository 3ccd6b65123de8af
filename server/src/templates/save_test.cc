#include "templates/save.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "templates/copy.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;

TEST(UniqueTemplateName, Table) {
  const std::vector<std::string> names = {"Paper", "Paper-2", "Other-3", "论文"};
  EXPECT_EQ(unique_template_name("Paper", names), "Paper-3");
  EXPECT_EQ(unique_template_name("paper", names), "paper");
  EXPECT_EQ(unique_template_name("论文", names), "论文-2");
  EXPECT_EQ(unique_template_name("Other", names), "Other");
  EXPECT_EQ(unique_template_name("", {""}), "-2");
}

// Staging folders made at the same moment never share a folder.
TEST(MakeStagingFolder, ConcurrentCallsGetFoldersOfTheirOwn) {
  TempDir dir;
  std::mutex mutex;
  std::set<fs::path> made;
  size_t total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Result<fs::path> staging = make_staging_folder(dir.path);
        ASSERT_TRUE(staging);
        std::lock_guard lock(mutex);
        made.insert(*staging);
        ++total;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(made.size(), total);
  EXPECT_EQ(total, 400u);
  for (const fs::path& p : made) {
    EXPECT_TRUE(p.filename().string().starts_with(".incoming-"));
    EXPECT_TRUE(fs::is_directory(p));
  }
}

// Two new projects of one name at once: each gets a folder of its own or "import.store"; no
// staging folder stays behind and no project replaces another.
TEST(UseTemplateTask, ConcurrentUsesNeverShareAFolder) {
  TempDir dir;
  fs::path library = dir.path / "lib";
  std::vector<Result<std::string>> results(6, Fail{});
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = use_template_task(library / ".templates", "builtin:resume-en", library, "Same");
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> ids;
  for (const Result<std::string>& r : results) {
    if (r) {
      EXPECT_TRUE(ids.insert(*r).second) << *r;
    } else {
      EXPECT_EQ(r.fail().code, "import.store");
    }
  }
  EXPECT_FALSE(ids.empty());
  for (const auto& e : fs::directory_iterator(library)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".incoming-")) << e.path();
    EXPECT_TRUE(fs::exists(e.path() / "main.tex")) << e.path();
  }
}


// An editor saves by writing a temporary file and renaming it over the original; an entry that
// is gone between the folder listing and its copy is left out and the save goes on.
TEST(SaveTemplateTask, EntriesThatVanishDuringTheCopyAreLeftOut) {
  struct Case {
    std::string vanishing;  // removed right after the listing gives it
    bool folder;
  };
  const Case cases[] = {
      {"main.tex.swp-tmp", false},  // the editor's temporary, renamed away
      {"old.tex", false},
      {"scratch", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vanishing);
    TempDir dir;
    fs::path project = dir.path / "project";
    quor_test::write_text(project / "main.tex",
                          "\\documentclass{article}\n\\begin{document}\nHi\n\\end{document}\n");
    quor_test::write_text(project / "refs.bib", "@book{a,title={A}}\n");
    if (c.folder) {
      fs::create_directories(project / c.vanishing);
    } else {
      quor_test::write_text(project / c.vanishing, "x");
    }
    int removed = 0;
    copy_listed_hook = [&](int folder, const std::string& name) {
      if (name != c.vanishing) return;
      if (::unlinkat(folder, name.c_str(), c.folder ? AT_REMOVEDIR : 0) == 0) ++removed;
    };
    Result<TemplateSaved> saved = save_template_task(dir.path / "store", "Draft", project);
    copy_listed_hook = nullptr;
    ASSERT_TRUE(saved) << saved.fail().code << " " << saved.fail().message;
    EXPECT_EQ(removed, 1);
    fs::path files = dir.path / "store" / saved->id / "files";
    EXPECT_TRUE(fs::exists(files / "main.tex"));
    EXPECT_TRUE(fs::exists(files / "refs.bib"));
    EXPECT_FALSE(fs::exists(files / c.vanishing));
  }
}

}  // namespace
}  // namespace quor
