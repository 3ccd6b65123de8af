// Snapshots and font maps of the managed TeX Live over HTTP: packages installed from the local
// package repository (served on 127.0.0.1) into a fresh user tree, the font map of a font
// package enabled through Debian's updmap-user, a snapshot of the tree and of one project, and
// the import of that snapshot into another fresh tree with no repository left to reach, after
// which documents that need those packages compile with Debian's pdflatex.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "core/runner.h"
#include "core/toolenv.h"
#include "library/tar.h"
#include "library/unpack_child.h"
#include "inprocess_service.h"
#include "made_archives.h"
#include "snapshot_archive.h"
#include "stand_in_answer.h"
#include "test_support.h"
#include "texlive/container.h"
#include "texlive/snapshot.h"
#include "texlive/snapshot_answer.h"
#include "texlive_repo.h"
#include "unpack_children.h"

namespace quor_test {
namespace {

using nlohmann::json;

// One service per test program: it serves until the process ends, so the program leaves
// through _exit once the tests are done.
struct Service {
  TempDir dir{"quor-snapshot-"};
  fs::path repository = build_local_repository(QUOR_SOURCE_DIR,
                                               fs::path(QUOR_BINARY_DIR) / "texlive-repo");
  std::optional<RepoServer> repo{std::in_place, QUOR_SOURCE_DIR, repository / "tlnet"};
  ManagedTexLayout tex{dir.path / "first", repository};
  fs::path data = dir.path / "data";
  int port = 0;

  Service() {
    // LuaTeX's caches are not these tests' subject: filled once, read as Debian's shared ones.
    tex.luatex_cache = filled_luatex_cache(repository);
    quor::set_tool_env(tex.tool_env(true));
    fs::create_directories(data / "case");
    write_text(data / "case" / "queue.json",
               R"({"packages":{"eurosym":["p"],"ytableau":["p"]},"files":{},"updated":0})");
    write_text(data / "settings.json",
               json{{"mirror", "custom"}, {"customMirror", repo->url()}}.dump());
    write_text(data / "quires" / "p" / "main.tex",
               "\\documentclass{article}\n\\usepackage{ytableau}\n"
               "\\begin{document}\n\\ydiagram{2,1}\n\\end{document}\n");
    write_text(data / "quires" / "never" / "main.tex", "\\documentclass{article}\n");
    setenv("QUOR_HOME", data.c_str(), 1);
    setenv("HOME", dir.path.c_str(), 1);
    port = start_service_in_process();
  }

  httplib::Client client() const { return service_client(port); }
  httplib::Result post(const std::string& path, const json& body) const {
    return post_json(port, path, body);
  }
  httplib::Result post_bytes(const std::string& path, const std::string& body) const {
    return client().Post(path.c_str(), body, "application/octet-stream");
  }

  // pdflatex in the current tool environment on a document with `preamble` and `body`,
  // uncompressed so its font objects can be read; the PDF, or none when it made none.
  std::optional<std::string> compile(const std::string& name, const std::string& preamble,
                                     const std::string& body = "x") const {
    return pdflatex_pdf(dir.path / "docs" / name,
                        "\\pdfcompresslevel=0\\pdfobjcompresslevel=0\n"
                        "\\documentclass{article}\n" +
                            preamble + "\n\\begin{document}\n" + body + "\n\\end{document}\n");
  }
};

Service& service() { return lasting_service<Service>(); }

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LeaveAfterTests);

// GNU tar's listing of an archive held in memory.
std::string gnu_tar_list(const std::string& archive) {
  TempDir dir;
  write_text(dir.path / "a.quorcase", archive);
  quor::Command command;
  command.program = "/usr/bin/tar";
  command.args = {"-tzf", (dir.path / "a.quorcase").string()};
  auto out =
      quor::run_limited(command, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  return out && out->success ? out->output : "";
}

const char* const kEuro = "\\usepackage{eurosym}";

// Whether pdflatex embedded the euro sign from the Type 1 fonts that eurosym.map names (rather
// than bitmaps that METAFONT makes when no map names them).
bool euro_from_type1(const std::optional<std::string>& pdf) {
  return pdf && pdf->find("TeX-feymr10") != std::string::npos &&
         pdf->find("/FontFile ") != std::string::npos && pdf->find("/Type3") == std::string::npos;
}

// The user updmap configuration of a tree layout, wherever updmap-user keeps it.
std::string updmap_cfg(const ManagedTexLayout& tex) {
  return read_text(tex.home / "web2c" / "updmap.cfg") +
         read_text(tex.config / "web2c" / "updmap.cfg");
}

// eurosym declares eurosym.map in the repository's database. Once it is enabled, the euro sign
// is embedded from the package's Type 1 fonts. An install registers every map the tree's
// database declares that the configuration does not list, so a map withdrawn behind its back
// comes back with the next install.
TEST(CaseSnapshot, InstalledFontPackageGetsItsMapAndCompiles) {
  Service& s = service();
  auto res = s.post("/api/case/install", {{"packages", {"eurosym"}}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  ASSERT_EQ(json::parse(res->body)["ok"], true) << res->body;
  EXPECT_NE(updmap_cfg(s.tex).find("\nMap eurosym.map"), std::string::npos);
  EXPECT_TRUE(euro_from_type1(s.compile("euro", kEuro, "\\euro{} 5")));

  quor::Command disable = quor::tool_command("updmap-user");
  disable.args = {"--disable", "eurosym.map"};
  auto out =
      quor::run_limited(disable, std::chrono::steady_clock::now() + std::chrono::minutes(10));
  ASSERT_TRUE(out && out->success);
  EXPECT_EQ(updmap_cfg(s.tex).find("\nMap eurosym.map"), std::string::npos);
  EXPECT_FALSE(euro_from_type1(s.compile("euro-unmapped", kEuro, "\\euro{} 5")));

  auto other = s.post("/api/case/install", {{"packages", {"ytableau"}}});
  ASSERT_TRUE(other);
  ASSERT_EQ(json::parse(other->body)["ok"], true) << other->body;
  EXPECT_NE(updmap_cfg(s.tex).find("\nMap eurosym.map"), std::string::npos);
  EXPECT_TRUE(euro_from_type1(s.compile("euro-again", kEuro, "\\euro{} 5")));
}

// The tree and one project exported, then imported into a fresh tree with the repository gone:
// the documents compile there; a tampered snapshot is refused and changes nothing.
TEST(CaseSnapshot, ExportImportIntoAFreshTreeAndCompileOffline) {
  Service& s = service();
  // Each test may run in a process of its own; in a shared one the packages are in already.
  for (const char* package : {"eurosym", "ytableau"}) {
    if (fs::exists(s.tex.home / "tex/latex" / package)) continue;
    auto installed = s.post("/api/case/install", {{"packages", {package}}});
    ASSERT_TRUE(installed);
    ASSERT_EQ(json::parse(installed->body)["ok"], true) << installed->body;
  }

  // The project's snapshot holds only what its compile read.
  auto build = s.post("/api/p/p/build?wait=1", json::object());
  ASSERT_TRUE(build);
  ASSERT_EQ(json::parse(build->body)["ok"], true) << build->body;
  auto project = s.client().Post("/api/p/p/snapshot");
  ASSERT_TRUE(project);
  ASSERT_EQ(project->status, 200) << project->body;
  json exported = json::parse(project->body);
  EXPECT_EQ(exported["packages"], json({"ytableau"}));
  EXPECT_EQ(exported["path"], "p.quorcase");
  fs::path project_archive = s.data / "quires" / "p" / "p.quorcase";
  EXPECT_EQ(exported["bytes"], fs::file_size(project_archive));
  EXPECT_EQ(project->body.find("{\"bytes\":"), 0u);

  auto download = s.client().Get("/api/case/snapshot");
  ASSERT_TRUE(download);
  ASSERT_EQ(download->status, 200) << download->body;
  EXPECT_EQ(download->get_header_value("Content-Type"), "application/gzip");
  EXPECT_EQ(download->get_header_value("Content-Disposition"),
            "attachment; filename=\"quor-case-2022.quorcase\"");
  std::string archive = download->body;
  std::string listing = gnu_tar_list(archive);
  EXPECT_EQ(listing.find("quor-case.json\n"), 0u) << listing;
  EXPECT_NE(listing.find("texmf/tex/latex/ytableau/ytableau.sty\n"), std::string::npos);
  EXPECT_NE(listing.find("texmf/fonts/type1/public/eurosym/feymr10.pfb\n"), std::string::npos);
  EXPECT_EQ(listing.find("tlpkg/"), std::string::npos);
  EXPECT_FALSE(fs::exists(s.data / "case" / ("export-" + std::to_string(getpid()) + ".quorcase")));

  // A fresh tree and no repository to reach.
  s.repo.reset();
  ManagedTexLayout fresh(s.dir.path / "second", s.repository);
  fresh.init_user_tree();
  quor::set_tool_env(fresh.tool_env(true));
  const std::string both = std::string(kEuro) + "\n\\usepackage{ytableau}";
  const std::string use = "\\euro{} \\ydiagram{2,1}";
  EXPECT_FALSE(s.compile("before-import", both, use));

  // One byte of ytableau.sty changed: the whole import is refused before anything is written.
  {
    std::string tar;
    {
      quor::MemoryInput raw(archive);
      quor::GzipInput input(raw);
      char buffer[65536];
      ssize_t n;
      while ((n = input.read(buffer, sizeof buffer)) > 0) tar.append(buffer, n);
    }
    size_t at = tar.find("\\ProvidesPackage{ytableau}");
    ASSERT_NE(at, std::string::npos);
    tar[at + 18] = 'Y';
    std::string tampered;
    quor::StringOutput sink(tampered);
    quor::GzipOutput gzip(sink);
    ASSERT_EQ(gzip.write(tar), "");
    ASSERT_EQ(gzip.finish(), "");
    auto refused = s.post_bytes("/api/case/snapshot/import", tampered);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    json fail = json::parse(refused->body);
    EXPECT_EQ(fail["code"], "case.snapshotCorrupt");
    EXPECT_EQ(fail["params"]["file"], "tex/latex/ytableau/ytableau.sty");
    EXPECT_FALSE(fs::exists(fresh.home / "tex"));
    EXPECT_FALSE(fs::exists(fresh.home.parent_path() / "packages"));
  }

  auto imported = s.post_bytes("/api/case/snapshot/import", archive);
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->status, 200) << imported->body;
  json reply = json::parse(imported->body);
  EXPECT_EQ(reply["packages"], json({"eurosym", "ytableau"}));
  EXPECT_EQ(reply["skipped"], json::array());
  EXPECT_EQ(reply["kept"], json::array());
  EXPECT_EQ(reply["project"], nullptr);
  EXPECT_GT(reply["files"].get<int>(), 10);
  EXPECT_EQ(imported->body.find("{\"packages\":"), 0u);
  EXPECT_FALSE(fs::exists(s.data / "case" / ("import-" + std::to_string(getpid()))));
  EXPECT_TRUE(s.compile("after-import", both, use));

  // The project's own snapshot finds its package in place now.
  auto again = s.client().Post("/api/p/p/snapshot/import?path=p.quorcase");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(json::parse(again->body)["skipped"], json({"ytableau"}));
  EXPECT_EQ(json::parse(again->body)["project"], "p");
  EXPECT_EQ(json::parse(again->body)["packages"], json::array());
}

TEST(CaseSnapshot, ProjectImportRouteRefusesBadRequests) {
  Service& s = service();
  struct Case {
    const char* path;
    int status;
    const char* code;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/p/nope/snapshot/import", 404, "project.notFound"},
           {"/api/p/p/snapshot/import", 400, "request.missingParam"},
           {"/api/p/p/snapshot/import?path=p.QUORCASE", 400, "case.snapshotBad"},
           {"/api/p/p/snapshot/import?path=missing.quorcase", 400, "file.readFailed"},
           {"/api/p/p/snapshot/import?path=../x.quorcase", 400, "path.parent"},
           {"/api/p/nope/snapshot", 404, "project.notFound"},
           {"/api/p/never/snapshot", 409, "case.snapshotNeedsBuild"},
       }) {
    auto res = s.client().Post(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << res->body;
    EXPECT_EQ(json::parse(res->body)["code"], c.code) << c.path;
  }
}

// Twelve imports of one 100 MiB snapshot of a project at once: the route hands the file to the
// unpacking children as it lies on disk, so the service's peak memory grows by less than one copy
// of it (and stays below 256 MiB) however many requests come. The package comes in once; every
// other request finds it present or is refused as busy.
TEST(CaseSnapshot, ProjectImportsOfALargeSnapshotAtOnceReadNoCopyOfIt) {
  Service& s = service();
  const fs::path file = s.data / "quires" / "p" / "large.quorcase";
  const std::string path = "tex/latex/largepk/large.dat";
  ASSERT_TRUE(write_incompressible_snapshot(file, "p", "largepk", path, size_t{100} << 20));
  ASSERT_GE(fs::file_size(file), uint64_t{100} << 20);

  ASSERT_TRUE(reset_peak_memory(getpid()));
  const uint64_t before = peak_memory(getpid());
  std::vector<std::future<httplib::Result>> replies;
  for (int i = 0; i < 12; ++i) {
    replies.push_back(std::async(std::launch::async, [&] {
      return s.client().Post("/api/p/p/snapshot/import?path=large.quorcase");
    }));
  }
  int brought = 0;
  for (auto& reply : replies) {
    httplib::Result res = reply.get();
    ASSERT_TRUE(res);
    const json body = json::parse(res->body);
    if (res->status == 200) {
      brought += body["packages"] == json({"largepk"});
      EXPECT_TRUE(body["packages"] == json({"largepk"}) || body["skipped"] == json({"largepk"}))
          << res->body;
    } else {
      EXPECT_EQ(res->status, 409) << res->body;
      EXPECT_TRUE(body["code"] == "import.busy" || body["code"] == "case.busy") << res->body;
    }
  }
  // The kernel's counts of resident pages lag a little behind: the peak may read a few pages
  // below the start.
  const uint64_t peak = std::max(peak_memory(getpid()), before);
  EXPECT_EQ(brought, 1);
  EXPECT_LT(peak - before, uint64_t{100} << 20) << "peak " << before << " -> " << peak;
  EXPECT_LT(peak, uint64_t{256} << 20) << "peak " << before << " -> " << peak;
  const fs::path home = *quor::tool_env_var("TEXMFHOME");
  EXPECT_EQ(fs::file_size(home / path), uint64_t{100} << 20);
  fs::remove(file);
}

// Snapshots made to exhaust the import answer as their content deserves while the service's
// peak memory stays within bounds: sparse maps of empty chunks, each of which counts as a block,
// stop at the byte limit; 49,999 empty files named by "L" records of 3.8 KB, whose paths the
// reader keeps no copy of, unpack and are refused for their missing manifest.
TEST(CaseSnapshot, HostileSnapshotsStayWithinMemoryAndTheByteLimit) {
  Service& s = service();
  struct Case {
    const char* archive;
    const char* code;
    uint64_t mib;  // the bound of the growth of the peak
  } cases[] = {
      {"sparse-zero-map.quorcase", "import.tooBig", 64},
      {"long-names.quorcase", "case.snapshotBad", 100},
  };
  for (const Case& c : cases) {
    std::string archive = read_text(made_archives() / c.archive);
    ASSERT_TRUE(reset_peak_memory(getpid()));
    const uint64_t before = peak_memory(getpid());
    auto res = s.post_bytes("/api/case/snapshot/import", archive);
    ASSERT_TRUE(res) << c.archive;
    // The kernel's counts of resident pages lag a little behind: the peak may read a few pages
    // below the start.
    const uint64_t after = std::max(peak_memory(getpid()), before);
    EXPECT_LT(after - before, c.mib << 20) << c.archive << ": peak " << before << " -> " << after;
    EXPECT_EQ(res->status, 400) << c.archive << " " << res->body;
    EXPECT_EQ(json::parse(res->body)["code"], c.code) << c.archive << " " << res->body;
  }
}

// A snapshot import holds the case busy flag only while it changes the tree: while its child
// unpacks (held with SIGSTOP), a package removal runs to its end; the scratch folder goes with
// the refusal of the snapshot that has no manifest.
TEST(CaseSnapshot, PackageRemovalRunsWhileASnapshotUnpacks) {
  Service& s = service();
  const fs::path home = *quor::tool_env_var("TEXMFHOME");
  const std::string sty = "tex/latex/unpackprobe/unpackprobe.sty";
  write_text(home / sty, "\\ProvidesPackage{unpackprobe}\n");
  ASSERT_FALSE(quor::write_package_record(home, "unpackprobe", {sty}));

  const std::string costly = archive_with_skipped_zeros(1024, {{"notes.txt", "x"}});
  auto reply = std::async(std::launch::async,
                          [&] { return s.post_bytes("/api/case/snapshot/import", costly); });
  auto answered = [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  std::optional<pid_t> child = wait_for_unpack_child(getpid(), "snapshot", answered);
  ASSERT_TRUE(child) << "the snapshot was unpacked in the service itself";
  ASSERT_EQ(kill(*child, SIGSTOP), 0);
  EXPECT_TRUE(eventually([&] { return stopped(*child); }));

  auto removed = s.post("/api/case/packages/remove", {{"packages", {"unpackprobe"}}});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200) << removed->body;
  EXPECT_FALSE(fs::exists(home / sty));
  EXPECT_FALSE(answered());

  ASSERT_EQ(kill(*child, SIGCONT), 0);
  auto res = reply.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << res->body;
  EXPECT_EQ(json::parse(res->body)["code"], "case.snapshotBad") << res->body;
  for (const auto& item : fs::directory_iterator(s.data / "case")) {
    EXPECT_FALSE(item.path().filename().string().starts_with("import-")) << item.path();
  }
}

// A snapshot whose manifest lists `packages` (each a name and its files' paths, all of them with
// the content `content`), holding `content` as each of the archive entries `entries` below
// "texmf".
std::string snapshot_archive(const std::vector<std::pair<std::string, std::vector<std::string>>>& packages,
                             const std::string& content, const std::vector<std::string>& entries) {
  json manifest = {{"format", "quor-case"}, {"version", 1}, {"packages", json::array()}};
  for (const auto& [name, paths] : packages) {
    json files = json::array();
    for (const std::string& path : paths) {
      files.push_back({{"path", path}, {"size", content.size()}, {"sha256", quor::sha256_hex(content)}});
    }
    manifest["packages"].push_back({{"name", name}, {"files", files}});
  }
  std::string archive;
  quor::StringOutput sink(archive);
  quor::GzipOutput gzip(sink);
  quor::TarWriter tar(gzip);
  EXPECT_EQ(tar.add_file("quor-case.json", manifest.dump()), "");
  for (const std::string& entry : entries) EXPECT_EQ(tar.add_file("texmf/" + entry, content), "");
  EXPECT_EQ(tar.finish(), "");
  EXPECT_EQ(gzip.finish(), "");
  return archive;
}

// Every path of the user tree and of its package records, with the content of each file.
std::map<std::string, std::string> user_side(const fs::path& home) {
  std::map<std::string, std::string> listing;
  for (const fs::path& top : {home, quor::package_record_path(home, "x").parent_path()}) {
    if (!fs::exists(top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      const std::string rel = entry.path().lexically_relative(home.parent_path()).string();
      listing[rel] = entry.is_regular_file() ? read_text(entry.path()) : "/";
    }
  }
  return listing;
}

// One file has one spelling: a snapshot's package that names another package's file another
// way (a "." or empty component, a NUL and more after the name) is refused by the child, and a
// record that earlier versions wrote with such a spelling counts as naming the file in its one
// spelling: it keeps the file from another record's removal, and its own removal deletes it.
TEST(CaseSnapshot, AFileIsNamedOneWayOnly) {
  Service& s = service();
  const fs::path home = *quor::tool_env_var("TEXMFHOME");
  const std::string own = "tex/latex/own/own.sty";
  const std::string content = "\\ProvidesPackage{own}\n";
  write_text(home / own, content);
  ASSERT_FALSE(quor::write_package_record(home, "owner", {own}));
  const std::vector<std::string> spellings = {"tex/latex/own/./own.sty", "tex/latex/own//own.sty",
                                              "tex/latex/./own/own.sty",
                                              own + std::string("\0x", 2)};
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(json(spelling).dump());
    auto res = s.post_bytes("/api/case/snapshot/import",
                            snapshot_archive({{"thief", {spelling}}}, content, {own}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    json fail = json::parse(res->body);
    EXPECT_EQ(fail["code"], "case.snapshotBadPath");
    EXPECT_EQ(fail["params"]["file"], spelling);
    EXPECT_FALSE(fs::exists(quor::package_record_path(home, "thief")));
  }
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(json(spelling).dump());
    ASSERT_FALSE(quor::write_package_record(home, "thief", {spelling}));
    auto removed = s.post("/api/case/packages/remove", {{"packages", {"thief"}}});
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 200) << removed->body;
    EXPECT_EQ(read_text(home / own), content);
    EXPECT_FALSE(fs::exists(quor::package_record_path(home, "thief")));
  }
  EXPECT_EQ(quor::read_package_record(home, "owner"), std::vector<std::string>{own});

  // A record an earlier version wrote with another spelling names the file in its one spelling:
  // a new package that lists the file in place does not claim it, removing that package leaves
  // it, and it goes with the old record.
  ASSERT_FALSE(quor::write_package_record(home, "owner", {"tex/latex/own//own.sty"}));
  auto imported = s.post_bytes("/api/case/snapshot/import",
                               snapshot_archive({{"newpk", {own}}}, content, {own}));
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->status, 200) << imported->body;
  EXPECT_EQ(quor::read_package_record(home, "newpk"), std::vector<std::string>{});
  for (const char* package : {"newpk", "owner"}) {
    SCOPED_TRACE(package);
    auto removed = s.post("/api/case/packages/remove", {{"packages", {package}}});
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 200) << removed->body;
    EXPECT_EQ(fs::exists(home / own), std::string(package) == "newpk");
  }
  EXPECT_FALSE(fs::exists(home / "tex/latex/own"));
}

// Answers that a child taken over by a reader bug could give, after the real reader and check
// ran on an honest snapshot, are refused with nothing placed, and reading them costs the service
// no more than the largest answer a snapshot may have: the bytes it keeps, the records it reads
// and the growth of its peak memory are bounded, however long or repetitive the answer.
TEST(CaseSnapshot, AForgedAnswerIsRefusedWithinTheAnswersBounds) {
  Service& s = service();
  const fs::path home = *quor::tool_env_var("TEXMFHOME");
  const std::string content = "forged";
  const std::string sha = quor::sha256_hex(content);
  const std::string upload =
      snapshot_archive({{"forged", {"tex/latex/forged/forged.sty"}}}, content,
                       {"tex/latex/forged/forged.sty"});
  // A path of 918 bytes: four folders of 200 bytes and a name.
  std::string long_path = "tex/";
  for (int i = 0; i < 4; ++i) long_path += std::string(200, 'p') + "/";
  long_path += std::string(918 - long_path.size() - 4, 'n') + ".sty";
  ASSERT_EQ(long_path.size(), 918u);
  auto text = [](const std::string& value) { return std::to_string(value.size()) + ":" + value; };
  auto file = [&](const std::string& path, const std::string& digest = "") {
    return "f" + std::to_string(content.size()) + " " + (digest.empty() ? sha : digest) + text(path);
  };
  auto repeated = [](const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  // 30 packages that each refer to the same 10,000 files of 918 bytes: 300,000 references.
  std::string spread = "p1:a";
  for (int i = 0; i < 10000; ++i) {
    std::string path = long_path;
    path.replace(path.size() - 10, 6, std::to_string(100000 + i));
    spread += file(path) + "r" + std::to_string(i) + " ";
  }
  for (int p = 1; p < 30; ++p) {
    spread += "p" + text("b" + std::to_string(p));
    for (int i = 0; i < 10000; ++i) spread += "r" + std::to_string(i) + " ";
  }
  const std::string ok = "{\"ok\":true}\n";
  struct Case {
    const char* what;
    std::string output;  // empty: endless
    const char* code;
  };
  std::vector<Case> cases = {
      {"one file referred to 1,000,000 times",
       ok + "p1:a" + file(long_path) + repeated("r0 ", 1000000), "case.snapshotBad"},
      {"the same 300,000 times", ok + "p1:a" + file(long_path) + repeated("r0 ", 300000),
       "case.snapshotBad"},
      {"300,000 references to 10,000 files", ok + spread, "case.snapshotBad"},
      {"11,000,000 references to a short path", ok + "p1:a" + file("a.sty") + repeated("r0 ", 11000000),
       "case.snapshotBad"},
      {"34 million [ and no line break", std::string(34000000, '['), "import.unpackFailed"},
      {"endless output", "", "import.unpackFailed"},
      {"one path with two sizes and digests",
       ok + "p1:a" + file("tex/a.sty") + "r0 f7 " + quor::sha256_hex("another") + text("tex/a.sty") +
           "r1 ",
       "case.snapshotBad"},
      {"one path twice alike", ok + "p1:a" + file("tex/a.sty") + "r0 p1:b" + file("tex/a.sty") + "r1 ",
       "case.snapshotBad"},
  };
  TempDir work;
  const auto before = user_side(home);
  // The most an allowed answer holds: its outcome, a line break and the answer, and as records
  // its packages, its files and the references a manifest within its bound can list.
  const uint64_t most_kept = quor::kUnpackOutcomeLimit + 1 + quor::kSnapshotAnswerLimit + 1;
  const uint64_t most_records = quor::kSnapshotMaxPackages + quor::kSnapshotMaxFiles +
                                quor::kSnapshotManifestLimit / quor::kManifestFileBytes;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path answer = work.path / "answer";
    const bool endless = c.output.empty();
    if (!endless) write_text(answer, c.output);
    std::string().swap(c.output);
    setenv(kStandInAnswerVariable, endless ? "endless" : answer.c_str(), 1);
    ASSERT_TRUE(reset_peak_memory(getpid()));
    const uint64_t peak_before = peak_memory(getpid());
    const quor::UnpackChildCounts children = quor::unpack_child_counts();
    const quor::SnapshotWork work_before = quor::snapshot_work();
    auto res = s.post_bytes("/api/case/snapshot/import", upload);
    const uint64_t peak_after = std::max(peak_memory(getpid()), peak_before);
    unsetenv(kStandInAnswerVariable);
    fs::remove(answer);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_EQ(json::parse(res->body)["code"], c.code) << res->body;
    EXPECT_EQ(user_side(home), before);
    EXPECT_LE(quor::unpack_child_counts().output_bytes - children.output_bytes, most_kept);
    EXPECT_LE(quor::snapshot_work().answer_records - work_before.answer_records, most_records);
    EXPECT_LT(peak_after - peak_before, (uint64_t{64} << 20) + upload.size() * 5 / 2)
        << "peak " << peak_before << " -> " << peak_after;
  }
}

}  // namespace
}  // namespace quor_test
