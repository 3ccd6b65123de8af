#include "update/host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/runner.h"
#include "test_support.h"

extern char** environ;

namespace quor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using quor_test::read_text;
using quor_test::TempDir;
using quor_test::write_text;

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

void run_ok(std::string program, std::vector<std::string> args) {
  Command c{std::move(program), std::move(args)};
  auto r = run_limited(c, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(r && r->success) << c.program << ": " << (r ? r->output : r.fail().message);
}

// Every path below `root` with its type, mode and content: equal trees give equal texts.
std::string tree_text(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st{};
    lstat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) v += ":" + read_text(e.path());
    entries[fs::relative(e.path(), root).string()] = v;
  }
  std::string out;
  for (const auto& [k, v] : entries) out += k + "=" + v + "\n";
  return out;
}

// The loopback HTTPS server, its certificate, the signing keys and an installed app folder.
struct World {
  TempDir dir{"quor-updater-"};
  fs::path www = dir.path / "www";
  fs::path app = dir.path / "apps" / "quor-app";
  fs::path cert = dir.path / "cert.pem";
  pid_t server = -1;
  int port = 0;

  World() {
    fs::create_directories(www);
    fs::create_directories(app / "bin");
    fs::create_directories(app / "share" / "quor");
    write_text(app / "bin" / "quor", "#!/bin/sh\necho old\n");
    fs::permissions(app / "bin" / "quor", fs::perms(0755));
    write_text(app / "share" / "quor" / "self-update", "");
    run_ok("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", (dir.path / "key.pem").string(), "-out", cert.string(),
                       "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1"});
    for (const char* name : {"release", "other"}) {
      run_ok("minisign", {"-G", "-W", "-p", (dir.path / (std::string(name) + ".pub")).string(),
                          "-s", (dir.path / (std::string(name) + ".key")).string()});
    }
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::string script = std::string(QUOR_SOURCE_DIR) + "/tests/update/https_server.py";
    std::string key = (dir.path / "key.pem").string();
    std::vector<std::string> args = {"python3", script, cert.string(), key, www.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&server, "python3", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string line;
    char c;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(pipe_fds[0]);
    port = std::atoi(line.c_str());
    EXPECT_GT(port, 0);
  }
  ~World() {
    if (server > 0) {
      kill(server, SIGKILL);
      waitpid(server, nullptr, 0);
    }
  }
  std::string url(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port) + "/" + path;
  }
  // A package in www/<name> of `kind`, signed by `key` with `comment`; the manifest's signature.
  std::string package(const std::string& name, const std::string& kind, const std::string& text,
                      const std::string& key = "release",
                      const std::string& comment = "version:0.0.5", const std::string& arg = "",
                      bool legacy = false) {
    fs::path out = www / name;
    std::vector<std::string> args = {std::string(QUOR_SOURCE_DIR) + "/tests/update/make_package.py",
                                     out.string(), kind, text};
    if (!arg.empty()) args.push_back(arg);
    run_ok("python3", args);
    fs::path sig = dir.path / (name + ".minisig");
    std::vector<std::string> sign = {"-S", "-s", (dir.path / (key + ".key")).string(), "-m",
                                     out.string(), "-x", sig.string(), "-t", comment};
    if (legacy) sign.push_back("-l");
    run_ok("minisign", sign);
    return b64(read_text(sig));
  }
  void manifest(const std::string& name, const json& body) { write_text(www / name, body.dump()); }
  json release(const std::string& package_url, const std::string& signature,
               const std::string& version = "0.0.5") {
    return json{{"version", version},
                {"notes", "fixes"},
                {"pub_date", "2025-03-01T08:00:00+08:00"},
                {"platforms",
                 {{platform_keys()[0], {{"url", package_url}, {"signature", signature}}}}}};
  }
  std::shared_ptr<ShellUpdaterHost> host(UpdaterLimits limits = {}) {
    UpdaterConfig config;
    config.pubkey = b64(read_text(dir.path / "release.pub"));
    config.default_endpoint = url("latest.json");
    config.ca_file = cert;
    return std::make_shared<ShellUpdaterHost>(config, app, nullptr, limits);
  }
};

TEST(UpdaterHost, ChecksTheManifestOverHttpsOnly) {
  World w;
  // Shorter than the real bound, yet long enough for every check below but the stalled one (which
  // has a host of its own) to finish on a slow, busy machine.
  UpdaterLimits quick;
  quick.check_timeout = std::chrono::seconds(15);
  auto host = w.host(quick);
  EXPECT_EQ(host->default_endpoint(), w.url("latest.json"));

  auto bare = host->check("latest.json");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.fail().code, "update.badSource");
  EXPECT_EQ(bare.fail().message, "版本清单地址不对");
  EXPECT_EQ(bare.fail().params["url"], "latest.json");
  EXPECT_TRUE(bare.fail().params.contains("detail"));
  for (std::string insecure : {"http://127.0.0.1:1/latest.json", "file:///etc/hostname"}) {
    auto r = host->check(insecure);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.fail().message, "版本清单地址要是 https 网址");
    EXPECT_EQ(r.fail().params.size(), 1u);
  }

  std::string sig = w.package("p.tar.gz", "good", "new");
  w.manifest("latest.json", w.release(w.url("p.tar.gz"), sig));
  w.manifest("equal.json", w.release(w.url("p.tar.gz"), sig, "0.0.4"));
  w.manifest("older.json", w.release(w.url("p.tar.gz"), sig, "0.0.3"));
  w.manifest("http-package.json", w.release("http://127.0.0.1:1/p.tar.gz", sig));
  write_text(w.www / "page.html", "<html>not json</html>");
  write_text(w.www / "big.json", std::string(kMaxManifestBytes + 1, ' '));

  // Empty means the built-in address.
  auto found = host->check("");
  ASSERT_TRUE(found) << found.fail().params.dump();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.0.5");
  EXPECT_EQ((*found)->notes, "fixes");
  EXPECT_EQ((*found)->date, "2025-03-01T08:00:00+08:00");
  EXPECT_TRUE(host->pending()->update);

  // Failures keep pending as it was.
  struct Case {
    std::string path;
    std::string code;
  };
  const Case failing[] = {
      {"status/404", "update.badManifest"}, {"page.html", "update.network"},
      {"http-package.json", "update.badManifest"}, {"big.json", "update.badManifest"},
      {"to-http/latest.json", "update.network"}, {"to-file", "update.network"}};
  for (const Case& c : failing) {
    auto r = host->check(w.url(c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.fail().code, c.code) << c.path << " " << r.fail().params.dump();
    EXPECT_TRUE(host->pending()->update) << c.path;
  }
  // A server that accepts and never answers, against a bound of its own that a small manifest
  // over loopback still meets on a busy machine: the check gives up with no details, and pending
  // stays as it was.
  UpdaterLimits stalled_limits;
  stalled_limits.check_timeout = std::chrono::seconds(5);
  auto stalled_host = w.host(stalled_limits);
  ASSERT_TRUE(stalled_host->check(""));
  ASSERT_TRUE(stalled_host->pending()->update);
  auto stall = stalled_host->check(w.url("stall"));
  ASSERT_FALSE(stall);
  EXPECT_EQ(stall.fail().code, "update.timeout") << stall.fail().params.dump();
  EXPECT_TRUE(stall.fail().params.empty());
  EXPECT_TRUE(stalled_host->pending()->update);

  // A redirect to https is followed.
  auto redirected = host->check(w.url("to-https/latest.json"));
  ASSERT_TRUE(redirected);
  EXPECT_TRUE(*redirected);

  // Equal, older and 204 offer nothing and empty pending; an install then has nothing to do.
  for (std::string path : {"equal.json", "older.json", "status/204"}) {
    ASSERT_TRUE(host->check(w.url("latest.json")));
    auto none = host->check(w.url(path));
    ASSERT_TRUE(none) << path;
    EXPECT_FALSE(*none) << path;
    EXPECT_FALSE(host->pending()->update) << path;
  }
  Status nothing = host->install([](uint64_t, std::optional<uint64_t>) {});
  EXPECT_EQ(nothing.fail().code, "update.nothingToDownload");
}

TEST(UpdaterHost, InstallsAGoodReleaseByExchangingTheAppFolder) {
  World w;
  auto host = w.host();
  std::string sig = w.package("p.tar.gz", "good", "new");
  w.manifest("latest.json", w.release(w.url("p.tar.gz"), sig));
  ASSERT_TRUE(host->check(""));
  uint64_t size = fs::file_size(w.www / "p.tar.gz");
  for (int round = 0; round < 2; ++round) {  // two installs after one check
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> calls;
    Status done = host->install([&](uint64_t r, std::optional<uint64_t> t) { calls.emplace_back(r, t); });
    ASSERT_TRUE(done) << done.fail().params.dump();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().first, size);
    EXPECT_EQ(calls.back().second, size);
    EXPECT_EQ(read_text(w.app / "bin" / "quor"), "#!/bin/sh\necho new\n");
    EXPECT_TRUE(fs::status(w.app / "bin" / "quor").permissions() == fs::perms(0755));
    EXPECT_EQ(read_text(w.app / "share" / "quor" / "data.txt"), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(w.app.parent_path()), fs::directory_iterator()), 1)
        << "staging left behind";
  }
}

TEST(UpdaterHost, FailedInstallsLeaveTheAppFolderAsItWas) {
  World w;
  UpdaterLimits limits;
  limits.low_speed_bytes = 1024;
  limits.low_speed_time_s = 2;
  limits.max_package = 1 << 20;
  auto host = w.host(limits);
  std::string before = tree_text(w.app);
  std::string good = w.package("good.tar.gz", "good", "new");
  struct Case {
    std::string what;
    std::string url;
    std::string signature;
    std::string code;
  };
  std::vector<Case> cases = {
      {"other key", w.url("k.tar.gz"), w.package("k.tar.gz", "good", "x", "other"),
       "update.badSignature"},
      {"no version", w.url("nv.tar.gz"), w.package("nv.tar.gz", "good", "x", "release", "timestamp:1"),
       "update.badSignature"},
      {"other version", w.url("ov.tar.gz"), w.package("ov.tar.gz", "good", "x", "release", "version:0.0.6"),
       "update.badSignature"},
      {"entry beneath a link", w.url("l.tar.gz"),
       w.package("l.tar.gz", "beneath-link", "x", "release", "version:0.0.5",
                 (w.dir.path / "outside").string()),
       "update.installFailed"},
      {"escaping entry", w.url("e.tar.gz"), w.package("e.tar.gz", "escape", "x"), "update.installFailed"},
      {"no marker", w.url("m.tar.gz"), w.package("m.tar.gz", "no-marker", "x"), "update.installFailed"},
      {"not executable", w.url("x.tar.gz"), w.package("x.tar.gz", "not-exec", "x"), "update.installFailed"},
      {"two top folders", w.url("t.tar.gz"), w.package("t.tar.gz", "two-tops", "x"), "update.installFailed"},
      {"missing package", w.url("absent.tar.gz"), good, "update.network"},
      {"huge length", w.url("huge"), good, "update.tooBig"},
      {"endless body", w.url("endless"), good, "update.tooBig"},
      {"trickle", w.url("trickle/good.tar.gz"), good, "update.timeout"},
      {"redirect to http", w.url("to-http/good.tar.gz"), good, "update.network"},
  };
  for (const Case& c : cases) {
    w.manifest("latest.json", w.release(c.url, c.signature));
    ASSERT_TRUE(host->check("")) << c.what;
    Status s = host->install([](uint64_t, std::optional<uint64_t>) {});
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.fail().code, c.code) << c.what << " " << s.fail().params.dump();
    EXPECT_EQ(tree_text(w.app), before) << c.what;
    EXPECT_FALSE(fs::exists(staging_folder(w.app))) << c.what;
    if (c.what == "missing package") {
      EXPECT_EQ(s.fail().params["detail"], "`Download request failed with status: 404 Not Found`");
    }
    if (c.what == "huge length") {
      EXPECT_EQ(s.fail().params["max"], kMaxPackageBytes);
    }
  }
}

// The package signed by the release key, installed straight from its file.
Status install_file(World& w, const std::string& name, const std::string& signature,
                    const fs::path& app) {
  auto key = decode_config_pubkey(b64(read_text(w.dir.path / "release.pub")));
  auto sig = decode_manifest_signature(signature);
  if (!key || !sig) return key ? sig.fail() : key.fail();
  int fd = open((w.www / name).c_str(), O_RDONLY | O_CLOEXEC);
  Status s = install_package(fd, *key, *sig, "0.0.5", app);
  close(fd);
  return s;
}

TEST(UpdaterHost, ReleaseLinksAreMadeAsLinksAndNeverFollowed) {
  World w;
  fs::path outside = w.dir.path / "outside";
  fs::create_directories(outside);
  write_text(outside / "quor", "#!/bin/sh\necho outside\n");
  fs::permissions(outside / "quor", fs::perms(0755));
  const std::string outside_before = tree_text(outside);
  auto install = [&](const std::string& kind) {
    std::string name = kind + ".tar.gz";
    return install_file(w, name, w.package(name, kind, "new", "release", "version:0.0.5", outside),
                        w.app);
  };

  // Links as the built-in TeX Live has them come back as the same links.
  Status links = install("links");
  ASSERT_TRUE(links) << links.fail().params.dump();
  fs::path tex = w.app / "share" / "quor" / "texlive";
  const std::pair<fs::path, std::string> expected[] = {
      {tex / "bin" / "x86_64-linux" / "env", "/usr/bin/env"},
      {tex / "texmf-dist", "/usr/share"},
      {tex / "data", "../data.txt"},
      {tex / "dangling", "no/such/file"},
      {tex / "long", "/usr/" + std::string(150, 'x')},
  };
  for (const auto& [link, target] : expected) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_EQ(fs::read_symlink(link).string(), target) << link;
  }
  struct stat data{}, again{}, quor{};
  ASSERT_EQ(lstat((w.app / "share" / "quor" / "data.txt").c_str(), &data), 0);
  ASSERT_EQ(lstat((w.app / "share" / "quor" / "data-again.txt").c_str(), &again), 0);
  EXPECT_TRUE(S_ISREG(again.st_mode));
  EXPECT_EQ(again.st_ino, data.st_ino) << "the hard link is not one";
  ASSERT_EQ(lstat((w.app / "bin" / "quor").c_str(), &quor), 0);
  EXPECT_TRUE(S_ISREG(quor.st_mode) && (quor.st_mode & 0777) == 0755);

  // Refused: the app folder stays as it was and nothing lands outside it.
  const std::string before = tree_text(w.app);
  struct Refused {
    const char* kind;
    const char* detail;  // a part of the reason given
  };
  const Refused refused[] = {
      {"beneath-link", "beneath quor-app/share/quor/out, which is a link"},
      {"link-then-file", "quor-app/share/quor/over is given twice"},
      {"absolute", "the absolute name"},
      {"quor-link", "binary for the current target not found"},
      {"bin-link", "binary for the current target not found"},
      {"hardlink-up", "leaves the folder"},
      {"hardlink-absolute", "the absolute name"},
      {"hardlink-through-link", "beneath quor-app/share/quor/out, which is a link"},
      {"twice", "quor-app/share/quor/data.txt is given twice"},
      {"case-clash", "differs from another entry only in letter case"},
      {"escape", "leaves the folder"},
  };
  for (const auto& [kind, detail] : refused) {
    Status s = install(kind);
    ASSERT_FALSE(s) << kind;
    EXPECT_EQ(s.fail().code, "update.installFailed") << kind;
    EXPECT_NE(s.fail().params.value("detail", "").find(detail), std::string::npos)
        << kind << " " << s.fail().params.dump();
    EXPECT_EQ(tree_text(w.app), before) << kind;
    EXPECT_EQ(tree_text(outside), outside_before) << kind;
    EXPECT_FALSE(fs::exists(staging_folder(w.app))) << kind;
  }
}

// Every path below `root` with its type and mode, a file's content, a link's target and which
// files share one inode: a tree and its faithful copy give equal texts.
std::string tree_with_links(const fs::path& root) {
  std::map<std::string, std::string> entries;
  std::map<ino_t, std::string> first_of_inode;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    struct stat st{};
    lstat(it->path().c_str(), &st);
    std::string rel = fs::relative(it->path(), root).string();
    std::string v = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) v += " -> " + fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) {
      v += ":" + read_text(it->path());
      auto [first, fresh] = first_of_inode.try_emplace(st.st_ino, rel);
      if (!fresh) v += " same as " + first->second;
    }
    entries[rel] = v;
  }
  std::string out;
  for (const auto& [k, v] : entries) out += k + "=" + v + "\n";
  return out;
}

// Releases packed by GNU tar, in its own format (long names and link targets as extra headers)
// and in the POSIX one, and from inside the folder ("./" names), install as the same tree: links
// with their targets, a hard link as one file under two names.
TEST(UpdaterHost, ReleasesPackedByGnuTarInstallAsTheSameTree) {
  World w;
  fs::path src = w.dir.path / "src";
  fs::path app = src / "quor-app";
  fs::create_directories(app / "bin");
  write_text(app / "bin" / "quor", "#!/bin/sh\necho new\n");
  fs::permissions(app / "bin" / "quor", fs::perms(0755));
  write_text(app / "share" / "quor" / "self-update", "");
  fs::path tex = app / "share" / "quor" / "texlive";
  fs::create_directories(tex / "bin" / "x86_64-linux");
  fs::create_symlink("/usr/bin/tex", tex / "bin" / "x86_64-linux" / "tex");
  fs::create_symlink("/usr/share/texlive/texmf-dist", tex / "texmf-dist");
  fs::create_symlink("../../" + std::string(150, 'l'), tex / "far");
  fs::path deep = tex / std::string(120, 'd') / std::string(120, 'e');
  write_text(deep / "file.tex", "deep");
  fs::create_hard_link(deep / "file.tex", tex / "again.tex");
  const std::string expected = tree_with_links(app);

  struct Case {
    std::string what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"gnu", {"--format=gnu", "-C", src.string(), "quor-app"}},
      {"posix", {"--format=posix", "-C", src.string(), "quor-app"}},
      {"dot", {"-C", src.string(), "."}},
  };
  for (const Case& c : cases) {
    std::string name = c.what + ".tar.gz";
    std::vector<std::string> args = {"-czf", (w.www / name).string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_ok("tar", args);
    fs::path sig = w.dir.path / (name + ".minisig");
    run_ok("minisign", {"-S", "-s", (w.dir.path / "release.key").string(), "-m",
                        (w.www / name).string(), "-x", sig.string(), "-t", "version:0.0.5"});
    Status s = install_file(w, name, b64(read_text(sig)), w.app);
    ASSERT_TRUE(s) << c.what << " " << s.fail().params.dump();
    EXPECT_EQ(tree_with_links(w.app), expected) << c.what;
  }
}

// Long entry names cost the install nothing that grows with their length: 12,000 files with
// 4,000-byte paths install in a child whose heap may grow by 64 MiB at most. The app folder is on
// tmpfs, so the install's syncs cost nothing here.
TEST(UpdaterHost, LongEntryNamesInstallWithinBoundedMemory) {
  World w;
  quor_test::TempDir shm("quor-updater-names-", "/dev/shm");
  fs::path app = shm.path / "quor-app";
  fs::copy(w.app, app, fs::copy_options::recursive);
  std::string signature =
      w.package("long.tar.gz", "long-names", "new", "release", "version:0.0.5", "12000,4000");
  pid_t pid = fork();
  if (pid == 0) {
    std::string status = read_text("/proc/self/status");
    size_t at = status.find("VmData:");
    unsigned long long data_kib =
        at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 7, nullptr, 10);
    rlim_t limit = static_cast<rlim_t>(data_kib * 1024 + (64ull << 20));
    struct rlimit bound{limit, limit};
    if (data_kib == 0 || setrlimit(RLIMIT_DATA, &bound) != 0) _exit(3);
    try {
      Status s = install_file(w, "long.tar.gz", signature, app);
      if (!s) std::fprintf(stderr, "%s\n", s.fail().params.dump().c_str());
      _exit(s ? 0 : 1);
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "the install ran out of its 64 MiB\n");
      _exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the install died by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2: out of memory; 1: the install failed";
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(app / "share" / "quor" / "long")) {
    if (e.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, 12000u);
}

// A copy of `from` at `to` (files, folders and modes).
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive);
}

TEST(UpdaterHost, KilledAtAnyPointLeavesTheOldOrTheNewAppWhole) {
  World w;
  std::string signature = w.package("many.tar.gz", "many", "new");
  auto key = decode_config_pubkey(b64(read_text(w.dir.path / "release.pub")));
  auto sig = decode_manifest_signature(signature);
  ASSERT_TRUE(key && sig);
  std::string old_tree = tree_text(w.app);
  fs::path pristine = w.dir.path / "pristine";
  copy_tree(w.app, pristine);

  // One install in a child; the parent kills it after `delay` (none: lets it finish).
  auto install_in_child = [&](std::optional<std::chrono::microseconds> delay) {
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open((w.www / "many.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
      Status s = install_package(fd, *key, *sig, "0.0.5", w.app);
      _exit(s ? 0 : 1);
    }
    if (delay) {
      std::this_thread::sleep_for(*delay);
      kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  };
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(install_in_child(std::nullopt), 0);
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  std::string new_tree = tree_text(w.app);
  ASSERT_NE(new_tree, old_tree);

  int saw_old = 0, saw_new = 0;
  for (int point = 1; point <= 10; ++point) {
    fs::remove_all(w.app);
    fs::remove_all(staging_folder(w.app));
    copy_tree(pristine, w.app);
    install_in_child(took * point / 11);
    std::string now = tree_text(w.app);
    EXPECT_TRUE(now == old_tree || now == new_tree) << "point " << point;
    (now == old_tree ? saw_old : saw_new)++;
    // The next install removes the leftovers and completes.
    ASSERT_EQ(install_in_child(std::nullopt), 0) << "point " << point;
    EXPECT_EQ(tree_text(w.app), new_tree);
    EXPECT_FALSE(fs::exists(staging_folder(w.app)));
  }
  std::printf("killed installs left the old app %d times, the new one %d times\n", saw_old, saw_new);
}

TEST(UpdaterHost, AdministratorPromptRefusedOrHelperRefusingLeavesTheAppAsItWas) {
  World w;
  fs::path bin = w.dir.path / "fakebin";
  fs::create_directories(bin);
  fs::create_directories(w.app / "libexec");
  fs::copy_file(fs::path(QUOR_BINARY_DIR) / "quor-update-install",
                w.app / "libexec" / "quor-update-install");
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::string old_cache = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  setenv("XDG_CACHE_HOME", (w.dir.path / "cache").c_str(), 1);
  UpdaterLimits limits;
  limits.administrator = true;
  auto host = w.host(limits);
  w.manifest("latest.json", w.release(w.url("p.tar.gz"), w.package("p.tar.gz", "good", "new")));
  ASSERT_TRUE(host->check(""));
  std::string before = tree_text(w.app);
  struct Case {
    std::string what;
    std::string script;
    std::string code;
    std::string detail;
  };
  const Case cases[] = {
      {"dismissed", "echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
       "update.denied", "Authentication failed or was cancelled"},
      {"not authorised", "echo 'Error executing command as another user: Not authorized' >&2; exit 127",
       "update.denied", "Authentication failed or was cancelled"},
      // Accepted: the helper verifies with the release key compiled into it, never the caller's.
      {"helper with its own key", "exec \"$@\"", "update.installFailed",
       "The signature was created with a different key than the one provided"},
  };
  for (const Case& c : cases) {
    write_text(bin / "pkexec", "#!/bin/sh\n" + c.script + "\n");
    fs::permissions(bin / "pkexec", fs::perms(0755));
    Status s = host->install([](uint64_t, std::optional<uint64_t>) {});
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.fail().code, c.code) << c.what << " " << s.fail().params.dump();
    EXPECT_EQ(s.fail().params.value("detail", ""), c.detail) << c.what;
    EXPECT_EQ(tree_text(w.app), before) << c.what;
    EXPECT_FALSE(fs::exists(staging_folder(w.app))) << c.what;
    EXPECT_FALSE(fs::exists(w.dir.path / "cache" / "quor" / "update")) << c.what;
  }
  // A prompt left unanswered ends at the bound.
  limits.prompt_timeout = std::chrono::seconds(1);
  auto patient = w.host(limits);
  ASSERT_TRUE(patient->check(""));
  write_text(bin / "pkexec", "#!/bin/sh\nsleep 30\n");
  Status waited = patient->install([](uint64_t, std::optional<uint64_t>) {});
  EXPECT_EQ(waited.fail().code, "update.denied");
  EXPECT_EQ(tree_text(w.app), before);
  setenv("PATH", old_path.c_str(), 1);
  if (old_cache.empty()) {
    unsetenv("XDG_CACHE_HOME");
  } else {
    setenv("XDG_CACHE_HOME", old_cache.c_str(), 1);
  }
}

// Rewrites `path` in place (the same file, as a process holding it open sees it) with `bytes`.
void rewrite_in_place(const fs::path& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Someone who can write the downloaded package rewrites it with an unsigned one while the
// install reads it: before its first byte, after half of it, and once every byte of it was read
// and taken into the signature check. The last is where an install that checked the file in one
// read and unpacked it in a second one took the unsigned package. Neither the in-process install
// nor the administrator helper (run through a pkexec that just runs it) may ever install the
// unsigned bin/quor: what is installed is what was read and checked, or nothing.
TEST(UpdaterHost, APackageRewrittenAfterItsCheckIsNeverInstalled) {
  // Only the test build of the helper takes a key or a command from its environment.
  std::string release_helper = read_text(fs::path(QUOR_BINARY_DIR) / "quor-update-install");
  ASSERT_FALSE(release_helper.empty());
  EXPECT_EQ(release_helper.find("QUOR_TEST_"), std::string::npos);
  World w;
  fs::path bin = w.dir.path / "fakebin";
  fs::create_directories(bin);
  write_text(bin / "pkexec", "#!/bin/sh\nexec \"$@\"\n");
  fs::permissions(bin / "pkexec", fs::perms(0755));
  fs::path cache = w.dir.path / "cache";
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  quor_test::ScopedEnv env_path("PATH", bin.string() + ":" + path);
  quor_test::ScopedEnv env_cache("XDG_CACHE_HOME", cache.string());
  quor_test::ScopedEnv env_key("QUOR_TEST_PUBKEY", b64(read_text(w.dir.path / "release.pub")));

  const std::string forged_quor = "#!/bin/sh\necho forged\n";
  w.package("f.tar.gz", "good", "forged", "other");
  std::string forged = read_text(w.www / "f.tar.gz");
  fs::path ran = w.dir.path / "rewritten";

  struct Case {
    std::string what;
    bool administrator;
    bool legacy;  // minisign -l: the signature is over the bytes themselves, not their hash
    fs::path package;  // the downloaded file the install reads
  };
  const fs::path own = staging_folder(w.app) / "package.tar.gz";
  const fs::path cached = cache / "quor" / "update" / "package.tar.gz";
  const Case cases[] = {
      {"in-process install", false, false, own},
      {"in-process install, legacy signature", false, true, own},
      {"administrator helper", true, false, cached},
      {"administrator helper, legacy signature", true, true, cached},
  };
  for (const Case& c : cases) {
    w.manifest("latest.json",
               w.release(w.url("p.tar.gz"), w.package("p.tar.gz", "good", "signed", "release",
                                                      "version:0.0.5", "", c.legacy)));
    const uint64_t size = fs::file_size(w.www / "p.tar.gz");
    // Not longer than the signed package, so that a read past its end finds nothing more.
    ASSERT_LE(forged.size(), size);
    for (uint64_t at : {uint64_t{0}, size / 2, size}) {
      std::string what = c.what + ", rewritten after " + std::to_string(at) + " of " +
                         std::to_string(size) + " bytes";
      fs::remove(ran);
      // The helper comes from the app folder, which a finished install has replaced.
      fs::create_directories(w.app / "libexec");
      fs::copy_file(fs::path(QUOR_BINARY_DIR) / "quor-update-install-test",
                    w.app / "libexec" / "quor-update-install",
                    fs::copy_options::overwrite_existing);
      write_text(w.app / "bin" / "quor", "#!/bin/sh\necho old\n");
      const std::string before = tree_text(w.app);
      UpdaterLimits limits;
      limits.administrator = c.administrator;
      limits.after_reading = {at, [&] {
                                rewrite_in_place(c.package, forged);
                                write_text(ran, "");
                              }};
      // The helper runs in its own process: it rewrites the file through the test command.
      quor_test::ScopedEnv env_hook("QUOR_TEST_AFTER_READ",
                                    "cat '" + (w.www / "f.tar.gz").string() + "' > '" +
                                        c.package.string() + "' && : > '" + ran.string() + "'");
      quor_test::ScopedEnv env_at("QUOR_TEST_AFTER_READ_BYTES", std::to_string(at));
      auto host = w.host(limits);
      ASSERT_TRUE(host->check("")) << what;
      Status s = host->install([](uint64_t, std::optional<uint64_t>) {});
      EXPECT_TRUE(fs::exists(ran)) << what << ": the package was not rewritten";
      EXPECT_NE(read_text(w.app / "bin" / "quor"), forged_quor) << what;
      if (at == size) {
        // Every byte read was the signed release's.
        ASSERT_TRUE(s) << what << " " << s.fail().params.dump();
        EXPECT_EQ(read_text(w.app / "bin" / "quor"), "#!/bin/sh\necho signed\n") << what;
      } else {
        ASSERT_FALSE(s) << what;
        EXPECT_EQ(s.fail().code, c.administrator ? "update.installFailed" : "update.badSignature")
            << what << " " << s.fail().params.dump();
        EXPECT_EQ(tree_text(w.app), before) << what;
      }
      EXPECT_FALSE(fs::exists(staging_folder(w.app))) << what;
    }
  }
}

}  // namespace
}  // namespace quor
