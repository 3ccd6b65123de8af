// Creating, renaming, duplicating and deleting project items over HTTP against quor-server, the
// trash they go to, and the saved main file that follows them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "core/paths.h"
#include "server_fixture.h"
#include "library/trash.h"

namespace quor_test {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Runs a quor-server over a small project and checks each file operation twice: by the status and
// JSON of the reply, and by what then lies on disk. The operation tests post through op, then look
// below root, in the home trash or in the project's own trash. The saved main file is written and
// read straight in the preferences file, so the tests see what the server stored and not what it
// reports. The two FsNames tests call the naming and trash record functions directly, with no
// server.
struct FsServer : ProjectService {
  explicit FsServer(const Files& files = {},
                    const std::function<void(std::map<std::string, std::string>&)>& env_change =
                        nullptr)
      : ProjectService(files, env_change) {}

  // The status and JSON reply of POST /api/p/p/fs/<op>.
  std::pair<int, json> op(const std::string& name, const json& body) const {
    auto res = server->client().Post(("/api/p/p/fs/" + name).c_str(), body.dump(),
                                     "application/json");
    // With no HTTP reply the status is 0 and the JSON null, so the caller's expectation fails with
    // a readable value and no empty result is dereferenced.
    if (!res) return {0, nullptr};
    // Parsing throws on a body that is not JSON, so refusals have to answer in JSON just as
    // successes do.
    return {res->status, json::parse(res->body)};
  }

  fs::path prefs_file() const { return home.data / "projects" / "p.json"; }
  void set_entry(const std::string& entry) const {
    // Replaces the whole file. The engine is stored beside the entry so that a test can tell
    // whether a change of the entry keeps the other settings.
    write_text(prefs_file(), json{{"entry", entry}, {"engine", "xelatex"}}.dump());
  }
  json prefs() const {
    // Null means that there is no preferences file at all, which differs from an object without an
    // entry.
    return fs::exists(prefs_file()) ? json::parse(read_text(prefs_file())) : json(nullptr);
  }
  fs::path trash() const { return home.home / ".local/share/Trash"; }
};

TEST(FsNames, SplitName) {
  struct Case {
    std::string name;
    bool whole;
    std::string stem, extension;
  };
  // The split is at the last dot, so "paper.tar.gz" gives "paper.tar" and ".gz". A dot in first
  // place starts no extension, and a final dot is an extension by itself. With `whole` set,
  // "data.old" stays in one piece, as folder names need. In each row stem plus extension gives the
  // name back.
  for (const Case& c : std::vector<Case>{{"intro.tex", false, "intro", ".tex"},
                                         {"paper.tar.gz", false, "paper.tar", ".gz"},
                                         {".latexmkrc", false, ".latexmkrc", ""},
                                         {"README", false, "README", ""},
                                         {"data.old", true, "data.old", ""},
                                         {"a.", false, "a", "."}}) {
    quor::NameParts parts = quor::split_name(c.name, c.whole);
    EXPECT_EQ(parts.stem, c.stem) << c.name;
    EXPECT_EQ(parts.extension, c.extension) << c.name;
  }
}

TEST(FsNames, TrashRecord) {
  // Encoding goes byte by byte over the UTF-8 text: one Chinese character becomes three escapes,
  // the space %20 and the percent sign itself %25. Slashes stay, so the result still reads as a
  // path.
  EXPECT_EQ(quor::percent_encode_path("/home/u/a b/论文%.tex"),
            "/home/u/a%20b/%E8%AE%BA%E6%96%87%25.tex");
  EXPECT_EQ(quor::percent_encode_path("/x/A-z_0.~"), "/x/A-z_0.~");
  // Time 0 is written in local time, which is still 1969 west of Greenwich; the pattern takes both
  // years so that the test holds in any time zone.
  std::string text = quor::trash_info_text("/p/a b.tex", 0);
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\\[Trash Info\\]\nPath=/p/a%20b\\.tex\nDeletionDate=19(69|70)-"
                       "\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
      << text;
}

TEST(FsOps, PathChecksOnEveryRoute) {
  FsServer p(Files{{"a/b", "x"}});
  struct Case {
    std::string path;
    int status;
    std::string code;
  };
  // Backslashes count as separators, so a path of separators alone means the project root. Empty,
  // blank and "." components are bad names, while ".." has a code of its own. The NUL row gives
  // its length, 5, because without it the string would end at "a/b", which is a real file.
  for (const Case& c : std::vector<Case>{{"/", 400, "file.rootUntouchable"},
                                         {"\\/\\", 400, "file.rootUntouchable"},
                                         {"a//b", 400, "file.badName"},
                                         {"a/ /b", 400, "file.badName"},
                                         {"a/./b", 400, "file.badName"},
                                         {std::string("a/b\0c", 5), 400, "file.badName"},
                                         {"a/../b", 400, "path.parent"}}) {
    // The item a/b exists, so a route that tidied "a//b" instead of refusing it would really copy
    // or delete something; the last line of the test checks that the file is untouched.
    for (const char* route : {"new", "duplicate", "delete"}) {
      auto [status, reply] = p.op(route, {{"path", c.path}});
      EXPECT_EQ(status, c.status) << route << " " << c.path;
      EXPECT_EQ(reply["code"], c.code) << route << " " << c.path;
      if (c.code == "file.badName") {
        EXPECT_EQ(reply["params"]["path"], c.path);
      }
    }
    // rename checks `from` first, then `to`.
    auto [from_status, from_reply] = p.op("rename", {{"from", c.path}, {"to", "/"}});
    // The target "/" is refused too, with file.rootUntouchable, so a file.badName or path.parent
    // here shows that `from` was judged first.
    EXPECT_EQ(from_reply["code"], c.code) << "rename from " << c.path;
    // Here `from` is good and exists, so the refusal can only be about `to`.
    auto [to_status, to_reply] = p.op("rename", {{"from", "a/b"}, {"to", c.path}});
    EXPECT_EQ(to_status, c.status) << "rename to " << c.path;
    EXPECT_EQ(to_reply["code"], c.code) << "rename to " << c.path;
  }
  auto res = p.server->client().Post("/api/p/none/fs/new", R"({"path":"x"})", "application/json");
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(json::parse(res->body)["code"], "project.notFound");
  EXPECT_EQ(read_text(p.root / "a/b"), "x");
}

TEST(FsOps, CreateFilesAndFolders) {
  FsServer p(Files{{"file.tex", "x"}});
  // The folders sub and sub/dir do not exist yet; creating a file makes its missing parents.
  EXPECT_EQ(p.op("new", {{"path", "sub/dir/main.tex"}}),
            (std::pair<int, json>{200, {{"path", "sub/dir/main.tex"}}}));
  EXPECT_TRUE(fs::is_regular_file(p.root / "sub/dir/main.tex"));
  EXPECT_EQ(fs::file_size(p.root / "sub/dir/main.tex"), 0u);

  auto [again, again_reply] = p.op("new", {{"path", "sub/dir/main.tex"}});
  EXPECT_EQ(again, 409);
  EXPECT_EQ(again_reply, (json{{"code", "file.exists"},
                               {"message", "已经有同名的文件或文件夹"},
                               {"params", {{"path", "sub/dir/main.tex"}}}}));
  // Asking for a folder where a file lies is a clash as well: the kind does not matter, and the
  // file keeps its text.
  EXPECT_EQ(p.op("new", {{"path", "file.tex"}, {"dir", true}}).first, 409);
  EXPECT_EQ(read_text(p.root / "file.tex"), "x");

  // A dangling link counts as existing.
  // A dangling link cannot be resolved, so nothing is made in its place.
  fs::create_symlink("nowhere", p.root / "dangling");
  EXPECT_EQ(p.op("new", {{"path", "dangling"}}).second["code"], "path.unresolvable");
  // is_symlink looks at the link itself; fs::exists would follow it to the missing target and say
  // false even with the link still there.
  EXPECT_TRUE(fs::is_symlink(p.root / "dangling"));

  // A leading slash means the project root, not that of the file system, and the reply repeats the
  // path as it was sent.
  EXPECT_EQ(p.op("new", {{"path", "/x.tex"}}).second, (json{{"path", "/x.tex"}}));
  EXPECT_TRUE(fs::is_regular_file(p.root / "x.tex"));
  EXPECT_EQ(p.op("new", {{"path", "figs/"}, {"dir", true}}).first, 200);
  EXPECT_TRUE(fs::is_directory(p.root / "figs"));

  // A file in the place of a needed folder fails with the system's text.
  auto [failed, failed_reply] = p.op("new", {{"path", "file.tex/inner.tex"}});
  EXPECT_EQ(failed, 500);
  EXPECT_EQ(failed_reply["code"], "file.createFailed");
  // The detail is the system's own wording, so the message is compared with the detail of the same
  // reply and not with a fixed text.
  EXPECT_EQ(failed_reply["message"],
            "新建失败: " + failed_reply["params"]["detail"].get<std::string>());
}

TEST(FsOps, RenameAndMove) {
  // A.tex and a.tex must be two files, so this test needs a temporary folder on a case-sensitive
  // volume.
  FsServer p(Files{{"A.tex", "upper"}, {"a.tex", "lower"}, {"B.tex", "b"}, {"ch/main.tex", "m"},
              {"one.tex", "1"}, {"two.tex", "2"}});
  // Case-sensitive volume: a.tex is another file and is never replaced.
  auto [clash, clash_reply] = p.op("rename", {{"from", "A.tex"}, {"to", "a.tex"}});
  EXPECT_EQ(clash, 409);
  EXPECT_EQ(clash_reply["code"], "file.exists");
  EXPECT_EQ(clash_reply["params"], (json{{"path", "a.tex"}}));
  EXPECT_EQ(read_text(p.root / "A.tex"), "upper");
  EXPECT_EQ(read_text(p.root / "a.tex"), "lower");

  // A case-only rename without a clash simply renames.
  EXPECT_EQ(p.op("rename", {{"from", "B.tex"}, {"to", "b.tex"}}),
            (std::pair<int, json>{200, {{"path", "b.tex"}}}));
  EXPECT_EQ(read_text(p.root / "b.tex"), "b");
  EXPECT_FALSE(fs::exists(p.root / "B.tex"));

  EXPECT_EQ(p.op("rename", {{"from", "one.tex"}, {"to", "two.tex"}}).first, 409);
  EXPECT_EQ(read_text(p.root / "two.tex"), "2");

  // Without its outer slashes the target is the source itself. That succeeds and changes nothing,
  // where another existing file, as two.tex above, gives 409.
  EXPECT_EQ(p.op("rename", {{"from", "one.tex"}, {"to", "/one.tex/"}}).second,
            (json{{"path", "/one.tex/"}}));
  EXPECT_EQ(read_text(p.root / "one.tex"), "1");

  auto [missing, missing_reply] = p.op("rename", {{"from", "gone.tex"}, {"to", "x.tex"}});
  EXPECT_EQ(missing, 404);
  EXPECT_EQ(missing_reply["params"], (json{{"path", "gone.tex"}}));

  // The target lies below the folder being moved, so the move is refused beforehand, and the reply
  // names the source, not the target.
  auto [into, into_reply] = p.op("rename", {{"from", "ch"}, {"to", "ch/sub"}});
  EXPECT_EQ(into, 400);
  EXPECT_EQ(into_reply, (json{{"code", "file.intoItself"},
                              {"message", "不能把文件夹移到它自己里面"},
                              {"params", {{"path", "ch"}}}}));

  // The folder "other" is not there yet; a move makes the missing parents of its target, as
  // creation does.
  EXPECT_EQ(p.op("rename", {{"from", "ch"}, {"to", "other/ch"}}).first, 200);
  EXPECT_EQ(read_text(p.root / "other/ch/main.tex"), "m");
  EXPECT_FALSE(fs::exists(p.root / "ch"));
}

TEST(FsOps, SavedMainFileFollowsRenamesAndDeletes) {
  struct Case {
    std::string op;
    json body;
    json entry;  // the saved main file afterwards, null when forgotten
    std::string before = "ch/main.tex";
  };
  // An entry follows its file or a folder above it, compared by whole components: moving "ch2" or
  // deleting "c" leaves "ch/main.tex" alone. A new name ending in .txt makes the server forget the
  // entry, while .TEX still counts as TeX. Paths are compared in tidied form, so "./ch/main.tex"
  // follows a rename of "/ch/" to "book" and becomes "book/main.tex".
  std::vector<Case> cases = {
      {"rename", {{"from", "ch"}, {"to", "part1"}}, "part1/main.tex"},
      {"rename", {{"from", "ch/main.tex"}, {"to", "ch/main.txt"}}, nullptr},
      {"rename", {{"from", "ch/main.tex"}, {"to", "ch/Book.TEX"}}, "ch/Book.TEX"},
      {"rename", {{"from", "ch2"}, {"to", "other"}}, "ch/main.tex"},
      {"rename", {{"from", "ch"}, {"to", "ch"}}, "ch/main.tex"},
      {"delete", {{"path", "ch"}}, nullptr},
      {"delete", {{"path", "/ch/main.tex"}}, nullptr, "./ch/main.tex"},
      {"rename", {{"from", "/ch/"}, {"to", "book"}}, "book/main.tex", "./ch/main.tex"},
      {"delete", {{"path", "c"}}, "ch/main.tex"},
  };
  for (const Case& c : cases) {
    // Each case changes the tree, so each gets a service and files of its own.
    FsServer p(Files{{"ch/main.tex", "m"}, {"ch2/x.tex", "x"}, {"c", "c"}});
    p.set_entry(c.before);
    auto [status, reply] = p.op(c.op, c.body);
    ASSERT_EQ(status, 200) << c.body << reply;
    json prefs = p.prefs();
    EXPECT_EQ(prefs.value("engine", json(nullptr)), "xelatex") << c.op << " " << c.body;
    // The null default lets a removed key and a stored null both count as forgotten.
    EXPECT_EQ(prefs.value("entry", json(nullptr)), c.entry)
        << c.op << " " << c.body;
  }
}

TEST(FsOps, DuplicateNaming) {
  struct Case {
    std::string path, suffix, copy;
  };
  FsServer p(Files{{"chapters/intro.tex", "i"}, {"figs/a.png", "png"}, {"data.old/x", "x"},
              {".latexmkrc", "rc"}, {"paper.tar.gz", "gz"}, {"notes/a.bib", "bib"},
              {"a.tex", "a"}, {"a copy.tex", "taken"}});
  // The rows share one project and depend on their order: the second copy of intro.tex finds
  // "intro copy.tex" taken and gets number 2. The suffix is trimmed, and a blank one falls back to
  // "copy". As "a copy.tex" exists from the start, a.tex gets "a copy 2.tex", then "a copy 3.tex".
  for (const Case& c : std::vector<Case>{{"chapters/intro.tex", "", "chapters/intro copy.tex"},
                                         {"chapters/intro.tex", "", "chapters/intro copy 2.tex"},
                                         {"figs", "", "figs copy"},
                                         {"data.old", "", "data.old copy"},
                                         {".latexmkrc", "", ".latexmkrc copy"},
                                         {"paper.tar.gz", "备份", "paper.tar 备份.gz"},
                                         {"paper.tar.gz", "备份", "paper.tar 备份 2.gz"},
                                         {"/notes/a.bib/", " draft ", "notes/a draft.bib"},
                                         {"a.tex", "", "a copy 2.tex"},
                                         {"a.tex", " \t ", "a copy 3.tex"}}) {
    auto [status, reply] = p.op("duplicate", {{"path", c.path}, {"suffix", c.suffix}});
    EXPECT_EQ(status, 200) << c.path << reply;
    EXPECT_EQ(reply, (json{{"path", c.copy}})) << c.path;
  }
  EXPECT_EQ(read_text(p.root / "figs copy/a.png"), "png");
  EXPECT_EQ(read_text(p.root / "data.old copy/x"), "x");
  EXPECT_EQ(read_text(p.root / "a copy 2.tex"), "a");
  EXPECT_EQ(read_text(p.root / "a copy.tex"), "taken");

  auto [missing, missing_reply] = p.op("duplicate", {{"path", "gone.tex"}});
  EXPECT_EQ(missing, 404);
  EXPECT_EQ(missing_reply["code"], "file.notFound");
}

TEST(FsOps, DuplicateRefusals) {
  FsServer p(Files{{"b.tex", "b"}});
  // Every name taken.
  write_text(p.root / "b copy.tex", "");
  // With "b copy.tex" and the numbers 2 to 999 taken, the request is refused although "b copy
  // 1000.tex" is free: the search for a name has an end.
  for (int n = 2; n <= 999; ++n) write_text(p.root / ("b copy " + std::to_string(n) + ".tex"), "");
  auto [full, full_reply] = p.op("duplicate", {{"path", "/b.tex"}});
  EXPECT_EQ(full, 409);
  // Unlike the reply to a creation, this one gives the path without its leading slash.
  EXPECT_EQ(full_reply["params"], (json{{"path", "b.tex"}}));

  // A suffix holding NUL never reaches the file system.
  write_text(p.root / "c.tex", "c");
  auto [nul, nul_reply] = p.op("duplicate", {{"path", "c.tex"}, {"suffix", std::string("x\0y", 3)}});
  EXPECT_EQ(nul, 400);
  EXPECT_EQ(nul_reply["code"], "path.invalid");

  // A link is not duplicated, and nothing appears.
  fs::create_symlink("b.tex", p.root / "link.tex");
  auto [link, link_reply] = p.op("duplicate", {{"path", "link.tex"}});
  EXPECT_EQ(link, 400);
  EXPECT_EQ(link_reply["code"], "file.badName");
  EXPECT_NE(link_reply["message"].get<std::string>().find("链接"), std::string::npos);
  // The link's target b.tex exists, so this check would notice a copied link as well as a copied
  // file.
  EXPECT_FALSE(fs::exists(p.root / "link copy.tex"));
}

TEST(FsOps, DeleteToTheHomeTrash) {
  FsServer p(Files{{"x.tex", "new"}, {"sub/a b.tex", "ab"}, {"figs/a.png", "png"}});
  fs::create_directories(p.trash() / "files");
  fs::create_directories(p.trash() / "info");
  write_text(p.trash() / "files/x.tex", "older");
  // Both halves of the trash are looked at for a free name: files holds "x.tex" and info holds a
  // record for "x 1.tex", so the deleted file becomes "x 2.tex" in both.
  write_text(p.trash() / "info/x 1.tex.trashinfo", "");  // a record alone also takes a name

  EXPECT_EQ(p.op("delete", {{"path", "x.tex"}}), (std::pair<int, json>{200, {{"ok", true}}}));
  EXPECT_FALSE(fs::exists(p.root / "x.tex"));
  EXPECT_EQ(read_text(p.trash() / "files/x 2.tex"), "new");
  EXPECT_EQ(read_text(p.trash() / "files/x.tex"), "older");
  std::string record = read_text(p.trash() / "info/x 2.tex.trashinfo");
  // The record keeps the absolute path the item had. The root goes into the pattern as it is, so
  // the temporary path must hold no character that the record would encode.
  EXPECT_TRUE(std::regex_match(
      record, std::regex("\\[Trash Info\\]\nPath=" + (p.root / "x.tex").string() +
                         "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
      << record;

  EXPECT_EQ(p.op("delete", {{"path", "sub/a b.tex"}}).first, 200);
  // Only the path inside the record is encoded; the record's own file name keeps its space.
  EXPECT_NE(read_text(p.trash() / "info/a b.tex.trashinfo").find("/sub/a%20b.tex\n"),
            std::string::npos);

  // Folders keep their whole name.
  fs::create_directories(p.root / "v1.0");
  EXPECT_EQ(p.op("delete", {{"path", "figs"}}).first, 200);
  EXPECT_EQ(read_text(p.trash() / "files/figs/a.png"), "png");
  // While the home trash can take the items, no trash folder is made in the project.
  EXPECT_FALSE(fs::exists(p.root / ".quor"));

  auto [missing, missing_reply] = p.op("delete", {{"path", "figs"}});
  EXPECT_EQ(missing, 404);
  EXPECT_EQ(missing_reply, (json{{"code", "file.notFound"},
                                 {"message", "文件不存在"},
                                 {"params", {{"path", "figs"}}}}));
}

TEST(FsOps, DeleteMakesAPrivateTrash) {
  FsServer p(Files{{"a.tex", "a"}});
  EXPECT_EQ(p.op("delete", {{"path", "a.tex"}}).first, 200);
  EXPECT_EQ(read_text(p.trash() / "files/a.tex"), "a");
  EXPECT_TRUE(fs::is_regular_file(p.trash() / "info/a.tex.trashinfo"));
  // The comparison is exact: one permission bit for the group or others would fail it.
  EXPECT_EQ(fs::status(p.trash()).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(p.root / ".quor"));
}

// The project's own trash: one millisecond-named folder per deletion, the item at its path.
void expect_in_project_trash(const fs::path& root, const std::string& rel, const std::string& text) {
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(root / ".quor/trash")) folders.push_back(e.path());
  // The check must stop the helper here, since the next lines use the first folder. It returns
  // from the helper only, so the calling test runs on to its own clean-up.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(std::regex_match(folders[0].filename().string(), std::regex("[0-9]{13}")));
  // The item keeps its path relative to the project below the numbered folder, so figs/a.png is
  // found there as figs/a.png.
  EXPECT_EQ(read_text(folders[0] / rel), text);
  EXPECT_FALSE(fs::exists(root / rel));
}

TEST(FsOps, DeleteWithoutHomeUsesTheProjectTrash) {
  FsServer p(Files{{"figs/a.png", "png"}}, [](auto& env) { env.erase("HOME"); });
  EXPECT_EQ(p.op("delete", {{"path", "/figs/a.png"}}).first, 200);
  expect_in_project_trash(p.root, "figs/a.png", "png");
}

TEST(FsOps, DeleteFromAnotherVolumeUsesTheProjectTrash) {
  std::string pattern = "/dev/shm/quor-test-XXXXXX";
  // mkdtemp writes the final name into the pattern itself, which is why the home path is taken
  // from it afterwards.
  if (!fs::is_directory("/dev/shm") || !mkdtemp(pattern.data())) GTEST_SKIP() << "no /dev/shm";
  fs::path other_home = pattern;
  struct stat a, b;
  FsServer p(Files{{"figs/a.png", "png"}}, [&](auto& env) { env["HOME"] = other_home.string(); });
  // A rename cannot cross volumes, so the case arises only if the device numbers differ; /dev/shm
  // may share a volume with the project.
  bool separate = ::stat(other_home.c_str(), &a) == 0 && ::stat(p.root.c_str(), &b) == 0 &&
                  a.st_dev != b.st_dev;
  if (separate) {
    EXPECT_EQ(p.op("delete", {{"path", "figs/a.png"}}).first, 200);
    expect_in_project_trash(p.root, "figs/a.png", "png");
    EXPECT_FALSE(fs::exists(other_home / ".local/share/Trash/files/a.png"));
  }
  // No TempDir owns this folder, and GTEST_SKIP returns from the test, so the removal has to come
  // first.
  fs::remove_all(other_home);
  if (!separate) GTEST_SKIP() << "/dev/shm is on the same volume";
}

TEST(FsOps, ProjectTrashRefusesALinkedTrashFolder) {
  TempDir outside;
  FsServer p(Files{{"a.tex", "a"}}, [](auto& env) { env.erase("HOME"); });
  // With HOME gone the project trash is the only place left, and the link would lead the deleted
  // file out of the project. The deletion has to fail, with a.tex still in place and nothing
  // written behind the link.
  fs::create_symlink(outside.path, p.root / ".quor");
  auto [status, reply] = p.op("delete", {{"path", "a.tex"}});
  EXPECT_EQ(status, 500);
  EXPECT_EQ(reply["code"], "file.deleteFailed");
  EXPECT_EQ(read_text(p.root / "a.tex"), "a");
  EXPECT_TRUE(fs::is_empty(outside.path));
}

}  // namespace
}  // namespace quor_test
