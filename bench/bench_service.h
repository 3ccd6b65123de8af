// The service run inside a benchmark program, for benchmarks that set its tool environment
// directly and read its counters: started once on a loopback port with the process's
// environment and default options; it serves until the process ends, so such a program leaves
// through _exit.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "core/http_server.h"
#include "service/server.h"

// The service started on a thread of its own, once it answers /api/health (within 5 s), with a
// client that waits up to ten minutes for an answer; port 0 and no client when it could not bind.
struct ServiceHere {
  int port = 0;
  std::unique_ptr<httplib::Client> client;
};

inline ServiceHere start_service_here() {
  ServiceHere here;
  quor::Result<quor::Listener> listener = quor::bind_loopback_listener();
  if (!listener) return here;
  here.port = listener->port;
  std::thread([listener = std::make_shared<quor::Listener>(std::move(*listener))]() mutable {
    (void)quor::run_server(std::move(*listener), quor::default_server_options());
  }).detach();
  here.client = std::make_unique<httplib::Client>("127.0.0.1", here.port);
  here.client->set_read_timeout(600, 0);
  for (int i = 0; i < 500 && !here.client->Get("/api/health"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return here;
}
