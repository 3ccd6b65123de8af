// AI settings and API keys over HTTP: PUT /api/ai and its refusals, the key route with the file
// store (no session bus), secrets.json's form and permissions, concurrent stores, files that do
// not read being set aside, and the Secret Service under a private session bus.
#include <sys/stat.h>

#include <thread>

#include "ai_fake.h"
#include "http_test_util.h"
#include "server_fixture.h"

namespace quor_test {
namespace {

// A brace list in which each element is a pair starting with a string becomes a JSON object, as
// here; a list of such objects becomes an array, which is how the request bodies below are built.
json service(const std::string& id, const std::string& url = "http://127.0.0.1:9/v1") {
  return {{"id", id}, {"name", "Service " + id}, {"baseUrl", url}};
}
// `svc` must be the id of a service in the same request. `name` fills the "model" field, while the
// label shown to the user is made from `id`, so a refusal over "model" cannot come from the label.
json model(const std::string& id, const std::string& svc, const std::string& name = "m",
           bool vision = false) {
  return {{"id", id}, {"service", svc}, {"name", "Model " + id}, {"model", name}, {"vision", vision}};
}

// `dump` writes a tab or newline inside a string as an escape, so bad values arrive as valid JSON
// and are refused for their content. The result is empty if no reply came, so a caller must be
// sure of one before using `->`.
httplib::Result put(const ServerProcess& server, const std::string& path, const json& body) {
  return server.client().Put(path.c_str(), body.dump(), "application/json");
}

// `stat` follows links, so a link gives its target's mode. The mask drops the file type but keeps
// the setuid, setgid and sticky bits, so a comparison with 0600 also fails if one of those is set.
mode_t mode_of(const fs::path& path) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(AiSettings, PutChecksEveryEntryAndKeepsWhatTheUserCannotSet) {
  ServiceHome home;
  auto server = home.start();
  json view = server->get_json("/api/ai");
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(view["config"], (json{{"services", json::array()}, {"models", json::array()}, {"verify", true}}));
  EXPECT_EQ(view["nameMax"], 60);
  EXPECT_EQ(view["keychain"], false);

  json many_services = json::array();
  // The ids s0 to s32 all differ, so the refusal can only be about the count, not a repeated id.
  for (int i = 0; i < 33; ++i) many_services.push_back(service("s" + std::to_string(i)));
  json many_models = json::array();
  // All 257 models have different ids and name service "a", which their case defines, so no other
  // check can refuse them.
  for (int i = 0; i < 257; ++i) many_models.push_back(model("m" + std::to_string(i), "a"));
  struct Case {
    json body;
    std::string code;
    // Compared as a whole, so a refusal without details needs an empty object here: a default
    // `json` is null and would not be equal.
    json params;
  } cases[] = {
      {{{"services", many_services}, {"models", json::array()}, {"verify", true}}, "ai.tooMany", json::object()},
      {{{"services", {service("a")}}, {"models", many_models}, {"verify", true}}, "ai.tooMany", json::object()},
      {{{"services", {service("a.b")}}, {"models", json::array()}, {"verify", true}}, "ai.badId", json::object()},
      {{{"services", {service("a"), service("a")}}, {"models", json::array()}, {"verify", true}}, "ai.badId", json::object()},
      {{{"services", {{{"id", "a"}, {"name", "  "}, {"baseUrl", "http://h"}}}}, {"models", json::array()}, {"verify", true}}, "ai.emptyName", json::object()},
      {{{"services", {{{"id", "a"}, {"name", std::string(61, 'n')}, {"baseUrl", "http://h"}}}}, {"models", json::array()}, {"verify", true}}, "name.tooLong", {{"count", 61}, {"max", 60}}},
      {{{"services", {service("a", " ftp://h ")}}, {"models", json::array()}, {"verify", true}}, "ai.badUrl", {{"url", "ftp://h"}}},
      {{{"services", {service("a")}}, {"models", {model("m", "A")}}, {"verify", true}}, "ai.unknownService", json::object()},
      {{{"services", {service("a")}}, {"models", {model("m", "a", "x\ty")}}, {"verify", true}}, "ai.badModel", {{"model", "x\ty"}}},
      {{{"services", {service("a")}}, {"models", {model("m", "a", std::string(201, 'x'))}}, {"verify", true}}, "ai.badModel", {{"model", std::string(201, 'x')}}},
  };
  for (const Case& c : cases) {
    auto res = put(*server, "/api/ai", c.body);
    // Stops the test when there is no reply, as the next lines dereference it; the checks after it
    // are EXPECTs, so one wrong row does not hide the others.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << c.code << res->body;
    json reply = body_of(res);
    EXPECT_EQ(reply["code"], c.code) << res->body;
    EXPECT_EQ(reply["params"], c.params) << res->body;
  }
  // One check after the loop is enough: a file written by any of the refused requests would still
  // be there.
  EXPECT_FALSE(fs::exists(home.data / "ai.json"));

  // Every value here is changed on saving except the id and `verify`: the address loses
  // "/chat/completions/", the blank name falls back to the trimmed model name, and the claimed
  // vision is dropped. `verify` is false because true is the default and would not prove that it
  // was stored.
  json body = {{"services", {service("a", "http://h/v1/chat/completions/")}},
               {"models", {{{"id", "m"}, {"service", "a"}, {"name", "  "}, {"model", " gpt "}, {"vision", true}}}},
               {"verify", false}};
  auto res = put(*server, "/api/ai", body);
  ASSERT_EQ(res->status, 200) << res->body;
  json config = body_of(res)["config"];
  EXPECT_EQ(config["services"][0]["baseUrl"], "http://h/v1");
  // This field tells where the key is kept ("none", "file" or "keychain"), never the key itself.
  EXPECT_EQ(config["services"][0]["key"], "none");
  EXPECT_EQ(config["models"][0]["name"], "gpt");
  EXPECT_EQ(config["models"][0]["model"], "gpt");
  EXPECT_EQ(config["models"][0]["vision"], false);  // not proven by a probe
  EXPECT_EQ(config["verify"], false);
  // Compared byte for byte: two-space indent, fields in this order rather than alphabetical, and
  // no newline at the end.
  EXPECT_EQ(read_text(home.data / "ai.json"),
            "{\n  \"services\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"Service a\",\n"
            "      \"baseUrl\": \"http://h/v1\",\n      \"key\": \"none\"\n    }\n  ],\n"
            "  \"models\": [\n    {\n      \"id\": \"m\",\n      \"service\": \"a\",\n"
            "      \"name\": \"gpt\",\n      \"model\": \"gpt\",\n      \"vision\": false\n    }\n"
            "  ],\n  \"verify\": false\n}");
}

TEST(AiKeys, FileStoreWithoutASessionBus) {
  ServiceHome home;
  auto server = home.start();
  // A key can only be stored for a configured service, so both must exist before the steps below,
  // each of which builds on the state the one before it left.
  ASSERT_EQ(put(*server, "/api/ai", {{"services", {service("a"), service("b")}}, {"models", json::array()}, {"verify", true}})->status, 200);

  // An unknown service is answered before the key is looked at.
  auto res = put(*server, "/api/ai/services/zz/key", {{"key", "bad\tkey"}});
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(body_of(res)["code"], "ai.noService");
  // The tab and the newline stand inside the key, since white space around a key is trimmed rather
  // than refused.
  for (const std::string& bad : {std::string("in\tside"), std::string("a\nb"), std::string(4097, 'k')}) {
    res = put(*server, "/api/ai/services/a/key", {{"key", bad}});
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(body_of(res)["code"], "ai.badKey");
  }
  // With 4097 refused above, this fixes the limit at exactly 4096. It also gives b a key, which
  // the later steps need.
  EXPECT_EQ(put(*server, "/api/ai/services/b/key", {{"key", std::string(4096, 'k')}})->status, 200);

  // Quotes and backslashes must be escaped in JSON. The word "quoted" reads the same escaped or
  // not, so searching for it finds a leak in either form.
  const std::string key = "sk-\"quoted\"\\back";
  res = put(*server, "/api/ai/services/a/key", {{"key", "  " + key + "\n"}});
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_of(res)["config"]["services"][0]["key"], "file");
  EXPECT_EQ(res->body.find("quoted"), std::string::npos);
  EXPECT_EQ(server->get_json("/api/ai").dump().find("quoted"), std::string::npos);
  EXPECT_EQ(read_text(home.data / "ai.json").find("quoted"), std::string::npos);
  fs::path secrets = home.data / "secrets.json";
  EXPECT_EQ(mode_of(secrets), 0600u);
  // b's key was stored first, yet a comes first: the entries are sorted by id.
  EXPECT_EQ(read_text(secrets), "{\n  \"a\": \"sk-\\\"quoted\\\"\\\\back\",\n  \"b\": \"" +
                                    std::string(4096, 'k') + "\"\n}");
  EXPECT_EQ(server->stderr_text().find("[secret]"), std::string::npos);

  // Clearing b's key keeps a's; removing service a by PUT /api/ai deletes its key and the file.
  res = put(*server, "/api/ai/services/b/key", {{"key", " \n "}});
  // A key of white space only is empty after trimming, which means clear. Index 1 is b, as the
  // reply keeps the order of the PUT.
  EXPECT_EQ(body_of(res)["config"]["services"][1]["key"], "none");
  EXPECT_EQ(read_text(secrets).find("\"b\""), std::string::npos);
  ASSERT_EQ(put(*server, "/api/ai", {{"services", {service("b")}}, {"models", json::array()}, {"verify", true}})->status, 200);
  // a's key was the last one left, so the file goes instead of staying behind as an empty object.
  EXPECT_FALSE(fs::exists(secrets));
  // Re-adding the id starts without a key.
  res = put(*server, "/api/ai", {{"services", {service("a"), service("b")}}, {"models", json::array()}, {"verify", true}});
  // A key that outlived its service would show up here as "file" and be attached to whatever
  // address the id now has.
  EXPECT_EQ(body_of(res)["config"]["services"][0]["key"], "none");
}

TEST(AiKeys, ConcurrentStoresKeepEveryKeyAndLeaveNoTemporaryFile) {
  ServiceHome home;
  auto server = home.start();
  json services = json::array();
  // Each thread gets a service of its own, so the only thing the stores compete for is the shared
  // file.
  for (int i = 0; i < 8; ++i) services.push_back(service("s" + std::to_string(i)));
  ASSERT_EQ(put(*server, "/api/ai", {{"services", services}, {"models", json::array()}, {"verify", true}})->status, 200);
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop goes on changing it while the threads run; the rest
  // may be captured by reference, as the threads are joined before it goes out of scope.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto res = put(*server, "/api/ai/services/s" + std::to_string(i) + "/key",
                     {{"key", "key-" + std::to_string(i)}});
      EXPECT_EQ(res->status, 200);
    });
  for (auto& t : threads) t.join();
  json stored = json::parse(read_text(home.data / "secrets.json"));
  // Two stores that both read the file before either wrote it would lose a key, leaving fewer than
  // 8 entries.
  EXPECT_EQ(stored.size(), 8u) << stored;
  for (const auto& entry : fs::directory_iterator(home.data))
    EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
}

TEST(AiKeys, FilesThatDoNotReadAreSetAsideBeforeASave) {
  ServiceHome home;
  // Both files are planted before the start, so the service meets them unreadable from the
  // beginning.
  write_text(home.data / "ai.json", "{\"services\": [ hand edit gone wrong");
  write_text(home.data / "secrets.json", "{\"old\": \"key-of-old\", broken");
  auto server = home.start();
  ASSERT_EQ(put(*server, "/api/ai", {{"services", {service("a")}}, {"models", json::array()}, {"verify", true}})->status, 200);
  ASSERT_EQ(put(*server, "/api/ai/services/a/key", {{"key", "k"}})->status, 200);
  // Exactly one copy of each is expected: a second would mean that a good file written by the
  // service was set aside too.
  int ai_aside = 0, secrets_aside = 0;
  for (const auto& entry : fs::directory_iterator(home.data)) {
    std::string name = entry.path().filename();
    if (name.starts_with("ai.json.bad-")) {
      ++ai_aside;
      EXPECT_EQ(read_text(entry.path()), "{\"services\": [ hand edit gone wrong");
    }
    if (name.starts_with("secrets.json.bad-")) {
      ++secrets_aside;
      EXPECT_EQ(read_text(entry.path()), "{\"old\": \"key-of-old\", broken");
      // The copy still holds a readable key, so it must be as private as the live file.
      EXPECT_EQ(mode_of(entry.path()), 0600u);
    }
  }
  EXPECT_EQ(ai_aside, 1);
  EXPECT_EQ(secrets_aside, 1);
  // Nothing is salvaged from the broken file: "old" lives on only in the copy.
  EXPECT_EQ(read_text(home.data / "secrets.json"), "{\n  \"a\": \"k\"\n}");
}

// A failed save of ai.json must leave the only copy of a key where ai.json says it is: here a
// cleared key stays in secrets.json. The service runs as an unprivileged user in that user's
// data folder, where ai.json cannot be replaced: it is a read-only mount point in the service's
// own mount namespace. Its client runs as that user too, as the service serves no other. The
// user runs a copy of the service from a folder they may enter, wherever the build tree lies.
TEST(AiKeys, KeyStaysWhereTheConfigurationSaysWhenTheSaveFails) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the service as another user";
  ServiceHome home;
  // The other user must be able to pass through this folder to reach the programs and the data
  // below it.
  fs::permissions(home.dir.path, fs::perms(0755));
  const ProgramsForUser programs = programs_for_user(home.dir.path / "programs", 65534);
  if (!programs.unreachable.empty()) GTEST_SKIP() << programs.unreachable;
  const fs::path ai_json = home.data / "ai.json";
  // Written directly instead of through the API, so that the configuration and secrets.json
  // already agree when the service starts.
  write_text(ai_json,
             R"({"services":[{"id":"a","name":"A","baseUrl":"http://h","key":"file"}],"models":[],"verify":true})");
  write_text(home.data / "secrets.json", "{\n  \"a\": \"the-key\"\n}");
  // The user owns the data folder too, so the service can create and replace files there,
  // secrets.json included; only the mount stands in the way of ai.json.
  for (const fs::path& path : {home.data, ai_json, home.data / "secrets.json", home.home}) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  fs::path wrapper = home.dir.path / "as-nobody";
  // The operands after the script become `$0` (ai.json) and `$1` (the server). Binding the file
  // onto itself makes it a mount point, which the remount turns read-only; a rename over it then
  // fails as well as a write. The mounts need root, so `setpriv` must come last. Each `exec` keeps
  // the process id, so the process started is in the end the server itself.
  write_text(wrapper, "#!/bin/sh\nexec /usr/bin/unshare --mount --propagation private /bin/sh -c '"
                      "/usr/bin/mount --bind \"$0\" \"$0\" && "
                      "/usr/bin/mount -o remount,bind,ro \"$0\" \"$0\" && "
                      "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$1\"' " +
                          ai_json.string() + " " + programs.quor_server.string() + "\n");
  fs::permissions(wrapper, fs::perms::all);
  ServerProcess server(home.dir.path, home.env(), wrapper);
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  // An empty key asks for a's key to be cleared, which has to change both files.
  RawReply res = exchange_as(65534, server.port(), "PUT", "/api/ai/services/a/key",
                             json{{"key", ""}}.dump());
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(json::parse(res.body, nullptr, false)["code"], "ai.saveFailed");
  EXPECT_EQ(read_text(home.data / "secrets.json"), "{\n  \"a\": \"the-key\"\n}");
  RawReply ai = exchange_as(65534, server.port(), "GET", "/api/ai");
  ASSERT_EQ(ai.status, 200) << ai.body;
  // The running service must answer as the files do: reporting "none" here would mean that it kept
  // the change it failed to save.
  EXPECT_EQ(json::parse(ai.body)["config"]["services"][0]["key"], "file");
}

// The Secret Service of gnome-keyring on a private session bus.
TEST(AiKeys, SecretServiceOnAPrivateSessionBus) {
  ServiceHome home;
  fs::path runtime = home.dir.path / "runtime";
  fs::create_directories(runtime);
  // A runtime folder is meant to be accessible to its owner only.
  fs::permissions(runtime, fs::perms::owner_all);
  fs::path bus_file = home.dir.path / "bus-address", pid_file = home.dir.path / "server-pid";
  fs::path wrapper = home.dir.path / "with-keyring";
  // The single quotes leave the variables to the inner shell, which runs once the bus exists and
  // its address is set. `$$` is that shell's id and, through `exec`, the server's. Both files are
  // written before the `exec`, so they are complete once the server answers.
  write_text(wrapper,
             "#!/bin/sh\nexec dbus-run-session -- /bin/sh -c 'printf secret-pw | "
             "gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; echo "
             "\"$DBUS_SESSION_BUS_ADDRESS\" > " + bus_file.string() + "; echo $$ > " +
                 pid_file.string() + "; exec " + QUOR_SERVER_BIN + "'\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  auto env = home.env();
  env["PATH"] = "/usr/bin:/bin";
  env["XDG_RUNTIME_DIR"] = runtime.string();
  auto server = std::make_unique<ServerProcess>(home.dir.path, env, wrapper);
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  std::string bus = read_text(bus_file);
  // The newline from `echo` would otherwise end up inside the quoted address in the lookup
  // command. If the text were only newlines, npos + 1 is 0 and all of it is erased.
  bus.erase(bus.find_last_not_of("\n") + 1);
  pid_t server_pid = std::stoi(read_text(pid_file));
  EXPECT_EQ(server->get_json("/api/ai")["keychain"], true);
  ASSERT_EQ(put(*server, "/api/ai", {{"services", {service("a")}}, {"models", json::array()}, {"verify", true}})->status, 200);
  // A key in the file first, then moved to the Secret Service by storing it again.
  write_text(home.data / "secrets.json", "{\n  \"a\": \"old\"\n}");
  const std::string key = "sk-\"q\"\\b";
  auto res = put(*server, "/api/ai/services/a/key", {{"key", key}});
  ASSERT_EQ(res->status, 200) << res->body << server->stderr_text();
  EXPECT_EQ(body_of(res)["config"]["services"][0]["key"], "keychain");
  EXPECT_FALSE(fs::exists(home.data / "secrets.json"));
  // The item's name includes the data folder, so services with different data folders do not share
  // keys on one keyring.
  std::string service_name = "Quor (" + home.data.string() + ")";
  // The test itself is not on the private bus, so the command has to be given its address.
  std::string lookup = "env DBUS_SESSION_BUS_ADDRESS='" + bus + "' HOME='" + home.home.string() +
                       "' secret-tool lookup service '" + service_name + "' account a > '" +
                       (home.dir.path / "looked-up").string() + "'";
  EXPECT_EQ(std::system(lookup.c_str()), 0);
  // The match can be exact because `secret-tool` adds a newline only when it writes to a terminal.
  EXPECT_EQ(read_text(home.dir.path / "looked-up"), key);
  // Clearing deletes the item.
  res = put(*server, "/api/ai/services/a/key", {{"key", ""}});
  EXPECT_EQ(body_of(res)["config"]["services"][0]["key"], "none");
  // The same lookup succeeded above, so its failure now shows that the item is gone.
  EXPECT_NE(std::system(lookup.c_str()), 0);
  // Ending the service lets dbus-run-session stop its bus, which ends the keyring daemon; what
  // this test started and is still running after that is ended by its id.
  kill(server_pid, SIGKILL);
  pid_t session = server->pid();
  // The state follows the command name's closing parenthesis in `stat`, and Z marks a process that
  // has ended but has not been waited for. Until then its id cannot be reused, so the wait must
  // come before the reset.
  eventually([&] { return read_text("/proc/" + std::to_string(session) + "/stat").find(") Z") != std::string::npos; });
  server.reset();
  auto started_here = [&] {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string environ = read_text(entry.path() / "environ");
      // Entries in `environ` end with a zero byte. Including it keeps a folder whose path merely
      // begins with this one from matching; it is built as a `std::string` because a "\0" literal
      // would add nothing.
      if (environ.find("QUOR_HOME=" + home.data.string() + std::string(1, '\0')) != std::string::npos)
        pids.push_back(std::stoi(name));
    }
    return pids;
  };
  // The list is taken afresh after the wait runs out, so only processes still there at that moment
  // are killed.
  if (!eventually([&] { return started_here().empty(); }))
    for (pid_t pid : started_here()) kill(pid, SIGKILL);
}

}  // namespace
}  // namespace quor_test
