#include "texlive/tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/workfolder.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::read_text;
using quor_test::TempDir;
using quor_test::write_text;

// The id of a process that has ended (and been reaped).
pid_t ended_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

// What killed installs leave is removed by its form and Quor's mark only: folders holding the mark
// with no process holding it, this user's, never a link, never another name, never a folder
// without the mark (the user's own, named like one), nothing followed inside.
TEST(InstallLeftovers, RemovesOnlyOwnFoldersOfEndedProcesses) {
  TempDir dir;
  fs::path temp = dir.path / "tmp";
  fs::path cases = dir.path / "data" / "case";
  fs::path outside = dir.path / "outside";
  write_text(outside / "keep.sty", "outside's own");
  std::string dead = std::to_string(ended_pid());
  std::string alive = std::to_string(getpid());
  const std::vector<std::string> removed = {"quor-tlmgr-" + dead + "-aB3dEf",
                                            "quor-tl-" + dead + "-x1Y2z3",
                                            "quor-engine-" + dead + "-luatex",
                                            "quor-work-" + dead + "-Qw3rTy"};
  const std::vector<std::string> kept = {"quor-tl-" + alive + "-x1Y2z3", "quor-tl-" + dead,
                                         "quor-tl-" + dead + "x", "quor-tlx-" + dead + "-abc",
                                         "other-" + dead + "-abc", "quor-work-" + alive + "-Qw3rTy"};
  for (const std::string& name : removed) {
    write_text(temp / name / "x" / "file.tar.xz", "partial");
    fs::create_symlink(outside, temp / name / "x" / "link");
    write_text(temp / name / std::string(kFolderMark), "");
  }
  for (const std::string& name : kept) write_text(temp / name / "f", "kept");
  // Named like a leftover, without the mark: the user's own.
  const std::vector<std::string> unmarked = {"quor-tl-" + dead + "-notes",
                                             "quor-work-" + dead + "-notes"};
  for (const std::string& name : unmarked) write_text(temp / name / "thesis-notes.txt", "notes");
  // Held by a running process (the test): its mark is locked.
  std::optional<fs::path> held;
  {
    quor_test::ScopedEnv tmpdir("TMPDIR", temp.string());
    held = make_private_temp_dir("quor-tl-");
  }
  ASSERT_TRUE(held);
  fs::create_symlink(outside, temp / ("quor-tl-" + dead + "-linked"));
  write_text(cases / ("import-" + dead) / "aB3dEf" / "texmf" / "a.sty", "a");
  fs::create_symlink(outside, cases / ("import-" + dead) / "aB3dEf" / "out");
  write_text(cases / ("import-" + dead) / "aB3dEf" / std::string(kFolderMark), "");
  write_text(cases / ("import-" + alive) / "a.sty", "a");
  write_text(cases / ("import-" + dead + "-x") / "a.sty", "a");
  write_text(cases / "queue.json", "{}");

  EXPECT_EQ(remove_install_leftovers(temp, cases), removed.size() + 1);
  for (const std::string& name : removed) EXPECT_FALSE(fs::exists(temp / name)) << name;
  for (const std::string& name : kept) EXPECT_EQ(read_text(temp / name / "f"), "kept") << name;
  for (const std::string& name : unmarked) {
    EXPECT_EQ(read_text(temp / name / "thesis-notes.txt"), "notes") << name;
  }
  EXPECT_TRUE(fs::is_directory(*held));
  fs::remove_all(*held);
  EXPECT_TRUE(fs::is_symlink(temp / ("quor-tl-" + dead + "-linked")));
  EXPECT_FALSE(fs::exists(cases / ("import-" + dead)));
  EXPECT_TRUE(fs::exists(cases / ("import-" + alive) / "a.sty"));
  EXPECT_TRUE(fs::exists(cases / ("import-" + dead + "-x") / "a.sty"));
  EXPECT_EQ(read_text(cases / "queue.json"), "{}");
  EXPECT_EQ(read_text(outside / "keep.sty"), "outside's own");
  // Missing folders are no failure.
  EXPECT_EQ(remove_install_leftovers(dir.path / "none", dir.path / "none"), 0u);
}

// The scratch folders installs make (make_private_temp_dir) carry Quor's mark from their making:
// those a process left when it ended are the sweep's to remove, with what they hold.
TEST(InstallLeftovers, ScratchFoldersOfAnEndedProcessAreRemoved) {
  TempDir dir;
  const fs::path temp = dir.path / "tmp";
  fs::create_directories(temp);
  const std::vector<std::string> prefixes = {"quor-tlmgr-", "quor-tl-", "quor-engine-"};
  pid_t maker = fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    ::setenv("TMPDIR", temp.c_str(), 1);
    for (const std::string& prefix : prefixes) {
      std::optional<fs::path> made = make_private_temp_dir(prefix);
      if (!made) _exit(1);
      write_text(*made / "texlive.tlpdb.part", "partial");
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(maker, &status, 0), maker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no scratch folder made";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp)) left.push_back(entry.path().filename());
  ASSERT_EQ(left.size(), prefixes.size());
  for (const std::string& prefix : prefixes) {
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [&](const std::string& name) {
                              return name.starts_with(prefix + std::to_string(maker) + "-");
                            }),
              1)
        << prefix;
  }
  EXPECT_EQ(remove_install_leftovers(temp, dir.path / "case"), prefixes.size());
  EXPECT_TRUE(fs::is_empty(temp));
}

// A loopback HTTP server that answers every request with `length` bytes, announcing the
// length or not (then the end of the connection ends the body).
class StreamingServer {
 public:
  StreamingServer(uint64_t length, bool announce) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("no loopback socket");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, length, announce] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char request[4096];
      (void)!::read(client, request, sizeof request);
      std::string head = "HTTP/1.0 200 OK\r\n";
      if (announce) head += "Content-Length: " + std::to_string(length) + "\r\n";
      head += "\r\n";
      (void)!::send(client, head.data(), head.size(), MSG_NOSIGNAL);
      std::string block(65536, 'x');
      for (uint64_t sent = 0; sent < length;) {
        ssize_t n = ::send(client, block.data(), std::min<uint64_t>(block.size(), length - sent),
                           MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<uint64_t>(n);
      }
      ::close(client);
    });
  }
  ~StreamingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x.tar.xz"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A download stops at its bound whether or not the source announces the size: 64 MiB offered
// for a 1,000-byte container never fill the temporary folder.
TEST(CurlDownload, StopsPastTheListedSize) {
  TempDir dir;
  fs::path target = dir.path / "x.tar.xz";
  for (bool announce : {true, false}) {
    StreamingServer server(64ull << 20, announce);
    auto started = std::chrono::steady_clock::now();
    Result<RunOutput> run = curl_download("/usr/bin/curl", server.url(), target,
                                          started + std::chrono::seconds(60), 1000);
    ASSERT_TRUE(run) << announce;
    EXPECT_FALSE(run->success) << announce;
    EXPECT_TRUE(download_too_big(*run, target, 1000)) << announce << run->output;
    std::error_code ec;
    uint64_t size = fs::file_size(target, ec);
    EXPECT_TRUE(ec || size <= 1001u) << announce << " " << size;
    fs::remove(target, ec);
  }
  // Exactly the listed size is no overrun.
  StreamingServer exact(1000, false);
  Result<RunOutput> run = curl_download("/usr/bin/curl", exact.url(), target,
                                        std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                        1000);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->success) << run->output;
  EXPECT_FALSE(download_too_big(*run, target, 1000));
  EXPECT_EQ(fs::file_size(target), 1000u);
}

}  // namespace
}  // namespace quor
