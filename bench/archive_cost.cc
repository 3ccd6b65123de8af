// The unpacker's cost on archives shaped to exhaust it, beside a peer tool on the same archive:
// sparse maps of empty chunks (GNU tar), names of 3.8 KB in "L" records (GNU tar), a file 1,900
// folders deep (GNU tar), ZIPs whose central directory is nearly all names (unzip), empty folders
// 1,980 levels deep on paths of their own and files that alternate between two such folders
// (GNU tar), decoy end records and central records of 16,383 empty extra fields (unzip), and
// content of exactly the import limit. For each, the CPU seconds, the growth of the peak
// resident memory and the disk used of the unpacking as the project import does it
// (unpack_archive, archive_root, has_tex_deep), or as the snapshot import does (read_tar_archive
// under the snapshot limits), against the archive's size, with the unpacker's counts (folders
// made and opened, directory records read), and the peer's CPU seconds and peak memory. The peer
// runs with a limit of 120 CPU seconds, the unpacking with one of 300. Build the same file
// against another checkout to compare the unpacker before and after a change (with
// -DQUOR_BENCH_NO_COUNTS where the unpacker has no counts).
//
// Usage: bench/archive_cost [FOLDER] [ARCHIVE...]   the archives of tests/fixtures/make-archives
//                                      --shapes --large in FOLDER, or made afresh; only those
//                                      named when some are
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
  std::string counts;   // the unpacker's counts, when it has them
};

// The bytes of disk the files and folders below `folder` take, as du counts them.
uint64_t disk_used(const fs::path& folder) {
  std::string command = "du -sk '" + folder.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  unsigned long long kib = 0;
  if (std::fscanf(pipe, "%llu", &kib) != 1) kib = 0;
  ::pclose(pipe);
  return kib * 1024;
}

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
    rlimit cpu{300, 300};
    ::setrlimit(RLIMIT_CPU, &cpu);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    reset_peak_memory_of();
    const uint64_t before = peak_memory_of();
    const double start = cpu_self();
#ifndef QUOR_BENCH_NO_COUNTS
    quor::UnpackCounts counts;
    quor::Status status =
        snapshot ? quor::read_tar_archive(bytes, target, {.max_bytes = 4294967296, .max_entries = 100000},
                                          &counts)
                 : quor::unpack_archive(bytes, target, quor::kImportLimits, &counts);
    std::string counted = std::to_string(counts.folders_made) + "/" +
                          std::to_string(counts.folders_opened) + "/" +
                          std::to_string(counts.directory_records);
#else
    quor::Status status = snapshot ? quor::read_tar_archive(bytes, target, 4294967296, 100000)
                                   : quor::unpack_archive(bytes, target);
    std::string counted = "-";
#endif
    if (status && !snapshot) (void)quor::has_tex_deep(quor::archive_root(target));
    std::string code = status ? std::string("ok") : status.fail().code;
    if (!status && status.fail().params.contains("limit")) code += "(work)";
    std::string report = std::to_string(cpu_self() - start) + " " +
                         std::to_string(std::max(peak_memory_of(), before) - before) + " " +
                         code + " " + counted;
    if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Cost cost;
  char answer[128] = "";
  char counted[128] = "";
  unsigned long long peak = 0;
  if (std::sscanf(report.c_str(), "%lf %llu %127s %127s", &cost.cpu, &peak, answer, counted) !=
      4) {
    cost.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    cost.answer = WIFSIGNALED(status) ? "killed by " + std::to_string(WTERMSIG(status)) : "no report";
    return cost;
  }
  cost.peak = peak;
  cost.answer = answer;
  cost.counts = counted;
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = make_bench_folder("quor-bench-archive-");
  if (base.empty()) return 1;
  fs::path archives = argc > 1 ? fs::path(argv[1]) : base / "archives";
  if (argc <= 1) {
    std::string make = "python3 '" QUOR_SOURCE_DIR "/tests/fixtures/make-archives' '" +
                       archives.string() + "' --shapes --large";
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
      {"deep-folders-8.tar.gz", false, {"tar", "-xzf"}},
      {"deep-folders-50.tar.gz", false, {"tar", "-xzf"}},
      {"deep-folders-500.tar.gz", false, {"tar", "-xzf"}},
      {"deep-folders-50-notex.tar.gz", false, {"tar", "-xzf"}},
      {"deep-alternate.tar.gz", false, {"tar", "-xzf"}},
      {"deep-alternate-5000.tar.gz", false, {"tar", "-xzf"}},
      {"deep-alternate-5000.tar.gz", true, {"tar", "-xzf"}},
      {"decoy-1000-1489.zip", false, {"unzip", "-qq", "-o"}},
      {"decoy-1000-2977.zip", false, {"unzip", "-qq", "-o"}},
      {"decoy-10000-2977.zip", false, {"unzip", "-qq", "-o"}},
      {"decoy-65535-2977.zip", false, {"unzip", "-qq", "-o"}},
      {"extra-fields-300.zip", false, {"unzip", "-qq", "-o"}},
      {"extra-fields-3000.zip", false, {"unzip", "-qq", "-o"}},
      {"limit-exact.zip", false, {"unzip", "-qq", "-o"}},
      {"limit-folders.tar.gz", false, {"tar", "-xzf"}},
      // Ordinary large uploads, which bench/unpack_child --sizes FOLDER writes.
      {"files-9000.zip", false, {"unzip", "-qq", "-o"}},
      {"text-480mib.tar.gz", false, {"tar", "-xzf"}},
  };
  std::vector<std::string> only(argv + std::min(argc, 2), argv + argc);
  std::printf("%-28s %10s | %8s %10s %10s %-22s %-18s | %8s %10s %s\n", "archive", "size",
              "CPU s", "peak MiB", "disk MiB", "answer", "made/opened/recs", "peer s", "peer MiB",
              "peer");
  int index = 0;
  for (const Shape& shape : shapes) {
    if (!only.empty() && std::find(only.begin(), only.end(), shape.archive) == only.end()) {
      continue;
    }
    fs::path path = archives / shape.archive;
    fs::path target = base / ("quor-" + std::to_string(index));
    fs::create_directories(target);
    Cost quor_cost = unpack_in_child(path, target, shape.snapshot);
    uint64_t disk = disk_used(target);
    fs::path peer_target = base / ("peer-" + std::to_string(index++));
    fs::create_directories(peer_target);
    std::vector<std::string> peer = shape.peer;
    peer.push_back(path.string());
    Cost peer_cost = run_peer(peer, peer_target);
    std::printf("%-28s %10ju | %8.2f %10.1f %10.1f %-22s %-18s | %8.2f %10.1f %s\n",
                (std::string(shape.archive) + (shape.snapshot ? " (snap)" : "")).c_str(),
                static_cast<uintmax_t>(fs::file_size(path)), quor_cost.cpu,
                quor_cost.peak / 1048576.0, disk / 1048576.0, quor_cost.answer.c_str(),
                quor_cost.counts.c_str(), peer_cost.cpu, peer_cost.peak / 1048576.0,
                (shape.peer[0] + " " + peer_cost.answer).c_str());
    std::fflush(stdout);
    run_quiet({"rm", "-rf", target.string(), peer_target.string()});
  }
  run_quiet({"rm", "-rf", base.string()});
  return 0;
}
