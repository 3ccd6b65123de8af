// The service-process fixture: quor-server run as a child process in a fresh temporary folder,
// talked to over HTTP on 127.0.0.1.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tex/detect.h"
#include "test_support.h"

namespace quor_test {

using nlohmann::json;

// A new pseudo-terminal, such as a terminal window gives the programs started from it. Made
// before fork; in the child, before exec, `take` makes it the child's controlling terminal and
// standard input, in a session of its own whose process group is the terminal's foreground
// group. Nothing reads what reaches the terminal: a program started on it writes its output
// elsewhere.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ >= 0 && (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
                         ::ptsname_r(master_, name, sizeof name) != 0)) {
      ::close(master_);
      master_ = -1;
    }
    if (master_ >= 0) name_ = name;
  }
  ~Terminal() {
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Whether the machine gave one.
  bool made() const { return master_ >= 0; }
  // In a child after fork: system calls only. False, with errno set, when a step failed.
  bool take() const {
    if (::setsid() < 0) return false;
    const int fd = ::open(name_.c_str(), O_RDWR);
    if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0 || ::dup2(fd, 0) < 0) return false;
    if (fd > 2) ::close(fd);
    return true;
  }

 private:
  int master_ = -1;
  std::string name_;
};

// One quor-server child with exactly the environment given (nothing inherited), its standard
// output and error in files. Started by the constructor; killed and reaped by the destructor.
// `program` is the quor-server to run: a copy placed elsewhere sees other resources beside it.
// With a `terminal`, the service runs on it as when started from a terminal window.
class ServerProcess {
 public:
  ServerProcess(const fs::path& work, std::map<std::string, std::string> env,
                const fs::path& program = QUOR_SERVER_BIN, const Terminal* terminal = nullptr)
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
    std::string program_text = program.string();
    char* argv[] = {program_text.data(), nullptr};
    ChildSteps steps;
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      die_with_parent(parent);
      if (terminal != nullptr && !terminal->take()) steps.failed(1, errno);
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      execve(program_text.c_str(), argv, envp.data());
      steps.failed(0, errno);
    }
    // A program that could not be executed says why in its standard error.
    if (const std::string failure =
            steps.failure({"execute " + program_text, "take its terminal"});
        !failure.empty()) {
      std::ofstream(err_, std::ios::app) << failure << "\n";
    }
    // Wait for the banner's address line (the service then accepts connections), or the end of
    // the process; bounded so a broken build fails the test instead of hanging it (generously: a
    // busy machine may take long to start a program).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < give_up) {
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
  // Ends the process at once with SIGKILL, as a crash would, and reaps it.
  void kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // The exit status when the process ended before serving.
  std::optional<int> exit_status() const { return exit_status_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }  // -1 once the process ended before serving
  std::string stdout_text() const { return read_text(out_); }
  std::string stderr_text() const { return read_text(err_); }

  // A client of the service that waits up to 15 minutes for an answer, which allows for a
  // compile with a cold cache on a loaded machine.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(900, 0);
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

// A service whose library holds the project "p" with `files` (relative path, content), started
// with the environment of ServiceHome after `env_change`, when given, has edited it.
struct ProjectService {
  ServiceHome home;
  fs::path root = home.data / "quires" / "p";
  std::unique_ptr<ServerProcess> server;

  explicit ProjectService(
      const std::vector<std::pair<std::string, std::string>>& files,
      const std::function<void(std::map<std::string, std::string>&)>& env_change = nullptr) {
    fs::create_directories(root);
    for (const auto& [path, text] : files) write_text(root / path, text);
    auto env = home.env();
    if (env_change) env_change(env);
    server = std::make_unique<ServerProcess>(home.dir.path, env);
    EXPECT_TRUE(server->serving()) << server->stderr_text();
  }

  httplib::Result get(const std::string& path) const { return server->client().Get(path.c_str()); }
  httplib::Result post(const std::string& path, const json& body) const {
    return server->client().Post(path.c_str(), body.dump(), "application/json");
  }
};

// The reply's body as JSON; throws when it is not JSON.
inline json body_of(const httplib::Result& res) { return json::parse(res->body); }

// The assembled built-in TeX Live of the build tree, made when a build has none yet. Without
// `extra_engines` it is a second one whose bin folder lacks the programs of LuaHBTeX and
// pTeX/upTeX, for tests that install those engines.
inline fs::path assembled_builtin_tex(bool extra_engines = true) {
  fs::path root = fs::path(QUOR_BINARY_DIR) / "share" / "quor" /
                  (extra_engines ? "texlive" : "texlive-without-extra-engines");
  if (!fs::exists(root / ".quor-stamp")) {
    std::string command = std::string(QUOR_SOURCE_DIR) + "/scripts/make-builtin-tex " +
                          (extra_engines ? "" : "--without-extra-engines ") + "'" +
                          root.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  return fs::canonical(root);
}

// quor-server copied into <dir>/bin with the assembled TeX Live at <dir>/share/quor/texlive, the
// layout of an installed application.
inline fs::path install_with_builtin_tex(const fs::path& dir, bool extra_engines = true) {
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "share" / "quor");
  fs::copy_file(QUOR_SERVER_BIN, dir / "bin" / "quor-server");
  fs::create_directory_symlink(assembled_builtin_tex(extra_engines),
                               dir / "share" / "quor" / "texlive");
  return dir / "bin" / "quor-server";
}

// The programs of the build copied, with what they look for beside them, into the test's own
// folder `dir`, so that another user may execute them wherever the build tree lies (a checkout
// in /root or in another folder only its owner may enter is out of that user's reach).
struct ProgramsForUser {
  fs::path bin;          // <dir>/bin
  fs::path quor;         // <dir>/bin/quor
  fs::path quor_server;  // <dir>/bin/quor-server
  // Why the user cannot execute them from there (a folder above `dir` they may not pass, say),
  // for a test to skip with; empty when they can.
  std::string unreachable;
};

// Copies quor and quor-server into <dir>/bin, each of `others` (a helper program, a preloaded
// library) there under its own name, and the assembled built-in TeX Live (a few files and links
// into /usr) to <dir>/share/quor/texlive, where the programs look for it beside themselves;
// `dir` and every folder made in it are 0755. Then asks, as the user `uid`, whether they may
// execute them.
inline ProgramsForUser programs_for_user(const fs::path& dir, uid_t uid,
                                         const std::vector<fs::path>& others = {}) {
  ProgramsForUser programs{.bin = dir / "bin",
                           .quor = dir / "bin" / "quor",
                           .quor_server = dir / "bin" / "quor-server"};
  const fs::path share = dir / "share" / "quor";
  fs::create_directories(programs.bin);
  fs::create_directories(share);
  for (const fs::path& folder : {dir, programs.bin, dir / "share", share}) {
    fs::permissions(folder, fs::perms(0755));
  }
  std::vector<std::pair<fs::path, fs::path>> copies = {{QUOR_BIN, programs.quor},
                                                       {QUOR_SERVER_BIN, programs.quor_server}};
  for (const fs::path& other : others) copies.emplace_back(other, programs.bin / other.filename());
  std::vector<fs::path> copied;
  for (const auto& [from, to] : copies) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
    copied.push_back(to);
  }
  const fs::path tex = share / "texlive";
  fs::copy(assembled_builtin_tex(), tex,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (auto it = fs::recursive_directory_iterator(tex); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_directory() && !it->is_symlink()) fs::permissions(it->path(), fs::perms(0755));
  }
  fs::permissions(tex, fs::perms(0755));
  copied.push_back(tex / "bin" / std::string(quor::tex_platform()) / "xelatex");
  programs.unreachable = unreachable_for(uid, copied).value_or("");
  return programs;
}

// A fake own TeX in `bin`: xelatex and pdflatex that do nothing, and a kpsewhich that names a
// latex.ltx whose kernel date is `date`.
inline void write_fake_tex(const fs::path& bin, const std::string& date) {
  fs::path ltx = bin.parent_path() / "texmf" / "latex.ltx";
  write_text(ltx, "\\def\\fmtname{LaTeX2e}\n\\edef\\fmtversion\n  {" + date + "}\n");
  for (const char* name : {"xelatex", "pdflatex"}) {
    write_text(bin / name, "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  write_text(bin / "kpsewhich", "#!/bin/sh\necho '" + ltx.string() + "'\n");
  fs::permissions(bin / "kpsewhich", fs::perms::owner_all);
}

// PUT /api/settings with `patch`, which must be accepted; the reply as JSON.
inline json put_settings(const ServerProcess& server, const json& patch) {
  auto res = server.client().Put("/api/settings", patch.dump(), "application/json");
  EXPECT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  return json::parse(res->body);
}

}  // namespace quor_test
