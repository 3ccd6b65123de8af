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
// With --sizes, only the cost of ordinary large uploads unpacked in a child: a ZIP of 9,000
// small files and a tar.gz of 480 MiB of text (just under the content limit), median of 3 runs,
// CPU milliseconds of this process and its children and wall milliseconds. With a FOLDER after
// --sizes, the two archives are also written there (files-9000.zip, text-480mib.tar.gz), for
// bench/archive_cost.
//
// Usage: bench/unpack_child [--quick | --sizes [FOLDER]]   --quick leaves out the costliest
//                                                           in-process runs
#include <sys/resource.h>
#include <zip.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// A ZIP of `count` small .tex files in 30 folders, as libzip writes it.
std::string many_files_zip(int count) {
  fs::path dir = make_bench_folder("quor-bench-zip-");
  const fs::path file = dir / "many.zip";
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    texts.push_back("% file " + std::to_string(i) + "\n" + kMain);
    const std::string name = (i == 0 ? std::string("main.tex")
                                     : "part" + std::to_string(i % 30) + "/f" +
                                           std::to_string(i) + ".tex");
    zip_source_t* source =
        zip_source_buffer(archive, texts.back().data(), texts.back().size(), 0);
    zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  }
  zip_close(archive);
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return bytes;
}

// A tar.gz of `mib` MiB of LaTeX-like text in files of 8 MiB, and main.tex.
std::string text_archive(uint64_t mib) {
  std::string line = "\\section{Text} Lorem ipsum dolor sit amet, consectetur adipiscing elit.\n";
  std::string text;
  text.reserve(size_t{8} << 20);
  for (int i = 0; text.size() + line.size() <= (size_t{8} << 20); ++i) {
    text += line;
    line[10] = static_cast<char>('a' + i % 26);
  }
  text.resize(size_t{8} << 20, '\n');
  std::string tar = entry("main.tex", '0', kMain);
  for (uint64_t i = 0; i < mib / 8; ++i) tar += entry("text/t" + std::to_string(i) + ".tex", '0', text);
  return gzip(tar_end(tar));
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
  if (argc > 1 && std::strcmp(argv[1], "--sizes") == 0) {
    struct Upload {
      const char* name;
      std::string bytes;
    };
    const Upload uploads[] = {{"9,000-file zip", many_files_zip(9000)},
                              {"480 MiB text tar.gz", text_archive(480)}};
    if (argc > 2) {
      std::ofstream(fs::path(argv[2]) / "files-9000.zip", std::ios::binary) << uploads[0].bytes;
      std::ofstream(fs::path(argv[2]) / "text-480mib.tar.gz", std::ios::binary)
          << uploads[1].bytes;
    }
    std::printf("%-22s %10s  %-28s %-28s\n", "upload", "bytes", "in process cpu/wall ms",
                "child cpu/wall ms (median of 3)");
    for (const Upload& upload : uploads) {
      double cost[2][2];
      for (bool child : {false, true}) {
        std::vector<double> wall, cpu;
        for (int i = 0; i < 3; ++i) {
          Cost one = run_once(child, quor::UnpackKind::kProject, upload.bytes);
          if (one.answer != "ok") std::printf("  answer: %s\n", one.answer.c_str());
          wall.push_back(one.wall * 1000);
          cpu.push_back(one.cpu * 1000);
        }
        cost[child][0] = median_ms(cpu);
        cost[child][1] = median_ms(wall);
      }
      std::printf("%-22s %10zu  %8.0f/%8.0f               %8.0f/%8.0f\n", upload.name,
                  upload.bytes.size(), cost[0][0], cost[0][1], cost[1][0], cost[1][1]);
      std::fflush(stdout);
    }
    return 0;
  }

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
