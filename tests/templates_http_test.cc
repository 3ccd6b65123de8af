// The template API over HTTP: the list, new projects from templates, previews, recategorise and
// delete, saving a project and importing archives as templates, with the refusals of each and
// no staging folder left behind.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "made_archives.h"
#include "server_fixture.h"
#include "templates/store.h"

namespace quor_test {
namespace {

const std::string kMain = "\\documentclass{article}\n\\begin{document}\nHi\n\\end{document}\n";

struct Service {
  ServiceHome home;
  std::unique_ptr<ServerProcess> server;
  fs::path library = home.data / "quires";
  fs::path store = library / ".templates";

  explicit Service(const std::vector<std::pair<std::string, std::string>>& project_files = {}) {
    for (const auto& [path, text] : project_files) write_text(library / "p" / path, text);
    server = home.start();
    EXPECT_TRUE(server->serving()) << server->stderr_text();
  }
  httplib::Result post(const std::string& path, const json& body) const {
    return server->client().Post(path.c_str(), body.dump(), "application/json");
  }
  httplib::Result patch(const std::string& path, const json& body) const {
    return server->client().Patch(path.c_str(), body.dump(), "application/json");
  }
  httplib::Result del(const std::string& path) const { return server->client().Delete(path.c_str()); }
  httplib::Result import(const std::string& query, const std::string& bytes) const {
    return server->client().Post(("/api/templates/import" + query).c_str(), bytes,
                                 "application/octet-stream");
  }
  json list() const { return server->get_json("/api/templates"); }
  // Names in `folder` that begin with ".incoming-".
  size_t staging_left(const fs::path& folder) const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      n += e.path().filename().string().starts_with(".incoming-");
    }
    return n;
  }
};

void expect_fail(const httplib::Result& res, int status, const std::string& code) {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status) << res->body;
  EXPECT_EQ(json::parse(res->body)["code"], code) << res->body;
}

void add_user_template(const fs::path& store, const std::string& id, const std::string& meta) {
  write_text(store / id / "template.json", meta);
  write_text(store / id / "files" / "main.tex", kMain);
}

TEST(TemplatesHttp, ListWithoutStoreShowsTheBuiltins) {
  Service s;
  json list = s.list();
  ASSERT_EQ(list.size(), 11u);
  // The reply keeps the record's key order.
  auto res = s.server->client().Get("/api/templates");
  EXPECT_TRUE(res->body.starts_with(
      R"([{"id":"builtin:article-zh","builtin":true,"name":"中文论文","category":"paper","entry":"main.tex","created":0,"source":"builtin","files":2,"bytes":)"))
      << res->body.substr(0, 300);
  const std::vector<std::pair<std::string, int>> expected = {
      {"article-zh", 2}, {"article-zh-tw", 2}, {"paper-en", 2},  {"paper-ja", 2},
      {"paper-ko", 2},   {"thesis-zh", 10},    {"report-zh", 1}, {"resume-zh", 1},
      {"resume-en", 1},  {"slides-zh", 1},     {"poster", 1}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(list[i]["id"], "builtin:" + expected[i].first);
    EXPECT_EQ(list[i]["files"], expected[i].second);
    EXPECT_EQ(list[i]["created"], 0);
    EXPECT_TRUE(list[i]["category"].is_string());
  }
  EXPECT_EQ(list[3]["packages"][0], "jlreq.cls");
  EXPECT_EQ(list[4]["packages"][1], "xetexko");
}

TEST(TemplatesHttp, UseMakesProjectsWithTheEngineOnly) {
  Service s;
  // A former project of the same folder name left its preferences behind.
  write_text(s.home.data / "projects" / "My-Paper.json",
             R"({"engine":"pdflatex","entry":"chapters/intro.tex"})");
  auto first = s.post("/api/templates/builtin:paper-ja/use", {{"name", "My Paper"}});
  ASSERT_EQ(first->status, 201) << first->body;
  EXPECT_EQ(json::parse(first->body), (json{{"id", "My-Paper"}}));
  EXPECT_EQ(json::parse(read_text(s.home.data / "projects" / "My-Paper.json")),
            (json{{"engine", "lualatex"}}));
  auto second = s.post("/api/templates/builtin:paper-ja/use", {{"name", "My Paper"}});
  EXPECT_EQ(json::parse(second->body)["id"], "My-Paper-2");
  EXPECT_TRUE(fs::exists(s.library / "My-Paper-2" / "refs.bib"));

  auto untitled = s.post("/api/templates/builtin:thesis-zh/use", {{"name", ""}});
  EXPECT_EQ(json::parse(untitled->body)["id"], "untitled");
  EXPECT_TRUE(fs::is_directory(s.library / "untitled" / "chapters"));

  auto too_long = s.post("/api/templates/builtin:poster/use", {{"name", std::string(41, 'x')}});
  expect_fail(too_long, 400, "name.tooLong");
  EXPECT_EQ(json::parse(too_long->body)["params"]["count"], 41);

  // A user template may be written for any engine: its project records none (detection reads
  // the sources), and preferences a former project of that name left behind are gone.
  write_text(s.store / "broken" / "template.json", "{");
  write_text(s.store / "broken" / "files" / "main.tex", kMain);
  write_text(s.home.data / "projects" / "From-user.json", R"({"engine":"xelatex"})");
  auto user = s.post("/api/templates/broken/use", {{"name", "From user"}});
  ASSERT_EQ(user->status, 201) << user->body;
  EXPECT_FALSE(fs::exists(s.home.data / "projects" / "From-user.json"));
  auto chosen = s.server->client().Get("/api/p/From-user/engine");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->status, 200) << chosen->body;
  EXPECT_EQ(json::parse(chosen->body)["mode"], "auto") << chosen->body;

  auto before = std::distance(fs::directory_iterator(s.library), fs::directory_iterator());
  expect_fail(s.post("/api/templates/nothing/use", {{"name", "x"}}), 404, "template.notFound");
  expect_fail(s.post("/api/templates/paper-en/use", {{"name", "x"}}), 404, "template.notFound");
  expect_fail(s.server->client().Post("/api/templates/builtin:poster/use", "{}", "application/json"),
              422, "request.badBody");
  EXPECT_EQ(std::distance(fs::directory_iterator(s.library), fs::directory_iterator()), before);
  EXPECT_EQ(s.staging_left(s.library), 0u);
}

TEST(TemplatesHttp, PreviewsAreReadOnlyAndGoWithTheirTemplate) {
  Service s;
  auto builtin = s.server->client().Get("/api/p/~builtin:thesis-zh/project");
  ASSERT_EQ(builtin->status, 200) << builtin->body;
  EXPECT_EQ(json::parse(builtin->body)["entry"], "main.tex");
  expect_fail(s.server->client().Put("/api/p/~builtin:thesis-zh/file",
                                     R"({"path":"main.tex","content":"x"})", "application/json"),
              403, "preview.readOnly");
  expect_fail(s.server->client().Get("/api/p/~builtin:nope/project"), 404, "project.notFound");

  add_user_template(s.store, "mine", R"({"name":"Mine","entry":"main.tex","created":1,"source":"zip","files":1,"bytes":1,"packages":[],"fonts":[]})");
  ASSERT_EQ(s.server->client().Get("/api/p/~mine/project")->status, 200);
  size_t previews = std::distance(fs::directory_iterator(s.home.data / "preview"),
                                  fs::directory_iterator());
  EXPECT_EQ(previews, 2u);
  expect_fail(s.post("/api/p/~mine/template", {{"name", "x"}}), 403, "preview.readOnly");
  auto deleted = s.del("/api/templates/mine");
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_EQ(deleted->body, R"({"ok":true})");
  expect_fail(s.server->client().Get("/api/p/~mine/project"), 404, "project.notFound");
  EXPECT_EQ(std::distance(fs::directory_iterator(s.home.data / "preview"), fs::directory_iterator()),
            1);
}

TEST(TemplatesHttp, PatchAndDeleteStatuses) {
  Service s;
  add_user_template(s.store, "t", R"({"name":"T","author":"x","entry":"main.tex","created":1,"source":"zip","files":1,"bytes":1,"packages":[],"fonts":[]})");
  expect_fail(s.patch("/api/templates/builtin:poster", {{"category", "paper"}}), 403,
              "template.builtin");
  auto bad = s.patch("/api/templates/t", {{"category", "Paper"}});
  expect_fail(bad, 400, "template.badCategory");
  EXPECT_EQ(json::parse(bad->body)["params"], (json{{"category", "Paper"}}));
  EXPECT_EQ(json::parse(bad->body)["message"], "没有这个分类：Paper");
  expect_fail(s.patch("/api/templates/missing", {{"category", "paper"}}), 404, "template.notFound");
  auto ok = s.patch("/api/templates/t", {{"category", "slides"}});
  ASSERT_EQ(ok->status, 200) << ok->body;
  std::string text = read_text(s.store / "t" / "template.json");
  EXPECT_EQ(text.find("author"), std::string::npos);
  EXPECT_EQ(json::parse(text)["category"], "slides");
  EXPECT_EQ(s.list()[0]["category"], "slides");

  auto builtin = s.del("/api/templates/builtin:report-zh");
  expect_fail(builtin, 403, "template.builtin");
  EXPECT_EQ(json::parse(builtin->body)["message"], "预置模板不能删除");
  fs::create_directories(s.store / "nometa" / "files");
  expect_fail(s.del("/api/templates/nometa"), 404, "template.notFound");
  write_text(s.store / "broken" / "template.json", "{not json");
  // A link inside the template goes, its target stays.
  write_text(s.home.dir.path / "keep" / "precious.txt", "keep me");
  fs::create_directory_symlink(s.home.dir.path / "keep", s.store / "broken" / "link");
  ASSERT_EQ(s.del("/api/templates/broken")->status, 200);
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.store / "broken")));
  EXPECT_EQ(read_text(s.home.dir.path / "keep" / "precious.txt"), "keep me");
}

// The service is killed at random moments while it rewrites template.json: the file always
// holds either the old or the new metadata, never a torn or empty one.
TEST(TemplatesHttp, KilledDuringPatchLeavesAWholeFile) {
  for (int round = 0; round < 5; ++round) {
    Service s;
    add_user_template(s.store, "t", R"({"name":"T","entry":"main.tex","created":1,"source":"zip","files":1,"bytes":1,"packages":[],"fonts":[]})");
    std::atomic<bool> stop{false};
    std::thread patcher([&] {
      auto client = s.server->client();
      for (int i = 0; !stop && i < 100000; ++i) {
        client.Patch("/api/templates/t", json{{"category", i % 2 ? "paper" : "poster"}}.dump(),
                     "application/json");
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 37 * round));
    ::kill(s.server->pid(), SIGKILL);
    stop = true;
    patcher.join();
    std::optional<quor::Meta> meta = quor::read_template_meta(s.store / "t");
    ASSERT_TRUE(meta) << read_text(s.store / "t" / "template.json");
    EXPECT_EQ(meta->name, "T");
  }
}

// A service killed while it rewrote template.json leaves "template.tmp-<pid>-<n>" behind. The
// next listing removes those of processes that have ended and leaves everything else, also a
// temporary whose writer runs in another PID namespace (its id names no process here, but it
// holds the temporary's lock until the rename).
TEST(TemplatesHttp, ListingRemovesTemporariesOfEndedWriters) {
  Service s;
  add_user_template(s.store, "t", R"({"name":"T","entry":"main.tex","created":1,"source":"zip","files":1,"bytes":1,"packages":[],"fonts":[]})");
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  std::string dead = std::to_string(child);
  std::string live = std::to_string(::getpid());
  struct Case {
    fs::path path;
    bool removed;
    bool locked = false;  // a writer holds its lock
  };
  const std::vector<Case> cases = {
      {s.store / "t" / ("template.tmp-" + dead + "-0"), true},
      {s.store / "t" / ("template.tmp-" + dead + "-17"), true},
      {s.store / "t" / ("template.tmp-" + dead + "-18"), false, true},  // written elsewhere
      {s.store / "t" / ("template.tmp-" + live + "-0"), false},  // its writer still runs
      {s.store / "t" / "template.tmp-x-0", false},
      {s.store / "t" / ("other.tmp-" + dead + "-0"), false},
      {s.store / "t" / "files" / ("template.tmp-" + dead + "-0"), false},  // the template's own
  };
  std::vector<quor::UniqueFd> writers;
  for (const Case& c : cases) {
    write_text(c.path, "{");
    if (!c.locked) continue;
    writers.emplace_back(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(writers.back().get(), LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  }
  json list = s.list();
  EXPECT_EQ(list[0]["id"], "t");
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;

  // The same after a real crash: kill the service while it rewrites the metadata, over and over.
  for (int round = 0; round < 3; ++round) {
    pid_t killed = s.server->pid();
    std::atomic<bool> stop{false};
    std::thread patcher([&] {
      auto client = s.server->client();
      for (int i = 0; !stop && i < 100000; ++i) {
        client.Patch("/api/templates/t", json{{"category", i % 2 ? "paper" : "poster"}}.dump(),
                     "application/json");
      }
    });
    // Kill only once the rewrites have begun.
    for (int i = 0; i < 6000; ++i) {
      std::optional<quor::Meta> meta = quor::read_template_meta(s.store / "t");
      if (meta && meta->category) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(killed, SIGKILL);
    stop = true;
    patcher.join();
    s.server = s.home.start();
    ASSERT_TRUE(s.server->serving()) << s.server->stderr_text();
    s.list();
    for (const auto& e : fs::directory_iterator(s.store / "t")) {
      EXPECT_FALSE(e.path().filename().string().starts_with("template.tmp-" + std::to_string(killed)))
          << e.path();
    }
  }
}

TEST(TemplatesHttp, SaveProjectsAsTemplates) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"main.tex", kMain}, {"main.pdf", "%PDF-1.5"}, {"main.aux", "x"}};
  Service s(files);
  auto first = s.post("/api/p/p/template", {{"name", " Paper "}});
  ASSERT_EQ(first->status, 201) << first->body;
  EXPECT_EQ(first->body, R"({"id":"Paper","name":"Paper","dropped":["main.aux","main.pdf"],"droppedCount":2})");
  EXPECT_TRUE(fs::exists(s.library / "p" / "main.aux"));  // the project is never changed
  EXPECT_EQ(json::parse(s.post("/api/p/p/template", {{"name", "Paper"}})->body)["name"], "Paper-2");
  auto third = json::parse(s.post("/api/p/p/template", {{"name", "Paper"}})->body);
  EXPECT_EQ(third["name"], "Paper-3");
  EXPECT_EQ(third["id"], "Paper-3");
  json listed = s.list()[0];
  EXPECT_EQ(listed["source"], "project");
  EXPECT_EQ(listed["entry"], "main.tex");
  EXPECT_EQ(listed["category"], "paper");
  EXPECT_EQ(listed["files"], 1);
  EXPECT_EQ(listed["packages"], json::array({"article.cls"}));

  auto too_long = s.post("/api/p/p/template", {{"name", std::string(41, 'x')}});
  expect_fail(too_long, 400, "name.tooLong");
  EXPECT_EQ(json::parse(too_long->body)["params"], (json{{"count", 41}, {"max", 40}}));
  expect_fail(s.post("/api/p/none/template", {{"name", "x"}}), 404, "project.notFound");

  for (int i = 0; i < 7; ++i) write_text(s.library / "p" / ("x" + std::to_string(i) + ".log"), "");
  auto seven = json::parse(s.post("/api/p/p/template", {{"name", "Logs"}})->body);
  EXPECT_EQ(seven["dropped"].size(), 5u);
  EXPECT_EQ(seven["droppedCount"], 9);  // main.aux, main.pdf and seven logs

  write_text(s.library / "p" / "notes.docx", "x");
  auto refused = s.post("/api/p/p/template", {{"name", "Docx"}});
  expect_fail(refused, 400, "template.badFiles");
  EXPECT_EQ(json::parse(refused->body)["params"], (json{{"count", 1}, {"files", "notes.docx"}}));
  EXPECT_EQ(s.staging_left(s.store), 0u);
  EXPECT_EQ(s.list().size(), 15u);
}

// Which of `tries` uid 65534 manages as a member of this process's group (no other groups): the
// names of those that succeeded, one a line.
std::string done_as_group_member(
    const std::vector<std::pair<std::string, std::function<bool()>>>& tries) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "no pipe";
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    die_with_parent(parent);
    ::close(pipefd[0]);
    gid_t group = ::getgid();
    if (::setgroups(1, &group) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      _exit(120);
    }
    for (const auto& [name, attempt] : tries) {
      const std::string line = name + "\n";
      if (attempt() && ::write(pipefd[1], line.data(), line.size()) < 0) _exit(121);
    }
    _exit(0);
  }
  ::close(pipefd[1]);
  std::string done;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) > 0;) done.append(buffer, n);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) done += "could not act as uid 65534\n";
  return done;
}

// Saving a private project (its folder 0700) as a template copies it no more open than the
// project, under the usual umasks: another user reads none of the copy, nor does a member of the
// files' group write it (and so every project later made from it). So does a duplicate of a
// private folder in an open project. The library lies outside the data folder, so only the
// copies' own modes keep them out.
TEST(TemplatesHttp, ASavedTemplateIsNoMoreOpenThanItsProject) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (mode_t mask : {mode_t{022}, mode_t{002}}) {
    SCOPED_TRACE(mask == 022 ? "umask 022" : "umask 002");
    ServiceHome home;
    fs::permissions(home.dir.path, fs::perms(0755));
    const fs::path library = home.dir.path / "lib";
    write_text(home.data / "settings.json", json{{"library", library.string()}}.dump());
    const fs::path project = library / "Private";
    write_text(project / "main.tex", "SECRET-OF-A-PRIVATE-PROJECT\n" + kMain);
    write_text(project / "chapters" / "one.tex", "SECRET-OF-A-PRIVATE-PROJECT\n");
    // As the umask makes them, but for the project's folder, closed to others.
    for (const fs::path& folder : {library, project / "chapters"}) {
      fs::permissions(folder, fs::perms(0777 & ~mask));
    }
    for (const fs::path& file : {project / "main.tex", project / "chapters" / "one.tex"}) {
      fs::permissions(file, fs::perms(0666 & ~mask));
    }
    fs::permissions(project, fs::perms(0700));
    const fs::path open = library / "Open";
    write_text(open / "private" / "secret.tex", "SECRET-OF-A-PRIVATE-FOLDER\n");
    fs::permissions(open, fs::perms(0777 & ~mask));
    fs::permissions(open / "private", fs::perms(0700));
    fs::permissions(open / "private" / "secret.tex", fs::perms(0666 & ~mask));
    const mode_t before = ::umask(mask);
    std::unique_ptr<ServerProcess> server = home.start();
    ::umask(before);
    ASSERT_TRUE(server->serving()) << server->stderr_text();
    auto saved = server->client().Post("/api/p/Private/template", json{{"name", "Tpl"}}.dump(),
                                       "application/json");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 201) << saved->body;
    const fs::path tpl = library / ".templates" / json::parse(saved->body)["id"].get<std::string>();
    const fs::path files = tpl / "files";
    ASSERT_TRUE(read_text(files / "main.tex").starts_with("SECRET-OF-A-PRIVATE-PROJECT"));
    ASSERT_TRUE(read_text(files / "chapters" / "one.tex").starts_with("SECRET"));
    auto duplicated = server->client().Post("/api/p/Open/fs/duplicate",
                                            json{{"path", "private"}}.dump(), "application/json");
    ASSERT_TRUE(duplicated);
    ASSERT_EQ(duplicated->status, 200) << duplicated->body;
    const fs::path copy = open / json::parse(duplicated->body)["path"].get<std::string>();
    ASSERT_EQ(read_text(copy / "secret.tex"), "SECRET-OF-A-PRIVATE-FOLDER\n");

    auto opens = [](const fs::path& path, int flags) {
      return [path, flags] {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      };
    };
    EXPECT_EQ(done_as_group_member({
                  {"reads main.tex", opens(files / "main.tex", O_RDONLY)},
                  {"reads chapters/one.tex", opens(files / "chapters" / "one.tex", O_RDONLY)},
                  {"writes main.tex", opens(files / "main.tex", O_WRONLY)},
                  {"adds to files", opens(files / "added.tex", O_WRONLY | O_CREAT | O_EXCL)},
                  {"adds to chapters", opens(files / "chapters" / "added.tex",
                                             O_WRONLY | O_CREAT | O_EXCL)},
                  {"adds to the template", opens(tpl / "added", O_WRONLY | O_CREAT | O_EXCL)},
                  {"reads the duplicate", opens(copy / "secret.tex", O_RDONLY)},
                  {"adds to the duplicate", opens(copy / "added.tex", O_WRONLY | O_CREAT | O_EXCL)},
              }),
              "");
  }
}

// Gives `path` an access ACL that lets uid 65534 read and write it, as `setfacl -m u:nobody:rwX`
// does: its group bits then show the ACL's mask, whatever its group may do. 0, or the error of
// the refusal: EOPNOTSUPP (ENOTSUP on Linux) where the file system keeps no ACLs.
int give_nobody_an_acl(const fs::path& path) {
  struct Entry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
  };
  const uint32_t none = 0xffffffffu;
  const Entry entries[] = {{0x01, 7, none}, {0x02, 7, 65534}, {0x04, 0, none},
                           {0x10, 7, none}, {0x20, 0, none}};
  std::string value("\x02\x00\x00\x00", 4);  // version 2, little-endian as the entries
  value.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return ::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0
             ? 0
             : errno;
}

// Every item beneath `folder` (itself included) whose mode has a group bit, one a line.
std::string with_group_bits(const fs::path& folder) {
  std::string found;
  auto check = [&](const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && (st.st_mode & 070) != 0) found += path.string() + "\n";
  };
  check(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) check(entry.path());
  return found;
}

// A copy opens nothing to a group that could not open its source: a project of another group
// than the user's, or one whose group bits show an ACL's mask (shared with uid 65534 alone),
// saved as a template, a project made from that template and a duplicate of a folder in it have
// no group bits, under umask 022 and 002. The cases with ACLs come last: a file system without
// them skips those alone.
TEST(TemplatesHttp, CopiesGiveNoGroupBitsToAnotherGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another group";
  gid_t other = 4242;
  while (other == ::getegid()) ++other;
  for (bool acl : {false, true}) {
    for (mode_t mask : {mode_t{022}, mode_t{002}}) {
      SCOPED_TRACE(std::string(mask == 022 ? "umask 022" : "umask 002") +
                   (acl ? ", an ACL" : ", another group"));
      ServiceHome home;
      fs::permissions(home.dir.path, fs::perms(0755));
      const fs::path library = home.dir.path / "lib";
      write_text(home.data / "settings.json", json{{"library", library.string()}}.dump());
      const fs::path project = library / "Shared";
      write_text(project / "main.tex", kMain);
      write_text(project / "part" / "one.tex", "one\n");
      fs::permissions(library, fs::perms(0755));
      for (const fs::path& item : {project, project / "part"}) {
        fs::permissions(item, fs::perms(acl ? 0700 : 0750));
      }
      for (const fs::path& item : {project / "main.tex", project / "part" / "one.tex"}) {
        fs::permissions(item, fs::perms(acl ? 0600 : 0640));
      }
      for (const auto& entry : fs::recursive_directory_iterator(project)) {
        const fs::path& item = entry.path();
        if (acl) {
          const int error = give_nobody_an_acl(item);
          if (error == EOPNOTSUPP) GTEST_SKIP() << "no ACLs on the file system of " << item;
          ASSERT_EQ(error, 0) << item << ": " << std::strerror(error);
        } else {
          ASSERT_EQ(::chown(item.c_str(), ::geteuid(), other), 0);
        }
      }
      if (acl) {
        const int error = give_nobody_an_acl(project);
        ASSERT_EQ(error, 0) << project << ": " << std::strerror(error);
      } else {
        ASSERT_EQ(::chown(project.c_str(), ::geteuid(), other), 0);
      }
      ASSERT_NE(with_group_bits(project), "");  // what the project shows its group

      const mode_t before = ::umask(mask);
      std::unique_ptr<ServerProcess> server = home.start();
      ::umask(before);
      ASSERT_TRUE(server->serving()) << server->stderr_text();
      httplib::Client client = server->client();
      auto saved = client.Post("/api/p/Shared/template", json{{"name", "Tpl"}}.dump(),
                               "application/json");
      ASSERT_TRUE(saved);
      ASSERT_EQ(saved->status, 201) << saved->body;
      const std::string id = json::parse(saved->body)["id"];
      auto used = client.Post(("/api/templates/" + id + "/use").c_str(),
                              json{{"name", "FromTpl"}}.dump(), "application/json");
      ASSERT_TRUE(used);
      ASSERT_LT(used->status, 300) << used->body;
      auto duplicated = client.Post("/api/p/Shared/fs/duplicate", json{{"path", "part"}}.dump(),
                                    "application/json");
      ASSERT_TRUE(duplicated);
      ASSERT_EQ(duplicated->status, 200) << duplicated->body;
      const fs::path copy = project / json::parse(duplicated->body)["path"].get<std::string>();
      ASSERT_EQ(read_text(copy / "one.tex"), "one\n");

      // The template's folder and its files (its template.json is no copy of the project).
      const fs::path tpl = library / ".templates" / id;
      EXPECT_EQ(fs::status(tpl).permissions() & fs::perms::group_all, fs::perms::none);
      EXPECT_EQ(with_group_bits(tpl / "files"), "");
      EXPECT_EQ(with_group_bits(library / "FromTpl"), "");
      EXPECT_EQ(with_group_bits(copy), "");
    }
  }
}

TEST(TemplatesHttp, ImportArchives) {
  Service s;
  TempDir work;
  write_text(work.path / "paper" / "main.tex", kMain);
  write_text(work.path / "paper" / "main.log", "x");
  write_text(work.path / "paper" / "fig" / "a.png", std::string("\x89PNG\r\n\x1a\n", 8));
  write_text(work.path / "flat" / "thesis.tex", "\\documentclass{book}\n\\begin{document}\n");
  write_text(work.path / "flat" / "refs.bib", "@book{a,title={A}}\n");
  std::string cd = "cd '" + work.path.string() + "' && ";
  ASSERT_EQ(std::system((cd + "zip -q -r paper.zip paper && tar -czf paper.tgz paper && "
                              "cd flat && bsdtar -cf ../flat.tar thesis.tex refs.bib && "
                              "bsdtar -a -cf ../flat.zip thesis.tex refs.bib")
                            .c_str()),
            0);
  auto zip = s.import("", read_text(work.path / "paper.zip"));
  ASSERT_EQ(zip->status, 201) << zip->body;
  EXPECT_EQ(zip->body, R"({"id":"template","name":"template","dropped":["main.log"],"droppedCount":1})");
  EXPECT_TRUE(fs::exists(s.store / "template" / "files" / "fig" / "a.png"));
  EXPECT_FALSE(fs::exists(s.store / "template" / "files.unpack"));
  auto tgz = json::parse(s.import("", read_text(work.path / "paper.tgz"))->body);
  EXPECT_EQ(tgz["name"], "template-2");
  auto flat = s.import("?name=%20My%20Thesis%20", read_text(work.path / "flat.tar"));
  ASSERT_EQ(flat->status, 201) << flat->body;
  EXPECT_EQ(json::parse(flat->body)["id"], "My-Thesis");
  EXPECT_TRUE(fs::exists(s.store / "My-Thesis" / "files" / "refs.bib"));
  // bsdtar's ZIP: data descriptors, with local headers that give the size but no compressed size.
  auto flat_zip = s.import("?name=Flat%20Zip", read_text(work.path / "flat.zip"));
  ASSERT_EQ(flat_zip->status, 201) << flat_zip->body;
  EXPECT_EQ(read_text(s.store / "Flat-Zip" / "files" / "refs.bib"), "@book{a,title={A}}\n");
  json listed = s.list();
  EXPECT_EQ(listed[0]["source"], "zip");
  for (const json& t : listed) {
    if (t["id"] == "My-Thesis") {
      EXPECT_EQ(t["entry"], "thesis.tex");
      EXPECT_EQ(t["category"], "thesis");
      EXPECT_EQ(t["name"], "My Thesis");
    }
  }
  auto junk = s.import("?name=x", "these bytes are no archive at all");
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->status, 400) << junk->body;
  EXPECT_TRUE(json::parse(junk->body)["code"].get<std::string>().starts_with("import."));
  EXPECT_EQ(s.staging_left(s.store), 0u);
  EXPECT_EQ(s.list().size(), 15u);
}

// Template import unpacks as the project import does: several gzip members, hard links, old tar
// folders, names in code page 936 and 437, GNU's incremental backups, pax headers of other keys
// before a file and nested single folders give the folder the archive was made from; an empty
// tar.gz is refused as an empty ZIP is, and sparse extension blocks past the work allowance as
// too big. A file 1,900 folders deep costs the service no memory per level, and files in two
// folders 1,980 deep are refused as too deep at the first that reaches too deep.
TEST(TemplatesHttp, ImportReadsArchivesOfEverydayTools) {
  Service s;
  auto empty_zip = s.import("", read_text(made_archives() / "empty.zip"));
  ASSERT_TRUE(empty_zip);
  ASSERT_EQ(empty_zip->status, 400) << empty_zip->body;
  struct Case {
    std::string archive;
    std::string source;  // the folder below src/ the template's files must equal; empty: refused
    std::string code = "";  // of the refusal; empty: as the empty ZIP's
    uint64_t mib = 0;       // the bound of the growth of the service's peak memory; 0: none
  } cases[] = {
      {"members-inside.tar.gz", "everyday"},
      {"bgzip.tar.gz", "everyday"},
      {"hardlink.tar", "linked"},
      {"v7.tar", "everyday"},
      {"cp936.zip", "chinese"},
      {"western-letters.zip", "western-letters"},
      {"chinese-names.zip", "chinese-names"},
      {"incremental.tar", "incremental"},
      {"pax-unknown.tar.gz", "pax-plain"},
      {"nested.zip", "nested"},
      {"empty.tar.gz", ""},
      {"extension-blocks.tar.gz", "", "import.tooBig"},
      {"deep-file.tar", "deep-file", "", 32},
      // Folders too deep are refused at the first entry that reaches too deep, before the
      // rest is read: a cut archive does not get as far as its cut.
      {"deep-alternate-cut.tar", "", "template.tooDeep"},
      {"deep-alternate.tar.gz", "", "template.tooDeep"},
      {"decoy-1000-2977.zip", "decoy"},
  };
  const pid_t pid = s.server->pid();
  for (const Case& c : cases) {
    std::string bytes = read_text(made_archives() / c.archive);
    reset_peak_memory(pid);
    const uint64_t before = peak_memory(pid);
    auto res = s.import("?name=" + c.archive.substr(0, c.archive.find('.')), bytes);
    ASSERT_TRUE(res) << c.archive;
    if (c.mib > 0) {
      // The kernel's counts of resident pages lag a little behind: the peak may read a few
      // pages below the start.
      const uint64_t after = std::max(peak_memory(pid), before);
      EXPECT_LT(after - before, c.mib << 20) << c.archive << ": peak " << before << " -> " << after;
    }
    if (c.source.empty()) {
      EXPECT_EQ(res->status, 400) << c.archive << " " << res->body;
      if (c.code.empty()) {
        EXPECT_EQ(json::parse(res->body), json::parse(empty_zip->body)) << c.archive;
      } else {
        EXPECT_EQ(json::parse(res->body)["code"], c.code) << c.archive;
      }
      continue;
    }
    EXPECT_EQ(res->status, 201) << c.archive << " " << res->body;
    if (res->status != 201) continue;
    std::string id = json::parse(res->body)["id"];
    EXPECT_EQ(tree_difference(files_below(s.store / id / "files"),
                              files_below(made_archives() / "src" / c.source)),
              "")
        << c.archive;
  }
  EXPECT_EQ(s.staging_left(s.store), 0u);
}

}  // namespace
}  // namespace quor_test
