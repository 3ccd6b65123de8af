/*
 * Pins down the path checks and text helpers, mostly as tables of input and expected result. The
 * path and copy tests build real files and links in a temporary folder, because the outcome
 * depends on what exists on disk and where links lead. Refusals are compared by their code, which
 * also fixes the order in which the checks run.
 */
#include "core/paths.h"

#include <stdlib.h>
#include <sys/stat.h>


#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

using quor_test::TempDir;
using quor_test::write_text;

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one replacement, not two.
      {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},
      // Surrogates and overlong forms are invalid byte by byte.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    // Ties the two functions together: text is valid exactly when the replacement leaves it
    // unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

// The first row is \\a\.\b, which turns into //a/./b and loses only its leading slashes; a "."
// part further in stays. ".//a" keeps a slash because slashes are stripped before the "./" pair.
TEST(NormalizeRelPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\\\\a\\.\\b", "a/./b"}, {"././a", "a"}, {"./", ""},      {".//a", "/a"},
      {"/chapters\\ch1.tex", "chapters/ch1.tex"}, {"a/../b", "a/../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_rel_path(c.in), c.out) << c.in;
}

TEST(SafeProjectPath, Table) {
  TempDir root;
  // The parent of the temporary folder surely exists, so the link to it resolves and is refused
  // for where it leads, not for being broken.
  fs::path outside = root.path.parent_path();
  write_text(root.path / "a" / "b.tex", "x");
  fs::create_symlink(outside, root.path / "out");
  // Its target would lie inside the root, yet it is refused: a link that cannot be resolved proves
  // nothing about where it leads.
  fs::create_symlink(root.path / "nowhere", root.path / "dangling");
  fs::create_symlink(root.path / "a", root.path / "inside");

  // The rows with a NUL pass an explicit length, since a string made from the bare literal would
  // end at the NUL. The first of them also holds ".." parts and still expects "path.invalid", so
  // the NUL check must come first.
  struct Case {
    std::string text;
    std::string code;  // empty: accepted
    std::string joined;  // expected relative part when accepted
  } cases[] = {
      {"a/b.tex", "", "a/b.tex"},
      {"/a/b.tex", "", "a/b.tex"},
      {"//a/b.tex", "", "a/b.tex"},
      {"\\a\\b.tex", "", "a\\b.tex"},  // one entry named a\b.tex directly in the root
      {"new/dir/file.tex", "", "new/dir/file.tex"},
      {"a/..b/c.tex", "", "a/..b/c.tex"},
      {"...tex", "", "...tex"},
      {"inside/b.tex", "", "inside/b.tex"},
      {"", "", ""},
      {"/", "", ""},
      {"a/../b.tex", "path.parent", ""},
      {"a\\..\\b.tex", "path.parent", ""},
      {"..", "path.parent", ""},
      {"out", "path.outside", ""},
      {"out/anything/new.tex", "path.outside", ""},
      {"dangling", "path.unresolvable", ""},
      {std::string("a\0/../../etc", 12), "path.invalid", ""},
      {std::string("b.tex\0", 6), "path.invalid", ""},
  };
  for (const auto& c : cases) {
    auto result = safe_project_path(root.path, c.text);
    if (c.code.empty()) {
      // ASSERT and not EXPECT: the lines after it read the value, which a refused path does not
      // have.
      ASSERT_TRUE(result.ok()) << c.text << ": " << result.fail().code;
      // Joining an empty path would append a separator, and the result would no longer equal the
      // root.
      fs::path want = c.joined.empty() ? root.path : root.path / c.joined;
      EXPECT_EQ(*result, want) << c.text;
    } else {
      ASSERT_FALSE(result.ok()) << c.text;
      EXPECT_EQ(result.fail().code, c.code) << c.text;
    }
  }
}

// The climb tries the joined path, then "p", then the first component, which has no parent left.
// The test needs the working directory to hold no entry of that name.
TEST(SafeProjectPath, NoExistingAncestorIsInvalid) {
  // Only a relative root can run out of ancestors: "/" itself always exists.
  auto result = safe_project_path("quor-no-such-relative-root/p", "a.tex");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.fail().code, "path.invalid");
  EXPECT_EQ(result.fail().message, "路径非法");
}

TEST(CheckFilePath, Table) {
  TempDir root;
  write_text(root.path / "a" / "b" / "c.tex", "x");
  fs::create_symlink(root.path.parent_path(), root.path / "out");
  // Blank parts include the ideographic space, so the check must go by Unicode and not ASCII. The
  // ".." and outside rows expect the codes of safe_project_path, showing that it still runs after
  // the name checks.
  struct Case {
    std::string text;
    std::string code;
    std::string path_param;  // of file.badName
  } cases[] = {
      {"", "file.rootUntouchable", ""},
      {"///", "file.rootUntouchable", ""},
      {"\\/", "file.rootUntouchable", ""},
      {"a//b", "file.badName", "a//b"},
      {"a/ /b", "file.badName", "a/ /b"},
      {"a/\xE3\x80\x80/b", "file.badName", "a/\xE3\x80\x80/b"},  // ideographic space
      {"./a", "file.badName", "./a"},
      {"/./a/", "file.badName", "./a"},
      {std::string("a\0b", 3), "file.badName", std::string("a\0b", 3)},
      {"a/../b", "path.parent", ""},
      {"out/x", "path.outside", ""},
      {"/a/b/", "", ""},
      {"a/b/new.tex", "", ""},
  };
  for (const auto& c : cases) {
    auto result = check_file_path(root.path, c.text);
    if (c.code.empty()) {
      ASSERT_TRUE(result.ok()) << c.text << ": " << result.fail().code;
      continue;
    }
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.fail().code, c.code) << c.text;
    if (c.code == "file.badName") {
      // Compares the whole parameter object, so an extra parameter fails too; the path is expected
      // trimmed, "/./a/" as "./a".
      EXPECT_EQ(result.fail().params, json({{"path", c.path_param}})) << c.text;
    }
  }
  // The trailing separator must be gone from the result, as a/b/ and a/b are different paths when
  // compared.
  EXPECT_EQ(*check_file_path(root.path, "/a/b/"), root.path / "a/b");
}

TEST(CopyTree, CopiesFilesAndFoldersButNotLinks) {
  TempDir dir;
  fs::path src = dir.path / "src";
  write_text(src / "main.tex", "hello");
  write_text(src / "sub" / "deep" / "x.bib", "bib");
  ::chmod((src / "main.tex").c_str(), 0640);
  fs::create_symlink(src / "main.tex", src / "link.tex");
  fs::create_symlink(src / "sub", src / "sublink");

  // An error code converts to true when it holds an error, so false means the copy succeeded.
  ASSERT_FALSE(copy_tree(src, dir.path / "dst"));
  // 0640 is not what a new file gets under the common umask 022, so finding it shows the bits were
  // copied.
  EXPECT_EQ(fs::status(dir.path / "dst" / "main.tex").permissions() & fs::perms::all,
            fs::perms(0640));
  EXPECT_EQ(quor_test::read_text(dir.path / "dst" / "sub" / "deep" / "x.bib"), "bib");
  // symlink_status looks at the entry itself, so even a copied link with a missing target would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "dst" / "link.tex")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "dst" / "sublink")));

  // The destination is a fresh name chosen by the caller: an existing folder is an error.
  EXPECT_EQ(copy_tree(src, dir.path / "dst"), std::errc::file_exists);
  // A link as the source copies nothing and succeeds.
  EXPECT_FALSE(copy_tree(src / "sublink", dir.path / "fromlink"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "fromlink")));
  // A missing source is an error, unlike a link as the source, which is skipped with success.
  EXPECT_TRUE(copy_tree(dir.path / "missing", dir.path / "x"));
}

// The message carries a prefix before the system's text, while `detail` holds that text alone.
TEST(RenameFailed, CarriesTheErrorText) {
  Fail f = rename_failed(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(f.code, "file.renameFailed");
  EXPECT_EQ(f.message, "重命名失败: No such file or directory");
  EXPECT_EQ(f.params, json({{"detail", "No such file or directory"}}));
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceOnly) {
  // The ends mix U+3000, tab, newline and U+00A0, so multi-byte and ASCII white space must both go
  // while the inner space stays.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\t\n\xC2\xA0"), "a b");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space stays
  EXPECT_EQ(trim_white_space("   "), "");
}

}  // namespace
}  // namespace quor
