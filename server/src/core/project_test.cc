/*
 * Checks project lookup, the archive and read-only guards, and the small naming and reply helpers
 * against real folders in a temporary directory. Most tests set up a Fixture, lay out folders,
 * files or links below its library, call find_project, and then look at both the returned Project
 * and what is left on disk. Each Fixture has its own registry, which lives through the whole test,
 * so the order of calls matters: a repeated lookup of a registered id is answered from memory.
 * Clearing `by_id` is how a test forces the lookup to go back to the disk.
 */
#include "core/project.h"

#include <stdlib.h>


#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/hash.h"
#include "test_support.h"

namespace quor {
namespace {

using quor_test::TempDir;
using quor_test::write_text;

// A state with a library and a data directory in one temporary folder.
struct Fixture {
  // Declared before `state`, so it is destroyed after it and the state never outlives the folder
  // object its paths come from.
  TempDir dir;
  AppState state;
  // Sets no template_materializer, so a "~" id gets as far as the materializer check in
  // find_project and ends there.
  Fixture() {
    state.library = dir.path / "library";
    state.press_path = dir.path / "data" / "press";
    state.preview_path = dir.path / "data" / "preview";
    state.projects_path = dir.path / "data" / "projects";
    state.history_path = dir.path / "data" / "history";
    // Only the library is made in advance; the data folders are left for the code under test to
    // create when it needs them.
    fs::create_directories(state.library);
  }
};

TEST(FindProject, MalformedIdsAnswerNothing) {
  Fixture f;
  // 255 bytes is the longest id accepted; the list of refused ids below has one of 256.
  std::string long_id(255, 'p');
  fs::create_directories(f.state.library / long_id);
  // These folders really exist, so a null answer must come from the handling of the id and not
  // from a missing folder. The plain "a" is there for the id "a\0": as a C string its path would
  // end at the NUL and lead to this folder.
  for (const char* id : {"a", ".hidden", "a\\b", "@", "~", "~article"}) {
    fs::create_directories(f.state.library / id);
  }
  // "@", "~" and "~article" pass valid_project_id and fail later, since their first character
  // sends them to the outside-folder list or the template branch, never to the library folder of
  // the same name. The explicit length 2 keeps the NUL in the last id.
  for (std::string id : {std::string(), std::string(".hidden"), std::string("a/b"),
                         std::string("a\\b"), std::string(256, 'p'), std::string("@"),
                         std::string("~"), std::string("~article"), std::string("a\0", 2)}) {
    EXPECT_EQ(find_project(f.state, id), nullptr) << id;
  }
  auto project = find_project(f.state, long_id);
  ASSERT_NE(project, nullptr);
  EXPECT_EQ(project->root, f.state.library / long_id);
  EXPECT_FALSE(project->preview);
}

TEST(FindProject, CachedForTheProcess) {
  Fixture f;
  fs::create_directories(f.state.library / "paper");
  auto first = find_project(f.state, "paper");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->build_dir, f.state.press_path / hash_path_hex(first->root));
  // The registered entry is returned before any disk access, so the same Project comes back
  // although its folder is gone. Failed lookups return before the registration step and are not
  // remembered.
  fs::remove_all(f.state.library / "paper");
  EXPECT_EQ(find_project(f.state, "paper"), first);
  EXPECT_EQ(find_project(f.state, "missing"), nullptr);
  // Opening a regular file with O_DIRECTORY fails, which skips the owner check; the S_ISDIR test
  // further down is what refuses it.
  write_text(f.state.library / "file", "x");
  EXPECT_EQ(find_project(f.state, "file"), nullptr) << "not a folder";
}

TEST(FindProject, LinkedFolderUsesItsTargetAndEmptiesTheBuildFolder) {
  Fixture f;
  fs::path target = f.dir.path / "elsewhere" / "thesis";
  fs::create_directories(target);
  fs::create_directory_symlink(target, f.state.library / "a");
  fs::create_directory_symlink(target, f.state.library / "b");
  // The name is the hash of the resolved folder, not of the link, which is why "a" and "b" arrive
  // at the same build folder.
  fs::path build = f.state.press_path / hash_path_hex(target);
  write_text(build / "main.pdf", "x");

  auto a = find_project(f.state, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->root, target);
  EXPECT_EQ(a->build_dir, build);
  // Emptying removes the folder itself and not just its contents; hold_build_folder makes it again
  // for a compile.
  EXPECT_FALSE(fs::exists(build));

  // Both ids share one build folder; the first lookup of the second empties it again.
  write_text(build / "main.pdf", "x");
  // The Project of "a" is still alive under this build folder, but its id differs, so it is not
  // reused, and its `running` is false, so it does not prevent the emptying.
  auto b = find_project(f.state, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(b->build_dir, build);
  EXPECT_FALSE(fs::exists(build));
}

// A build task holds its Project while it runs: a lookup after the entry was dropped (a library
// switch forgets the library's entries) finds that Project, running, with its build folder, and
// another id over the same folder leaves the folder alone; once nothing holds it, a lookup
// starts afresh with an emptied build folder.
TEST(FindProject, ARunUnderWayKeepsItsProjectAndBuildFolder) {
  Fixture f;
  fs::path target = f.state.library / "paper";
  fs::create_directories(target);
  fs::create_directory_symlink(target, f.state.library / "alias");
  auto running = find_project(f.state, "paper");
  ASSERT_NE(running, nullptr);
  // Stands in for a build task under way. No other thread exists here, so the flag is set without
  // flags_mutex, which find_project takes for itself when it reads the flag.
  running->flags.running = true;
  fs::path aux = running->build_dir / "j1" / "main.aux";
  write_text(aux, "x");

  // Drops only the registry's owning pointer. `running` still owns the Project, so the weak entry
  // in `by_build_dir` can be locked and the lookup registers that same object again.
  f.state.registry.by_id.clear();
  auto again = find_project(f.state, "paper");
  EXPECT_EQ(again, running);
  EXPECT_TRUE(again->flags.running);
  EXPECT_TRUE(fs::exists(aux));
  auto alias = find_project(f.state, "alias");
  ASSERT_NE(alias, nullptr);
  EXPECT_NE(alias, running);
  EXPECT_TRUE(fs::exists(aux));

  running->flags.running = false;
  // Every owner has to go, including the entries in `by_id` cleared below, before the weak entry
  // expires. If the "paper" Project were still alive, the lookup would return it before reaching
  // the emptying step, and `aux` would remain.
  running.reset();
  again.reset();
  alias.reset();
  f.state.registry.by_id.clear();
  auto fresh = find_project(f.state, "paper");
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(fresh->flags.running);
  EXPECT_FALSE(fs::exists(aux));
}

TEST(FindProject, RemovesTheFormerBuildFolderOnly) {
  Fixture f;
  // In p1 `press` is all that `.quor` holds, so the final rmdir succeeds and `.quor` goes too. In
  // p2 the `trash` folder makes that rmdir fail, so only `press` disappears.
  write_text(f.state.library / "p1" / ".quor" / "press" / "old.pdf", "x");
  write_text(f.state.library / "p2" / ".quor" / "press" / "old.pdf", "x");
  write_text(f.state.library / "p2" / ".quor" / "trash" / "x.tex", "x");
  // A .quor that is a link is not followed: the folder it names is not the project's.
  write_text(f.dir.path / "shared" / "press" / "keep.pdf", "x");
  // p3 itself is a real folder and only its `.quor` is a link, which the O_NOFOLLOW open refuses
  // before anything is removed.
  fs::create_directories(f.state.library / "p3");
  fs::create_directory_symlink(f.dir.path / "shared", f.state.library / "p3" / ".quor");

  for (const char* id : {"p1", "p2", "p3"}) ASSERT_NE(find_project(f.state, id), nullptr) << id;
  EXPECT_FALSE(fs::exists(f.state.library / "p1" / ".quor"));
  EXPECT_FALSE(fs::exists(f.state.library / "p2" / ".quor" / "press"));
  EXPECT_TRUE(fs::exists(f.state.library / "p2" / ".quor" / "trash" / "x.tex"));
  EXPECT_TRUE(fs::exists(f.dir.path / "shared" / "press" / "keep.pdf"));
}

TEST(FindProject, OutsideFoldersAndTheirArchiveFlag) {
  Fixture f;
  fs::path outside = f.dir.path / "outside" / "thesis";
  fs::create_directories(outside);
  // The third value is the archived flag. "@gone" is listed but its folder does not exist, while
  // "@other" below is not listed at all; both lookups give null.
  f.state.folders.folders.push_back({"@thesis", outside, true});
  f.state.folders.folders.push_back({"@gone", f.dir.path / "gone", false});

  auto project = find_project(f.state, "@thesis");
  ASSERT_NE(project, nullptr);
  EXPECT_EQ(project->root, outside);
  EXPECT_EQ(find_project(f.state, "@gone"), nullptr);
  EXPECT_EQ(find_project(f.state, "@other"), nullptr);

  EXPECT_TRUE(is_archived(f.state, *project));
  auto refused = ensure_writable(f.state, *project);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body,
            R"({"code":"project.archivedReadOnly","message":"已归档的项目是只读的，要修改请先取消归档","params":{}})");
  // The flag is read from the list at each call and not stored in the Project, so the change takes
  // effect without another lookup.
  f.state.folders.folders[0].archived = false;
  EXPECT_FALSE(ensure_writable(f.state, *project));
  // Unregistered after the lookup: no flag to read, so not archived.
  f.state.folders.folders.clear();
  EXPECT_FALSE(is_archived(f.state, *project));
}

TEST(IsArchived, MarkerMustBeARegularFile) {
  Fixture f;
  // A directory of the marker's name passes stat but not S_ISREG, so "a" does not count as
  // archived.
  fs::create_directories(f.state.library / "a" / ".quor-archived");
  write_text(f.state.library / "b" / ".quor-archived", "x");
  EXPECT_FALSE(is_archived(f.state, *find_project(f.state, "a")));
  EXPECT_TRUE(is_archived(f.state, *find_project(f.state, "b")));
}

TEST(EnsureWritable, PreviewIsAlwaysReadOnly) {
  Fixture f;
  // Built by hand because the Fixture has no materializer to make a preview with.
  Project preview;
  preview.id = "~article";
  preview.root = f.dir.path / "preview";
  preview.preview = true;
  // With the marker present, the results show that the preview test comes first: is_archived
  // returns false without looking at the root, and the refusal carries the preview code, not the
  // archive one.
  write_text(preview.root / ".quor-archived", "x");
  EXPECT_FALSE(is_archived(f.state, preview));
  auto refused = ensure_writable(f.state, preview);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body,
            R"({"code":"preview.readOnly","message":"模板预览是只读的，要修改请先用这个模板新建项目","params":{}})");
}

// Only the last dot is cut, so "a.tar.gz" keeps "a.tar"; a dot at position 0 is no extension, so
// ".latexmkrc" stays whole. A trailing slash is ignored, and the invalid byte FF becomes U+FFFD,
// written EF BF BD.
TEST(PdfName, Table) {
  struct Case {
    std::string entry, pdf;
  } cases[] = {
      {"chapters/thesis.tex", "thesis.pdf"}, {"notes", "notes.pdf"},
      {".latexmkrc", ".latexmkrc.pdf"},      {"", "main.pdf"},
      {"/", "main.pdf"},                     {"..", "main.pdf"},
      {"a/..", "main.pdf"},                  {"a.tar.gz", "a.tar.pdf"},
      {"ch/x.tex/", "x.pdf"},                {"bad\xFF.tex", "bad\xEF\xBF\xBD.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(pdf_name(c.entry), c.pdf) << c.entry;
}

TEST(ReadFailed, IsA404WithDetail) {
  // The error_code overload passes on the system's message text, which then appears both in the
  // message and as `detail`.
  Reply reply = read_failed(std::make_error_code(std::errc::is_a_directory));
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body,
            R"({"code":"file.readFailed","message":"读取失败: Is a directory","params":{"detail":"Is a directory"}})");
}

TEST(HistoryDir, NamedAfterTheRoot) {
  EXPECT_EQ(history_dir("/data/history", "/a/b"), fs::path("/data/history") / hash_path_hex("/a/b"));
}

}  // namespace
}  // namespace quor
