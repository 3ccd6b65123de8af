// Helpers of the build tests: a service whose library holds several projects, and the event
// stream of a service collected on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "server_fixture.h"

namespace quor_test {

using ProjectFiles = std::vector<std::pair<std::string, std::string>>;

// A service whose library holds the projects given (name, files) and whose settings.json holds
// `settings` when it is not empty. PATH is `path`; the empty folder of ServiceHome when `path` is
// empty, so that the compiler is "mock". With a real TeX on `path` and no "timeoutSecs" in
// `settings`, settings.json also gives a compile 1800 s, which allows for a cold cache on a
// loaded machine. `env_change`, when given, edits the service's environment last. With a
// `terminal`, the service runs on it (ServerProcess).
struct BuildLibrary {
  ServiceHome home;
  std::unique_ptr<ServerProcess> server;

  explicit BuildLibrary(
      const std::vector<std::pair<std::string, ProjectFiles>>& projects,
      const std::string& path = "", const json& settings = json::object(),
      const std::function<void(std::map<std::string, std::string>&)>& env_change = nullptr,
      const Terminal* terminal = nullptr) {
    for (const auto& [name, files] : projects) {
      fs::create_directories(root(name));
      for (const auto& [file, text] : files) write_text(root(name) / file, text);
    }
    json written = settings;
    if (!path.empty() && !written.contains("timeoutSecs")) written["timeoutSecs"] = 1800;
    if (!written.empty()) write_text(home.data / "settings.json", written.dump());
    auto env = home.env();
    if (!path.empty()) env["PATH"] = path;
    if (env_change) env_change(env);
    server = std::make_unique<ServerProcess>(home.dir.path, env, QUOR_SERVER_BIN, terminal);
    EXPECT_TRUE(server->serving()) << server->stderr_text();
  }
  fs::path root(const std::string& name) const { return home.data / "quires" / name; }
  httplib::Result get(const std::string& path) const { return server->client().Get(path.c_str()); }
  httplib::Result post(const std::string& path) const {
    auto client = server->client();
    client.set_read_timeout(2400, 0);
    return client.Post(path.c_str(), "", "application/json");
  }
  // POST build with `query`, expecting the 200 wait reply.
  json build_and_wait(const std::string& project, const std::string& query = "wait=1") const {
    auto res = post("/api/p/" + project + "/build?" + query);
    if (!res) throw std::runtime_error("no reply to build");
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }
};

// The events of GET /api/events, collected until the object goes.
class EventLog {
 public:
  explicit EventLog(const ServerProcess& server) : client_(server.client()) {
    client_.set_read_timeout(900, 0);
    thread_ = std::thread([this] {
      std::string pending;
      client_.Get(
          "/api/events",
          [&](const httplib::Response&) {
            subscribed_ = true;
            return true;
          },
          [&](const char* data, size_t size) {
            pending.append(data, size);
            for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
              std::string frame = pending.substr(0, end);
              pending.erase(0, end + 2);
              if (frame.rfind("data: ", 0) == 0) {
                std::lock_guard lock(mutex_);
                events_.push_back(json::parse(frame.substr(6)));
              }
            }
            return !stop_.load();
          });
    });
    // The service subscribes before it sends the reply's head, so once the head has arrived no
    // later event can be missed, however slowly a loaded machine gets there.
    eventually([this] { return subscribed_.load(); });
  }
  ~EventLog() {
    stop_ = true;
    client_.stop();
    thread_.join();
  }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  std::vector<json> snapshot() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t count(std::string_view type) {
    size_t n = 0;
    for (const json& e : snapshot()) n += e["type"] == type;
    return n;
  }

 private:
  httplib::Client client_;
  std::mutex mutex_;
  std::vector<json> events_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> subscribed_{false};
  std::thread thread_;
};

}  // namespace quor_test
