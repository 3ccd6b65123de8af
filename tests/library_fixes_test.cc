// Library and file-route edges where the file system holds something unexpected: links in place
// of the archive marker or a free project name, files the service may not write, and a service
// without a home.
#include <grp.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "library/file_routes.h"
#include "core/hash.h"
#include "library/project_routes.h"
#include "server_fixture.h"

namespace quor_test {
namespace {

using quor::AppState;
using quor::Reply;
using quor::Request;

// A service state whose library, preferences and history live in `dir`.
void point_state_at(AppState& state, const fs::path& dir) {
  state.library = dir / "library";
  state.projects_path = dir / "data" / "projects";
  state.history_path = dir / "data" / "history";
  fs::create_directories(state.library);
}

Request post(const std::string& id, const std::string& body) {
  Request request;
  request.method = "POST";
  request.path_params = {{"id", id}};
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  return request;
}

// Archiving replaces whatever non-file holds the marker's name with an empty file, and never
// writes through a link; a marker that is already a file is left as it is.
TEST(ProjectArchive, MarkerIsNeverWrittenThroughALink) {
  struct Case {
    const char* what;
    bool link_to_outside;  // else a dangling link, or (with `file_text`) a regular file
    const char* file_text;
  };
  const Case cases[] = {
      {"link to a file outside the project", true, nullptr},
      {"dangling link", false, nullptr},
      {"regular file", false, "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    AppState state;
    point_state_at(state, dir.path);
    fs::path project = state.library / "p";
    fs::path marker = project / ".quor-archived";
    fs::path outside = dir.path / "outside.txt";
    write_text(outside, "SECRET");
    fs::create_directories(project);
    if (c.file_text) {
      write_text(marker, c.file_text);
    } else {
      fs::create_symlink(c.link_to_outside ? outside : dir.path / "missing", marker);
    }

    Request request = post("p", R"({"archived": true})");
    Reply reply = quor::handle_project_archive(state, request);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(read_text(outside), "SECRET");
    EXPECT_FALSE(fs::exists(dir.path / "missing"));
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(marker)));
    EXPECT_EQ(read_text(marker), c.file_text ? c.file_text : "");

    Request clear = post("p", R"({"archived": false})");
    EXPECT_EQ(quor::handle_project_archive(state, clear).status, 200);
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
    EXPECT_EQ(read_text(outside), "SECRET");
  }
}

// A dangling link holds its name: the rename skips it (and the next one) instead of failing.
TEST(ProjectRename, SkipsNamesHeldByDanglingLinks) {
  TempDir dir;
  AppState state;
  point_state_at(state, dir.path);
  fs::create_directories(state.library / "p");
  fs::create_symlink(dir.path / "gone", state.library / "q");
  fs::create_symlink(dir.path / "gone", state.library / "q-2");

  Request request = post("p", R"({"name": "q"})");
  Reply reply = quor::handle_project_rename(state, request);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body), (json{{"id", "q-3"}}));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(state.library / "q-3")));
  EXPECT_TRUE(fs::is_symlink(state.library / "q"));
  EXPECT_TRUE(fs::is_symlink(state.library / "q-2"));
}

// The last-good folder moves inside the service's own data folder; one under QUOR_HOME (another
// service's data) is not touched.
TEST(ProjectRename, MovesTheLastGoodFolderOfItsOwnDataFolder) {
  TempDir dir;
  ScopedEnv quor_home("QUOR_HOME", (dir.path / "env-data").string());
  ScopedEnv home("HOME", (dir.path / "home").string());
  AppState state;
  point_state_at(state, dir.path);
  fs::create_directories(state.library / "p");
  std::string old_key = quor::hash_path_hex(state.library / "p");
  std::string new_key = quor::hash_path_hex(state.library / "q");
  write_text(dir.path / "data" / "lastgood" / old_key / "main.pdf", "ours");
  write_text(dir.path / "env-data" / "lastgood" / old_key / "main.pdf", "theirs");

  Request request = post("p", R"({"name": "q"})");
  Reply reply = quor::handle_project_rename(state, request);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(read_text(dir.path / "data" / "lastgood" / new_key / "main.pdf"), "ours");
  EXPECT_FALSE(fs::exists(dir.path / "data" / "lastgood" / old_key));
  EXPECT_EQ(read_text(dir.path / "env-data" / "lastgood" / old_key / "main.pdf"), "theirs");
  EXPECT_FALSE(fs::exists(dir.path / "env-data" / "lastgood" / new_key));
}

constexpr uid_t kNobody = 65534;

// Runs replace_file_text(path, "new") in a child process that has dropped to the user and group
// nobody; the child's answer is the error number (0 on success), or -1 when it could not drop.
int save_as_nobody(const fs::path& path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(255);
    _exit(quor::replace_file_text(path, "new").value() & 0xFF);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

// A save goes through a temporary sibling and a rename, which a writable folder allows for any
// file; the save must still fail on a file its user could not write in place.
TEST(ReplaceFileText, RefusesAFileTheUserMayNotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the save as another user";
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    int error;
  };
  const Case cases[] = {
      {"root.tex", 0, 0644, EACCES},          // another user's file
      {"readonly.tex", kNobody, 0444, EACCES},  // the user's own read-only file
      {"own.tex", kNobody, 0640, 0},            // the user's own writable file is replaced
  };
  TempDir dir;
  // The folder itself is writable by everyone, so only the file's own permission can refuse.
  fs::permissions(dir.path, fs::perms::all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir.path / c.name;
    write_text(file, "old");
    ASSERT_EQ(chown(file.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);

    int error = save_as_nobody(file);
    ASSERT_NE(error, -1) << "could not drop to nobody";
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(read_text(file), c.error ? "old" : "new");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.error ? c.owner : kNobody);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  // No temporary sibling is left behind by the refusals.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 3);
}

// A save renames a temporary sibling over the file, which would lose what belongs to the file's
// inode; the save keeps it: other hard links see the new text, another user's file stays theirs,
// extended attributes stay, and a folder that refuses new entries does not refuse the save of a
// writable file. Setuid and setgid bits are never carried over.
TEST(ReplaceFileText, KeepsWhatARenameWouldLose) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    bool as_nobody;
    std::function<void(const fs::path&)> check;
  };
  auto metadata = [](const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    return st;
  };
  const Case cases[] = {
      {"hard link", [](const fs::path& f) { fs::create_hard_link(f, f.string() + ".link"); },
       false,
       [](const fs::path& f) { EXPECT_EQ(read_text(f.string() + ".link"), "new"); }},
      {"owner and group",
       [](const fs::path& f) {
         ASSERT_EQ(chown(f.c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(chmod(f.c_str(), 0640), 0);
       },
       false,
       [&](const fs::path& f) {
         struct stat st = metadata(f);
         EXPECT_EQ(st.st_uid, kNobody);
         EXPECT_EQ(st.st_gid, kNobody);
         EXPECT_EQ(st.st_mode & 07777, 0640u);
       }},
      {"setuid and setgid",
       [](const fs::path& f) { ASSERT_EQ(chmod(f.c_str(), 06755), 0); }, false,
       [&](const fs::path& f) { EXPECT_EQ(metadata(f).st_mode & 07777, 0755u); }},
      {"extended attribute",
       [](const fs::path& f) {
         if (setxattr(f.c_str(), "user.origin", "kept", 4, 0) != 0) {
           GTEST_SKIP() << "no user attributes here";
         }
       },
       false,
       [](const fs::path& f) {
         char value[16] = {};
         EXPECT_EQ(getxattr(f.c_str(), "user.origin", value, sizeof value), 4);
         EXPECT_EQ(std::string(value), "kept");
       }},
      {"folder not writable",
       [](const fs::path& f) {
         ASSERT_EQ(chown(f.c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(chmod(f.parent_path().c_str(), 0555), 0);
       },
       true, [](const fs::path&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::permissions(dir.path, fs::perms(0755));
    fs::path folder = dir.path / "f";
    fs::path file = folder / "main.tex";
    write_text(file, "old");
    c.prepare(file);
    if (::testing::Test::IsSkipped()) return;
    int error = c.as_nobody ? save_as_nobody(file) : quor::replace_file_text(file, "new").value();
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(read_text(file), "new");
    c.check(file);
    chmod(folder.c_str(), 0755);
    for (const auto& e : fs::directory_iterator(folder)) {
      EXPECT_TRUE(e.path().filename().string().starts_with("main.tex")) << e.path();
    }
  }
}

// Without HOME the user trash is never used, even when XDG_DATA_HOME names a folder on the
// project's volume: the item goes to the project's own trash.
TEST(FsDelete, WithoutHomeIgnoresXdgDataHome) {
  TempDir xdg;
  ProjectService p({{"figs/a.png", "png"}}, [&](auto& env) {
    env.erase("HOME");
    env["XDG_DATA_HOME"] = xdg.path.string();
  });
  ASSERT_TRUE(p.server->serving()) << p.server->stderr_text();
  auto res = p.server->client().Post("/api/p/p/fs/delete", json{{"path", "figs/a.png"}}.dump(),
                                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_FALSE(fs::exists(p.root / "figs/a.png"));
  EXPECT_FALSE(fs::exists(xdg.path / "Trash"));
  int in_project_trash = 0;
  for (const auto& e : fs::recursive_directory_iterator(p.root / ".quor/trash")) {
    if (e.path().filename() == "a.png" && read_text(e.path()) == "png") ++in_project_trash;
  }
  EXPECT_EQ(in_project_trash, 1);
}

}  // namespace
}  // namespace quor_test
