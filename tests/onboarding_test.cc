// Onboarding over HTTP: the kind a start works out from the data directory, and the record
// POST /api/onboarding/done writes.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "core/runner.h"
#include "server_fixture.h"

namespace quor_test {
namespace {

// The environment of `h` with the system's TeX Live on PATH, as on a user's machine: the start
// probes its kpsewhich and keeps what it found.
std::map<std::string, std::string> with_system_tex(const ServiceHome& h) {
  std::map<std::string, std::string> env = h.env();
  env["PATH"] = "/usr/bin:/bin";
  env["SHELL"] = "";  // no login shell to ask for a PATH
  return env;
}

// Whether `entry` is one of what the work of a service with a TeX makes in the data folder while
// a test looks at it, none of which tells of an earlier version: the folder "work", where the
// programs the service runs work (each run in a folder of its own there, removed after it),
// there as soon as a program ran; and, from the start-up work on a thread of its own, the font
// name map ("fontspec"; its staging folder while it is written, or left by a service killed
// meanwhile) and the lock file its build holds ("locks").
bool made_by_service_work(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename();
  return (name == "work" && entry.is_directory()) || name == "locks" || name == "fontspec" ||
         name.starts_with("fontspec.tmp-");
}

// The names in `folder`, sorted, without those the service's work makes meanwhile.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!made_by_service_work(entry)) names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What a start of the service leaves in a fresh data folder, besides what its work makes
// meanwhile: the project library.
const std::vector<std::string> kStartEntries = {"quires"};

TEST(Onboarding, KindFollowsRecordAndTracesOfEarlierVersions) {
  struct Case {
    std::string name;
    std::function<void(const ServiceHome&)> prepare;
    json kind;
    json previous;
  };
  auto file = [](std::string rel, std::string text) {
    return [rel, text](const ServiceHome& h) { write_text(h.data / rel, text); };
  };
  auto folder = [](std::string rel) {
    return [rel](const ServiceHome& h) { fs::create_directories(h.data / rel); };
  };
  const std::vector<Case> cases = {
      {"empty data directory", [](const ServiceHome&) {}, "fresh", nullptr},
      {"settings.json", file("settings.json", "{}"), "upgrade", nullptr},
      {"folders.json", file("folders.json", "[]"), "upgrade", nullptr},
      {"appearance", folder("appearance"), "upgrade", nullptr},
      {"press", folder("press"), "upgrade", nullptr},
      {"case", folder("case"), "upgrade", nullptr},
      {"a project in the library", folder("quires/thesis"), "upgrade", nullptr},
      {"hidden folder is no project", folder("quires/.git"), "fresh", nullptr},
      {"current version", file("onboarding.json", R"({"seen": "0.0.4"})"), nullptr, "0.0.4"},
      {"current beside traces", file("onboarding.json", R"({"seen": "0.0.4", "x": 1})"),
       nullptr, "0.0.4"},
      {"ignored value repeats a key",
       file("onboarding.json", R"({"seen":"0.0.4","other":[1,{"a":1,"a":2}]})"), nullptr,
       "0.0.4"},
      {"other version", file("onboarding.json", R"({"seen": "0.0.3"})"), "upgrade", "0.0.3"},
      {"array form", file("onboarding.json", R"(["0.0.2"])"), "upgrade", "0.0.2"},
      {"seen is a number", file("onboarding.json", R"({"seen": 4})"), "fresh", nullptr},
      {"seen is null", file("onboarding.json", R"({"seen": null})"), "fresh", nullptr},
      {"empty object", file("onboarding.json", "{}"), "fresh", nullptr},
      {"seen twice", file("onboarding.json", R"({"seen": "0.0.4", "seen": "0.0.4"})"), "fresh",
       nullptr},
      {"text after the record", file("onboarding.json", R"({"seen": "0.0.4"} x)"), "fresh",
       nullptr},
      {"not JSON", file("onboarding.json", "seen"), "fresh", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHome h;
    c.prepare(h);
    auto server = h.start();
    ASSERT_TRUE(server->serving()) << server->stderr_text();
    json reply = server->get_json("/api/onboarding");
    EXPECT_EQ(reply, (json{{"kind", c.kind}, {"previous", c.previous}, {"version", "0.0.4"}}));
  }
}

// A fresh data folder stays fresh until the onboarding is done, whatever ran in it before: the
// service, started and stopped, or a `quor` command. Both find the system's TeX on PATH, so they
// do all the start-up work a user's machine sees, and neither may leave an entry that tells of
// an earlier version.
TEST(Onboarding, AFreshDataFolderStaysFreshAcrossStarts) {
  struct Case {
    const char* name;
    std::vector<std::string> command;  // empty: the service
  };
  for (const Case& c : {Case{"service", {}}, Case{"quor help", {"help"}}}) {
    SCOPED_TRACE(c.name);
    ServiceHome h;
    std::map<std::string, std::string> env = with_system_tex(h);
    if (c.command.empty()) {
      ServerProcess first(h.dir.path, env);
      ASSERT_TRUE(first.serving()) << first.stderr_text();
      EXPECT_EQ(first.get_json("/api/onboarding")["kind"], "fresh");
    } else {
      quor::Command command{.program = "/usr/bin/env", .args = {"-i"}};
      for (const auto& [name, value] : env) command.args.push_back(name + "=" + value);
      command.args.push_back(QUOR_BIN);
      command.args.insert(command.args.end(), c.command.begin(), c.command.end());
      auto run =
          quor::run_limited(command, std::chrono::steady_clock::now() + std::chrono::minutes(3));
      ASSERT_TRUE(run && run->success) << (run ? run->output : "");
    }
    ServerProcess again(h.dir.path, env);
    ASSERT_TRUE(again.serving()) << again.stderr_text();
    EXPECT_EQ(again.get_json("/api/onboarding"),
              (json{{"kind", "fresh"}, {"previous", nullptr}, {"version", "0.0.4"}}));
    EXPECT_EQ(names_in(h.data), kStartEntries);
  }
}

// Sixteen done requests at once: every one answers, the record is whole, and the data folder
// holds the record beside what the start made and nothing else (no temporary file, no entry
// that would make the next start an upgrade).
TEST(Onboarding, ConcurrentDonesLeaveOnlyTheRecord) {
  ServiceHome h;
  ServerProcess server(h.dir.path, with_system_tex(h));
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  std::vector<int> statuses(16, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] {
      auto res = server.client().Post("/api/onboarding/done", "", "application/json");
      statuses[i] = res ? res->status : -1;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(statuses, std::vector<int>(16, 200));
  EXPECT_EQ(read_text(h.data / "onboarding.json"), "{\n  \"seen\": \"0.0.4\"\n}");
  std::vector<std::string> expected = kStartEntries;
  expected.push_back("onboarding.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(h.data), expected);
}

TEST(Onboarding, DoneWritesExactRecordAndMarksCurrent) {
  ServiceHome h;
  write_text(h.data / "onboarding.json", R"({"seen": "0.0.1"})");
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();

  for (int round = 0; round < 2; ++round) {
    auto res = server->client().Post("/api/onboarding/done", "ignored", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body), (json{{"ok", true}}));
  }
  EXPECT_EQ(read_text(h.data / "onboarding.json"), "{\n  \"seen\": \"0.0.4\"\n}");
  for (const auto& entry : fs::directory_iterator(h.data))
    EXPECT_EQ(entry.path().filename().string().find("onboarding.tmp"), std::string::npos);
  EXPECT_EQ(server->get_json("/api/onboarding"),
            (json{{"kind", nullptr}, {"previous", "0.0.1"}, {"version", "0.0.4"}}));
}

TEST(Onboarding, DoneThatCannotWriteKeepsTheKind) {
  ServiceHome h;
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  // A non-empty folder in the record's place: the rename over it fails.
  fs::create_directories(h.data / "onboarding.json" / "inside");

  auto res = server->client().Post("/api/onboarding/done", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  json error = json::parse(res->body);
  EXPECT_EQ(error["code"], "onboarding.saveFailed");
  std::string detail = error["params"]["detail"];
  EXPECT_FALSE(detail.empty());
  EXPECT_EQ(error["message"], "引导记录保存失败：" + detail);
  EXPECT_EQ(server->get_json("/api/onboarding")["kind"], "fresh");
}

// A tmpfs of 1 MiB mounted on `folder` in a mount namespace of this test program's own, so that
// the service started afterwards writes into it; undone with the object.
struct SmallFileSystem {
  fs::path folder;
  bool mounted = false;
  explicit SmallFileSystem(const fs::path& dir) : folder(dir) {
    if (!enter_private_mount_namespace()) return;
    // The user's own folder (a tmpfs root is 1777 unless told otherwise, which a data folder
    // must not be).
    mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
  }
  ~SmallFileSystem() {
    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
  }
};

// A data folder on a small file system, filled up after the start: the done request fails on
// the full disk, the kind stays, and the folder holds only the filler beside what the start
// made.
TEST(Onboarding, DoneOnAFullDiskLeavesNothingBehind) {
  ServiceHome h;
  SmallFileSystem small(h.data);
  if (!small.mounted) GTEST_SKIP() << "no file system of its own to be had (needs root)";
  ServerProcess server(h.dir.path, with_system_tex(h));
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  {
    // Fills the file system to its last byte.
    std::ofstream filler(h.data / "filler", std::ios::binary);
    std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  auto res = server.client().Post("/api/onboarding/done", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500) << res->body;
  EXPECT_EQ(json::parse(res->body)["code"], "onboarding.saveFailed");
  EXPECT_EQ(server.get_json("/api/onboarding")["kind"], "fresh");
  std::vector<std::string> expected = kStartEntries;
  expected.push_back("filler");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(h.data), expected);
}

}  // namespace
}  // namespace quor_test
