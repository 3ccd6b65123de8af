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
// Usage: bench/font_refresh
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/support/snapshot_archive.h"
#include "../tests/support/texlive_repo.h"
#include "bench_util.h"
#include "bench_service.h"
#include "core/toolenv.h"
#include "library/unpack_child.h"
#include "service/server.h"
#include "service/unpack_hooks.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == quor::kUnpackChildArg) {
    return quor::unpack_child_main(argc, argv, quor::unpack_child_hooks());
  }
  fs::path base = make_bench_folder("quor-bench-font-refresh-");
  if (base.empty()) return 1;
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
