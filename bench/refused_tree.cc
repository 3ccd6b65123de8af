// What a refused upload costs its caller: a snapshot of N empty files, each in a chain of three
// new folders, and no manifest, which the unpacking child unpacks whole and then refuses. For
// each: the time until the answer, the service's processor time, the children's up to the answer
// (the unpacking child) and until the tree is gone (the removal child, in the background), and
// when the tree was gone; beside it GNU `tar -xzf` of the same archive and `rm -rf` of what tar
// made (the peer tools). Then a small project import made while eight such snapshots are
// imported at once: how long it waited. With --backlog: a tiny project import alone, then
// beside a backlog of six such refused trees (answered two at a time) whose removal has just
// begun in the background, three times each, and how long the backlog took to go.
//
// Usage: bench/refused_tree [--quick|--backlog]   --quick leaves out the eight snapshots at once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/toolenv.h"
#include "library/import_routes.h"
#include "library/tar.h"
#include "library/unpack_child.h"
#include "service/unpack_hooks.h"
#include "texlive/snapshot_import.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using Cpu = CpuSeconds;
Cpu cpu_now() { return cpu_seconds_now(); }

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A gzip-compressed tar of `n` empty files, each in a chain of three new folders.
std::string refused_snapshot(int n) {
  std::string out;
  quor::StringOutput sink(out);
  quor::GzipOutput gzip(sink);
  quor::TarWriter tar(gzip);
  for (int i = 0; i < n; ++i) tar.add_file("texmf/a" + std::to_string(i) + "/b/c/f", "");
  tar.finish();
  gzip.finish();
  return out;
}

std::string import_answer(const std::string& archive, const fs::path& dir) {
  fs::create_directories(dir / "temp");
  fs::create_directories(dir / "tree");
  quor::Result<quor::SnapshotImport> result =
      quor::import_case_snapshot(archive, dir / "temp", dir / "tree");
  return result ? "ok" : result.fail().code;
}

// Waits until every tree set aside is removed; the seconds it took.
double wait_for_removals() {
  auto start = Clock::now();
  while (quor::unpack_child_counts().discards_pending > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return since(start);
}

void one_refused(int n, const fs::path& work) {
  const std::string archive = refused_snapshot(n);
  const fs::path dir = work / "one";
  Cpu before = cpu_now();
  auto start = Clock::now();
  std::string answer = import_answer(archive, dir);
  double answered = since(start);
  Cpu at_answer = cpu_now();
  double removed = answered + wait_for_removals();
  Cpu after = cpu_now();
  std::printf("%d files in 3 new folders each (%.0f KB): answer %s after %.2f s; service %.2f s "
              "CPU to the answer, %.2f s after it; unpacking child %.2f s CPU; removal child "
              "%.2f s CPU, tree gone after %.2f s\n",
              n, archive.size() / 1024.0, answer.c_str(), answered, at_answer.self - before.self,
              after.self - at_answer.self, at_answer.children - before.children,
              after.children - at_answer.children, removed);
  // The peers on the same archive.
  fs::create_directories(dir / "tar");
  std::ofstream(dir / "upload", std::ios::binary) << archive;
  Cpu tar_before = cpu_now();
  start = Clock::now();
  run_quiet({"tar", "-xzf", (dir / "upload").string(), "-C", (dir / "tar").string()});
  double tar_wall = since(start);
  Cpu tar_after = cpu_now();
  start = Clock::now();
  run_quiet({"rm", "-rf", (dir / "tar").string()});
  double rm_wall = since(start);
  std::printf("%*s GNU tar -xzf %.2f s CPU (wall %.2f s); rm -rf of its tree %.2f s CPU (wall "
              "%.2f s)\n",
              4, "", tar_after.children - tar_before.children, tar_wall,
              cpu_now().children - tar_after.children, rm_wall);
  std::fflush(stdout);
  fs::remove_all(dir);
}

// A tiny project: one .tex file, as a tar.gz.
std::string tiny_project() {
  std::string tiny;
  quor::StringOutput sink(tiny);
  quor::GzipOutput gzip(sink);
  quor::TarWriter tar(gzip);
  tar.add_file("main.tex", "\\documentclass{article}\\begin{document}x\\end{document}");
  tar.finish();
  gzip.finish();
  return tiny;
}

void small_import_beside(int n, int uploads, const fs::path& work) {
  const std::string archive = refused_snapshot(n);
  std::vector<std::future<std::string>> refused;
  for (int i = 0; i < uploads; ++i) {
    refused.push_back(std::async(std::launch::async, [&, i] {
      return import_answer(archive, work / ("many" + std::to_string(i)));
    }));
  }
  while (quor::unpack_child_counts().running < quor::kUnpackChildSlots) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string tiny = tiny_project();
  fs::create_directories(work / "library");
  auto start = Clock::now();
  quor::Result<std::string> imported = quor::import_project_task(work / "library", "tiny", quor::Upload(tiny));
  double waited = since(start);
  std::string answers;
  for (auto& done : refused) answers += done.get() + " ";
  double removed = wait_for_removals();
  std::printf("a tiny project import beside %d such snapshots at once: %s after %.2f s (%s); "
              "their trees gone %.2f s after the last answer\n",
              uploads, imported ? "201" : imported.fail().code.c_str(), waited, answers.c_str(),
              removed);
  std::fflush(stdout);
}

// Three tiny project imports, one after another: the median and the longest wall time, and the
// answers.
std::string three_tiny_imports(const fs::path& library, double& median, double& longest) {
  const std::string tiny = tiny_project();
  std::vector<double> walls;
  std::string answers;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    quor::Result<std::string> imported = quor::import_project_task(library, "tiny", quor::Upload(tiny));
    walls.push_back(since(start));
    answers += imported ? "201 " : imported.fail().code + " ";
  }
  std::sort(walls.begin(), walls.end());
  median = walls[1];
  longest = walls[2];
  return answers;
}

void small_import_beside_backlog(int n, int trees, const fs::path& work) {
  fs::create_directories(work / "library");
  double alone = 0, alone_longest = 0;
  std::string alone_answers = three_tiny_imports(work / "library", alone, alone_longest);
  const std::string archive = refused_snapshot(n);
  auto start = Clock::now();
  for (int i = 0; i < trees; i += 2) {
    std::vector<std::future<std::string>> two;
    for (int j = i; j < std::min(trees, i + 2); ++j) {
      two.push_back(std::async(std::launch::async, [&, j] {
        return import_answer(archive, work / ("backlog" + std::to_string(j)));
      }));
    }
    for (auto& done : two) done.get();
  }
  double answered = since(start);
  uint64_t pending = quor::unpack_child_counts().discards_pending;
  double beside = 0, beside_longest = 0;
  std::string beside_answers = three_tiny_imports(work / "library", beside, beside_longest);
  std::printf("a tiny project import alone: median %.3f s, longest %.3f s (%s)\n", alone,
              alone_longest, alone_answers.c_str());
  std::printf("%d refused snapshots of %d files answered two at a time after %.1f s; %llu trees "
              "waiting for removal\n",
              trees, n, answered, static_cast<unsigned long long>(pending));
  std::printf("the same import beside them: median %.3f s, longest %.3f s (%s), %.1f times alone\n",
              beside, beside_longest, beside_answers.c_str(), beside / alone);
  std::fflush(stdout);
  double removed = wait_for_removals();
  std::printf("the backlog gone %.1f s after the last import\n", removed);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == quor::kUnpackChildArg) {
    return quor::unpack_child_main(argc, argv, quor::unpack_child_hooks());
  }
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const bool backlog = argc > 1 && std::strcmp(argv[1], "--backlog") == 0;
  fs::path work = make_bench_folder("quor-bench-refused-");
  setenv("QUOR_HOME", (work / "data").c_str(), 1);
  quor::ToolEnv env;
  env.vars = {{"TEXMFHOME", (work / "one" / "tree").string()}};
  env.managed = true;
  quor::set_tool_env(env);

  if (backlog) {
    small_import_beside_backlog(50000, 6, work);
    fs::remove_all(work);
    return 0;
  }
  one_refused(50000, work);
  if (!quick) small_import_beside(50000, 8, work);
  fs::remove_all(work);
  return 0;
}
