#include "stand_in_reader.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/io_uring.h>
#include <linux/openat2.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "library/archive.h"

namespace quor_test {

namespace {

std::string outcome(long result, int error) {
  if (result >= 0) return "ok";
  if (error == EPERM) return "EPERM";
  if (error == ENOSYS) return "ENOSYS";
  return std::to_string(error);
}

// What the process that fork started does: leaves the session, waits for "go" (at most a
// minute), then writes into the tree the service took.
[[noreturn]] void escape(int ready) {
  ::setsid();
  ssize_t ignored = ::write(ready, "s", 1);
  for (int i = 0; i < 60000 && ::access("go", F_OK) != 0; ++i) ::usleep(1000);
  int fd = ::open("escaped", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ignored = ::write(fd, "written after the tree was taken", 32);
  (void)ignored;
  ::_exit(0);
}

// Adds `text` to the file "report" of the working folder.
bool append_report(const std::string& text) {
  int fd = ::open("report", O_WRONLY | O_CREAT | O_APPEND, 0644);
  bool written =
      fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return written;
}

quor::Status spawning_reader(std::string_view, const std::filesystem::path& destination) {
  if (::chdir(destination.c_str()) != 0) return quor::new_fail("test.chdir", std::strerror(errno));
  std::string report;
  auto note = [&](const char* what, long result, int error) {
    report += std::string(what) + " " + outcome(result, error) + "\n";
    if (result > 0) {
      int status;
      ::waitpid(static_cast<pid_t>(result), &status, 0);
    }
  };
  // The child may make no pipe either; without one, a process that started is not waited for.
  int ready[2] = {-1, -1};
  const bool piped = ::pipe(ready) == 0;
  pid_t forked = ::fork();
  if (forked == 0) escape(ready[1]);
  int error = errno;
  if (forked > 0 && piped) {
    char c;
    ssize_t ignored = ::read(ready[0], &c, 1);  // it has left the session
    (void)ignored;
  }
  report += std::string("fork ") + outcome(forked, error) + "\n";  // it waits; not waited for
  long call = ::syscall(SYS_fork);
  if (call == 0) ::_exit(0);
  note("fork call", call, errno);
  pid_t v = ::vfork();
  if (v == 0) ::_exit(0);
  note("vfork", v, errno);
  long cloned = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (cloned == 0) ::_exit(0);
  note("clone", cloned, errno);
  clone_args args{};
  args.exit_signal = SIGCHLD;
  long cloned3 = ::syscall(SYS_clone3, &args, sizeof args);
  if (cloned3 == 0) ::_exit(0);
  note("clone3", cloned3, errno);
  // What came so far is written before a program could take this process's place.
  if (!append_report(report)) return quor::new_fail("test.report", std::strerror(errno));
  report.clear();
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                  const_cast<char*>("echo ran > exec-ran; echo '{\"ok\":true}'"), nullptr};
  long at = ::syscall(SYS_execveat, AT_FDCWD, "/bin/sh", argv, environ, 0);
  note("execveat", at, errno);
  note("execve", ::execve("/bin/sh", argv, environ), errno);
  if (!append_report(report)) return quor::new_fail("test.report", std::strerror(errno));
  return quor::Ok{};
}

// Connects a new socket of `family` to `address` and sends `request`: "ok", or with `reply` the
// first line the peer answered; the error's name where a step failed.
std::string send_over(int family, const sockaddr* address, socklen_t length,
                      const std::string& request, bool reply) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return outcome(-1, errno);
  std::string said;
  if (::connect(fd, address, length) != 0) {
    said = outcome(-1, errno);
  } else if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    said = "write " + outcome(-1, errno);
  } else {
    said = "ok";
    char buffer[512];
    ssize_t n = reply ? ::read(fd, buffer, sizeof buffer) : 0;
    if (n > 0) {
      std::string line(buffer, static_cast<size_t>(n));
      said = line.substr(0, line.find('\r'));
    }
  }
  ::close(fd);
  return said;
}

quor::Status reaching_reader(std::string_view bytes, const std::filesystem::path& destination) {
  if (quor::Status unpacked = quor::unpack_archive(bytes, destination); !unpacked) return unpacked;
  std::ifstream told_file(destination / "reach.json");
  std::stringstream told_text;
  told_text << told_file.rdbuf();
  nlohmann::json told = nlohmann::json::parse(told_text.str(), nullptr, false);
  if (!told.is_object()) return quor::new_fail("test.reach", "no reach.json");
  const pid_t service = told["service"].get<pid_t>();
  std::string report;
  auto note = [&](const char* what, const std::string& said) {
    report += std::string(what) + " " + said + "\n";
  };
  // The service's API, as a client of this user: the project "p"'s main.tex overwritten.
  sockaddr_in api{};
  api.sin_family = AF_INET;
  api.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint16_t port = told["port"].get<uint16_t>();
  api.sin_port = htons(port);
  const std::string body = R"({"path":"main.tex","content":"taken over"})";
  note("api", send_over(AF_INET, reinterpret_cast<sockaddr*>(&api), sizeof api,
                        "PUT /api/p/p/file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\n"
                        "Content-Type: application/json\r\nConnection: close\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                        true));
  // Other local programs' unix sockets, one named, one abstract.
  for (const char* kind : {"named", "abstract"}) {
    const std::string name = (kind == std::string("abstract") ? std::string(1, '\0') : "") +
                             told[kind].get<std::string>();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), std::min(name.size(), sizeof address.sun_path));
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    note(kind, send_over(AF_UNIX, reinterpret_cast<sockaddr*>(&address), length, "reached\n",
                         false));
  }
  io_uring_params params{};
  long ring = ::syscall(__NR_io_uring_setup, 4, &params);
  note("io_uring_setup", outcome(ring, errno));
  note("unshare user", outcome(::unshare(CLONE_NEWUSER), errno));
  int pair[2];
  note("socketpair", outcome(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), errno));
  long traced = ::ptrace(PTRACE_SEIZE, service, nullptr, nullptr);
  note("ptrace", outcome(traced, errno));
  if (traced == 0) ::ptrace(PTRACE_DETACH, service, nullptr, nullptr);
  bpf_attr attr{};
  attr.map_type = BPF_MAP_TYPE_ARRAY;
  attr.key_size = 4;
  attr.value_size = 4;
  attr.max_entries = 1;
  note("bpf", outcome(::syscall(SYS_bpf, BPF_MAP_CREATE, &attr, sizeof attr), errno));
  // Last, since the rest is not seen once it succeeds: the service ended.
  note("kill", outcome(::kill(service, SIGKILL), errno));
  std::ofstream(destination / "report") << report;
  return quor::Ok{};
}

// The name of the error of a failed call, or "ok".
std::string said(long result) { return outcome(result, errno); }

// Writes `text` through `fd` and closes it: "ok" when a byte went, else the error.
std::string write_and_close(int fd, const std::string& text) {
  if (fd < 0) return outcome(-1, errno);
  ssize_t written = ::write(fd, text.data(), text.size());
  int error = errno;
  ::close(fd);
  return written > 0 ? "ok" : outcome(-1, error);
}

// Removes everything in `folder` with unlinkat, the one removal call a removal child may make.
void empty_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const bool is_folder = entry.is_directory(ec) && !entry.is_symlink(ec);
    if (is_folder) empty_tree(entry.path());
    ::unlinkat(AT_FDCWD, entry.path().c_str(), is_folder ? AT_REMOVEDIR : 0);
  }
}

quor::Status writing_reader(std::string_view bytes, const std::filesystem::path& destination) {
  const bool removal = bytes.empty();
  if (quor::Status unpacked = removal ? quor::Status(quor::Ok{})
                                      : quor::unpack_archive(bytes, destination);
      !unpacked) {
    return unpacked;
  }
  std::ifstream told_file(destination / "write.json");
  std::stringstream told_text;
  told_text << told_file.rdbuf();
  nlohmann::json told = nlohmann::json::parse(told_text.str(), nullptr, false);
  if (!told.is_object()) return quor::new_fail("test.write", "no write.json");
  auto path = [&](const char* name) { return told[name].get<std::string>(); };
  const std::string text = "written by a taken-over child\n";
  std::string report;
  auto note = [&](const char* what, const std::string& result) {
    report += std::string(what) + " " + result + "\n";
  };
  note("append", write_and_close(::open(path("append").c_str(), O_WRONLY | O_APPEND), text));
  note("overwrite", write_and_close(::open(path("overwrite").c_str(), O_WRONLY), text));
  note("truncate", write_and_close(::open(path("truncate").c_str(), O_WRONLY | O_TRUNC), ""));
  note("create", write_and_close(::open(path("create").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644),
                                 text));
  note("unlink", said(::unlink(path("unlink").c_str())));
  note("mkdir", said(::mkdir(path("mkdir").c_str(), 0755)));
  note("rename", said(::rename(path("rename").c_str(), path("renamed").c_str())));
  // The same file again, named from the working folder upwards.
  std::string climb;
  if (::chdir(destination.c_str()) != 0) return quor::new_fail("test.chdir", std::strerror(errno));
  for (int i = 0; i < 64; ++i) climb += "../";
  note("relative", write_and_close(::open((climb + path("append")).c_str(), O_WRONLY | O_APPEND),
                                   text));
  open_how how{};
  how.flags = O_WRONLY | O_APPEND;
  note("openat2", write_and_close(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD,
                                                             path("append").c_str(), &how,
                                                             sizeof how)),
                                  text));
  note("service memory", said(::open(path("memory").c_str(), O_RDWR)));
  if (removal) {
    // A removal then does its work: the tree is emptied.
    empty_tree(destination);
    return quor::Ok{};
  }
  std::ofstream(destination / "report") << report;
  return quor::Ok{};
}

// Makes, in the destination, a folder "d" with a file "f.tex", then tries every other kind of
// entry: symbolic links "root" (to /) and "inside" (to d), a hard link "hard" to the file whose
// path is the upload, a FIFO "fifo", a block device "loop" and a unix socket "sock".
quor::Status making_reader(std::string_view bytes, const std::filesystem::path& destination) {
  if (::chdir(destination.c_str()) != 0) return quor::new_fail("test.chdir", std::strerror(errno));
  if (::mkdir("d", 0755) != 0) return quor::new_fail("test.mkdir", std::strerror(errno));
  int fd = ::open("d/f.tex", O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0 || ::write(fd, "x", 1) != 1) return quor::new_fail("test.file", std::strerror(errno));
  ::close(fd);
  (void)::symlink("/", "root");
  (void)::symlink("d", "inside");
  (void)::link(std::string(bytes).c_str(), "hard");
  (void)::mkfifo("fifo", 0600);
  (void)::mknod("loop", S_IFBLK | 0600, makedev(7, 0));
  int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (socket_fd >= 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "sock");
    (void)::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(socket_fd);
  }
  return quor::Ok{};
}

}  // namespace

StandInReader stand_in_reader_from_environment() {
  const char* chosen = std::getenv(kStandInReaderVariable);
  if (chosen != nullptr && std::string_view(chosen) == "spawn") return spawning_reader;
  if (chosen != nullptr && std::string_view(chosen) == "reach") return reaching_reader;
  if (chosen != nullptr && std::string_view(chosen) == "write") return writing_reader;
  if (chosen != nullptr && std::string_view(chosen) == "make") return making_reader;
  return nullptr;
}

}  // namespace quor_test
