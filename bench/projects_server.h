// quor-server as a child process for the HTTP benchmarks: started with its own QUOR_HOME, HOME
// and PATH, its address read from the banner, killed when the object goes away.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

struct BenchServer {
  pid_t pid = -1;
  int port = 0;            // 0 when the service did not come up
  FILE* banner = nullptr;  // the service's standard output, open while it runs

  // `home` receives data/ (QUOR_HOME), home/ (HOME) and an empty bin/, the PATH unless `path`
  // names another (a PATH with TeX on it makes the service compile for real). `program` is the
  // quor-server to run, the one of this build unless given.
  explicit BenchServer(const std::filesystem::path& home, const std::string& path = "",
                       const std::string& program = QUOR_SERVER_BIN) {
    namespace fs = std::filesystem;
    fs::create_directories(home / "data");
    fs::create_directories(home / "home");
    fs::create_directories(home / "bin");
    std::vector<std::string> env = {"QUOR_HOME=" + (home / "data").string(),
                                    "HOME=" + (home / "home").string(),
                                    "PATH=" + (path.empty() ? (home / "bin").string() : path)};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string program_text = program;
    char* argv[] = {program_text.data(), nullptr};
    int rc = posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid = -1;
      ::close(fds[0]);
      return;
    }
    // The banner ends with "  地址: http://127.0.0.1:<port>"; the pipe stays open but unread
    // afterwards, which is fine for the few lines the service prints.
    banner = ::fdopen(fds[0], "r");
    char line[4096];
    while (std::fgets(line, sizeof line, banner) != nullptr) {
      std::string text = line;
      if (text.find("  地址: http://") != std::string::npos) {
        port = std::stoi(text.substr(text.rfind(':') + 1));
        break;
      }
    }
  }
  ~BenchServer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (banner != nullptr) std::fclose(banner);
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;
};
