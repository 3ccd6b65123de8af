// What unpacking in a child process costs and what it bounds. First the start cost: a small
// tar.gz imported as the project import unpacks it, in this process (unpack_archive, archive_root,
// has_tex_deep) and in a limited child (unpack_upload), median wall milliseconds and CPU
// milliseconds of this process and its children over 20 runs. Then archives made to be costly,
// each unpacked once both ways under the import's own limits: CPU seconds of this process plus
// its children, wall seconds and the answer. The archives: k empty folders each about 1,980
// levels deep on paths of their own, files alternating between two folders about 1,980 deep, and
// 448 MiB of zeros skipped as the data of a FIFO entry (and 4,032 MiB of them as a snapshot), and
// a file of 480 MiB of zeros, the largest content a small upload may hold.
//
// Usage: bench/unpack_child [--quick]   --quick leaves out the costliest in-process runs
#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/beneath.h"
#include "library/archive.h"
#include "library/tar.h"
#include "library/unpack_child.h"
#include "service/unpack_hooks.h"
#include "texlive/snapshot.h"

namespace fs = std::filesystem;

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// CPU seconds of this process and of its children that ended, so far.
double cpu_all() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
         seconds(children.ru_stime);
}

std::string gzip(const std::string& bytes) {
  std::string out;
  quor::StringOutput sink(out);
  quor::GzipOutput zip(sink);
  zip.write(bytes);
  zip.finish();
  return out;
}

std::string block(const std::array<char, 512>& header) { return {header.data(), header.size()}; }

// A tar entry named `name` (through an "L" record when longer than 100 bytes) of `type`.
std::string entry(const std::string& name, char type, const std::string& data = "") {
  std::string out;
  if (name.size() > 100) {
    out += block(quor::write_tar_header("././@LongLink", name.size() + 1, 'L'));
    std::string padded = name + '\0';
    padded.resize((padded.size() + 511) / 512 * 512, '\0');
    out += padded;
  }
  out += block(quor::write_tar_header(name, data.size(), type));
  std::string padded = data;
  padded.resize((padded.size() + 511) / 512 * 512, '\0');
  return out + padded;
}

std::string deep(const std::string& top, int levels) {
  std::string path = top;
  for (int i = 0; i < levels; ++i) path += "/a";
  return path;
}

const std::string kMain = "\\documentclass{article}\\begin{document}x\\end{document}\n";

std::string tar_end(std::string tar) { return tar + std::string(1024, '\0'); }

std::string deep_folders(int k) {
  std::string tar = entry("main.tex", '0', kMain);
  for (int i = 0; i < k; ++i) tar += entry(deep("d" + std::to_string(i), 1980) + "/", '5');
  return gzip(tar_end(tar));
}

std::string alternating_files(int n) {
  std::string tar = entry("main.tex", '0', kMain);
  for (int i = 0; i < n; ++i) {
    tar += entry(deep(i % 2 ? "x" : "y", 1980) + "/f" + std::to_string(i), '0', "x");
  }
  return gzip(tar_end(tar));
}

// `mib` MiB of zeros as the data of an entry of `type`: skipped for a FIFO ('6'), written for a
// regular file ('0').
std::string zeros_entry(uint64_t mib, char type = '6') {
  std::string out = gzip(block(quor::write_tar_header("zeros", mib << 20, type)));
  const std::string zeros = gzip(std::string(size_t{8} << 20, '\0'));
  for (uint64_t i = 0; i < mib / 8; ++i) out += zeros;
  return out + gzip(tar_end(entry("main.tex", '0', kMain)));
}

struct Cost {
  double cpu = 0;
  double wall = 0;
  std::string answer;
};

Cost measure(const std::function<quor::Status()>& work) {
  double cpu = cpu_all();
  auto start = std::chrono::steady_clock::now();
  quor::Status outcome = work();
  Cost cost;
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.cpu = cpu_all() - cpu;
  cost.answer = outcome ? "ok" : outcome.fail().code;
  return cost;
}

quor::Status in_process(quor::UnpackKind kind, const std::string& bytes, const fs::path& out) {
  if (kind == quor::UnpackKind::kSnapshot) {
    return quor::read_tar_archive(bytes, out, quor::kSnapshotMaxBytes, quor::kSnapshotMaxEntries);
  }
  if (quor::Status done = quor::unpack_archive(bytes, out); !done) return done;
  if (!quor::has_tex_deep(quor::archive_root(out))) return quor::new_fail("import.noTex", "");
  return quor::Ok{};
}

Cost run_once(bool child, quor::UnpackKind kind, const std::string& bytes) {
  fs::path dir = make_bench_folder("quor-bench-unpack-");
  fs::path out = dir / "out";
  fs::create_directory(out);
  Cost cost = measure([&] {
    return child ? quor::unpack_upload(kind, bytes, dir / "upload", out)
                 : in_process(kind, bytes, out);
  });
  std::error_code ec;
  fs::remove_all(dir, ec);
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == quor::kUnpackChildArg) {
    return quor::unpack_child_main(argc, argv, quor::unpack_child_hooks());
  }
  quor::unpack_child_program();
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;

  std::string small = gzip(tar_end(entry("paper/main.tex", '0', kMain) +
                                    entry("paper/refs.bib", '0', "@misc{a,title={A}}\n")));
  std::printf("start cost, small tar.gz (%zu bytes), median of 20\n", small.size());
  for (bool child : {false, true}) {
    std::vector<double> wall, cpu;
    for (int i = 0; i < 20; ++i) {
      Cost cost = run_once(child, quor::UnpackKind::kProject, small);
      wall.push_back(cost.wall * 1000);
      cpu.push_back(cost.cpu * 1000);
    }
    std::printf("  %-10s wall %7.2f ms  cpu %7.2f ms\n", child ? "child" : "in process",
                median_ms(wall), median_ms(cpu));
  }

  struct Case {
    std::string name;
    quor::UnpackKind kind;
    std::string bytes;
    bool costly_in_process;
  };
  {
    // What the service spends on removing the tree a child left: the 99,000 folders of
    // "50 folders 1,980 deep" made in this process, then removed as a failed import removes them.
    fs::path dir = make_bench_folder("quor-bench-unpack-");
    fs::create_directory(dir / "out");
    (void)in_process(quor::UnpackKind::kProject, deep_folders(50), dir / "out");
    Cost removal = measure([&] {
      quor::remove_tree_by_path(dir / "out");
      return quor::Status(quor::Ok{});
    });
    std::printf("\nremoval of 50 folders 1,980 deep: cpu %.2f s, wall %.2f s\n", removal.cpu,
                removal.wall);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::vector<Case> cases = {
      {"50 folders 1,980 deep", quor::UnpackKind::kProject, deep_folders(50), false},
      {"500 folders 1,980 deep", quor::UnpackKind::kProject, deep_folders(500), true},
      {"1,000 files alternating 1,980 deep", quor::UnpackKind::kProject, alternating_files(1000),
       false},
      {"4,990 files alternating 1,980 deep", quor::UnpackKind::kProject, alternating_files(4990),
       true},
      {"448 MiB skipped zeros", quor::UnpackKind::kProject, zeros_entry(448), false},
      {"480 MiB file of zeros written", quor::UnpackKind::kProject, zeros_entry(480, '0'), false},
      {"4,032 MiB skipped zeros, snapshot", quor::UnpackKind::kSnapshot, zeros_entry(4032), false},
  };
  std::printf("\n%-38s %10s  %-24s %-24s\n", "archive", "bytes", "in process cpu/wall answer",
              "child cpu/wall answer");
  for (const Case& c : cases) {
    std::string before = "(left out)";
    if (!(quick && c.costly_in_process)) {
      Cost cost = run_once(false, c.kind, c.bytes);
      char text[128];
      std::snprintf(text, sizeof text, "%6.2f/%6.2f s %s", cost.cpu, cost.wall, cost.answer.c_str());
      before = text;
    }
    Cost after = run_once(true, c.kind, c.bytes);
    std::printf("%-38s %10zu  %-24s %6.2f/%6.2f s %s\n", c.name.c_str(), c.bytes.size(),
                before.c_str(), after.cpu, after.wall, after.answer.c_str());
    std::fflush(stdout);
  }
  return 0;
}
