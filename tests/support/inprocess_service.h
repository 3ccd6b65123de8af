// The service run inside the test program, for tests that set its tool environment directly:
// started once on a loopback port, it serves until the process ends, so such a program leaves
// through _exit once its tests are done (LeaveAfterTests).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/http_server.h"
#include "library/unpack_child.h"
#include "service/server.h"
#include "test_support.h"

namespace quor_test {

// Starts the service on a thread of its own with the process's environment and default options,
// except that a compile the settings give no limit may run for 30 minutes, which allows for a
// cold cache on a loaded machine; returns its port once it answers /api/health. Throws when it
// cannot bind or does not answer.
inline int start_service_in_process() {
  quor::Result<quor::Listener> listener = quor::bind_loopback_listener();
  if (!listener) throw std::runtime_error("no listener");
  int port = listener->port;
  quor::ServerOptions options = quor::default_server_options();
  options.default_timeout = std::chrono::minutes(30);
  std::thread([listener = std::make_shared<quor::Listener>(std::move(*listener)),
               options]() mutable { (void)quor::run_server(std::move(*listener), options); })
      .detach();
  httplib::Client c("127.0.0.1", port);
  if (!eventually([&] { return static_cast<bool>(c.Get("/api/health")); })) {
    throw std::runtime_error("service did not start");
  }
  return port;
}

// A client of the service at `port` that waits up to ten minutes for an answer.
inline httplib::Client service_client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(600, 0);
  return c;
}

// POST of a JSON body.
inline httplib::Result post_json(int port, const std::string& path, const nlohmann::json& body) {
  return service_client(port).Post(path.c_str(), body.dump(), "application/json");
}

// Waits until the trees that the program's imports set aside have been removed: their removal
// runs in the background, in children that end with the program and would leave the rest. The
// removal children run at a lower priority, so on a machine loaded to several times its cores a
// tree of many thousand folders may take longer than five minutes: the bound is that of a test.
inline void await_set_aside_trees() {
  eventually([] { return quor::unpack_child_counts().discards_pending == 0; },
             std::chrono::minutes(25));
}

// The program's one lasting service of type S (made on first use, never destroyed: its server
// thread runs to the end); its folder `dir` is removed when LeaveAfterTests ends the program.
template <class S>
S& lasting_service() {
  static S* service = [] {
    auto* made = new S();
    folders_removed_at_exit().push_back(made->dir.path);
    return made;
  }();
  return *service;
}

// Ends the program with its test outcome, without waiting for the service thread, once the
// trees its imports set aside are removed and with them every folder that outlives the tests.
class LeaveAfterTests : public ::testing::Environment {
 public:
  void TearDown() override {
    await_set_aside_trees();
    // The service's own threads (its upkeep starting a program, say) may still make folders
    // there while it goes: a removal that met one goes over the folder again, for 5 s at most.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const std::filesystem::path& folder : folders_removed_at_exit()) {
      std::error_code error;
      std::filesystem::remove_all(folder, error);
      while (std::filesystem::exists(folder, error) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::filesystem::remove_all(folder, error);
      }
    }
    std::fflush(stdout);
    _exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
  }
};

}  // namespace quor_test
