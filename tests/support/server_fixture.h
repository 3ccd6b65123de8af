// Runs quor-server as a child process in a fresh temporary folder and talks to it over HTTP on
// 127.0.0.1, as the service tests of the start-up, onboarding and appearance do.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace quor_test {

namespace fs = std::filesystem;
using nlohmann::json;

// A folder from mkdtemp, removed with its content at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quor-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One quor-server child with exactly the environment given (nothing inherited), its standard
// output and error in files. Started by the constructor; killed and reaped by the destructor.
class ServerProcess {
 public:
  ServerProcess(const fs::path& work, std::map<std::string, std::string> env)
      : out_(work / "server.out"), err_(work / "server.err") {
    // Files of an earlier server in the same folder must not be taken for this one's banner.
    fs::remove(out_);
    fs::remove(err_);
    // Everything the child needs is built before fork, which then only opens files and execs.
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(QUOR_SERVER_BIN), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      execve(QUOR_SERVER_BIN, argv, envp.data());
      _exit(127);
    }
    // Wait for the banner's address line (the service then accepts connections), or the end of
    // the process; bounded so a broken build fails the test instead of hanging it.
    for (int i = 0; i < 2000; ++i) {
      if (stdout_text().find("  地址: http://") != std::string::npos) {
        std::string first = stdout_text().substr(0, stdout_text().find('\n'));
        port_ = std::stoi(first.substr(first.rfind(':') + 1));
        return;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool serving() const { return port_ > 0; }
  // The exit status when the process ended before serving.
  std::optional<int> exit_status() const { return exit_status_; }
  int port() const { return port_; }
  std::string stdout_text() const { return read_text(out_); }
  std::string stderr_text() const { return read_text(err_); }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c;
  }
  // GET of an API path whose reply must be JSON with status 200.
  json get_json(const std::string& path) const {
    auto res = client().Get(path.c_str());
    if (!res) throw std::runtime_error("no reply to GET " + path);
    EXPECT_EQ(res->status, 200) << path << " " << res->body;
    return json::parse(res->body);
  }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> exit_status_;
};

// A temporary folder with data/ as QUOR_HOME, home/ as HOME and an empty bin/ as PATH, so the
// service finds no TeX and settles on the compiler "mock".
struct ServiceHome {
  TempDir dir;
  fs::path data = dir.path / "data";
  fs::path home = dir.path / "home";
  fs::path bin = dir.path / "bin";
  ServiceHome() {
    fs::create_directories(data);
    fs::create_directories(home);
    fs::create_directories(bin);
  }
  std::map<std::string, std::string> env() const {
    return {{"QUOR_HOME", data.string()}, {"HOME", home.string()}, {"PATH", bin.string()}};
  }
  std::unique_ptr<ServerProcess> start() const {
    return std::make_unique<ServerProcess>(dir.path, env());
  }
};

// A fake program that writes its arguments, one per line, followed by "END" to `log`, then
// exits with `status`. Only shell built-ins: the test's PATH holds nothing else.
inline void write_fake(const fs::path& program, const fs::path& log, int status) {
  write_text(program,
             "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo END; } > '" +
                 log.string() + "'\nexit " + std::to_string(status) + "\n");
  fs::permissions(program, fs::perms::owner_all);
}

// The arguments a fake recorded, once its log is complete (waiting at most a minute, since a
// detached fake may still be starting).
inline std::vector<std::string> recorded(const fs::path& log) {
  std::vector<std::string> lines;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!read_text(log).ends_with("END\n") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string text = read_text(log);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (!lines.empty()) lines.pop_back();  // END
  return lines;
}

}  // namespace quor_test
