#include "update/routes.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

using json = nlohmann::json;
using quor_test::TempDir;

// A host whose answers the test queues; install can be held open until released.
class ScriptedHost : public UpdaterHost {
 public:
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Result<std::optional<Release>>> checks;
  std::deque<Status> installs;
  std::vector<std::string> endpoints;
  bool hold_install = false;
  int install_calls = 0;
  int installs_done = 0;
  std::atomic<int> restarts{0};
  Status restart_result = new_fail("update.installFailed", "安装新版本失败");

  std::optional<std::string> default_endpoint() override {
    return "https://updates.example/latest.json";
  }
  Result<std::optional<Release>> check(std::string endpoint) override {
    std::lock_guard lock(mutex);
    endpoints.push_back(endpoint);
    auto r = checks.front();
    checks.pop_front();
    return r;
  }
  Status install(Progress progress) override {
    std::unique_lock lock(mutex);
    ++install_calls;
    Status r = installs.front();
    installs.pop_front();
    lock.unlock();
    progress(10, 20);
    lock.lock();
    changed.wait(lock, [&] { return !hold_install; });
    lock.unlock();
    progress(20, 20);
    lock.lock();
    ++installs_done;
    changed.notify_all();
    return r;
  }
  Status restart() override {
    ++restarts;
    return restart_result;
  }
  void release_install() {
    std::lock_guard lock(mutex);
    hold_install = false;
    changed.notify_all();
  }
  void wait_installs(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return installs_done >= n; });
  }
};

Release release(std::string version) { return Release{std::move(version), std::nullopt, std::nullopt}; }

struct Fixture {
  TempDir dir{"quor-update-"};
  AppState state;
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  Fixture(bool with_host = true) {
    state.settings_path = dir.path / "settings.json";
    if (with_host) state.updater = host;
  }
  Reply call(Reply (*handler)(AppState&, Request&)) {
    Request request;
    return handler(state, request);
  }
  json status() { return json::parse(call(handle_update).body); }
  std::string phase() { return status()["status"]["phase"]; }
  // Waits until the download task has recorded its end.
  void settle() {
    for (int i = 0; i < 500 && phase() == "downloading"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

Fail network() { return add_detail(new_fail("update.network", "连不上更新服务器"), "refused"); }

TEST(UpdateRoutes, WithoutHostStatusAnswersAndActionsAre501) {
  Fixture f(false);
  json s = f.status();
  EXPECT_EQ(s["supported"], false);
  EXPECT_TRUE(s["defaultSource"].is_null());
  EXPECT_EQ(s["current"], "0.0.4");
  EXPECT_EQ(s["status"]["phase"], "idle");
  EXPECT_EQ(s.dump(), json::parse(R"({"current":"0.0.4","defaultSource":null,"status":{
    "checkedAt":null,"error":null,"phase":"idle","received":0,"release":null,"total":null},
    "supported":false})").dump());
  for (auto handler : {handle_update_check, handle_update_download, handle_update_apply}) {
    Reply r = f.call(handler);
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(json::parse(r.body)["code"], "update.unsupported");
  }
  EXPECT_FALSE(run_update_check(f.state, false));
}

TEST(UpdateRoutes, CheckOutcomesAndTheirEffectOnDownload) {
  Fixture f;
  {
    SettingsGuard s = lock_settings(f.state);
    s->update_source = "https://mirror.example/latest.json";
  }
  // A first manual check that fails: failed, no release, no time; download 409.
  f.host->checks.push_back(network());
  Reply r = f.call(handle_update_check);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(json::parse(r.body)["code"], "update.network");
  json s = f.status()["status"];
  EXPECT_EQ(s["phase"], "failed");
  EXPECT_EQ(s["error"], json::parse(R"({"code":"update.network","message":"连不上更新服务器",
                                        "params":{"detail":"refused"}})"));
  EXPECT_TRUE(s["release"].is_null());
  EXPECT_TRUE(s["checkedAt"].is_null());
  EXPECT_EQ(f.call(handle_update_download).status, 409);
  EXPECT_EQ(f.host->endpoints.back(), "https://mirror.example/latest.json");

  // A release found, then a failing manual check keeps it; a download is accepted.
  Release notes_and_date{"0.0.5", " n ", "2025-03-01T08:00:00+08:00"};
  f.host->checks.push_back(std::optional<Release>(notes_and_date));
  r = f.call(handle_update_check);
  EXPECT_EQ(r.status, 200);
  s = json::parse(r.body)["status"];
  EXPECT_EQ(s["phase"], "available");
  EXPECT_EQ(s["release"].dump(), R"({"date":"2025-03-01T08:00:00+08:00","notes":" n ","version":"0.0.5"})");
  EXPECT_TRUE(s["error"].is_null());
  uint64_t checked = s["checkedAt"];
  EXPECT_GT(checked, 1700000000u);
  f.host->checks.push_back(network());
  EXPECT_EQ(f.call(handle_update_check).status, 502);
  s = f.status()["status"];
  EXPECT_EQ(s["phase"], "failed");
  EXPECT_EQ(s["release"]["version"], "0.0.5");
  EXPECT_EQ(s["checkedAt"], checked);

  // A check that finds nothing clears the release: latest, download 409.
  f.host->checks.push_back(std::optional<Release>());
  EXPECT_EQ(f.call(handle_update_check).status, 200);
  s = f.status()["status"];
  EXPECT_EQ(s["phase"], "latest");
  EXPECT_TRUE(s["release"].is_null());
  EXPECT_TRUE(s["error"].is_null());
  r = f.call(handle_update_download);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json::parse(r.body)["code"], "update.nothingToDownload");

  // A background failure leaves no trace, also over a manual failure.
  f.host->checks.push_back(network());
  EXPECT_EQ(f.call(handle_update_check).status, 502);
  json before = f.status();
  f.host->checks.push_back(add_detail(new_fail("update.timeout", "连接更新服务器超时"), "x"));
  EXPECT_FALSE(run_update_check(f.state, false));
  EXPECT_EQ(f.status(), before);
}

TEST(UpdateRoutes, DownloadReadyApplyAndTheExclusionBetweenThem) {
  Fixture f;
  EXPECT_EQ(f.call(handle_update_apply).status, 409);
  f.host->checks.push_back(std::optional<Release>(release("0.0.5")));
  ASSERT_EQ(f.call(handle_update_check).status, 200);

  // A download held open: checks and downloads meanwhile answer 200 and start nothing.
  f.host->hold_install = true;
  f.host->installs.push_back(new_fail("update.badSignature", "更新包的签名对不上，已丢弃"));
  Reply r = f.call(handle_update_download);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["status"]["phase"], "downloading");
  EXPECT_EQ(f.call(handle_update_check).status, 200);
  EXPECT_EQ(f.call(handle_update_download).status, 200);
  EXPECT_EQ(f.phase(), "downloading");
  Reply apply = f.call(handle_update_apply);
  EXPECT_EQ(apply.status, 409);
  EXPECT_EQ(json::parse(apply.body)["code"], "update.notReady");
  f.host->release_install();
  f.host->wait_installs(1);
  f.settle();
  json s = f.status()["status"];
  EXPECT_EQ(s["phase"], "failed");
  EXPECT_EQ(s["error"]["code"], "update.badSignature");
  EXPECT_EQ(s["received"], 20);
  EXPECT_EQ(s["total"], 20);
  EXPECT_EQ(f.host->install_calls, 1);
  EXPECT_TRUE(f.host->checks.empty());  // the check during the download asked nothing

  // A new check keeps the counters of the failed download; the next download resets them.
  f.host->checks.push_back(std::optional<Release>(release("0.0.6")));
  ASSERT_EQ(f.call(handle_update_check).status, 200);
  s = f.status()["status"];
  EXPECT_EQ(s["phase"], "available");
  EXPECT_EQ(s["received"], 20);
  f.host->hold_install = true;
  f.host->installs.push_back(Ok{});
  s = json::parse(f.call(handle_update_download).body)["status"];
  EXPECT_TRUE(s["received"] == 0 || s["received"] == 10);
  f.host->release_install();
  f.host->wait_installs(2);
  f.settle();
  EXPECT_EQ(f.phase(), "ready");

  // Ready: a check changes nothing (checkedAt too).
  json before = f.status();
  EXPECT_EQ(f.call(handle_update_check).status, 200);
  EXPECT_EQ(f.status(), before);
  EXPECT_EQ(f.call(handle_update_download).status, 200);

  // Apply answers before the restart; a failed restart leaves phase failed.
  r = f.call(handle_update_apply);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(f.host->restarts, 0);
  for (int i = 0; i < 300 && f.phase() != "failed"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(f.host->restarts, 1);
  s = f.status()["status"];
  EXPECT_EQ(s["phase"], "failed");
  EXPECT_EQ(s["error"]["code"], "update.installFailed");
}

// The background task, its waits and clock replaced.
struct TaskRun {
  std::vector<std::chrono::seconds> waits;
  uint64_t now = 1'800'000'000;
  int cycles = 0;
  UpdateTaskClock clock(int max_cycles) {
    UpdateTaskClock c;
    c.sleep = [this, max_cycles](std::chrono::seconds d) {
      waits.push_back(d);
      return static_cast<int>(waits.size()) <= max_cycles;
    };
    c.now = [this] { return now; };
    return c;
  }
};

TEST(UpdateTask, ChecksDailyAndDownloadsWhenAllowed) {
  // Off: nothing at all, even with downloads on.
  {
    Fixture f;
    {
      SettingsGuard s = lock_settings(f.state);
      s->update_check = false;
      s->update_download = true;
    }
    TaskRun run;
    update_task(f.state, run.clock(3));
    EXPECT_EQ(run.waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(30),
                                                            std::chrono::seconds(3600),
                                                            std::chrono::seconds(3600),
                                                            std::chrono::seconds(3600)}));
    EXPECT_TRUE(f.host->endpoints.empty());
  }
  Fixture f;
  TaskRun run;
  UpdateTaskClock clock = run.clock(1);
  // Without a network every cycle's check fails without trace and is tried again.
  f.host->checks.push_back(network());
  f.host->checks.push_back(network());
  update_task_cycle(f.state, clock);
  update_task_cycle(f.state, clock);
  EXPECT_EQ(f.host->endpoints.size(), 2u);
  EXPECT_EQ(f.phase(), "idle");
  EXPECT_TRUE(f.status()["status"]["error"].is_null());

  // Found with downloads off: available, no download; the next check only a day later.
  f.host->checks.push_back(std::optional<Release>(release("0.0.5")));
  update_task_cycle(f.state, clock);
  EXPECT_EQ(f.phase(), "available");
  uint64_t checked = f.status()["status"]["checkedAt"];
  run.now = checked + 86399;
  update_task_cycle(f.state, clock);
  EXPECT_EQ(f.host->endpoints.size(), 3u);
  EXPECT_EQ(f.host->install_calls, 0);

  // Downloads on: the available release is downloaded in the next cycle without a check.
  {
    SettingsGuard s = lock_settings(f.state);
    s->update_download = true;
  }
  f.host->installs.push_back(new_fail("update.network", "连不上更新服务器"));
  update_task_cycle(f.state, clock);
  f.host->wait_installs(1);
  f.settle();
  EXPECT_EQ(f.host->endpoints.size(), 3u);
  EXPECT_EQ(f.phase(), "failed");
  // A failed download is not retried before the daily check, which then downloads at once.
  update_task_cycle(f.state, clock);
  EXPECT_EQ(f.host->install_calls, 1);
  run.now = checked + 86400;
  f.host->checks.push_back(std::optional<Release>(release("0.0.5")));
  f.host->installs.push_back(Ok{});
  update_task_cycle(f.state, clock);
  f.host->wait_installs(2);
  f.settle();
  EXPECT_EQ(f.host->endpoints.size(), 4u);
  EXPECT_EQ(f.phase(), "ready");

  // A checkedAt in the future postpones checks until it is a day past.
  Fixture g;
  {
    std::lock_guard lock(g.state.update_state_mutex);
    g.state.update_state.checked_at = run.now + 1000;
  }
  update_task_cycle(g.state, clock);
  EXPECT_TRUE(g.host->endpoints.empty());
}

}  // namespace
}  // namespace quor
