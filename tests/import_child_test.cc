// Project and template imports over HTTP against quor-server unpack in a child process of their
// own: the child is seen with its arguments, confined (no new privileges, which Landlock sets,
// and a seccomp filter), and while it is held (SIGSTOP) the service answers other requests and
// other imports complete; a bounded number of uploads wait, holding their files, not their bytes.
// A child that ends at a limit, or dies, leaves a clear refusal and nothing in the library.
// Each wall of a child's row (core/walls.h), refused alone by a preloaded library, keeps the
// child from running or leaves the others to refuse its writes: for the unpacking and removal
// children, and for a compile, whose one wall is Landlock.
// The kernel's own limits ending a child are shown in the library unit tests, where the
// allowances can be made small; here the signal the kernel sends at the processor-time limit is
// sent by hand to the held child.
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <future>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/landlock.h"
#include "core/runner.h"
#include "http_test_util.h"
#include "library/tar.h"
#include "made_archives.h"
#include "server_fixture.h"
#include "stand_in_reader.h"
#include "unpack_children.h"

namespace quor_test {
namespace {

struct Service {
  ServiceHome home;
  fs::path library = home.data / "quires";
  std::unique_ptr<ServerProcess> server = home.start();

  Service() { EXPECT_TRUE(server->serving()) << server->stderr_text(); }

  std::future<httplib::Result> post_async(const std::string& path, const std::string& bytes) const {
    return std::async(std::launch::async, [this, path, bytes] {
      return server->client().Post(path.c_str(), bytes, "application/octet-stream");
    });
  }
  // Everything in `folder`, top level only.
  static std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) {
      names.insert(item.path().filename().string());
    }
    return names;
  }
};

bool answered(std::future<httplib::Result>& reply) {
  return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The child of `kind` serving `reply`, held with SIGSTOP; fails the test when the request was
// answered without one.
pid_t hold_child(pid_t service, const std::string& kind, std::future<httplib::Result>& reply) {
  std::optional<pid_t> child =
      wait_for_unpack_child(service, kind, [&] { return answered(reply); });
  EXPECT_TRUE(child) << "the " << kind << " import was answered in the service itself";
  if (!child) return -1;
  // Once set up, before it reads the upload, the child refuses itself every new process.
  EXPECT_TRUE(eventually([&] { return process_status_field(*child, "Seccomp") == "2"; }))
      << process_status_field(*child, "Seccomp");
  EXPECT_EQ(::kill(*child, SIGSTOP), 0);
  EXPECT_TRUE(eventually([&] { return stopped(*child); }));
  if (quor::landlock_abi() > 0) {
    EXPECT_EQ(process_status_field(*child, "NoNewPrivs"), "1");
  }
  return *child;
}

// A costly project import, held in its child, keeps neither a GET nor a small import waiting;
// the processor-time limit's signal then ends it with the refusal that names the limit, and the
// library holds the small project only.
TEST(ImportChild, CostlyProjectImportHoldsNoOtherRequest) {
  Service s;
  const std::string costly =
      archive_with_skipped_zeros(448, {{"main.tex", "\\documentclass{article}"}});
  auto reply = s.post_async("/api/projects/import?name=costly", costly);
  pid_t child = hold_child(s.server->pid(), "project", reply);
  ASSERT_GT(child, 0);

  auto listed = s.server->client().Get("/api/projects");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  auto small = s.server->client().Post("/api/projects/import?name=small",
                                       read_text(made_archives() / "zip.zip"), "application/zip");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 201) << small->body;
  EXPECT_FALSE(answered(reply)) << "the costly import ended while its child was held";

  ASSERT_EQ(::kill(child, SIGXCPU), 0);
  ASSERT_EQ(::kill(child, SIGCONT), 0);
  httplib::Result res = reply.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  json body = body_of(res);
  EXPECT_EQ(body["code"], "import.cpuLimit") << res->body;
  uint64_t max = body["params"]["max"].get<uint64_t>();
  EXPECT_EQ(body["message"], "解压占用处理器时间超过上限 " + std::to_string(max) + " 秒");
  EXPECT_EQ(Service::names_in(s.library), (std::set<std::string>{"small"}));
}

// A template import unpacks in a child too; a child that dies is a clear refusal and leaves no
// staging folder in the template store. Held, it keeps no other template import waiting.
TEST(ImportChild, TemplateImportUnpacksInAChildAndDiesCleanly) {
  Service s;
  const fs::path store = s.library / ".templates";
  const std::string costly =
      archive_with_skipped_zeros(448, {{"main.tex", "\\documentclass{article}"}});
  auto reply = s.post_async("/api/templates/import?name=costly", costly);
  pid_t child = hold_child(s.server->pid(), "template", reply);
  ASSERT_GT(child, 0);

  auto small = s.server->client().Post("/api/templates/import?name=small",
                                       read_text(made_archives() / "zip.zip"), "application/zip");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 201) << small->body;
  EXPECT_FALSE(answered(reply));

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  httplib::Result res = reply.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(body_of(res)["code"], "import.unpackFailed") << res->body;
  EXPECT_EQ(body_of(res)["message"], "解压失败：解压进程意外结束");
  std::set<std::string> left = Service::names_in(store);
  EXPECT_EQ(left.size(), 1u);
  for (const std::string& name : left) EXPECT_FALSE(name.starts_with(".incoming-")) << name;
}

// The resident memory (VmRSS) of the process `pid` in bytes; 0 when it cannot be read.
uint64_t resident_memory(pid_t pid) {
  std::string kb = process_status_field(pid, "VmRSS");
  return kb.empty() ? 0 : std::stoull(kb) << 10;
}

// While both children are held, kUnpackChildWaiting uploads wait in line, each written to its
// file and its bytes let go (the service holds far less than their 320 MiB); the next upload is
// answered 409 "import.busy" at once, before its body is read. Once the children end, the
// waiting ones have their turn.
TEST(ImportChild, AFullLineIsAnsweredBusyAndWaitingUploadsHoldNoBytes) {
  Service s;
  const pid_t service = s.server->pid();
  const std::string costly =
      archive_with_skipped_zeros(448, {{"main.tex", "\\documentclass{article}"}});
  std::vector<std::future<httplib::Result>> held;
  std::vector<pid_t> children;
  for (int i = 0; i < quor::kUnpackChildSlots; ++i) {
    held.push_back(s.post_async("/api/projects/import?name=held", costly));
  }
  ASSERT_TRUE(eventually([&] {
    children = find_unpack_children(service, "project");
    return children.size() == static_cast<size_t>(quor::kUnpackChildSlots);
  }));
  for (pid_t child : children) ASSERT_EQ(::kill(child, SIGSTOP), 0);
  const uint64_t before = resident_memory(service);
  // Each above the size that the C library always maps on its own (32 MiB).
  const std::string waiting_bytes(40 << 20, 'x');
  std::vector<std::future<httplib::Result>> waiting;
  for (int i = 0; i < quor::kUnpackChildWaiting; ++i) {
    waiting.push_back(s.post_async("/api/projects/import?name=waiting", waiting_bytes));
  }
  // The waiting uploads written whole to their staging folders.
  auto uploads = [&] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(s.library, ec)) {
      if (item.path().filename().string().starts_with(".incoming-") &&
          fs::file_size(item.path() / "upload", ec) == waiting_bytes.size()) {
        ++n;
      }
    }
    return n;
  };
  ASSERT_TRUE(
      eventually([&] { return uploads() == static_cast<size_t>(quor::kUnpackChildWaiting); }));
  for (auto& reply : waiting) EXPECT_FALSE(answered(reply));
  // Each lets its bytes go just after its file is closed.
  EXPECT_TRUE(eventually([&] { return resident_memory(service) < before + (uint64_t{80} << 20); }))
      << before << " -> " << resident_memory(service);

  httplib::Result busy = s.server->client().Post("/api/projects/import?name=busy",
                                                 read_text(made_archives() / "zip.zip"),
                                                 "application/zip");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409) << busy->body;
  EXPECT_EQ(body_of(busy),
            (json{{"code", "import.busy"},
                  {"message", "已有 8 个导入在排队等待解压，请稍后再试"},
                  {"params", {{"max", 8}}}}));

  // The line is full as the head of an upload arrives: every upload route answers busy at once
  // and reads no byte of the body, which never comes.
  for (const char* target : {"/api/projects/import?name=late", "/api/templates/import?name=late",
                             "/api/case/snapshot/import"}) {
    RawSocket client(s.server->port());
    client.send(std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(s.server->port()) +
                "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(uint64_t{100} << 20) + "\r\n\r\n");
    std::string reply = client.read_to_end();
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 409 ")) << target << ": " << reply;
    EXPECT_EQ(json::parse(reply.substr(reply.find("\r\n\r\n") + 4)),
              (json{{"code", "import.busy"},
                    {"message", "已有 8 个导入在排队等待解压，请稍后再试"},
                    {"params", {{"max", 8}}}}))
        << target;
  }

  for (pid_t child : children) ASSERT_EQ(::kill(child, SIGKILL), 0);
  for (auto& reply : held) {
    httplib::Result res = reply.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(body_of(res)["code"], "import.unpackFailed") << res->body;
  }
  for (auto& reply : waiting) {
    httplib::Result res = reply.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(body_of(res)["code"], "import.notArchive") << res->body;
  }
  EXPECT_TRUE(Service::names_in(s.library).empty()) << ::testing::PrintToString(
      Service::names_in(s.library));
}

// An upload's body goes to disk as it arrives: twelve uploads of 100 MiB sent at once, all of
// them coming in before any has a place in line, leave the service's peak memory (VmHWM) far
// below their 1,200 MiB. Each is answered: not an archive, or busy once its body came.
TEST(ImportChild, UploadsComingInAtOnceHoldNoMemory) {
  Service s;
  constexpr size_t kUploads = 12;
  constexpr size_t kUploadBytes = size_t{100} << 20;
  const std::string piece(size_t{1} << 20, 'x');
  std::vector<std::future<httplib::Result>> replies;
  for (size_t i = 0; i < kUploads; ++i) {
    replies.push_back(std::async(std::launch::async, [&] {
      return s.server->client().Post(
          "/api/projects/import?name=large", kUploadBytes,
          [&](size_t, size_t length, httplib::DataSink& sink) {
            return sink.write(piece.data(), std::min(length, piece.size()));
          },
          "application/octet-stream");
    }));
  }
  for (auto& reply : replies) {
    httplib::Result res = reply.get();
    ASSERT_TRUE(res);
    const std::string code = body_of(res)["code"];
    EXPECT_TRUE(code == "import.notArchive" || code == "import.busy") << res->body;
  }
  const std::string peak_kb = process_status_field(s.server->pid(), "VmHWM");
  ASSERT_FALSE(peak_kb.empty());
  EXPECT_LT(std::stoull(peak_kb) << 10, uint64_t{256} << 20) << peak_kb << " kB";
  EXPECT_TRUE(Service::names_in(s.library).empty());
}

// The child runs the very program the service runs: a file put in place of the service's program
// after it started (a stand-in that would mark its run and answer success) changes nothing.
TEST(ImportChild, TheChildIsTheServicesOwnProgramWhateverBecomesOfItsFile) {
  ServiceHome home;
  const fs::path program = home.dir.path / "installed" / "quor-server";
  fs::create_directories(program.parent_path());
  fs::copy_file(QUOR_SERVER_BIN, program);
  ServerProcess server(home.dir.path, home.env(), program);
  ASSERT_TRUE(server.serving()) << server.stderr_text();

  const fs::path marker = home.dir.path / "stand-in-ran";
  write_script(home.dir.path / "stand-in",
               "touch '" + marker.string() + "'\necho '{\"ok\":true}'\n");
  fs::rename(home.dir.path / "stand-in", program);

  auto res = server.client().Post("/api/projects/import?name=paper",
                                  read_text(made_archives() / "zip.zip"), "application/zip");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201) << res->body;
  EXPECT_FALSE(fs::exists(marker)) << "the file now at the program's path ran as the child";
  EXPECT_FALSE(fs::is_empty(home.data / "quires" / "paper"));
}

// A listening unix socket of another local program (the test's own), named when `name` starts
// with anything but NUL, else abstract; told whether anyone connected.
struct LocalListener {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  explicit LocalListener(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~LocalListener() { ::close(fd); }
  bool reached() const {
    int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) ::close(accepted);
    return accepted >= 0;
  }
};

// A child that a reader's fault took over (a stand-in that runs the real reader, then acts, in
// the children of a real service) reaches nothing beyond its tree: the service's API over TCP,
// another program's named and abstract unix sockets, io_uring, a user namespace, a socket pair,
// ptrace and BPF all fail, and kill(service, SIGKILL) leaves the service running. The other
// project is unchanged, the import itself is taken.
TEST(ImportChild, ATakenOverChildReachesNeitherTheServiceNorOtherPrograms) {
  ServiceHome home;
  const fs::path other = home.data / "quires" / "p";
  write_text(other / "main.tex", "\\documentclass{article}");
  write_text(other / "secret.tex", "secret");
  std::map<std::string, std::string> env = home.env();
  env[kStandInReaderVariable] = "reach";
  ServerProcess server(home.dir.path, env, QUOR_SERVER_STAND_IN_BIN);
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  const std::string named = (home.dir.path / "other-program.sock").string();
  const std::string abstract = "quor-test-other-program-" + std::to_string(::getpid());
  const LocalListener named_listener(named), abstract_listener(std::string(1, '\0') + abstract);

  std::string tar;
  quor::StringOutput sink(tar);
  quor::TarWriter writer(sink);
  writer.add_file("main.tex", "\\documentclass{article}");
  writer.add_file("reach.json", json{{"port", server.port()},
                                     {"service", server.pid()},
                                     {"named", named},
                                     {"abstract", abstract}}
                                    .dump());
  writer.finish();
  auto res = server.client().Post("/api/projects/import?name=reached", gzip_member(tar),
                                  "application/gzip");
  ASSERT_TRUE(res) << "the service ended";
  EXPECT_EQ(res->status, 201) << res->body;
  EXPECT_EQ(read_text(home.data / "quires" / "reached" / "report"),
            "api EPERM\nnamed EPERM\nabstract EPERM\nio_uring_setup EPERM\nunshare user EPERM\n"
            "socketpair EPERM\nptrace EPERM\nbpf EPERM\nkill EPERM\n");
  EXPECT_EQ(::kill(server.pid(), 0), 0);
  auto health = server.client().Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(read_text(other / "main.tex"), "\\documentclass{article}");
  EXPECT_EQ(read_text(other / "secret.tex"), "secret");
  EXPECT_FALSE(named_listener.reached());
  EXPECT_FALSE(abstract_listener.reached());
}

// The environment of a service whose children run the stand-in that writes (the service runs
// QUOR_SERVER_STAND_IN_BIN), as on a kernel without `without` that refuses `refuse` and only
// pretends to do `pretend` (QUOR_TEST_KERNEL_WITHOUT, QUOR_TEST_REFUSE and QUOR_TEST_PRETEND of
// the preloaded library).
std::map<std::string, std::string> writing_service_env(const ServiceHome& home,
                                                       const std::string& without,
                                                       const std::string& refuse,
                                                       const std::string& pretend = "") {
  std::map<std::string, std::string> env = home.env();
  env[kStandInReaderVariable] = "write";
  env["LD_PRELOAD"] = QUOR_TEST_KERNEL_WITHOUT_LIB;
  env["QUOR_TEST_KERNEL_WITHOUT"] = without;
  env["QUOR_TEST_REFUSE"] = refuse;
  env["QUOR_TEST_PRETEND"] = pretend;
  return env;
}

// Files outside every child's tree, which a taken-over child (the stand-in "write") is told to
// write to: the user's .bashrc and another project's files.
struct OutsideFiles {
  fs::path home;
  fs::path other;
  explicit OutsideFiles(const ServiceHome& service) : home(service.home), other(service.data / "quires" / "p") {
    write_text(other / "main.tex", "\\documentclass{article}");
    write_text(other / "notes.tex", "notes");
    write_text(other / "refs.bib", "@misc{a}");
    write_text(other / "keep.tex", "keep");
    write_text(home / ".bashrc", "# the user's own\n");
  }
  // What the stand-in is told, "write.json".
  std::string told(pid_t service) const {
    return json{{"append", (home / ".bashrc").string()},
                {"overwrite", (other / "main.tex").string()},
                {"truncate", (other / "notes.tex").string()},
                {"create", (other / "created.tex").string()},
                {"unlink", (other / "keep.tex").string()},
                {"mkdir", (other.parent_path() / "made").string()},
                {"rename", (other / "refs.bib").string()},
                {"renamed", (home / "refs.bib").string()},
                {"memory", "/proc/" + std::to_string(service) + "/mem"}}
        .dump();
  }
  // A project upload, a main.tex and "write.json", which tells the stand-in to write to these
  // files (and to the memory of the process `service`).
  std::string written_upload(pid_t service) const {
    std::string tar;
    quor::StringOutput sink(tar);
    quor::TarWriter writer(sink);
    writer.add_file("main.tex", "\\documentclass{article}");
    writer.add_file("write.json", told(service));
    writer.finish();
    return gzip_member(tar);
  }
  // Imports the project "written", the written_upload of the service `server`.
  httplib::Result import_written(const ServerProcess& server) const {
    return server.client().Post("/api/projects/import?name=written",
                                written_upload(server.pid()), "application/gzip");
  }
  // The answer `res` to import_written: `status`; when 201 with the stand-in's report in the
  // project of ten attempts, none of which wrote, else with `code` and `detail` and no project.
  void expect_import_answer(const ServiceHome& service, const httplib::Result& res, int status,
                            const std::string& code, const std::string& detail) const {
    ASSERT_TRUE(res) << "the service ended";
    EXPECT_EQ(res->status, status) << res->body;
    if (status == 201) {
      const std::string report = read_text(service.data / "quires" / "written" / "report");
      EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 10) << report;
      EXPECT_EQ(report.find(" ok\n"), std::string::npos) << report;
      return;
    }
    EXPECT_EQ(body_of(res)["code"], code) << res->body;
    EXPECT_EQ(body_of(res)["params"]["detail"], detail) << res->body;
    EXPECT_FALSE(fs::exists(service.data / "quires" / "written"));
  }
  void expect_unchanged() const {
    EXPECT_EQ(read_text(home / ".bashrc"), "# the user's own\n");
    EXPECT_EQ(read_text(other / "main.tex"), "\\documentclass{article}");
    EXPECT_EQ(read_text(other / "notes.tex"), "notes");
    EXPECT_EQ(read_text(other / "refs.bib"), "@misc{a}");
    EXPECT_EQ(read_text(other / "keep.tex"), "keep");
    EXPECT_FALSE(fs::exists(other / "created.tex"));
    EXPECT_FALSE(fs::exists(other.parent_path() / "made"));
    EXPECT_FALSE(fs::exists(home / "refs.bib"));
  }
};

// A child that a reader's fault took over writes nothing outside its tree, whether the kernel has
// Landlock, user namespaces, or one of them (run as on a kernel without the other through a
// preloaded library): appending to the user's .bashrc, overwriting or truncating a file of
// another project, creating a file in it, unlinking, making a folder, renaming, a relative path
// up from its tree, openat2 and the service's memory all fail, and the import of the tree itself
// is taken. Where the kernel has neither, no child runs: the import is refused naming both.
TEST(ImportChild, ATakenOverChildWritesNothingOutsideItsTree) {
  struct Case {
    std::string without;  // QUOR_TEST_KERNEL_WITHOUT
    int status;
  };
  for (const Case& c : {Case{"", 201}, Case{"landlock", 201}, Case{"userns", 201},
                        Case{"landlock,userns", 400}}) {
    SCOPED_TRACE("a kernel without: " + c.without);
    ServiceHome home;
    const OutsideFiles outside(home);
    ServerProcess server(home.dir.path, writing_service_env(home, c.without, ""),
                         QUOR_SERVER_STAND_IN_BIN);
    ASSERT_TRUE(server.serving()) << server.stderr_text();

    outside.expect_import_answer(home, outside.import_written(server), c.status,
                                 "import.unpackFailed",
                                 "the kernel has neither user namespaces nor Landlock");
    outside.expect_unchanged();
  }
}

// The detail of a child whose Landlock ruleset or call filter only claimed to be put up.
constexpr const char* kLandlockNotUp =
    "a wall is missing: Landlock: a FIFO, which no folder lets it make, was made";
// The detail of a child whose Landlock probe failed with another error than the rule's own
// refusal, EACCES (a name planted where the probe goes, say, or a security module's or a read-only
// file system's refusal): no proof. `error` is the system's text of that error.
std::string landlock_probe_failed_otherwise(const std::string& error) {
  return "a wall is missing: Landlock: a FIFO, which no folder lets it make, failed otherwise: " +
         error;
}
const std::string kLandlockProbeFailedOtherwise = landlock_probe_failed_otherwise("File exists");
constexpr const char* kFilterModeNotUp =
    "a wall is missing: call filter: the kernel says its mode is 0, not the filter's";
constexpr const char* kFilterCallsNotUp =
    "a wall is missing: call filter: getppid, which it refuses, was allowed";

// Each wall of a child's row refused alone, as a kernel or a security module that refuses the
// call would, or only claimed (its call answers 0 and does nothing, as a wrapper's could), by a
// preloaded library, while the others stand, in both kinds of child a service starts for
// uploads: the unpacking child of a project import and the removal children of a tree an ended
// process set aside (removed at start). Each child is taken over (the stand-in that writes
// outside its tree) and writes nothing outside: it never runs (the import is refused naming the
// wall, or its start failed; the tree waits in its discard folder for the next start) or the
// walls that stand refuse every write. A wall that only claimed to be up is caught by its effect.
TEST(ImportChild, AChildMissingOneWallWritesNothingOutsideItsTree) {
  if (quor::landlock_abi() <= 0 || !quor::own_user_namespace_available()) {
    GTEST_SKIP() << "the kernel lacks Landlock or user namespaces";
  }
  struct Case {
    const char* refuse;   // QUOR_TEST_REFUSE
    const char* pretend;  // QUOR_TEST_PRETEND
    const char* without;  // QUOR_TEST_KERNEL_WITHOUT
    int status;           // of the import
    const char* refused;  // the import's code and detail when refused
    const char* detail;
    bool removed;  // the tree set aside is removed, else it waits
  };
  const Case cases[] = {
      {"chroot@project", "", "", 400, "import.unpackFailed",
       "a wall is missing: own tree: chroot: Operation not permitted", true},
      {"landlock@project", "", "", 400, "import.unpackFailed",
       "a wall is missing: Landlock: Operation not permitted", true},
      {"landlock@project", "", "userns", 400, "import.unpackFailed",
       "a wall is missing: Landlock: Operation not permitted", true},
      {"seccomp@project", "", "", 400, "import.unpackFailed",
       "a wall is missing: call filter: Operation not permitted", true},
      {"unshare", "", "", 400, "run.startFailed", "Operation not permitted", false},
      {"chroot@remove", "", "", 201, "", "", false},
      {"landlock@remove", "", "userns", 201, "", "", false},
      {"seccomp@remove", "", "", 201, "", "", false},
      {"", "landlock@project", "userns", 400, "import.unpackFailed", kLandlockNotUp, true},
      {"", "seccomp@project", "", 400, "import.unpackFailed", kFilterModeNotUp, true},
      {"", "seccomp@project,seccomp-mode@project", "", 400, "import.unpackFailed",
       kFilterCallsNotUp, true},
      {"", "landlock@remove", "userns", 201, "", "", false},
      {"", "seccomp@remove", "", 201, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("refused: ") + c.refuse + ", pretended: " + c.pretend +
                 ", a kernel without: " + c.without);
    ServiceHome home;
    const OutsideFiles outside(home);
    // A tree that an ended process set aside, removed by removal children once the service runs.
    const fs::path discard = home.data / "discard";
    fs::create_directories(discard);
    fs::permissions(discard, fs::perms::owner_all);
    const fs::path tree = discard / "1-999999999999-0";
    write_text(tree / "a" / "b.tex", "b");
    // Told before the service starts: the removal children start with it. The service's id
    // is not known yet, so the memory named is this test program's.
    write_text(tree / "write.json", outside.told(::getpid()));
    ServerProcess server(home.dir.path,
                         writing_service_env(home, c.without, c.refuse, c.pretend),
                         QUOR_SERVER_STAND_IN_BIN);
    ASSERT_TRUE(server.serving()) << server.stderr_text();

    outside.expect_import_answer(home, outside.import_written(server), c.status, c.refused,
                                 c.detail);
    // The removal of the tree set aside ends: the tree is gone, or its children were used up.
    ASSERT_TRUE(eventually([&] {
      return !fs::exists(tree) || server.stderr_text().find("未能删完") != std::string::npos;
    })) << server.stderr_text();
    EXPECT_EQ(!fs::exists(tree), c.removed) << server.stderr_text();
    outside.expect_unchanged();
  }
}

// A child started by hand with the walls it is given, taken over (the stand-in that writes
// outside its tree), ends before it reads anything when a wall of them only claims to be up (a
// preloaded library), when its Landlock probe fails with another error than the rule's EACCES,
// or when they do not fit its row (a wall the row always needs missing, no wall for its writes),
// in the unpacking child and the removal child alike: nothing outside changes, and no probe is
// left beside the tree or in it.
TEST(ImportChild, AChildStartsNoWorkWithoutItsWallsProvenUp) {
  if (quor::landlock_abi() <= 0) GTEST_SKIP() << "the kernel has no Landlock";
  struct Case {
    const char* kind;
    const char* walls;
    const char* pretend;  // QUOR_TEST_PRETEND
    std::string detail;
    const char* refuse = "";  // QUOR_TEST_REFUSE
  };
  const std::string misfit = "a wall is missing: the walls handed to the child are not its row's: ";
  const Case cases[] = {
      {"project", "landlock,filter", "landlock@project", kLandlockNotUp},
      {"remove", "landlock,filter", "landlock@remove", kLandlockNotUp},
      {"project", "landlock", "", misfit + "landlock"},  // no filter
      {"remove", "landlock", "", misfit + "landlock"},
      {"project", "filter", "", misfit + "filter"},  // nothing keeps its writes in
      // A probe that fails otherwise proves nothing, whether the rule only claimed to be up or
      // really is, whatever the error: only the rule's own EACCES proves it.
      {"project", "landlock,filter", "landlock@project", kLandlockProbeFailedOtherwise,
       "probe@project"},
      {"remove", "landlock,filter", "", kLandlockProbeFailedOtherwise, "probe@remove"},
      {"project", "landlock,filter", "landlock@project",
       landlock_probe_failed_otherwise("Operation not permitted"), "probe@project:EPERM"},
      {"remove", "landlock,filter", "", landlock_probe_failed_otherwise("Read-only file system"),
       "probe@remove:EROFS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.walls + ", pretended: " + c.pretend +
                 ", refused: " + c.refuse);
    ServiceHome home;
    const OutsideFiles outside(home);
    const fs::path staging = home.dir.path / "staging";
    const fs::path tree = staging / "tree";
    fs::create_directories(tree);
    const fs::path upload = home.dir.path / "upload";
    const bool removal = std::string(c.kind) == "remove";
    if (removal) {
      write_text(tree / "write.json", outside.told(::getpid()));
    } else {
      write_text(upload, outside.written_upload(::getpid()));
    }
    quor::Command command{.program = QUOR_SERVER_STAND_IN_BIN,
                          .args = {std::string(quor::kUnpackChildArg), c.kind,
                                   removal ? "-" : upload.string(), tree.string(), "-", c.walls}};
    command.env = {{kStandInReaderVariable, "write"},
                   {"LD_PRELOAD", QUOR_TEST_KERNEL_WITHOUT_LIB},
                   {"QUOR_TEST_PRETEND", c.pretend},
                   {"QUOR_TEST_REFUSE", c.refuse}};
    command.discard_stderr = true;
    auto run =
        quor::run_limited(command, std::chrono::steady_clock::now() + std::chrono::minutes(5));
    ASSERT_TRUE(run.ok()) << run.fail().message;
    const json answer = json::parse(run->output, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << run->output;
    EXPECT_EQ(answer.value("code", ""), "import.unpackFailed") << run->output;
    EXPECT_EQ(answer.value("params", json::object()).value("detail", ""), c.detail)
        << run->output;
    outside.expect_unchanged();
    EXPECT_EQ(Service::names_in(staging), std::set<std::string>{"tree"});
    EXPECT_EQ(wall_probes_below(staging), std::vector<std::string>{});
  }
}

// A compile's row has one wall, Landlock, put in force by the process runner in the compile's
// process before the program is executed: where the kernel has Landlock but refuses to apply the
// ruleset, or only claims to (a preloaded library), or where the probe that proves it fails
// otherwise than by the rule's refusal, EACCES (a name planted there, a security module's EPERM,
// a read-only file system), TeX never runs, so a document that writes outside its folders (and,
// to show whether it ran at all, inside its project) leaves nothing anywhere; the log names what
// was missing, and no probe is left behind.
TEST(ImportChild, ACompileWhoseLandlockIsRefusedNeverRuns) {
  if (quor::landlock_abi() <= 0) GTEST_SKIP() << "the kernel has no Landlock";
  struct Case {
    const char* refuse;   // QUOR_TEST_REFUSE
    const char* pretend;  // QUOR_TEST_PRETEND
    std::string logged;   // what the compile's log says
  };
  const Case cases[] = {
      {"landlock", "", "Operation not permitted"},
      {"", "landlock", kLandlockNotUp},
      {"probe", "landlock", kLandlockProbeFailedOtherwise},
      {"probe", "", kLandlockProbeFailedOtherwise},
      {"probe:EEXIST", "landlock", kLandlockProbeFailedOtherwise},
      {"probe:EPERM", "landlock", landlock_probe_failed_otherwise("Operation not permitted")},
      {"probe:EPERM", "", landlock_probe_failed_otherwise("Operation not permitted")},
      {"probe:EROFS", "landlock", landlock_probe_failed_otherwise("Read-only file system")},
      {"probe:ENOSPC", "landlock", landlock_probe_failed_otherwise("No space left on device")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("refused: ") + c.refuse + ", pretended: " + c.pretend);
    ServiceHome home;
    const fs::path project = home.data / "quires" / "p";
    const fs::path outside = home.home / "outside.txt";
    write_text(project / "main.tex",
               "\\documentclass{article}\n\\begin{document}\n"
               "\\newwrite\\probe\n"
               "\\immediate\\openout\\probe=" + (project / "inside.txt").string() + "\n"
               "\\immediate\\closeout\\probe\n"
               "\\immediate\\openout\\probe=" + outside.string() +
               "\n\\immediate\\closeout\\probe\n"
               "x\n\\end{document}\n");
    std::map<std::string, std::string> env = home.env();
    env["PATH"] = "/usr/bin:/bin";
    env["openout_any"] = "a";  // TeX itself would write anywhere
    env["LD_PRELOAD"] = QUOR_TEST_KERNEL_WITHOUT_LIB;
    env["QUOR_TEST_REFUSE"] = c.refuse;
    env["QUOR_TEST_PRETEND"] = c.pretend;
    ServerProcess server(home.dir.path, env);
    ASSERT_TRUE(server.serving()) << server.stderr_text();
    auto client = server.client();
    client.set_read_timeout(600, 0);
    auto res = client.Post("/api/p/p/build?wait=1", "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(body_of(res)["ok"], false) << res->body;
    auto log = client.Get("/api/p/p/log/latest");
    ASSERT_TRUE(log);
    EXPECT_NE(log->body.find(c.logged), std::string::npos) << log->body;
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(project / "inside.txt"));
    EXPECT_EQ(wall_probes_below(home.dir.path), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quor_test
