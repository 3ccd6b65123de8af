/*
 * Checks the folder list file and the TeX search against real temporary directories. The list
 * tests go through load_folders and save_folders and then look at the bytes and names left on
 * disk, including the copy kept of an unreadable file. The search test places one file per case
 * and asks whether it is found within three levels.
 */
#include "core/folders.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::read_text;
using quor_test::TempDir;
using quor_test::write_text;

TEST(FolderListFile, WrittenPrettyWithArchivedOnlyWhenTrue) {
  TempDir dir;
  // The folder "conf" does not exist yet, so the first save must create it. The omitted last
  // member leaves unreadable_file false.
  FolderList list{dir.path / "conf" / "folders.json", {}};
  ASSERT_TRUE(save_folders(list).ok());
  EXPECT_EQ(read_text(list.path), "[]");
  list.folders.push_back({"@thesis", "/home/u/thesis", false});
  ASSERT_TRUE(save_folders(list).ok());
  EXPECT_EQ(read_text(list.path),
            "[\n  {\n    \"id\": \"@thesis\",\n    \"path\": \"/home/u/thesis\"\n  }\n]");
  list.folders[0].archived = true;
  ASSERT_TRUE(save_folders(list).ok());
  EXPECT_EQ(read_text(list.path),
            "[\n  {\n    \"id\": \"@thesis\",\n    \"path\": "
            "\"/home/u/thesis\",\n    \"archived\": true\n  }\n]");
  FolderList loaded = load_folders(list.path);
  ASSERT_EQ(loaded.folders.size(), 1u);
  EXPECT_TRUE(loaded.folders[0].archived);
  EXPECT_FALSE(loaded.unreadable_file);
  // Only the file itself is left: every temporary file was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "conf"), fs::directory_iterator()), 1);
}

TEST(FolderListFile, UnreadableFileIsKeptAsideByTheFirstSave) {
  // An unknown field such as "note" is tolerated, while a missing "path" makes the whole list
  // unreadable.
  struct Case {
    std::string content;
    size_t folders;
    bool unreadable;
  } cases[] = {
      {"{}", 0, true},
      {"[{\"id\": \"@a\", \"path\": \"/a\"}", 0, true},  // truncated
      {"[{\"id\": \"@a\", \"path\": \"/a\", \"note\": 1}]", 1, false},
      {"[{\"id\": \"@a\"}]", 0, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::path file = dir.path / "folders.json";
    write_text(file, c.content);
    FolderList list = load_folders(file);
    EXPECT_EQ(list.folders.size(), c.folders) << c.content;
    EXPECT_EQ(list.unreadable_file, c.unreadable) << c.content;
    list.folders.push_back({"@b", "/b", false});
    ASSERT_TRUE(save_folders(list).ok()) << c.content;
    std::vector<fs::path> kept;
    for (const auto& item : fs::directory_iterator(dir.path)) {
      if (item.path().filename().string().starts_with("folders.json.bad-")) kept.push_back(item);
    }
    // A readable file must be overwritten in place, without a copy beside it.
    ASSERT_EQ(kept.size(), c.unreadable ? 1u : 0u) << c.content;
    if (c.unreadable) {
      EXPECT_EQ(read_text(kept[0]), c.content);
    }
    EXPECT_FALSE(list.unreadable_file);
    // A second save has nothing more to keep.
    ASSERT_TRUE(save_folders(list).ok());
    // The saved list holds what was loaded plus "@b": one folder after an unreadable file, two
    // after the readable one.
    EXPECT_EQ(load_folders(file).folders.size(), c.folders + 1) << c.content;
  }
  TempDir dir;
  EXPECT_FALSE(load_folders(dir.path / "missing.json").unreadable_file);
}

TEST(FolderListFile, SaveFailuresAreReported) {
  TempDir dir;
  // A regular file stands where the parent folder should be, so creating that folder fails.
  write_text(dir.path / "file", "");
  FolderList under_file{dir.path / "file" / "folders.json", {}};
  Status status = save_folders(under_file);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.fail().code, "folder.configDir");

  // A folder occupies the file's own path, so the rename over it fails. The list is built by hand
  // because load_folders would mark it unreadable, and the save would then move the folder aside
  // and succeed.
  fs::create_directories(dir.path / "taken" / "folders.json" / "x");
  FolderList over_folder{dir.path / "taken" / "folders.json", {}};
  status = save_folders(over_folder);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.fail().code, "folder.saveList");
  EXPECT_TRUE(status.fail().message.starts_with("保存文件夹清单失败: "));
}

TEST(HasTexFile, LooksThreeLevelsDownSkippingHiddenAndLinks) {
  // With three levels, a/b/c is reached with none left, so x.tex there is found, but its
  // sub-folder d is not entered.
  struct Case {
    std::string file;
    bool found;
  } cases[] = {
      {"a/b/c/x.tex", true},         {"a/b/c/d/x.tex", false}, {".hidden/x.tex", false},
      {"node_modules/x.tex", false}, {"X.TEX", false},         {".tex", false},
      {"a/.x.tex", false},           {"top.tex", true},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case keeps an earlier file from being found.
    TempDir dir;
    write_text(dir.path / c.file, "");
    EXPECT_EQ(has_tex_file(dir.path, 3), c.found) << c.file;
  }
  TempDir dir;
  TempDir outside;
  write_text(outside.path / "x.tex", "");
  // One link leads to a file and one to a folder; both targets would count if links were followed.
  fs::create_symlink(outside.path / "x.tex", dir.path / "x.tex");
  fs::create_directory_symlink(outside.path, dir.path / "linked");
  EXPECT_FALSE(has_tex_file(dir.path, 3));
  // A folder that cannot be opened counts as having no TeX file.
  EXPECT_FALSE(has_tex_file(dir.path / "missing", 3));
}

}  // namespace
}  // namespace quor
