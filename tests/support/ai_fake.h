// The fake OpenAI-compatible model service of tests/ai-fake/serve, run as a child process on
// 127.0.0.1 for the AI tests, and helpers to read what it recorded.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace quor_test {

// One fake service; killed and reaped by the destructor.
class FakeModelService {
 public:
  explicit FakeModelService(const fs::path& dir) : record_(dir / "fake-requests.jsonl") {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    std::string script = std::string(QUOR_SOURCE_DIR) + "/tests/ai-fake/serve";
    std::string record = record_.string();
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      die_with_parent(parent);
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", script.c_str(), record.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* stream = fdopen(out[0], "r");
    char line[64] = {0};
    if (!fgets(line, sizeof line, stream)) throw std::runtime_error("fake did not start");
    fclose(stream);
    port_ = std::stoi(std::string(line).substr(5));
  }
  ~FakeModelService() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  FakeModelService(const FakeModelService&) = delete;
  FakeModelService& operator=(const FakeModelService&) = delete;

  std::string base(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Every request recorded so far, oldest first.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  void forget() const { std::filesystem::remove(record_); }

 private:
  fs::path record_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The curl processes whose parent is `parent`.
inline std::vector<pid_t> curl_children(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(entry.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::string comm = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (comm == "curl" && ppid == parent) found.push_back(std::stoi(name));
  }
  return found;
}

// The JSON lines of an ndjson body.
inline std::vector<nlohmann::json> ndjson_lines(const std::string& body) {
  std::vector<nlohmann::json> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace quor_test
