// The unpacker's cost on archives shaped to exhaust it, beside a peer tool on the same archive:
// sparse maps of empty chunks (GNU tar), names of 3.8 KB in "L" records (GNU tar), a file 1,900
// folders deep (GNU tar) and ZIPs whose central directory is nearly all names (unzip). For each,
// the CPU seconds and the growth of the peak resident memory of the unpacking as the project
// import does it (unpack_archive, archive_root, has_tex_deep), or as the snapshot import does
// (read_tar_archive under the snapshot limits), against the archive's size, and the peer's CPU
// seconds and peak memory. The peer runs with a limit of 120 CPU seconds. Build the same file
// against another checkout to compare the unpacker before and after a change.
//
// Usage: bench/archive_cost [FOLDER]   the archives of tests/fixtures/make-archives --shapes in
//                                      FOLDER, or made afresh
#include <sys/resource.h>
#include <sys/time.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "library/archive.h"
#include "library/tar.h"

namespace fs = std::filesystem;

namespace {

// Resets the peak to the present resident memory.
void reset_peak_memory_of() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// User and system CPU seconds of this process so far.
double cpu_self() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Cost {
  double cpu = 0;       // seconds
  uint64_t peak = 0;    // bytes
  std::string answer;   // "ok" or the failure's code
};

// Runs argv in `cwd` under a limit of 120 CPU seconds: its CPU seconds, and its peak memory as
// last read before it ended (read every few milliseconds: the rusage of a child forked from this
// process would count this process's pages as well).
Cost run_peer(const std::vector<std::string>& argv, const fs::path& cwd) {
  Cost cost;
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit cpu{120, 120};
    ::setrlimit(RLIMIT_CPU, &cpu);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  // Before its exec the child's memory is this process's: only peaks read after it count.
  std::string program;
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, program);
    if (program == fs::path(argv[0]).filename().string().substr(0, 15)) {
      cost.peak = std::max(cost.peak, peak_memory_of(std::to_string(pid)));
    }
    ::usleep(2000);
  }
  cost.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  cost.answer = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                  : "signal " + std::to_string(WTERMSIG(status));
  return cost;
}

// Unpacks the archive at `path` into `target` in a child process of its own, as the snapshot
// import does when `snapshot`, else as the project import does: the CPU seconds and the growth
// of the peak memory of the unpacking alone (the archive read into memory before), and the
// answer.
Cost unpack_in_child(const fs::path& path, const fs::path& target, bool snapshot) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    reset_peak_memory_of();
    const uint64_t before = peak_memory_of();
    const double start = cpu_self();
    quor::Status status = snapshot ? quor::read_tar_archive(bytes, target, 4294967296, 100000)
                                   : quor::unpack_archive(bytes, target);
    if (status && !snapshot) (void)quor::has_tex_deep(quor::archive_root(target));
    std::string report = std::to_string(cpu_self() - start) + " " +
                         std::to_string(std::max(peak_memory_of(), before) - before) + " " +
                         (status ? std::string("ok") : status.fail().code);
    if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, n);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  Cost cost;
  char answer[128] = "";
  unsigned long long peak = 0;
  if (std::sscanf(report.c_str(), "%lf %llu %127s", &cost.cpu, &peak, answer) != 3) {
    cost.answer = "no report";
    return cost;
  }
  cost.peak = peak;
  cost.answer = answer;
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = make_bench_folder("quor-bench-archive-");
  if (base.empty()) return 1;
  fs::path archives = argc > 1 ? fs::path(argv[1]) : base / "archives";
  if (argc <= 1) {
    std::string make = "python3 '" QUOR_SOURCE_DIR "/tests/fixtures/make-archives' '" +
                       archives.string() + "' --shapes";
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "make-archives failed\n");
      return 1;
    }
  }
  struct Shape {
    const char* archive;
    bool snapshot;  // unpacked as the snapshot import does
    std::vector<std::string> peer;
  } shapes[] = {
      {"sparse-zero-map.tar.gz", false, {"tar", "-xzf"}},
      {"sparse-zero-data.tar.gz", false, {"tar", "-xzf"}},
      {"sparse-zero-blocks.tar.gz", false, {"tar", "-xzf"}},
      {"sparse-zero-map.quorcase", true, {"tar", "-xzf"}},
      {"long-names.tar.gz", false, {"tar", "-xzf"}},
      {"long-names.quorcase", true, {"tar", "-xzf"}},
      {"deep-file.tar", false, {"tar", "-xf"}},
      {"deep-beside.tar", false, {"tar", "-xf"}},
      {"long-names-cp437.zip", false, {"unzip", "-qq", "-o"}},
      {"long-names-flagged.zip", false, {"unzip", "-qq", "-o"}},
      {"long-names-ascii.zip", false, {"unzip", "-qq", "-o"}},
  };
  std::printf("%-28s %10s | %8s %10s %-20s | %8s %10s %s\n", "archive", "size", "CPU s",
              "peak MiB", "answer", "peer s", "peer MiB", "peer");
  int index = 0;
  for (const Shape& shape : shapes) {
    fs::path path = archives / shape.archive;
    fs::path target = base / ("quor-" + std::to_string(index));
    fs::create_directories(target);
    Cost quor_cost = unpack_in_child(path, target, shape.snapshot);
    fs::path peer_target = base / ("peer-" + std::to_string(index++));
    fs::create_directories(peer_target);
    std::vector<std::string> peer = shape.peer;
    peer.push_back(path.string());
    Cost peer_cost = run_peer(peer, peer_target);
    std::printf("%-28s %10ju | %8.2f %10.1f %-20s | %8.2f %10.1f %s\n", shape.archive,
                static_cast<uintmax_t>(fs::file_size(path)), quor_cost.cpu,
                quor_cost.peak / 1048576.0, quor_cost.answer.c_str(), peer_cost.cpu,
                peer_cost.peak / 1048576.0, (shape.peer[0] + " " + peer_cost.answer).c_str());
    std::fflush(stdout);
    run_quiet({"rm", "-rf", target.string(), peer_target.string()});
  }
  run_quiet({"rm", "-rf", base.string()});
  return 0;
}
