// What the font name map's refresh costs the imports, installs and removals of the managed tree
// beside a full font tree: the service in this process on 127.0.0.1 with a fresh user tree whose
// TEXMFDIST is the local test repository's view of Debian's texmf-dist (every OpenType and
// TrueType font of it, about 1,800 files). Each line: the request's wall time, the processor
// time of this process (the service) and of its children during it, and, where the library
// counts them, the font folders the refresh listed and the font files it opened. First the
// service's start-up refresh (the data folder's first: it reads every font), then: snapshots of
// one 2-byte .sty, installs of a .sty package and of a Type 1 font package from the repository,
// a snapshot that brings one OpenType font, and the removal of that package. Built against an
// older library (one without font_map_work) it gives the figures before a change.
//
// Before that, the start of a service whose map is current: a fresh process (this program run
// again) builds the map once, which ends at the stamp after reading what the map knows from the
// tree's kept file. Once with Debian's TeX Live alone (its 972 families), once with a user tree
// of made fonts besides, 10,000 families in all. Each line: the build's wall and processor time
// and the process's peak resident memory during it (VmHWM after clearing it), with its growth
// over the resident memory just before.
//
// Usage: bench/font_refresh [--starts-only]
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/support/sfnt_builder.h"
#include "../tests/support/snapshot_archive.h"
#include "../tests/support/texlive_repo.h"
#include "bench_util.h"
#include "bench_service.h"
#include "core/toolenv.h"
#include "library/unpack_child.h"
#include "service/server.h"
#include "service/unpack_hooks.h"
#include "tex/fontmap.h"
#if __has_include("tex/fontmap_known.h")
#include "tex/fontmap_known.h"
#define QUOR_BENCH_FONT_WORK 1
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `request` and prints what it cost.
template <class F>
void measure(const char* what, F request) {
  const CpuSeconds before = cpu_seconds_now();
#ifdef QUOR_BENCH_FONT_WORK
  const quor::FontMapWork work_before = quor::font_map_work();
#endif
  const auto start = Clock::now();
  std::string answer = request();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const CpuSeconds after = cpu_seconds_now();
  std::printf("%-52s %-4s wall %6.2f s  service %5.2f s  children %6.2f s", what, answer.c_str(),
              wall, after.self - before.self, after.children - before.children);
#ifdef QUOR_BENCH_FONT_WORK
  const quor::FontMapWork work = quor::font_map_work();
  std::printf("  folders listed %4llu  font files opened %4llu",
              static_cast<unsigned long long>(work.folders_listed - work_before.folders_listed),
              static_cast<unsigned long long>(work.files_read - work_before.files_read));
#endif
  std::printf("\n");
  std::fflush(stdout);
}

constexpr const char* kStartArg = "--map-start";
constexpr const char* kReadKeptArg = "--read-kept";

// The resident memory (VmRSS) of this process in bytes.
uint64_t resident_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The child: one build of the map for the data folder `data` and the user tree `home`, as the
// start of a service makes it; prints its figures on one line.
int map_start_child(const fs::path& data, const fs::path& home) {
  setenv("QUOR_HOME", data.c_str(), 1);
  quor::ToolEnv env;
  env.vars = {{"TEXMFHOME", home.string()},
              {"TEXMFVAR", (home.parent_path() / "var").string()},
              {"TEXMFCONFIG", (home.parent_path() / "config").string()}};
  quor::set_tool_env(env);
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  const uint64_t resident = resident_memory();
  const CpuSeconds before = cpu_seconds_now();
  const auto start = Clock::now();
  const bool built = quor::build_fontspec_map().has_value();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const CpuSeconds after = cpu_seconds_now();
  const uint64_t peak = peak_memory_of();
  std::printf("wall %7.1f ms  cpu %7.1f ms  peak %6.1f MiB  growth %6.1f MiB%s\n", wall * 1e3,
              (after.self - before.self) * 1e3, peak / 1048576.0,
              (peak > resident ? peak - resident : 0) / 1048576.0, built ? "" : "  (no map)");
  return built ? 0 : 1;
}

// The child: reads the kept file of the map tree `tree` alone, as a start does before the build
// uses it.
int read_kept_child(const fs::path& tree) {
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  const uint64_t resident = resident_memory();
  const CpuSeconds before = cpu_seconds_now();
  const auto start = Clock::now();
  { quor::KnownFontsHold known(tree); }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const CpuSeconds after = cpu_seconds_now();
  const uint64_t peak = peak_memory_of();
  std::printf("%.1f MiB read: wall %7.1f ms  cpu %7.1f ms  peak %6.1f MiB  growth %6.1f MiB\n",
              fs::file_size(tree / quor::kKnownFontsFile) / 1048576.0, wall * 1e3,
              (after.self - before.self) * 1e3, peak / 1048576.0,
              (peak > resident ? peak - resident : 0) / 1048576.0);
  return 0;
}

// Runs this program as one of the children above with `args` and gives its line.
std::string run_child(const fs::path& folder, const std::vector<std::string>& args) {
  const fs::path out = folder / "child.out";
  std::vector<std::string> argv = {fs::read_symlink("/proc/self/exe").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const bool ok = run_to_file(argv, out);
  std::string line = read_whole(out);
  fs::remove(out);
  if (!ok) line += " (the child failed)";
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The start of a service whose map is current, with the made fonts of `made_families` families
// in the user tree besides the TeX trees' own.
void measure_starts(const fs::path& base, int made_families) {
  const fs::path root = base / ("starts-" + std::to_string(made_families));
  const fs::path home = root / "user" / "texmf";
  const fs::path data = root / "data";
  fs::create_directories(home);
  fs::create_directories(data);
  for (int i = 0; i < made_families; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Bench Made %05d", i);
    const std::u16string family(name, name + std::strlen(name));
    const fs::path folder = home / "fonts/opentype/made" / ("f" + std::to_string(i / 100));
    fs::create_directories(folder);
    std::ofstream(folder / ("BenchMade" + std::to_string(i) + "-Regular.otf"), std::ios::binary)
        << quor_test::sfnt::simple_font(family, u"Regular");
  }
  // What was read within moments of its last change is not kept: the fonts settle first.
  std::this_thread::sleep_for(
      std::chrono::milliseconds(quor::kSettleNanoseconds / 1'000'000 + 500));
  auto map_start = [&] { return run_child(root, {kStartArg, data.string(), home.string()}); };
  std::printf("  first build (reads every font): %s\n", map_start().c_str());
  size_t written = 0;
  for (const auto& entry : fs::directory_iterator(data / "fontspec/tex/latex/quor-fontspec")) {
    written += entry.is_regular_file();
  }
  const uintmax_t kept = fs::file_size(data / "fontspec" / quor::kKnownFontsFile);
  std::printf("  %zu family files written, kept file %.1f KiB\n", written, kept / 1024.0);
  for (int i = 0; i < 3; ++i) std::printf("  start %d: %s\n", i + 1, map_start().c_str());
  std::printf("  the kept file alone: %s\n",
              run_child(root, {kReadKeptArg, (data / "fontspec").string()}).c_str());
  std::fflush(stdout);
}

// Reading a planted kept file just within the bound: the valid file of the TeX Live map with a
// member the layout does not know, filled with `element`, in front.
void measure_planted(const fs::path& base, const char* what, const std::string& element) {
  const fs::path valid = base / "starts-0" / "data" / "fontspec" / quor::kKnownFontsFile;
  const std::string rest = "," + read_whole(valid).substr(1);
  std::string text = "{\"more\":[" + element;
  while (text.size() + 1 + element.size() + 1 + rest.size() <= quor::kKnownFontsLimit) {
    text += ',';
    text += element;
  }
  text += ']' + rest;
  const fs::path planted = base / "planted";
  fs::create_directories(planted);
  std::ofstream(planted / quor::kKnownFontsFile, std::ios::binary) << text;
  std::printf("  %-16s %s\n", what, run_child(base, {kReadKeptArg, planted.string()}).c_str());
  fs::remove_all(planted);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == quor::kUnpackChildArg) {
    return quor::unpack_child_main(argc, argv, quor::unpack_child_hooks());
  }
  if (argc == 4 && std::string(argv[1]) == kStartArg) return map_start_child(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == kReadKeptArg) return read_kept_child(argv[2]);
  fs::path base = make_bench_folder("quor-bench-font-refresh-");
  if (base.empty()) return 1;
  setenv("HOME", base.c_str(), 1);
  std::printf("start with a current map, Debian's TeX Live alone:\n");
  measure_starts(base, 0);
  std::printf("start with a current map, 10,000 families (9,028 made besides TeX Live's 972):\n");
  measure_starts(base, 9028);
  std::printf("a planted kept file of 8 MiB, read alone:\n");
  measure_planted(base, "empty objects", "{}");
  measure_planted(base, "strings", "\"a\"");
  measure_planted(base, "arrays", "[]");
  if (argc > 1 && std::string(argv[1]) == "--starts-only") {
    fs::remove_all(base);
    return 0;
  }
  fs::path repo = quor_test::build_local_repository(QUOR_SOURCE_DIR,
                                                    fs::path(QUOR_BINARY_DIR) / "texlive-repo");
  quor_test::RepoServer server(QUOR_SOURCE_DIR, repo / "tlnet");
  fs::path data = base / "data";
  quor_test::write_repository_data_folder(data, server.url(),
                                          R"({"eurosym.sty":"eurosym","ytableau.sty":"ytableau"})");
  setenv("QUOR_HOME", data.c_str(), 1);
  setenv("HOME", base.c_str(), 1);
  quor_test::ManagedTexLayout tex(base / "tex", repo);
  tex.init_user_tree();
  quor::set_tool_env(tex.tool_env(true));

  const auto started = Clock::now();
  const CpuSeconds before_start = cpu_seconds_now();
  ServiceHere service = start_service_here();
  if (!service.client) return 1;
  httplib::Client& client = *service.client;
  // The start-up refresh ends with the tree's stamp written; then the tree cache is set.
  while (!fs::exists(data / "fontspec" / ".stamp")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const CpuSeconds after_start = cpu_seconds_now();
  std::printf("start-up refresh (the data folder's first)                 wall %6.2f s  service "
              "%5.2f s  children %6.2f s\n",
              std::chrono::duration<double>(Clock::now() - started).count() - 1.0,
              after_start.self - before_start.self, after_start.children - before_start.children);

  auto post = [&](const std::string& path, const std::string& body, const char* type) {
    auto res = client.Post(path.c_str(), body, type);
    if (res && res->status != 200) std::fprintf(stderr, "%s: %s\n", path.c_str(), res->body.c_str());
    return res ? std::to_string(res->status) : std::string("none");
  };
  for (int i = 0; i < 3; ++i) {
    const std::string name = "onesty" + std::to_string(i);
    const std::string archive =
        quor_test::one_package_snapshot(name, {{"tex/latex/" + name + "/" + name + ".sty", "%\n"}});
    measure(("snapshot of one 2-byte .sty (" + std::to_string(archive.size()) + " bytes)").c_str(),
            [&] { return post("/api/case/snapshot/import", archive, "application/octet-stream"); });
  }
  for (const char* package : {"ytableau", "eurosym"}) {
    measure((std::string("install of ") + package + " from the local repository").c_str(), [&] {
      return post("/api/case/install", json{{"packages", {package}}}.dump(), "application/json");
    });
  }
  const std::string font = read_whole(
      "/usr/share/texlive/texmf-dist/fonts/opentype/public/fandol/FandolFang-Regular.otf");
  const std::string with_font =
      quor_test::one_package_snapshot("onefont", {{"fonts/opentype/public/onefont/OneFont-Regular.otf", font}});
  measure("snapshot that brings one OpenType font", [&] {
    return post("/api/case/snapshot/import", with_font, "application/octet-stream");
  });
  measure("removal of that package", [&] {
    return post("/api/case/packages/remove", R"({"packages":["onefont"]})", "application/json");
  });
  measure("removal of ytableau", [&] {
    return post("/api/case/packages/remove", R"({"packages":["ytableau"]})", "application/json");
  });

  // A real snapshot: 13 packages of Debian's texmf-dist, fonts among them.
  const fs::path dist = "/usr/share/texlive/texmf-dist";
  const std::vector<std::pair<std::string, std::vector<std::string>>> real = {
      {"pgf", {"tex/latex/pgf", "tex/generic/pgf"}},
      {"babel", {"tex/generic/babel"}},
      {"beamer", {"tex/latex/beamer"}},
      {"biblatex", {"tex/latex/biblatex"}},
      {"psnfss", {"tex/latex/psnfss"}},
      {"pgfplots", {"tex/latex/pgfplots", "tex/generic/pgfplots"}},
      {"koma-script", {"tex/latex/koma-script"}},
      {"tools", {"tex/latex/tools"}},
      {"fira", {"fonts/opentype/public/fira"}},
      {"montserrat", {"fonts/opentype/public/montserrat"}},
      {"cm-unicode", {"fonts/opentype/public/cm-unicode"}},
      {"libertinus-fonts", {"fonts/opentype/public/libertinus-fonts"}},
      {"amsfonts", {"fonts/type1/public/amsfonts", "fonts/tfm/public/amsfonts"}},
  };
  std::vector<std::pair<std::string, quor_test::PackageFiles>> packages;
  size_t file_count = 0;
  for (const auto& [name, folders] : real) {
    quor_test::PackageFiles files;
    for (const std::string& folder : folders) {
      std::vector<fs::path> found;
      for (const auto& entry : fs::recursive_directory_iterator(dist / folder)) {
        if (entry.is_regular_file() && !entry.is_symlink()) found.push_back(entry.path());
      }
      std::sort(found.begin(), found.end());
      for (const fs::path& file : found) {
        files.emplace_back(file.lexically_relative(dist).generic_string(), read_whole(file));
      }
    }
    file_count += files.size();
    packages.emplace_back(name, std::move(files));
  }
  const std::string snapshot = quor_test::packages_snapshot(packages);
  measure(("real snapshot of 13 packages (" + std::to_string(file_count) + " files, " +
           std::to_string(snapshot.size() >> 20) + " MiB)")
              .c_str(),
          [&] { return post("/api/case/snapshot/import", snapshot, "application/octet-stream"); });
  measure("removal of the 13 packages", [&] {
    json names = json::array();
    for (const auto& [name, folders] : real) names.push_back(name);
    return post("/api/case/packages/remove", json{{"packages", names}}.dump(), "application/json");
  });
  fs::remove_all(base);
  std::fflush(stdout);
  _exit(0);  // the service thread runs until the process ends
}
