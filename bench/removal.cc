// What a package removal costs beside a large package database: the user tree's
// tlpkg/texlive.tlpdb is made 200 MiB long (packages with run files, documentation files, long
// descriptions and font maps, as tlmgr writes them), and a package with a record of 40 files,
// one of which the database lists too, is removed through POST /api/case/packages/remove of the
// service running in this process. Prints the processor seconds of the service and of its
// children, this process's peak memory (VmHWM) before and after and the largest child's, the wall
// time, the answer, and whether the file the database lists stayed. Goal: at most 10 s of
// processor time and 256 MiB of peak memory.
//
// Usage: bench/removal [MiB]   the database's size, 200 by default
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_service.h"
#include "bench_util.h"
#include "core/toolenv.h"
#include "texlive/container.h"

namespace fs = std::filesystem;

namespace {

// Writes a database of about `bytes` bytes, a package block at a time; whether it was written.
bool write_database(const fs::path& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out << "name 00texlive.installation\ncategory TLCore\ndepend setting_usertree:1\n\n";
  uint64_t written = 0;
  for (uint64_t n = 0; written < bytes && out; ++n) {
    const std::string name = "pkg" + std::to_string(n);
    std::string block = "name " + name + "\ncategory Package\nrevision 6" + std::to_string(n % 9999) +
                        "\nshortdesc The " + name + " package\ncontainersize 12345\n";
    for (int i = 0; i < 6; ++i) {
      block += "longdesc The package " + name +
               " provides macros and environments that a document may load; this line only "
               "makes the description as long as real ones are.\n";
    }
    if (n % 50 == 0) block += "execute addMap " + name + ".map\n";
    block += "docfiles size=40\n";
    for (int i = 0; i < 5; ++i) {
      block += " RELOC/doc/latex/" + name + "/" + name + "-doc" + std::to_string(i) +
               ".pdf details=\"Package documentation\" language=\"en\"\n";
    }
    block += "runfiles size=12\n";
    for (int i = 0; i < 10; ++i) {
      block += " RELOC/tex/latex/" + name + "/" + name + "-part" + std::to_string(i) + ".sty\n";
    }
    block += "\n";
    out << block;
    written += block.size();
  }
  // The file a record package shares with the database.
  out << "name shared\ncategory Package\nrevision 1\nrunfiles size=1\n RELOC/tex/latex/shared/shared.sty\n";
  out.close();
  return static_cast<bool>(out);
}

uint64_t children_peak() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  fs::path base = make_bench_folder("quor-bench-removal-");
  if (base.empty()) return 1;
  const fs::path home = base / "user" / "texmf";
  fs::create_directories(home / "tlpkg");
  fs::create_directories(base / "data");
  setenv("QUOR_HOME", (base / "data").c_str(), 1);
  setenv("HOME", base.c_str(), 1);
  quor::ToolEnv env;
  env.vars = {{"TEXMFHOME", home.string()}};
  env.path = "/usr/bin:/bin";
  env.managed = true;
  quor::set_tool_env(env);
  ServiceHere service = start_service_here();
  if (!service.client) return 1;
  quor::set_tool_env(env);

  if (!write_database(home / "tlpkg" / "texlive.tlpdb", mib << 20)) return 1;
  std::vector<std::string> files = {"tex/latex/shared/shared.sty"};
  for (int i = 0; i < 39; ++i) files.push_back("tex/latex/snappk/f" + std::to_string(i) + ".sty");
  for (const std::string& file : files) {
    fs::create_directories((home / file).parent_path());
    std::ofstream(home / file) << "% " << file << "\n";
  }
  if (quor::write_package_record(home, "snappk", files)) return 1;

  const uint64_t peak_before = peak_memory_of();
  const uint64_t child_before = children_peak();
  const CpuSeconds cpu_before = cpu_seconds_now();
  const auto start = std::chrono::steady_clock::now();
  auto res = service.client->Post("/api/case/packages/remove", R"({"packages":["snappk"]})",
                                   "application/json");
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const CpuSeconds cpu_after = cpu_seconds_now();
  const uint64_t peak_after = peak_memory_of();

  const double cpu = (cpu_after.self - cpu_before.self) + (cpu_after.children - cpu_before.children);
  std::printf("removal beside a %llu MiB database: %d, shared file %s\n",
              static_cast<unsigned long long>(mib), res ? res->status : 0,
              fs::exists(home / files[0]) ? "kept" : "deleted");
  std::printf("  CPU %.2f s (service %.2f s, children %.2f s), wall %.2f s (goal: CPU <= 10 s)\n",
              cpu, cpu_after.self - cpu_before.self, cpu_after.children - cpu_before.children, wall);
  std::printf("  peak memory: service %.0f MiB (before the removal %.0f MiB), largest child %.0f MiB"
              " (before the removal %.0f MiB) (goal <= 256 MiB)\n",
              peak_after / 1048576.0, peak_before / 1048576.0, children_peak() / 1048576.0,
              child_before / 1048576.0);
  fs::remove_all(base);
  std::fflush(stdout);
  _exit(res && res->status == 200 ? 0 : 1);  // the service thread runs until the process ends
}
