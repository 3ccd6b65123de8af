#include "core/beneath.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::make_deep;
using quor_test::read_text;
using quor_test::TempDir;
using quor_test::with_descriptor_limit;
using quor_test::write_text;

std::string read_fd(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

using OpenFn = std::function<std::error_code(int, std::string_view, int, mode_t, UniqueFd&)>;

// Both ways of resolving (the kernel's and the hand-made one) answer alike: links are followed
// while they stay inside, and nothing outside is ever opened or created.
TEST(BeneathOpen, ResolvesOnlyInsideTheFolder) {
  TempDir dir;
  fs::path root = dir.path / "root";
  write_text(root / "a.txt", "A");
  write_text(root / "sub" / "b.txt", "B");
  write_text(dir.path / "outside.txt", "OUT");
  fs::create_directory_symlink("sub", root / "in");
  fs::create_symlink("../a.txt", root / "sub" / "back");
  fs::create_symlink("../outside.txt", root / "up");
  fs::create_symlink(dir.path / "outside.txt", root / "abs");
  fs::create_directory_symlink(dir.path, root / "absdir");
  fs::create_symlink("loop", root / "loop");
  fs::create_symlink("/proc/self/root", root / "magic");

  struct Case {
    const char* rel;
    int flags;
    int error;             // 0: opened
    const char* contents;  // what the opened file holds
  };
  const Case cases[] = {
      {"a.txt", O_RDONLY, 0, "A"},
      {"sub/b.txt", O_RDONLY, 0, "B"},
      {"in/b.txt", O_RDONLY, 0, "B"},
      {"sub/back", O_RDONLY, 0, "A"},
      {"sub/../a.txt", O_RDONLY, 0, "A"},
      {"./sub//b.txt", O_RDONLY, 0, "B"},
      {"up", O_RDONLY, EXDEV, nullptr},
      {"../outside.txt", O_RDONLY, EXDEV, nullptr},
      {"sub/../../outside.txt", O_RDONLY, EXDEV, nullptr},
      {"abs", O_RDONLY, EXDEV, nullptr},
      {"absdir/outside.txt", O_RDONLY, EXDEV, nullptr},
      {"absdir/created.txt", O_WRONLY | O_CREAT, EXDEV, nullptr},
      {"magic/etc/hostname", O_RDONLY, EXDEV, nullptr},
      {"loop", O_RDONLY, ELOOP, nullptr},
      {"missing.txt", O_RDONLY, ENOENT, nullptr},
      {"sub/back", O_RDONLY | O_NOFOLLOW, ELOOP, nullptr},
      {"a.txt", O_WRONLY | O_CREAT | O_EXCL, EEXIST, nullptr},
  };
  const std::pair<const char*, OpenFn> ways[] = {{"kernel", open_beneath},
                                                 {"stepwise", open_beneath_stepwise}};
  UniqueFd folder;
  ASSERT_FALSE(open_folder(root, folder));
  for (const auto& [way, open] : ways) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way) + " " + c.rel);
      UniqueFd fd;
      std::error_code err = open(folder.get(), c.rel, c.flags, 0644, fd);
      EXPECT_EQ(err.value(), c.error) << err.message();
      if (c.contents) {
        EXPECT_EQ(read_fd(fd.get()), c.contents);
      }
    }
  }
  EXPECT_FALSE(fs::exists(dir.path / "created.txt"));
  EXPECT_EQ(read_text(dir.path / "outside.txt"), "OUT");
}

// Missing folders are made beneath the anchor only; a folder that is gone is never made again.
TEST(BeneathOpen, MakesFoldersOnlyBeneathAnExistingFolder) {
  TempDir dir;
  fs::path root = dir.path / "root";
  fs::create_directories(root);
  fs::create_directory_symlink(dir.path, root / "out");
  UniqueFd folder;
  ASSERT_FALSE(open_folder(root, folder));
  EXPECT_FALSE(make_folders_beneath(folder.get(), "a/b/c"));
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
  EXPECT_EQ(make_folders_beneath(folder.get(), "out/x").value(), EXDEV);
  EXPECT_FALSE(fs::exists(dir.path / "x"));

  fs::rename(root, dir.path / "moved");
  UniqueFd gone;
  EXPECT_EQ(open_folder(root, gone).value(), ENOENT);
  EXPECT_FALSE(fs::exists(root));
}

// A copy takes its name exclusively and, when it fails or is undone, removes only what it made:
// a file that appeared at the name is kept, and so is whatever another process put into the
// copy's folders meanwhile.
// The strict forms follow no link at all, not even one that stays inside, and create nothing
// past a link or a file in the way.
TEST(BeneathOpen, StrictFormsFollowNoLinkAnywhere) {
  TempDir dir;
  fs::path root = dir.path / "root";
  write_text(root / "sub" / "b.txt", "B");
  fs::create_directories(dir.path / "outside");
  fs::create_symlink("sub", root / "inner");
  fs::create_symlink(dir.path / "outside", root / "out");
  fs::create_symlink("sub/b.txt", root / "b-link");
  UniqueFd base;
  ASSERT_FALSE(open_folder(root, base));
  UniqueFd fd;
  ASSERT_FALSE(open_beneath_no_links(base.get(), "sub/b.txt", O_RDONLY, 0, fd));
  EXPECT_EQ(read_fd(fd.get()), "B");
  struct Case {
    const char* rel;
    int error;
  };
  for (const Case& c : {Case{"inner/b.txt", ELOOP}, Case{"b-link", ELOOP}, Case{"out/x", ELOOP},
                        Case{"../root/sub/b.txt", EXDEV}, Case{"/etc/passwd", EXDEV}}) {
    UniqueFd none;
    EXPECT_EQ(open_beneath_no_links(base.get(), c.rel, O_RDONLY, 0, none).value(), c.error)
        << c.rel;
  }
  UniqueFd made;
  ASSERT_FALSE(make_folders_no_links(base.get(), "sub/new/deeper", made));
  EXPECT_TRUE(fs::is_directory(root / "sub" / "new" / "deeper"));
  EXPECT_EQ(make_folders_no_links(base.get(), "out/planted", made).value(), ELOOP);
  EXPECT_EQ(make_folders_no_links(base.get(), "inner/planted", made).value(), ELOOP);
  EXPECT_EQ(make_folders_no_links(base.get(), "sub/b.txt/planted", made).value(), ENOTDIR);
  EXPECT_TRUE(fs::is_empty(dir.path / "outside"));
  EXPECT_FALSE(fs::exists(root / "sub" / "planted"));

  // Replacing: the link or file in a folder's place goes itself and a folder takes its place;
  // the link's target is untouched.
  for (const char* rel : {"out/planted", "inner/planted", "sub/b.txt/planted"}) {
    SCOPED_TRACE(rel);
    ASSERT_FALSE(make_folders_replacing(base.get(), rel, made));
    struct stat st;
    ASSERT_EQ(::fstatat(base.get(), rel, &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  EXPECT_FALSE(fs::is_symlink(root / "out"));
  EXPECT_TRUE(fs::is_empty(dir.path / "outside"));
  EXPECT_TRUE(fs::is_directory(root / "sub"));
  EXPECT_FALSE(fs::exists(root / "sub" / "planted"));
}

TEST(BeneathCopy, NeverReplacesAndUndoesOnlyItsOwnWork) {
  TempDir dir;
  write_text(dir.path / "src" / "a.tex", "a");
  write_text(dir.path / "src" / "sub" / "b.tex", "b");
  write_text(dir.path / "taken.tex", "theirs");
  ASSERT_EQ(chmod((dir.path / "src" / "a.tex").c_str(), 04755), 0);
  UniqueFd folder;
  ASSERT_FALSE(open_folder(dir.path, folder));

  CopyRecord none;
  EXPECT_EQ(copy_item_at(folder.get(), "src/a.tex", folder.get(), "taken.tex", none).value(),
            EEXIST);
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(read_text(dir.path / "taken.tex"), "theirs");

  CopyRecord made;
  ASSERT_FALSE(copy_item_at(folder.get(), "src", folder.get(), "copy", made));
  EXPECT_EQ(read_text(dir.path / "copy" / "sub" / "b.tex"), "b");
  EXPECT_EQ(fs::status(dir.path / "copy" / "a.tex").permissions(), fs::perms(0755));
  EXPECT_EQ(made.items.size(), 4u);

  // Another process puts a file into the copy and replaces one of its files.
  write_text(dir.path / "copy" / "sub" / "theirs.tex", "t");
  fs::remove(dir.path / "copy" / "a.tex");
  write_text(dir.path / "copy" / "a.tex", "replaced");
  undo_copy(folder.get(), made);
  EXPECT_EQ(read_text(dir.path / "copy" / "sub" / "theirs.tex"), "t");
  EXPECT_EQ(read_text(dir.path / "copy" / "a.tex"), "replaced");
  EXPECT_FALSE(fs::exists(dir.path / "copy" / "sub" / "b.tex"));
}

// A tree far deeper than the descriptors allowed goes whole, and so do trees of other shapes;
// links inside are removed themselves, never followed, wherever they point.
TEST(BeneathRemove, AnyDepthWithFewDescriptors) {
  TempDir dir;
  write_text(dir.path / "outside/keep.txt", "kept");
  UniqueFd base(::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  {
    UniqueFd bottom = make_deep(base.get(), "deep", 3000);
    ASSERT_TRUE(bottom);
    ASSERT_EQ(::symlinkat((dir.path / "outside").c_str(), bottom.get(), "out"), 0);
    ASSERT_EQ(::symlinkat("../../..", bottom.get(), "up"), 0);
  }
  // Wide as well as deep: many folders beside each other at a few levels.
  for (int i = 0; i < 50; ++i) {
    write_text(dir.path / "wide" / ("a" + std::to_string(i)) / ("b" + std::to_string(i % 7)) /
                   "c/x.txt",
               "x");
  }
  fs::create_directory_symlink(dir.path / "outside", dir.path / "wide/a3/link");
  write_text(dir.path / "file.txt", "x");
  fs::create_directory_symlink(dir.path / "outside", dir.path / "toplink");

  struct Case {
    std::string name;
  } cases[] = {{"deep"}, {"wide"}, {"file.txt"}, {"toplink"}};
  for (const Case& c : cases) {
    int status = with_descriptor_limit(base.get(), 16, [&](int at) { remove_tree_at(at, c.name); });
    EXPECT_EQ(status, 0) << c.name;
    struct stat st;
    EXPECT_NE(::fstatat(base.get(), c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << c.name;
    EXPECT_EQ(read_text(dir.path / "outside/keep.txt"), "kept") << c.name;
  }
  EXPECT_TRUE(fs::is_directory(dir.path / "outside"));

  // By path, as the removals of staging and build folders use it.
  {
    UniqueFd bottom = make_deep(base.get(), "again", 1500);
    ASSERT_TRUE(bottom);
  }
  auto by_path = [&](int) { remove_tree_by_path(dir.path / "again"); };
  EXPECT_EQ(with_descriptor_limit(base.get(), 16, by_path), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "again")));
}

}  // namespace
}  // namespace quor
