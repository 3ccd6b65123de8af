// Helpers the walk and project-list benchmarks share: a private work folder, the timing summary,
// running a peer tool from an argv, and the project with a large node_modules folder that both
// walk benchmarks measure against a pruning `find`.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

// A fresh folder from mkdtemp named after `prefix`, canonical; empty when it cannot be made.
inline std::filesystem::path make_bench_folder(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return fs::canonical(pattern);
}

// Processor seconds, user and system, of this process and of the children it has waited for.
struct CpuSeconds {
  double self = 0;
  double children = 0;
};
inline CpuSeconds cpu_seconds_now() {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return {seconds(self.ru_utime) + seconds(self.ru_stime),
          seconds(children.ru_utime) + seconds(children.ru_stime)};
}

// The peak resident memory (VmHWM) in bytes of the process `pid`, "self" for this one; 0 when it
// cannot be read, as once the process has ended.
inline uint64_t peak_memory_of(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// An empty file at `path` (truncated when it exists).
inline void touch(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

// The median of the samples (the upper one of an even count); `samples` must not be empty.
inline double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Runs argv (no shell; the program found on PATH) with standard output into `out`, which is
// created or truncated; true when it exited with status 0.
inline bool run_to_file(const std::vector<std::string>& args, const std::filesystem::path& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// run_to_file with standard output thrown away.
inline bool run_quiet(const std::vector<std::string>& args) {
  return run_to_file(args, "/dev/null");
}

// Fills `root` with a project of 500 .tex files in ten chapter folders next to a node_modules
// folder of 100,000 files in 1,000 packages, which the walk must skip.
inline void make_walk_project(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  for (int d = 0; d < 10; ++d) {
    fs::path dir = root / ("chapter" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 50; ++f) touch(dir / ("part" + std::to_string(f) + ".tex"));
  }
  for (int p = 0; p < 1000; ++p) {
    fs::path dir = root / "node_modules" / ("pkg" + std::to_string(p));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) touch(dir / ("file" + std::to_string(f) + ".js"));
  }
}

// The argv of a `find` that lists `root` to the walk's depth, pruning the names the walk skips.
inline std::vector<std::string> pruning_find(const std::filesystem::path& root) {
  std::vector<std::string> find = {"find", root.string(), "-mindepth", "1", "-maxdepth", "7", "("};
  for (const char* name :
       {".git", ".quor", "press", "target", ".DS_Store", "node_modules", ".quor-archived"}) {
    if (find.back() != "(") find.push_back("-o");
    find.insert(find.end(), {"-name", name});
  }
  find.insert(find.end(), {")", "-prune", "-o", "-print"});
  return find;
}
