/*
 * Exercises the install steps on real files, with a temporary folder of its own for each test, so
 * no test depends on what another left behind. The pieces are the database facts that admit a
 * container, the record of placed files, the copy into a user tree and the unpacking by tar. The
 * copy tests compare the returned TreeCopy with what is on disk, because later steps have only
 * that report to tell them what was placed.
 */
#include "texlive/container.h"

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "core/runner.h"
#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::read_text;
using quor_test::write_text;

// The checksum of alpha is in capitals to show that it is turned into lower case. gamma has the
// same size as beta, 11, so the good file can be refused under gamma only for the absent checksum,
// not for its length.
constexpr char kTlpdb[] =
    "name alpha\ncategory Package\ncontainersize 3\ncontainerchecksum ABC\n\n"
    "name beta\ncontainersize 11\n"
    "containerchecksum "
    // SHA-512 of "hello world"
    "309ecc489c12d6eb4cc40f50c902f2b4d0ed77ee511a7c7a9bcd3ca86d4cd86f989dd35bc5ff499670da34255b45b0cfd830e81f605dcf7dc5542e93ae9cd76f\n"
    "name gamma\ncontainersize 11\n";

TEST(ContainerCheck, SizeAndChecksumFromThePackageDatabase) {
  ContainerFacts alpha = container_facts(kTlpdb, "alpha");
  EXPECT_EQ(alpha.size, 3u);
  EXPECT_EQ(alpha.sha512, "abc");
  TempDir dir;
  fs::path good = dir.path / "beta.tar.xz";
  write_text(good, "hello world");
  fs::path bad = dir.path / "bad.tar.xz";
  // Also 11 bytes, so it passes the size test and only the hash can refuse it.
  write_text(bad, "hello worle");
  fs::path long_one = dir.path / "long.tar.xz";
  // 12 bytes against the listed 11. Its hash differs too, so the expected message, which names the
  // size, shows that the size is reported first.
  write_text(long_one, "hello world!");
  ContainerFacts beta = container_facts(kTlpdb, "beta");
  EXPECT_EQ(check_container(good, beta), std::nullopt);
  EXPECT_NE(check_container(bad, beta)->find("SHA-512"), std::string::npos);
  EXPECT_NE(check_container(long_one, beta)->find("大小"), std::string::npos);
  // A package the database lists without a checksum, or not at all, is refused.
  EXPECT_TRUE(check_container(good, container_facts(kTlpdb, "gamma")).has_value());
  EXPECT_TRUE(check_container(good, container_facts(kTlpdb, "delta")).has_value());
}

TEST(PackageRecord, BesideTheTreeInItsFixedFormat) {
  TempDir dir;
  fs::path tree = dir.path / "b";
  // Only the path is computed here; nothing at /a needs to exist.
  EXPECT_EQ(package_record_path("/a/b", "foo"), fs::path("/a/packages/foo.json"));
  // The test creates neither the tree nor the packages folder, so the write has to make packages
  // itself. An error_code is true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(write_package_record(tree, "empty", {}));
  EXPECT_EQ(read_text(dir.path / "packages" / "empty.json"), "[]");
  ASSERT_FALSE(write_package_record(tree, "foo", {"tex/latex/foo/foo.sty", "tex/latex/foo/ü.cls"}));
  EXPECT_EQ(read_text(dir.path / "packages" / "foo.json"),
            "[\n  \"tex/latex/foo/foo.sty\",\n  \"tex/latex/foo/ü.cls\"\n]");
  EXPECT_EQ(read_package_record(tree, "foo"),
            (std::vector<std::string>{"tex/latex/foo/foo.sty", "tex/latex/foo/ü.cls"}));
  struct Case {
    const char* text;
    bool readable;
  };
  // In turn: an array of numbers, text after the array, a mere line feed after it, and an object
  // with neither key of a pending record. Only the line feed is tolerated.
  for (const Case& c : {Case{"[1, 2]", false}, Case{"[\"a\"] x", false}, Case{"[\"a\"]\n", true},
                        Case{"{}", false}}) {
    write_text(dir.path / "packages" / "x.json", c.text);
    EXPECT_EQ(read_package_record(tree, "x").has_value(), c.readable) << c.text;
  }
}

TEST(CopyTexmfTree, SkipsMetadataFoldersAndLinksAndListsOnlyNewFiles) {
  TempDir dir;
  fs::path src = dir.path / "x" / "texmf-dist";
  write_text(src / "doc" / "a.pdf", "d");
  write_text(src / "source" / "a.dtx", "s");
  write_text(src / "tlpkg" / "tlpobj" / "a.tlpobj", "t");
  write_text(src / "tex" / "latex" / "a" / "a.sty", "new");
  // A doc folder below the top level is ordinary content: only the first component of a path
  // decides whether it is skipped.
  write_text(src / "tex" / "doc" / "kept.tex", "k");
  fs::create_symlink("a.sty", src / "tex" / "latex" / "a" / "link.sty");
  fs::path user = dir.path / "user";
  write_text(user / "tex" / "doc" / "kept.tex", "old");
  TreeCopy copy;
  ASSERT_FALSE(copy_texmf_tree(src, src, user, copy));
  // Two files are copied but only a.sty is new; kept.tex replaces an older file and so must stay
  // out of created.
  EXPECT_EQ(copy.copied, 2u);
  EXPECT_EQ(copy.created, (std::vector<fs::path>{user / "tex" / "latex" / "a" / "a.sty"}));
  // Every file the tree holds is listed, the one that was there before included.
  EXPECT_EQ(copy.files, (std::vector<std::string>{"tex/doc/kept.tex", "tex/latex/a/a.sty"}));
  EXPECT_EQ(read_text(user / "tex" / "doc" / "kept.tex"), "k");
  EXPECT_FALSE(fs::exists(user / "doc"));
  EXPECT_FALSE(fs::exists(user / "tlpkg"));
  // symlink_status looks at the entry itself, so even a link with no target would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(user / "tex" / "latex" / "a" / "link.sty")));
}

// Links are never followed: not a linked texmf-dist, not one inside the unpacked tree, and not
// one in the user tree, where a link on any target's way stops the copy before anything is
// written. Files outside keep every byte.
TEST(CopyTexmfTree, NeverReadsOrWritesThroughALink) {
  TempDir dir;
  fs::path outside = dir.path / "outside";
  write_text(outside / "x.sty", "outside's own");
  write_text(outside / "secret.txt", "secret");
  fs::path src = dir.path / "x" / "texmf-dist";
  write_text(src / "tex" / "latex" / "a" / "a.sty", "A");
  write_text(src / "tex" / "latex" / "x" / "x.sty", "hostile");
  fs::create_symlink(outside, src / "tex" / "latex" / "linked");
  fs::path user = dir.path / "user";
  // plant puts one obstacle into a user tree that holds only an empty tex/latex; blocked is the
  // path, relative to that tree, the copy must report.
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* blocked;
  };
  const Case cases[] = {
      {"linked folder", [&] { fs::create_symlink(outside, user / "tex" / "latex" / "x"); },
       "tex/latex/x"},
      {"linked file",
       [&] {
         fs::create_directories(user / "tex" / "latex" / "x");
         fs::create_symlink(outside / "x.sty", user / "tex" / "latex" / "x" / "x.sty");
       },
       "tex/latex/x/x.sty"},
      {"linked ancestor",
       [&] {
         // The folder is still empty at this point, so plain remove succeeds and frees the name
         // for the link.
         fs::remove(user / "tex" / "latex");
         fs::create_symlink(outside, user / "tex" / "latex");
       },
       "tex/latex"},
      {"file for a folder", [&] { write_text(user / "tex" / "latex" / "x", "f"); },
       "tex/latex/x"},
  };
  for (const Case& c : cases) {
    // remove_all deletes a link and not what it points to, so the outside folder survives from one
    // case to the next.
    fs::remove_all(user);
    fs::create_directories(user / "tex" / "latex");
    c.plant();
    TreeCopy copy;
    EXPECT_EQ(copy_texmf_tree(src, src, user, copy).value(), ELOOP) << c.name;
    EXPECT_EQ(copy.blocked, c.blocked) << c.name;
    EXPECT_EQ(copy.copied, 0u) << c.name;
    // In three of the cases the way to a.sty is clear and only x is blocked. Its absence shows
    // that every target is checked before the first write.
    EXPECT_FALSE(fs::exists(fs::symlink_status(user / "tex/latex/a/a.sty"))) << c.name;
    EXPECT_EQ(read_text(outside / "x.sty"), "outside's own") << c.name;
    EXPECT_EQ(read_text(outside / "secret.txt"), "secret") << c.name;
    // With tex/latex linked to the outside folder, a copy that followed the link would create a
    // and x there.
    EXPECT_FALSE(fs::exists(outside / "a")) << c.name;
    EXPECT_FALSE(fs::exists(outside / "x")) << c.name;
  }
  EXPECT_NE(blocked_copy_message("tex/latex/x").find("tex/latex/x"), std::string::npos);

  // A container whose texmf-dist is a link to a readable folder copies nothing from it.
  fs::path linked_root = dir.path / "y" / "texmf-dist";
  // Only the parent is made, which leaves the name texmf-dist free for the link.
  fs::create_directories(linked_root.parent_path());
  fs::create_symlink(outside, linked_root);
  fs::remove_all(user);
  TreeCopy none;
  ASSERT_FALSE(copy_texmf_tree(linked_root, linked_root, user, none));
  EXPECT_EQ(none.copied, 0u);
  EXPECT_FALSE(fs::exists(user / "secret.txt"));
  // The link inside the unpacked tree was not walked either.
  TreeCopy clean;
  // The same source now meets a user tree without obstacles, so the earlier ELOOP came from the
  // planted items and not from the source.
  ASSERT_FALSE(copy_texmf_tree(src, src, user, clean));
  EXPECT_EQ(clean.files, (std::vector<std::string>{"tex/latex/a/a.sty", "tex/latex/x/x.sty"}));
  EXPECT_FALSE(fs::exists(user / "tex" / "latex" / "linked"));
}

TEST(UnpackContainer, TarHandlesAnXzContainer) {
  TempDir dir;
  write_text(dir.path / "in" / "texmf-dist" / "tex" / "f.sty", "x");
  Command tar;
  tar.program = "tar";
  // -C makes the archive's paths start at texmf-dist, the layout the unpacked file is looked up
  // under below. The test needs a tar on the search path that can write xz.
  tar.args = {"-cJf", (dir.path / "p.tar.xz").string(), "-C", (dir.path / "in").string(),
              "texmf-dist"};
  ASSERT_TRUE(run_limited(tar, std::chrono::steady_clock::now() + std::chrono::seconds(30))->success);
  fs::create_directories(dir.path / "out");
  EXPECT_EQ(unpack_container("/usr/bin/tlmgr", dir.path / "p.tar.xz", dir.path / "out",
                             std::chrono::steady_clock::now() + std::chrono::seconds(30)),
            std::nullopt);
  EXPECT_EQ(read_text(dir.path / "out" / "texmf-dist" / "tex" / "f.sty"), "x");
  // No intermediate uncompressed archive may remain beside the container.
  EXPECT_FALSE(fs::exists(dir.path / "p.tar"));
}

}  // namespace
}  // namespace quor
