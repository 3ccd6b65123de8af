#include "texlive/snapshot.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/hash.h"
#include "core/runner.h"
#include "core/toolenv.h"
#include "library/tar.h"
#include "test_support.h"
#include "unpack_children.h"
#include "texlive/container.h"
#include "texlive/root.h"
#include "texlive/snapshot_import.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::read_text;
using quor_test::TempDir;
using quor_test::write_script;
using quor_test::write_text;

// A user tree behind the tool environment; with `year`, a tlmgr on the search path that names
// that TeX Live release.
struct SnapshotTree {
  TempDir dir{"quor-snap-"};
  fs::path home = dir.path / "user" / "texmf";
  fs::path bin = dir.path / "bin";

  explicit SnapshotTree(std::optional<uint32_t> year = std::nullopt) {
    fs::create_directories(home);
    fs::create_directories(bin);
    if (year) {
      write_script(bin / "tlmgr", "echo 'TeX Live (https://tug.org/texlive) version " +
                                      std::to_string(*year) + "'\n");
    }
    ToolEnv env;
    env.vars = {{"TEXMFHOME", home.string()}};
    env.path = bin.string();
    env.managed = true;
    set_tool_env(env);
    forget_tlmgr_caches();
  }
  ~SnapshotTree() { forget_tlmgr_caches(); }

  // A package record with its files, each written with its content (a missing content: the
  // file is listed but absent).
  void record(const std::string& name,
              const std::vector<std::pair<std::string, std::optional<std::string>>>& files) {
    std::vector<std::string> paths;
    for (const auto& [path, content] : files) {
      paths.push_back(path);
      if (content) write_text(home / path, *content);
    }
    ASSERT_FALSE(write_package_record(home, name, paths));
  }

  // Every path below the data folder (the tree, its records, the import's folder and beside it)
  // with its content, to compare before and after a refused import.
  std::map<std::string, std::string> listing() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path / "user")) {
      files[entry.path().string()] = entry.is_regular_file() ? read_text(entry.path()) : "/";
    }
    return files;
  }
};

// The uncompressed content of a gzip file.
std::string gunzip(std::string_view bytes) {
  MemoryInput raw(bytes);
  GzipInput input(raw);
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = input.read(buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << input.error();
  return out;
}

// A gzip-compressed tar of the entries in order.
std::string make_archive(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string bytes;
  StringOutput sink(bytes);
  GzipOutput gzip(sink);
  TarWriter tar(gzip);
  for (const auto& [name, content] : entries) EXPECT_EQ(tar.add_file(name, content), "");
  EXPECT_EQ(tar.finish(), "");
  EXPECT_EQ(gzip.finish(), "");
  return bytes;
}

// One package of a test snapshot: name and files with their contents.
struct TestPackage {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;
};

json manifest_json(const std::vector<TestPackage>& packages) {
  json manifest = {{"format", "quor-case"}, {"version", 1},           {"texlive", nullptr},
                   {"created", 0},          {"project", nullptr},     {"packages", json::array()}};
  for (const TestPackage& package : packages) {
    json files = json::array();
    for (const auto& [path, content] : package.files) {
      files.push_back({{"path", path}, {"size", content.size()}, {"sha256", sha256_hex(content)}});
    }
    manifest["packages"].push_back({{"name", package.name}, {"files", files}});
  }
  return manifest;
}

// The archive of a manifest and the files of the packages below "texmf".
std::string snapshot_of(const json& manifest, const std::vector<TestPackage>& packages,
                        const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::vector<std::pair<std::string, std::string>> entries = {{"quor-case.json", manifest.dump()}};
  for (const TestPackage& package : packages) {
    for (const auto& [path, content] : package.files) entries.push_back({"texmf/" + path, content});
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  return make_archive(entries);
}

// GNU tar's listing of an archive file.
std::string gnu_tar_list(const fs::path& archive) {
  Command command;
  command.program = "/usr/bin/tar";
  command.args = {"-tzf", archive.string()};
  auto out = run_limited(command, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_TRUE(out && out->success);
  return out ? out->output : "";
}

TEST(SnapshotExport, WritesTheManifestFirstAndTheFilesAsGnuTarReadsThem) {
  SnapshotTree tree;
  std::string path94 = "tex/latex/alpha/" + std::string(94 - 20, 'n') + ".sty";
  std::string path95 = "tex/latex/alpha/" + std::string(95 - 20, 'n') + ".sty";
  ASSERT_EQ(path94.size(), 94u);
  tree.record("alpha", {{"tex/latex/alpha/alpha.sty", "\\ProvidesPackage{alpha}\n"},
                        {path94, "ninety-four"},
                        {path95, "ninety-five"},
                        {"tex/latex/alpha/empty.tex", ""},
                        {"tlpkg/alpha.tlpobj", "bookkeeping"},
                        {"tex/latex/alpha/gone.sty", std::nullopt}});
  write_text(tree.home / "tlpkg/texlive.tlpdb",
             "name beta\ncategory Package\nrunfiles size=1\n RELOC/tex/latex/beta/beta.sty\n");
  write_text(tree.home / "tex/latex/beta/beta.sty", "beta");

  fs::path out = tree.dir.path / "out" / "x.quorcase";
  Result<SnapshotExport> exported = export_case_snapshot(std::nullopt, "thesis", out);
  ASSERT_TRUE(exported) << exported.fail().message;
  EXPECT_EQ(exported->packages, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(exported->files, 5u);
  EXPECT_EQ(exported->bytes, fs::file_size(out));

  std::string bytes = read_text(out);
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  std::string content = gunzip(bytes);
  ASSERT_EQ(content.size() % 512, 0u);
  EXPECT_EQ(content.substr(content.size() - 1024), std::string(1024, '\0'));
  EXPECT_EQ(quor_test::count_occurrences(content, "././@LongLink"), 1u);

  EXPECT_EQ(gnu_tar_list(out), "quor-case.json\ntexmf/tex/latex/alpha/alpha.sty\ntexmf/" + path94 +
                                   "\ntexmf/" + path95 +
                                   "\ntexmf/tex/latex/alpha/empty.tex\n"
                                   "texmf/tex/latex/beta/beta.sty\n");

  // The manifest, pretty-printed with two spaces.
  size_t size = std::stoull(content.substr(124, 11), nullptr, 8);
  std::string manifest = content.substr(512, size);
  EXPECT_EQ(manifest.find("{\n  \"format\": \"quor-case\",\n  \"version\": 1,\n  \"texlive\": null,"
                          "\n  \"created\": "),
            0u);
  EXPECT_NE(manifest.find("\"project\": \"thesis\",\n  \"packages\": [\n    {\n      \"name\": "
                          "\"alpha\",\n      \"files\": [\n        {\n          \"path\": "),
            std::string::npos);
  EXPECT_NE(manifest.find("\"size\": 0,\n          \"sha256\": \"" + sha256_hex("") + "\""),
            std::string::npos);
  EXPECT_NE(manifest.back(), '\n');
  EXPECT_FALSE(fs::exists(out.string() + ".tmp-" + std::to_string(getpid())));
}

TEST(SnapshotExport, ChoosesPackagesOrRefusesWhenNothingTravels) {
  SnapshotTree tree;
  tree.record("b", {{"tex/b.sty", "b"}});
  tree.record("a", {{"tex/a.sty", "a"}});
  tree.record("books", {{"tlpkg/x", "1"}, {"web2c/updmap.cfg", "2"}, {"ls-R", "3"}});
  fs::path out = tree.dir.path / "x.quorcase";

  Result<SnapshotExport> chosen =
      export_case_snapshot(std::vector<std::string>{"b", "a"}, std::nullopt, out);
  ASSERT_TRUE(chosen) << chosen.fail().message;
  EXPECT_EQ(chosen->packages, (std::vector<std::string>{"a", "b"}));

  for (const std::vector<std::string>& only : {std::vector<std::string>{"books"},
                                               std::vector<std::string>{"nope"}}) {
    Result<SnapshotExport> empty = export_case_snapshot(only, std::nullopt, out);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.fail().code, "case.snapshotEmpty");
  }
  ToolEnv unmanaged;
  set_tool_env(unmanaged);
  Result<SnapshotExport> unset = export_case_snapshot(std::nullopt, std::nullopt, out);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.fail().code, "case.unmanaged");
}

// The archive at `out` is replaced only by a complete new one; the temporary file is a new one
// of its own, so a link planted at the name a temporary file once had is never written
// through.
TEST(SnapshotExport, KeepsTheOldArchiveWhenWritingFailsAndNeverWritesThroughALink) {
  SnapshotTree tree;
  std::string noise(4096, '\0');
  uint32_t state = 12345;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  tree.record("a", {{"tex/a.sty", noise}});
  fs::path out = tree.dir.path / "x.quorcase";
  write_text(out, "old");
  write_text(tree.dir.path / "victim.txt", "victim");
  fs::path planted = out.string() + ".tmp-" + std::to_string(getpid());
  fs::create_symlink(tree.dir.path / "victim.txt", planted);

  // A write past the file-size limit fails (EFBIG) rather than ending the process.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<SnapshotExport> failed = export_case_snapshot(std::nullopt, std::nullopt, out);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.fail().code, "case.snapshotWriteFailed");
  EXPECT_EQ(read_text(out), "old");

  ASSERT_TRUE(export_case_snapshot(std::nullopt, std::nullopt, out));
  EXPECT_NE(read_text(out), "old");
  EXPECT_EQ(read_text(tree.dir.path / "victim.txt"), "victim");
  EXPECT_TRUE(fs::is_symlink(planted));
  for (const auto& entry : fs::directory_iterator(tree.dir.path)) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(entry.path() == planted || !name.starts_with("x.quorcase.tmp-")) << name;
  }
}

// Only regular files reached beneath the tree without a link travel: a linked file, a file in
// a linked folder and a link inside the tree stay out, and nothing of the files outside is in
// the archive.
TEST(SnapshotExport, ExportsNoFileThroughALink) {
  SnapshotTree tree;
  fs::path outside = tree.dir.path / "outside";
  write_text(outside / "secret.sty", "SECRET-FILE");
  write_text(outside / "pkg" / "x.sty", "SECRET-FOLDER");
  write_text(tree.home / "tex/a/a.sty", "A");
  fs::create_symlink(outside / "secret.sty", tree.home / "tex/a/leak.sty");
  fs::create_symlink("a.sty", tree.home / "tex/a/inner.sty");
  fs::create_directories(tree.home / "tex");
  fs::create_symlink(outside / "pkg", tree.home / "tex/b");
  ASSERT_FALSE(write_package_record(
      tree.home, "a", {"tex/a/a.sty", "tex/a/leak.sty", "tex/a/inner.sty", "tex/b/x.sty"}));
  fs::path out = tree.dir.path / "a.quorcase";
  Result<SnapshotExport> exported = export_case_snapshot(std::nullopt, std::nullopt, out);
  ASSERT_TRUE(exported) << exported.fail().message;
  EXPECT_EQ(exported->files, 1u);
  EXPECT_EQ(gnu_tar_list(out), "quor-case.json\ntexmf/tex/a/a.sty\n");
  std::string content = gunzip(read_text(out));
  EXPECT_EQ(content.find("SECRET"), std::string::npos);
  EXPECT_EQ(content.find("leak.sty"), std::string::npos);
  EXPECT_EQ(read_text(outside / "secret.sty"), "SECRET-FILE");
}

// The files are read, hashed and written in pieces: exporting a large file costs a small,
// fixed amount of memory, measured in a child process of its own.
TEST(SnapshotExport, StreamsLargeFilesWithBoundedMemory) {
  SnapshotTree tree;
  {
    std::ofstream big(tree.home / "big.dat", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 48; ++i) {
      for (size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j);
      big.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  ASSERT_FALSE(write_package_record(tree.home, "big", {"big.dat"}));
  fs::path out = tree.dir.path / "big.quorcase";
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  if (child == 0) {
    struct rusage before;
    getrusage(RUSAGE_SELF, &before);
    Result<SnapshotExport> exported = export_case_snapshot(std::nullopt, std::nullopt, out);
    struct rusage after;
    getrusage(RUSAGE_SELF, &after);
    long grown = exported ? after.ru_maxrss - before.ru_maxrss : -1;
    (void)!write(pipe_fds[1], &grown, sizeof grown);
    _exit(0);
  }
  close(pipe_fds[1]);
  long grown = -2;
  ASSERT_EQ(read(pipe_fds[0], &grown, sizeof grown), static_cast<ssize_t>(sizeof grown));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_GE(grown, 0) << "the export failed";
  EXPECT_LT(grown, 16 * 1024) << "kilobytes";
  EXPECT_EQ(gnu_tar_list(out), "quor-case.json\ntexmf/big.dat\n");
}

TEST(SnapshotPath, AllowsPlainPathsOutsideTheBookkeeping) {
  struct Case {
    std::string path;
    bool allowed;
  };
  // A path is allowed in its one spelling only: "tex//a.sty/" and "tex/./a.sty" (allowed once)
  // name tex/a.sty another way, and so could claim another package's file.
  for (const Case& c : std::vector<Case>{{"tex/latex/x/x.sty", true},
                                         {"tex/latex/x/ls-R", true},
                                         {"tex//a.sty/", false},
                                         {"tex/./a.sty", false},
                                         {"tex//a.sty", false},
                                         {"tex/a.sty/", false},
                                         {"tex/a.sty/.", false},
                                         {std::string("tex/a.sty\0x", 11), false},
                                         {"tlpkg/texlive.tlpdb", false},
                                         {"web2c/updmap.cfg", false},
                                         {"ls-R", false},
                                         {"/tex/a.sty", false},
                                         {"./tex/a.sty", false},
                                         {"tex/../a.sty", false},
                                         {"..", false},
                                         {"", false},
                                         {"//", false}}) {
    EXPECT_EQ(is_snapshot_path_allowed(c.path), c.allowed) << c.path;
  }
}

// Imports into a fresh temporary folder below the tree's data folder.
Result<SnapshotImport> import_into(const SnapshotTree& tree, std::string_view archive) {
  fs::path temp = tree.dir.path / "user" / "import";
  fs::remove_all(temp);
  fs::create_directories(temp);
  Result<SnapshotImport> result = import_case_snapshot(archive, temp, tree.home);
  fs::remove_all(temp);
  return result;
}

TEST(SnapshotImport, RefusesBadSnapshotsBeforeWritingAnything) {
  SnapshotTree tree;
  tree.record("have", {{"tex/have.sty", "have"}});
  const TestPackage good{"good", {{"tex/good/good.sty", "good"}}};
  const TestPackage have{"have", {{"tex/have.sty", "have"}}};

  auto with = [&](std::function<void(json&)> change, std::vector<TestPackage> packages) {
    json manifest = manifest_json(packages);
    change(manifest);
    return snapshot_of(manifest, packages);
  };
  auto path_case = [&](const std::string& path) {
    return snapshot_of(manifest_json({good, {"bad", {{path, "x"}}}}), {good});
  };
  std::string changed =
      snapshot_of(manifest_json({good}), {{"good", {{"tex/good/good.sty", "evil"}}}});
  std::string upper = with(
      [](json& m) {
        std::string sha = m["packages"][0]["files"][0]["sha256"];
        for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        m["packages"][0]["files"][0]["sha256"] = sha;
      },
      {good});
  // The corrupt file sits in a package the tree already holds, after a good package.
  std::string corrupt_skipped =
      snapshot_of(manifest_json({good, have}), {good, {"have", {{"tex/have.sty", "HAVE"}}}});
  std::string bomb;
  {
    // One entry that declares 5 GiB, followed by some real zeros.
    StringOutput sink(bomb);
    GzipOutput gzip(sink);
    std::array<char, 512> header = write_tar_header("texmf/big", uint64_t{5} << 30, '0');
    ASSERT_EQ(gzip.write(std::string_view(header.data(), header.size())), "");
    std::string zeros(1 << 20, '\0');
    for (int i = 0; i < 16; ++i) ASSERT_EQ(gzip.write(zeros), "");
    ASSERT_EQ(gzip.finish(), "");
  }
  std::string single_file;
  {
    StringOutput sink(single_file);
    GzipOutput gzip(sink);
    ASSERT_EQ(gzip.write("\\documentclass{article}"), "");
    ASSERT_EQ(gzip.finish(), "");
  }

  struct Case {
    const char* what;
    std::string archive;
    const char* code;
    const char* file;
  };
  std::vector<Case> cases = {
      {"plain text", "hello", "case.snapshotBad", nullptr},
      {"one compressed file", single_file, "case.snapshotBad", nullptr},
      {"no manifest", make_archive({{"texmf/tex/good/good.sty", "good"}}), "case.snapshotBad",
       nullptr},
      {"manifest not JSON", make_archive({{"quor-case.json", "{"}}), "case.snapshotBad", nullptr},
      {"other format", with([](json& m) { m["format"] = "tar"; }, {good}), "case.snapshotBad",
       nullptr},
      {"newer version", with([](json& m) { m["version"] = 2; }, {good}), "case.snapshotVersion",
       nullptr},
      {"name with dash", with([](json& m) { m["packages"][0]["name"] = "-foo"; }, {good}),
       "case.snapshotBad", nullptr},
      {"name with blank", with([](json& m) { m["packages"][0]["name"] = "a b"; }, {good}),
       "case.snapshotBad", nullptr},
      {"name of 65 bytes",
       with([](json& m) { m["packages"][0]["name"] = std::string(65, 'a'); }, {good}),
       "case.snapshotBad", nullptr},
      {"no files", with([](json& m) { m["packages"][0]["files"] = json::array(); }, {good}),
       "case.snapshotBad", nullptr},
      {"size not a number",
       with([](json& m) { m["packages"][0]["files"][0]["size"] = "4"; }, {good}),
       "case.snapshotBad", nullptr},
      {"tlpkg", path_case("tlpkg/texlive.tlpdb"), "case.snapshotBadPath", "tlpkg/texlive.tlpdb"},
      {"web2c", path_case("web2c/updmap.cfg"), "case.snapshotBadPath", "web2c/updmap.cfg"},
      {"ls-R", path_case("ls-R"), "case.snapshotBadPath", "ls-R"},
      {"absolute", path_case("/tex/a.sty"), "case.snapshotBadPath", "/tex/a.sty"},
      {"dot", path_case("./tex/a.sty"), "case.snapshotBadPath", "./tex/a.sty"},
      {"escape", path_case("../outside.sty"), "case.snapshotBadPath", "../outside.sty"},
      {"inner escape", path_case("tex/../../a.sty"), "case.snapshotBadPath", "tex/../../a.sty"},
      {"changed file", changed, "case.snapshotCorrupt", "tex/good/good.sty"},
      {"upper-case digest", upper, "case.snapshotCorrupt", "tex/good/good.sty"},
      {"size one off", with([](json& m) { m["packages"][0]["files"][0]["size"] = 5; }, {good}),
       "case.snapshotCorrupt", "tex/good/good.sty"},
      {"listed file missing", snapshot_of(manifest_json({good}), {}), "case.snapshotCorrupt",
       "tex/good/good.sty"},
      {"corrupt file of a present package", corrupt_skipped, "case.snapshotCorrupt",
       "tex/have.sty"},
      {"bomb", bomb, "import.tooBig", nullptr},
  };
  std::map<std::string, std::string> before = tree.listing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<SnapshotImport> result = import_into(tree, c.archive);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.fail().code, c.code) << result.fail().message;
    if (c.file) {
      EXPECT_EQ(result.fail().params["file"], c.file);
    }
    EXPECT_EQ(tree.listing(), before);
  }
}

// A compressed stream of zeros far beyond what it takes on the wire is refused at once, without
// being inflated into memory or onto disk: a snapshot is a tar archive, never one single file.
TEST(SnapshotImport, StopsCompressedBombsWithBoundedMemory) {
  SnapshotTree tree;
  std::string zeros_bomb;
  {
    StringOutput sink(zeros_bomb);
    GzipOutput gzip(sink);
    std::string zeros(1 << 20, '\0');
    for (int i = 0; i < 256; ++i) ASSERT_EQ(gzip.write(zeros), "");
    ASSERT_EQ(gzip.finish(), "");
  }
  ASSERT_LT(zeros_bomb.size(), size_t{2} << 20);
  struct rusage before;
  getrusage(RUSAGE_SELF, &before);
  const uint64_t children_before = unpack_child_counts().started;
  fs::path temp = tree.dir.path / "import";
  fs::create_directories(temp);
  Result<SnapshotImport> result = import_case_snapshot(zeros_bomb, temp, tree.home);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.fail().code, "case.snapshotBad");
  EXPECT_TRUE(fs::is_empty(temp));
  struct rusage after;
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes";
  // The bomb is refused before it is unpacked: no child was started to inflate it.
  EXPECT_EQ(unpack_child_counts().started, children_before);
}

TEST(SnapshotImport, CopiesMissingPackagesAndLeavesTheTreesFilesAlone) {
  SnapshotTree tree;
  tree.record("have", {{"tex/have.sty", "have"}, {"tex/shared/owned.sty", "owned"}});
  write_text(tree.home / "tex/shared/same.sty", "same");
  write_text(tree.home / "tex/shared/other.sty", "mine");
  fs::create_directories(tree.home / "tex/shared");
  fs::create_symlink(tree.dir.path / "nowhere.sty", tree.home / "tex/shared/link.sty");

  std::vector<TestPackage> packages = {
      {"zz",
       {{"tex/zz/zz.sty", "zz"},
        {"tex/shared/same.sty", "same"},
        {"tex/shared/other.sty", "theirs"},
        {"tex/shared/owned.sty", "owned"},
        {"tex/shared/link.sty", "through the link"}}},
      {"have", {{"tex/have.sty", "have"}}},
      {"aa", {{"tex/aa/aa.sty", "aa"}, {"tex/aa/empty.tex", ""}}},
      {"all-kept", {{"tex/shared/other.sty", "theirs"}}},
  };
  json manifest = manifest_json(packages);
  manifest["version"] = 0;
  manifest["project"] = "thesis";
  manifest.erase("texlive");
  // Entries the manifest does not list, one of them aimed outside the unpacking folder.
  std::string archive = snapshot_of(manifest, packages,
                                    {{"texmf/tex/extra.sty", "extra"}, {"../../escape.sty", "x"}});

  Result<SnapshotImport> result = import_into(tree, archive);
  ASSERT_TRUE(result) << result.fail().message;
  EXPECT_EQ(result->packages, (std::vector<std::string>{"zz", "aa", "all-kept"}));
  EXPECT_EQ(result->skipped, (std::vector<std::string>{"have"}));
  EXPECT_EQ(result->kept, (std::vector<std::string>{"tex/shared/other.sty", "tex/shared/link.sty",
                                                    "tex/shared/other.sty"}));
  EXPECT_EQ(result->files, 3u);
  EXPECT_EQ(result->project, "thesis");

  EXPECT_EQ(read_text(tree.home / "tex/zz/zz.sty"), "zz");
  EXPECT_EQ(read_text(tree.home / "tex/aa/empty.tex"), "");
  EXPECT_EQ(read_text(tree.home / "tex/shared/other.sty"), "mine");
  EXPECT_TRUE(fs::is_symlink(tree.home / "tex/shared/link.sty"));
  EXPECT_FALSE(fs::exists(tree.dir.path / "nowhere.sty"));
  EXPECT_FALSE(fs::exists(tree.home / "tex/extra.sty"));
  EXPECT_FALSE(fs::exists(tree.dir.path / "escape.sty"));
  EXPECT_FALSE(fs::exists(tree.dir.path / "user" / "escape.sty"));
  EXPECT_FALSE(fs::exists(tree.home / "tex/zz/.zz.sty.quor-import"));
  EXPECT_EQ(read_package_record(tree.home, "zz"),
            (std::vector<std::string>{"tex/zz/zz.sty", "tex/shared/same.sty"}));
  EXPECT_EQ(read_package_record(tree.home, "all-kept"), std::vector<std::string>{});
  EXPECT_EQ(read_package_record(tree.home, "have"),
            (std::vector<std::string>{"tex/have.sty", "tex/shared/owned.sty"}));

  // Once in, the packages are skipped by the next import of the same snapshot.
  Result<SnapshotImport> again = import_into(tree, archive);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->packages.empty());
  EXPECT_EQ(again->skipped, (std::vector<std::string>{"zz", "have", "aa", "all-kept"}));
}

// New files are made beneath the tree without following a link: a file whose folder is a link
// (to a folder outside or inside the tree) is kept out, and nothing appears outside.
TEST(SnapshotImport, NeverCreatesFilesThroughALinkedFolder) {
  SnapshotTree tree;
  fs::path outside = tree.dir.path / "outside";
  fs::create_directories(outside);
  fs::create_directories(tree.home / "tex/latex/real");
  fs::create_symlink(outside, tree.home / "tex/latex/p");
  fs::create_symlink("real", tree.home / "tex/latex/q");
  std::vector<TestPackage> packages = {
      {"p",
       {{"tex/latex/p/p.sty", "P"},
        {"tex/latex/p/deeper/d.sty", "D"},
        {"tex/latex/q/q.sty", "Q"},
        {"tex/other/o.sty", "O"}}}};
  Result<SnapshotImport> result = import_into(tree, snapshot_of(manifest_json(packages), packages));
  ASSERT_TRUE(result) << result.fail().message;
  EXPECT_EQ(result->kept, (std::vector<std::string>{"tex/latex/p/p.sty", "tex/latex/p/deeper/d.sty",
                                                    "tex/latex/q/q.sty"}));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_empty(tree.home / "tex/latex/real"));
  EXPECT_EQ(read_text(tree.home / "tex/other/o.sty"), "O");
  EXPECT_EQ(read_package_record(tree.home, "p"), std::vector<std::string>{"tex/other/o.sty"});
}

// A package listed twice would leave the files of its first listing owned by no record.
TEST(SnapshotImport, RefusesAPackageListedTwice) {
  SnapshotTree tree;
  std::vector<TestPackage> packages = {{"p", {{"tex/p/one.sty", "1"}}},
                                       {"p", {{"tex/p/two.sty", "2"}}}};
  auto before = tree.listing();
  Result<SnapshotImport> result = import_into(tree, snapshot_of(manifest_json(packages), packages));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.fail().code, "case.snapshotCorrupt");
  EXPECT_EQ(tree.listing(), before);
}

TEST(SnapshotImport, ChecksTheTexLiveYearWhenBothAreKnown) {
  const TestPackage good{"good", {{"tex/good.sty", "good"}}};
  struct Case {
    std::optional<uint32_t> local;
    json snapshot;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{2025, 2024, false},
                                         {2025, 2025, true},
                                         {2025, nullptr, true},
                                         {std::nullopt, 2024, true}}) {
    SnapshotTree tree(c.local);
    json manifest = manifest_json({good});
    manifest["texlive"] = c.snapshot;
    Result<SnapshotImport> result = import_into(tree, snapshot_of(manifest, {good}));
    EXPECT_EQ(result.ok(), c.ok) << c.snapshot;
    if (!c.ok) {
      EXPECT_EQ(result.fail().code, "case.snapshotYear");
      EXPECT_EQ(result.fail().message, "快照是 TeX Live 2024 的，本机是 2025");
      EXPECT_EQ(result.fail().params, json({{"local", 2025}, {"year", 2024}}));
    }
  }
}

// What export writes, import reads back whole into another tree.
TEST(SnapshotImport, ReadsBackWhatTheExportWrote) {
  SnapshotTree source;
  std::string long_path = "tex/latex/long/" + std::string(120, 'l') + ".sty";
  source.record("long", {{long_path, "long"}, {"tex/latex/long/e.tex", ""}});
  fs::path out = source.dir.path / "x.quorcase";
  ASSERT_TRUE(export_case_snapshot(std::nullopt, std::nullopt, out));
  std::string archive = read_text(out);

  SnapshotTree target;
  Result<SnapshotImport> result = import_into(target, archive);
  ASSERT_TRUE(result) << result.fail().message;
  EXPECT_EQ(result->packages, std::vector<std::string>{"long"});
  EXPECT_EQ(read_text(target.home / long_path), "long");
  EXPECT_TRUE(fs::exists(target.home / "tex/latex/long/e.tex"));
}

// A snapshot packed again by everyday tools reads whole: GNU tar storing a file of two names as a
// hard link, and the gzip stream in several members (bgzip's blocks, concatenated gzip parts).
TEST(SnapshotImport, ReadsSeveralGzipMembersAndHardLinks) {
  // Two files alike, each larger than a block of bgzip.
  std::string content;
  for (int i = 0; i < 8000; ++i) content += "\\def\\twin" + std::to_string(i) + "{}\n";
  TempDir work;
  {
    SnapshotTree source;
    source.record("twin", {{"tex/latex/twin/a.sty", content}, {"tex/latex/twin/b.sty", content}});
    ASSERT_TRUE(export_case_snapshot(std::nullopt, std::nullopt, work.path / "x.quorcase"));
  }
  std::string in_work = "cd '" + work.path.string() + "' && ";
  ASSERT_EQ(std::system((in_work + "mkdir u && tar -xzf x.quorcase -C u && "
                                   "gzip -dc x.quorcase > x.tar")
                            .c_str()),
            0);
  struct Case {
    const char* what;
    std::string command;  // writes the snapshot to import to "out"
  } cases[] = {
      {"GNU tar with a hard link",
       "ln -f u/texmf/tex/latex/twin/a.sty u/texmf/tex/latex/twin/b.sty && "
       "tar -C u -czf out quor-case.json texmf"},
      {"bgzip", "bgzip -c x.tar > out"},
      {"gzip parts", "head -c 100000 x.tar | gzip -n > out && tail -c +100001 x.tar | gzip -n >> out"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(std::system((in_work + "rm -f out && " + c.command).c_str()), 0) << c.what;
    SnapshotTree target;
    Result<SnapshotImport> result = import_into(target, read_text(work.path / "out"));
    EXPECT_TRUE(result) << c.what << " " << result.fail().message;
    if (!result) continue;
    EXPECT_EQ(result->packages, std::vector<std::string>{"twin"}) << c.what;
    EXPECT_EQ(read_text(target.home / "tex/latex/twin/a.sty"), content) << c.what;
    EXPECT_EQ(read_text(target.home / "tex/latex/twin/b.sty"), content) << c.what;
  }
}

// The task around the import: packages sorted, the imported names gone from the install queue
// (queued files stay), the temporary folder gone; a refused or empty import leaves the queue
// file alone.
TEST(SnapshotImportTask, SettlesTheQueueAfterPackagesCameIn) {
  SnapshotTree tree;
  quor_test::ScopedEnv home("QUOR_HOME", (tree.dir.path / "data").string());
  AppState state;
  state.queue.path = tree.dir.path / "data" / "case" / "queue.json";
  state.queue.queue.packages = {{"aa", {"p"}}, {"other", {"q"}}};
  state.queue.queue.files = {{"aa.sty", {"p"}}};
  std::vector<TestPackage> packages = {{"zz", {{"tex/zz.sty", "zz"}}},
                                       {"aa", {{"tex/aa.sty", "aa"}}}};
  json manifest = manifest_json(packages);
  fs::path temp = tree.dir.path / "data" / "case" / ("import-" + std::to_string(getpid()));

  json newer = manifest;
  newer["version"] = 2;
  Result<SnapshotImport> refused = import_snapshot_task(state, snapshot_of(newer, packages));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(state.queue.path));
  EXPECT_FALSE(fs::exists(temp));

  Result<SnapshotImport> result = import_snapshot_task(state, snapshot_of(manifest, packages));
  ASSERT_TRUE(result) << result.fail().message;
  EXPECT_EQ(result->packages, (std::vector<std::string>{"aa", "zz"}));
  EXPECT_EQ(state.queue.queue.packages.size(), 1u);
  EXPECT_TRUE(state.queue.queue.packages.contains("other"));
  EXPECT_TRUE(state.queue.queue.files.contains("aa.sty"));
  std::string saved = read_text(state.queue.path);
  EXPECT_NE(saved.find("other"), std::string::npos);
  EXPECT_EQ(saved.find("\"aa\""), std::string::npos);
  EXPECT_FALSE(fs::exists(temp));

  fs::remove(state.queue.path);
  Result<SnapshotImport> again = import_snapshot_task(state, snapshot_of(manifest, packages));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->packages.empty());
  EXPECT_FALSE(fs::exists(state.queue.path));
}

// The reply routine: refused while another operation holds the busy flag, and the flag is
// released after a failed import as after a successful one.
TEST(SnapshotImportTask, ReplyHoldsTheBusyFlagOnlyWhileItRuns) {
  SnapshotTree tree;
  quor_test::ScopedEnv home("QUOR_HOME", (tree.dir.path / "data").string());
  AppState state;
  state.queue.path = tree.dir.path / "data" / "case" / "queue.json";
  std::vector<TestPackage> packages = {{"zz", {{"tex/zz.sty", "zz"}}}};
  std::string archive = snapshot_of(manifest_json(packages), packages);

  state.case_busy = true;
  Reply busy = import_snapshot_reply(state, archive);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(json::parse(busy.body)["code"], "case.busy");
  EXPECT_FALSE(fs::exists(tree.home / "tex/zz.sty"));
  state.case_busy = false;

  Reply bad = import_snapshot_reply(state, "not a snapshot");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["code"], "case.snapshotBad");
  EXPECT_FALSE(state.case_busy);

  Reply ok = import_snapshot_reply(state, archive);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"packages":["zz"],"skipped":[],"files":1,"kept":[],"project":null})");
  EXPECT_FALSE(state.case_busy);
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

// A manifest's members as the reader takes them: the six of the manifest once each, a later
// member of a package or file counting over an earlier one, other members passed over whole.
TEST(SnapshotManifest, ReadsMembersAsTheyCome) {
  const std::string file = R"({"path":"tex/a.sty","size":1,"sha256":"x"})";
  auto with = [&](const std::string& top, const std::string& package) {
    return R"({"format":"quor-case","version":1)" + top + R"(,"packages":[{"name":"a","files":[)" +
           file + "]" + package + "}]}";
  };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    const char* package = "a";  // the package's name when accepted
  } cases[] = {
      {"plain", with("", ""), true},
      {"every member", with(R"(,"texlive":2023,"created":5,"project":"p")", ""), true},
      {"nulls", with(R"(,"texlive":null,"project":null)", ""), true},
      {"format twice", with(R"(,"format":"quor-case")", ""), false},
      {"packages twice", with(R"(,"packages":[])", ""), false},
      {"version negative", R"({"format":"quor-case","version":-1,"packages":[]})", false},
      {"version a fraction", R"({"format":"quor-case","version":1.0,"packages":[]})", false},
      {"version past 32 bits", R"({"format":"quor-case","version":4294967296,"packages":[]})",
       false},
      {"created a string", with(R"(,"created":"5")", ""), false},
      {"no packages", R"({"format":"quor-case","version":1})", false},
      {"no version", R"({"format":"quor-case","packages":[]})", false},
      {"not an object", R"([{"format":"quor-case"}])", false},
      {"text after it", with("", "") + " x", false},
      {"a later name counts", with("", R"(,"name":"b")"), true, "b"},
      {"a later name of the wrong type", with("", R"(,"name":5)"), false},
      {"a later files list counts",
       R"({"format":"quor-case","version":1,"packages":[{"name":"a","files":7,"files":[)" + file +
           "]}]}",
       true},
      {"a file without its digest",
       R"({"format":"quor-case","version":1,"packages":[{"name":"a","files":[{"path":"x","size":1}]}]})",
       false},
      {"a file's size negative",
       R"({"format":"quor-case","version":1,"packages":[{"name":"a","files":[{"path":"x","size":-1,"sha256":"x"}]}]})",
       false},
      {"other members passed over",
       with(R"(,"extra":{"a":[1,{"b":null}],"format":2})", R"(,"more":[[{"name":5}]])"), true},
      {"nesting past the limit", with(R"(,"deep":)" + std::string(300, '[') +
                                          std::string(300, ']'),
                                      ""),
       false},
  };
  for (const Case& c : cases) {
    std::optional<SnapshotManifest> manifest = parse_snapshot_manifest(c.text);
    EXPECT_EQ(manifest.has_value(), c.accepted) << c.name;
    if (!manifest || !c.accepted) continue;
    ASSERT_EQ(manifest->packages.size(), 1u) << c.name;
    EXPECT_EQ(manifest->packages[0].name, c.package) << c.name;
    ASSERT_EQ(manifest->packages[0].files.size(), 1u) << c.name;
    EXPECT_EQ(manifest->packages[0].files[0].path, "tex/a.sty") << c.name;
  }
}

// A manifest that lists one file over and over, 20 MiB of it, is read with work that grows with
// its length: the values, keys and brackets the reader handles, and the bytes it keeps, which a
// reader slower than linear (one that went over what it read again for each entry) exceeds.
TEST(SnapshotManifest, ALongManifestCostsItsLength) {
  std::string text = R"({"format":"quor-case","version":1,"packages":[{"name":"a","files":[)";
  const std::string entry = R"({"path":"tex/a.sty","size":0,"sha256":")" + sha256_hex("") +
                            R"("},)";
  while (text.size() < (size_t{20} << 20)) text += entry;
  text.back() = ']';
  text += "}]}";
  const SnapshotWork before = snapshot_work();
  std::optional<SnapshotManifest> manifest = parse_snapshot_manifest(text);
  const SnapshotWork after = snapshot_work();
  ASSERT_TRUE(manifest);
  const uint64_t entries = (text.size() - 60) / entry.size();
  EXPECT_EQ(manifest->packages[0].files.size(), entries);
  // Eight tokens to an entry: its braces, three keys and three values.
  EXPECT_LE(after.manifest_tokens - before.manifest_tokens, 8 * entries + 32);
  EXPECT_LE(after.manifest_kept_bytes - before.manifest_kept_bytes, text.size());
}

// A manifest longer than its limit (a valid one padded with blanks, which compress to little)
// is refused without being read, and nothing is written.
TEST(SnapshotImport, AManifestOverItsLimitIsRefusedUnread) {
  SnapshotTree tree;
  const TestPackage good{"good", {{"tex/good.sty", "good"}}};
  std::string text = manifest_json({good}).dump();
  text.insert(text.size() - 1, std::string(kSnapshotManifestLimit, ' '));
  const auto before = tree.listing();
  const SnapshotWork work = snapshot_work();
  Result<SnapshotImport> result = import_into(tree, make_archive({{"quor-case.json", text},
                                                                  {"texmf/tex/good.sty", "good"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.fail().code, "case.snapshotBad");
  EXPECT_EQ(result.fail().message, "快照清单 quor-case.json 超过上限 32 MB");
  EXPECT_EQ(result.fail().params, json({{"max", 32}}));
  EXPECT_EQ(snapshot_work().manifest_bytes, work.manifest_bytes);
  EXPECT_EQ(tree.listing(), before);
}

// A file that many packages list is digested once by the check, and each destination is read at
// most once when the packages are placed, whether the tree holds the file already or the first
// package copies it.
TEST(SnapshotImport, AFileManyPackagesListIsReadOnce) {
  TempDir dir;
  const std::string big(size_t{1} << 20, '\0');
  std::vector<TestPackage> packages;
  for (int i = 0; i < 80; ++i) {
    packages.push_back({"p" + std::to_string(i), {{"tex/big.sty", big}}});
  }
  write_text(dir.path / "snapshot" / "quor-case.json", manifest_json(packages).dump());
  write_text(dir.path / "snapshot" / "texmf" / "tex" / "big.sty", big);

  SnapshotWork before = snapshot_work();
  Result<SnapshotManifest> manifest = check_unpacked_snapshot(dir.path / "snapshot", std::nullopt);
  ASSERT_TRUE(manifest) << manifest.fail().message;
  SnapshotWork after = snapshot_work();
  EXPECT_EQ(after.digests - before.digests, 1u);
  EXPECT_EQ(after.digested_bytes - before.digested_bytes, big.size());

  for (bool present : {false, true}) {
    SnapshotTree tree;
    if (present) write_text(tree.home / "tex" / "big.sty", big);
    before = snapshot_work();
    Result<SnapshotImport> placed = place_case_snapshot(*manifest, dir.path, tree.home);
    ASSERT_TRUE(placed) << placed.fail().message;
    after = snapshot_work();
    EXPECT_EQ(placed->packages.size(), 80u);
    EXPECT_EQ(placed->files, present ? 0u : 1u);
    EXPECT_TRUE(placed->kept.empty());
    EXPECT_EQ(after.digests - before.digests, present ? 1u : 0u) << present;
    EXPECT_EQ(read_text(tree.home / "tex" / "big.sty"), big);
  }
}

// What an import unpacked goes under the limits of the child that made it, refused or placed:
// this process removes no folder of it.
TEST(SnapshotImport, TheUnpackedTreeIsRemovedByChildren) {
  SnapshotTree tree;
  const TestPackage good{"good", {{"tex/good.sty", "good"}}};
  std::vector<std::pair<std::string, std::string>> unlisted;
  for (int i = 0; i < 100; ++i) {
    unlisted.push_back({"texmf/x" + std::to_string(i) + "/y/z/f.sty", "f"});
  }
  const uint64_t removed = folders_removed_here();
  Result<std::unique_ptr<UnpackedSnapshot>> refused =
      unpack_snapshot_task(make_archive(unlisted));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.fail().code, "case.snapshotBad");
  // The scratch folder itself is all that went here.
  EXPECT_LE(folders_removed_here() - removed, 1u);

  fs::path scratch;
  {
    Result<std::unique_ptr<UnpackedSnapshot>> unpacked =
        unpack_snapshot_task(snapshot_of(manifest_json({good}), {good}, unlisted));
    ASSERT_TRUE(unpacked) << unpacked.fail().message;
    scratch = (*unpacked)->temp;
    EXPECT_TRUE(fs::exists(scratch / "snapshot" / "texmf" / "x99" / "y" / "z" / "f.sty"));
  }
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_LE(folders_removed_here() - removed, 2u);
}

// A stand-in for the unpacking child: the real child (this test program) unpacks and checks the
// snapshot and its answer is kept; then the stand-in runs `after` in the unpacked folder and
// answers with the file `answer` (the real child's answer when none is given).
fs::path faulty_child(const fs::path& dir, const std::string& after, const fs::path& answer = {}) {
  std::error_code ec;
  const std::string real = fs::read_symlink("/proc/self/exe", ec).string();
  fs::path script = dir / "faulty-child";
  write_script(script, "if [ \"$2\" = remove ]; then exec '" + real + "' \"$@\"; fi\n'" + real +
                           "' \"$@\" > \"$4/.answer\" || { cat \"$4/.answer\"; exit 1; }\n" +
                           "cd \"$4\" || exit 9\n" + after + "\ncat '" +
                           (answer.empty() ? std::string("./.answer") : answer.string()) + "'\n");
  return script;
}

// A child that changes its tree or its answer after the check gets nothing of it into the user
// tree nor outside it: the service reads the packages and paths from the answer, checks them
// again, and digests each file as it copies it.
TEST(SnapshotImport, AFaultyChildGetsNothingPlacedThatItDidNotCheck) {
  const TestPackage good{"good", {{"tex/a.sty", "checked"}}};
  const std::string archive = snapshot_of(manifest_json({good}), {good});
  TempDir work;
  // The package renamed to climb out of the records' folder onto packages/../../outside/pwn.json,
  // in the unpacked manifest and in the answer.
  json renamed = manifest_json({good});
  renamed["packages"][0]["name"] = "../../outside/pwn";
  write_text(work.path / "renamed.json", renamed.dump());
  std::optional<SnapshotManifest> parsed = parse_snapshot_manifest(renamed.dump());
  ASSERT_TRUE(parsed);
  write_text(work.path / "renamed-answer", "{\"ok\":true}\n" + snapshot_answer(*parsed));
  struct Case {
    const char* what;
    std::string after;
    fs::path answer;
    const char* code;
    const char* file;
  } cases[] = {
      {"renames the package", "cat '" + (work.path / "renamed.json").string() + "' > quor-case.json",
       work.path / "renamed-answer", "case.snapshotBad", nullptr},
      {"rewrites a file", "printf planted > texmf/tex/a.sty", {}, "case.snapshotCorrupt",
       "tex/a.sty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SnapshotTree tree;
    write_text(tree.dir.path / "outside" / "pwn.json", "mine");
    const fs::path temp = tree.dir.path / "import";
    fs::create_directories(temp);
    Result<CheckedSnapshot> checked =
        unpack_case_snapshot(archive, temp, faulty_child(work.path, c.after, c.answer));
    Result<SnapshotImport> result =
        checked ? place_case_snapshot(*checked, temp, tree.home) : Result<SnapshotImport>(checked.fail());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.fail().code, c.code) << result.fail().message;
    if (c.file) {
      EXPECT_EQ(result.fail().params["file"], c.file);
    }
    EXPECT_EQ(read_text(tree.dir.path / "outside" / "pwn.json"), "mine");
    EXPECT_FALSE(fs::exists(tree.home / "tex/a.sty"));
    EXPECT_FALSE(fs::exists(tree.home / "tex/.a.sty.quor-import"));
    EXPECT_FALSE(fs::exists(package_record_path(tree.home, "good")));
    fs::remove_all(temp);
  }
}

// A placing that fails leaves the tree as its records describe it: the packages before the
// failing one in manifest order are placed and recorded, the files of the failing one that came
// in go again, no later package is placed, and the refusal names what was imported. The
// snapshot's paths sort against its manifest order: "last" comes first by path, "first" last.
TEST(SnapshotImport, AFailedPlacingLeavesATreeItsRecordsDescribe) {
  const TestPackage first{"first", {{"tex/z/first.sty", "first"}}};
  const TestPackage broken{"broken", {{"tex/b/one.sty", "one"}, {"tex/b/two.sty", "two"}}};
  const TestPackage last{"last", {{"tex/a/last.sty", "last"}}};
  const std::string archive =
      snapshot_of(manifest_json({first, broken, last}), {first, broken, last});
  TempDir work;
  SnapshotTree tree;
  const fs::path temp = tree.dir.path / "import";
  fs::create_directories(temp);
  // The child checks the snapshot, then a file of "broken" changes before it is placed.
  Result<CheckedSnapshot> checked = unpack_case_snapshot(
      archive, temp, faulty_child(work.path, "printf changed > texmf/tex/b/two.sty"));
  ASSERT_TRUE(checked) << checked.fail().message;
  Result<SnapshotImport> placed = place_case_snapshot(*checked, temp, tree.home);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.fail().code, "case.snapshotCorrupt");
  EXPECT_EQ(placed.fail().params["file"], "tex/b/two.sty");
  EXPECT_EQ(placed.fail().params["imported"], json({"first"}));
  EXPECT_EQ(read_text(tree.home / "tex/z/first.sty"), "first");
  EXPECT_EQ(read_package_record(tree.home, "first"),
            std::vector<std::string>{"tex/z/first.sty"});
  for (const char* gone : {"tex/b/one.sty", "tex/b/two.sty", "tex/b/.two.sty.quor-import",
                           "tex/a/last.sty"}) {
    EXPECT_FALSE(fs::exists(tree.home / gone)) << gone;
  }
  EXPECT_FALSE(fs::exists(package_record_path(tree.home, "broken")));
  EXPECT_FALSE(fs::exists(package_record_path(tree.home, "last")));
}

// Only a regular file at a record's path makes its package present: a folder, a link to a
// record, a link to a folder or a dangling link there fails that package, naming the record,
// and never counts it as skipped; the packages before it stay, nothing of it or after it is
// placed, and what stands at the record's path is left as it is.
TEST(SnapshotImport, OnlyARegularRecordMakesAPackagePresent) {
  const TestPackage first{"first", {{"tex/first/first.sty", "first"}}};
  const TestPackage pk2{"pk2", {{"tex/pk2/pk2.sty", "pk2"}}};
  const TestPackage last{"last", {{"tex/last/last.sty", "last"}}};
  const std::string archive = snapshot_of(manifest_json({first, pk2, last}), {first, pk2, last});
  struct Case {
    const char* what;
    std::function<void(const fs::path& record, const fs::path& aside)> plant;
  };
  const std::vector<Case> cases = {
      {"folder", [](const fs::path& record, const fs::path&) { fs::create_directories(record); }},
      {"link to a record",
       [](const fs::path& record, const fs::path& aside) {
         write_text(aside / "pk2.json", "[]");
         fs::create_symlink(aside / "pk2.json", record);
       }},
      {"link to a folder",
       [](const fs::path& record, const fs::path& aside) { fs::create_directory_symlink(aside, record); }},
      {"dangling link",
       [](const fs::path& record, const fs::path& aside) { fs::create_symlink(aside / "none", record); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SnapshotTree tree;
    const fs::path record = package_record_path(tree.home, "pk2");
    fs::create_directories(record.parent_path());
    c.plant(record, tree.dir.path);
    Result<SnapshotImport> result = import_into(tree, archive);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.fail().code, "case.snapshotWriteFailed");
    EXPECT_NE(result.fail().message.find(record.string()), std::string::npos) << result.fail().message;
    EXPECT_EQ(result.fail().params["imported"], json({"first"}));
    EXPECT_EQ(read_text(tree.home / "tex/first/first.sty"), "first");
    EXPECT_FALSE(fs::exists(tree.home / "tex/pk2"));
    EXPECT_FALSE(fs::exists(tree.home / "tex/last"));
    EXPECT_FALSE(fs::exists(package_record_path(tree.home, "last")));
    EXPECT_TRUE(fs::is_symlink(record) || fs::is_directory(record));
  }
}

// The folders of all the regular folders beneath `root`, `root` left out.
uint64_t folders_beneath(const fs::path& root) {
  uint64_t folders = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && !entry.is_symlink()) ++folders;
  }
  return folders;
}

// A snapshot whose tree would hold more folders than a real TeX tree, with a manifest that lists
// nothing, is refused by the child as it unpacks, naming the bound; the tree it leaves holds no
// more folders than the bound, however many the archive still declares, one chain 40 deep
// included.
TEST(SnapshotImport, ARefusedTreeHoldsNoMoreFoldersThanTheBound) {
  // The import's data folder and the tree counted here in memory where they can be: the refused
  // tree's removal runs at idle I/O priority, and on a busy disk its 20,000 folders took minutes.
  TempDir memory{"quor-snapshot-bound-", quor_test::memory_temp_parent()};
  fs::create_directories(memory.path / "data");
  fs::permissions(memory.path / "data", fs::perms::owner_all);
  quor_test::ScopedEnv data{"QUOR_HOME", (memory.path / "data").string()};
  std::string tar;
  {
    StringOutput sink(tar);
    TarWriter writer(sink);
    ASSERT_EQ(writer.add_file("quor-case.json", manifest_json({}).dump()), "");
    auto folder = [&](const std::string& name) {
      const auto header = write_tar_header(name, 0, '5');
      tar.append(header.data(), header.size());
    };
    for (size_t i = 0; i + 5 < kSnapshotMaxFolders; ++i) folder("texmf/f" + std::to_string(i) + "/");
    std::string deep = "texmf/deep";
    for (int i = 0; i < 40; ++i) deep += "/d";
    ASSERT_EQ(writer.add_file(deep + "/f.sty", "x"), "");
    for (size_t i = 0; i < 1000; ++i) folder("texmf/g" + std::to_string(i) + "/");
    ASSERT_EQ(writer.finish(), "");
  }
  const std::string archive = quor_test::gzip_member(tar);
  SnapshotTree tree;
  Result<std::unique_ptr<UnpackedSnapshot>> refused = unpack_snapshot_task(archive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.fail().code, "case.snapshotBad");
  EXPECT_EQ(refused.fail().message, "快照里的文件夹超过上限 20000 个");
  EXPECT_EQ(refused.fail().params["max"], kSnapshotMaxFolders);

  // The same reader under the same limits here, where its tree can be counted.
  TempDir dir{"quor-test-", quor_test::memory_temp_parent()};
  UnpackCounts counts;
  Status read = read_tar_archive(archive, dir.path, snapshot_unpack_limits(), &counts);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.fail().message, "快照里的文件夹超过上限 20000 个");
  EXPECT_EQ(counts.folders_made, kSnapshotMaxFolders);
  EXPECT_EQ(folders_beneath(dir.path), kSnapshotMaxFolders);
}

// A path of `depth` components and at least `bytes` bytes.
std::string path_of(size_t depth, size_t bytes = 0) {
  std::string path;
  for (size_t i = 1; i < depth; ++i) path += "d/";
  // The file name makes up the length, in names of at most 200 bytes.
  std::string name = "f.sty";
  if (path.size() + name.size() < bytes) name = std::string(bytes - path.size() - 4, 'n') + ".sty";
  return path + name;
}

// Paths deeper or longer than a real tree's and more packages than a whole TeX Live are refused
// by the child, with the bound named, and nothing is written; the service refuses them by the
// same rules when a child answers them.
TEST(SnapshotImport, RefusesSnapshotsPastTheirBoundsNamingThem) {
  SnapshotTree tree;
  const std::string deep = path_of(kSnapshotMaxDepth + 1);
  // 1,025 bytes in components of 200.
  std::string long_path;
  while (long_path.size() + 201 <= kSnapshotMaxPathBytes) long_path += std::string(200, 'l') + "/";
  long_path += std::string(kSnapshotMaxPathBytes + 1 - long_path.size(), 'f');
  std::vector<TestPackage> many;
  for (size_t i = 0; i <= kSnapshotMaxPackages; ++i) {
    many.push_back({"p" + std::to_string(i), {{"tex/shared.sty", "s"}}});
  }
  struct Case {
    const char* what;
    std::vector<TestPackage> packages;
    const char* code;
    std::string message;
    uint64_t max;
  };
  const std::vector<Case> cases = {
      {"deep", {{"deep", {{deep, "x"}}}}, "case.snapshotBadPath",
       "快照里的路径超过上限 32 层：" + deep, kSnapshotMaxDepth},
      {"long", {{"long", {{long_path, "x"}}}}, "case.snapshotBadPath",
       "快照里的路径超过上限 1024 字节：" + long_path.substr(0, 100) + "…", kSnapshotMaxPathBytes},
      {"many packages", many, "case.snapshotBad", "快照里的宏包超过上限 10000 个",
       kSnapshotMaxPackages},
  };
  const auto before = tree.listing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json manifest = manifest_json(c.packages);
    // The long path cannot be unpacked as a file; the manifest is refused before any file is
    // looked at.
    Result<SnapshotImport> result = import_into(
        tree, c.what == std::string("long") ? make_archive({{"quor-case.json", manifest.dump()}})
                                            : snapshot_of(manifest, {c.packages.front()}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.fail().code, c.code);
    EXPECT_EQ(result.fail().message, c.message);
    EXPECT_EQ(result.fail().params["max"], c.max);
    EXPECT_EQ(tree.listing(), before);

    std::optional<SnapshotManifest> parsed = parse_snapshot_manifest(manifest.dump());
    ASSERT_TRUE(parsed);
    Result<CheckedSnapshot> answered = read_snapshot_answer(snapshot_answer(*parsed));
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.fail().message, c.message);
  }
}

// What the service takes from an answer passes the child's rules, whatever the child answers:
// names and paths are checked again, and an answer that is none is refused.
TEST(SnapshotImport, AnAnswerIsCheckedByTheChildsRules) {
  const std::string sha = sha256_hex("");
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string answer;
    const char* code;
  } cases[] = {
      {"a name that climbs", "p8:../../pwf0 " + sha + "5:a.styr0 ", "case.snapshotBad"},
      {"a package without files", "p1:a", "case.snapshotBad"},
      {"a package twice", "p1:af0 " + sha + "5:a.styr0 p1:ar0 ", "case.snapshotCorrupt"},
      {"a path that climbs", "p1:af0 " + sha + "8:../a.styr0 ", "case.snapshotBadPath"},
      {"a path into the bookkeeping", "p1:af0 " + sha + "4:ls-Rr0 ", "case.snapshotBadPath"},
      {"a digest in capitals", "p1:af0 " + upper + "5:a.styr0 ", "case.snapshotBad"},
      {"a file not given", "p1:ar0 ", "case.snapshotBad"},
      {"a text cut short", "p9:a", "case.snapshotBad"},
      {"a file twice in a package", "p1:af0 " + sha + "5:a.styr0 r0 ", "case.snapshotBad"},
      {"a path twice", "p1:af0 " + sha + "5:a.styr0 f0 " + sha + "5:a.styr1 ", "case.snapshotBad"},
      {"a path twice, another size", "p1:af0 " + sha + "5:a.styr0 p1:bf1 " + sha + "5:a.styr1 ",
       "case.snapshotBad"},
      {"a path spelled another way", "p1:af0 " + sha + "6:./a.styr0 ", "case.snapshotBadPath"},
      {"an unknown record", "p1:ax", "case.snapshotBad"},
  };
  for (const Case& c : cases) {
    Result<CheckedSnapshot> read = read_snapshot_answer(c.answer);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.fail().code, c.code) << c.what;
  }
  Result<CheckedSnapshot> fine =
      read_snapshot_answer("j6:thesisp1:af3 " + sha + "5:a.styr0 p1:bf0 " + sha + "5:b.styr1 r0 ");
  ASSERT_TRUE(fine) << fine.fail().message;
  EXPECT_EQ(fine->project, "thesis");
  ASSERT_EQ(fine->packages.size(), 2u);
  EXPECT_EQ(fine->packages[1].files, (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(fine->files[0].size, 3u);
}

// A snapshot at the bounds' size is placed with work in proportion to it: two chains of folders
// as deep as allowed, whose files the manifest lists alternately, are each made once, and ten
// thousand package records are written with two flushes to disk: one before the first file is
// placed, one after the last.
TEST(SnapshotImport, PlacingMakesEachFolderOnceAndFlushesRecordsTogether) {
  TempDir dir;
  SnapshotManifest manifest;
  manifest.format = "quor-case";
  manifest.version = 1;
  const std::string chain = path_of(kSnapshotMaxDepth).substr(0, 2 * (kSnapshotMaxDepth - 2));
  SnapshotPackage deep{"deep", {}};
  for (int i = 0; i < 100; ++i) {
    for (const char* top : {"a/", "b/"}) {
      deep.files.push_back({top + chain + "f" + std::to_string(i), 1, sha256_hex("x")});
    }
  }
  manifest.packages.push_back(deep);
  for (size_t i = 1; i < kSnapshotMaxPackages; ++i) {
    manifest.packages.push_back({"p" + std::to_string(i), {{"tex/shared.sty", 1, sha256_hex("x")}}});
  }
  for (const SnapshotPackage& package : manifest.packages) {
    for (const SnapshotFile& file : package.files) {
      if (!fs::exists(dir.path / "snapshot" / "texmf" / file.path)) {
        write_text(dir.path / "snapshot" / "texmf" / file.path, "x");
      }
    }
  }
  ASSERT_EQ(std::count(deep.files[0].path.begin(), deep.files[0].path.end(), '/') + 1,
            static_cast<std::ptrdiff_t>(kSnapshotMaxDepth));

  SnapshotTree tree;
  const SnapshotWork before = snapshot_work();
  Result<SnapshotImport> placed = place_case_snapshot(manifest, dir.path, tree.home);
  const SnapshotWork after = snapshot_work();
  ASSERT_TRUE(placed) << placed.fail().message;
  EXPECT_EQ(placed->files, 201u);
  EXPECT_EQ(placed->packages.size(), kSnapshotMaxPackages);
  // a, b, the 30 folders below each, and tex.
  EXPECT_EQ(after.folders - before.folders, 2 * (kSnapshotMaxDepth - 1) + 1);
  EXPECT_EQ(after.records - before.records, kSnapshotMaxPackages);
  EXPECT_EQ(after.record_syncs - before.record_syncs, 2u);
  EXPECT_EQ(after.copied_bytes - before.copied_bytes, 201u);
  EXPECT_EQ(read_text(tree.home / deep.files[199].path), "x");
  EXPECT_EQ(read_package_record(tree.home, "p9999"), std::vector<std::string>{"tex/shared.sty"});
}

// The child's answer comes back whole however long it is: 12,000 files with long names make an
// answer of about 2 MB, past the 1 MiB the runner keeps of other programs' output.
TEST(SnapshotImport, ALongAnswerComesBackWhole) {
  SnapshotTree tree;
  TestPackage many{"many", {}};
  for (int i = 0; i < 12000; ++i) {
    many.files.push_back({"tex/many/" + std::string(80, 'n') + std::to_string(i) + ".sty", ""});
  }
  std::optional<SnapshotManifest> parsed = parse_snapshot_manifest(manifest_json({many}).dump());
  ASSERT_TRUE(parsed);
  ASSERT_GT(snapshot_answer(*parsed).size(), size_t{1} << 20);
  Result<SnapshotImport> result = import_into(tree, snapshot_of(manifest_json({many}), {many}));
  ASSERT_TRUE(result) << result.fail().message;
  EXPECT_EQ(result->files, 12000u);
  EXPECT_EQ(read_package_record(tree.home, "many")->size(), 12000u);
}

}  // namespace
}  // namespace quor
