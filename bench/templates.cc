// Templates over HTTP beside `cp -a`: POST /api/templates/:id/use of a user template of 1,000
// files and 90 MiB (949 TeX sources and 50 PNG images) against `cp -a` of the same files, and
// POST /api/p/:id/template of the project made from it (copy, cleaning with its content checks,
// scan, store) against `cp -a` of that project (goals: use <= 1.2, save <= 2). Then GET
// /api/templates with 300 user templates in the store, a figure only. Prints medians and ratios.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "projects_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string meta(const std::string& name, int created) {
  return json{{"name", name}, {"category", "paper"}, {"entry", "main.tex"}, {"created", created},
              {"source", "project"}, {"files", 1}, {"bytes", 60},
              {"packages", json::array({"article.cls"})}, {"fonts", json::array()}}
      .dump(2);
}

// The big template: main.tex, 949 sources of 16 KiB in 19 chapter folders, 50 PNG files of
// 1.5 MiB: 1,000 files, about 90 MiB.
void make_big_template(const fs::path& folder) {
  write_file(folder / "template.json", meta("Big", 1));
  fs::path files = folder / "files";
  write_file(files / "main.tex", "\\documentclass{article}\n\\begin{document}\nx\n\\end{document}\n");
  std::string line = "Some sample text of a chapter, repeated to fill the file. 中文示例。\n";
  std::string source;
  while (source.size() < 16 * 1024) source += line;
  for (int i = 0; i < 949; ++i) {
    write_file(files / ("ch" + std::to_string(i % 19)) / ("part" + std::to_string(i) + ".tex"),
               source);
  }
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1536 * 1024 - 8, '\x42');
  for (int i = 0; i < 50; ++i) write_file(files / "figures" / ("f" + std::to_string(i) + ".png"), png);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  fs::path base = make_bench_folder("quor-bench-templates-");
  if (base.empty()) return 1;
  fs::path library = base / "data" / "quires";
  fs::path store = library / ".templates";
  make_big_template(store / "big");
  int status = 0;
  {
    BenchServer server(base);
    if (server.port == 0) {
      std::fprintf(stderr, "quor-server did not start\n");
      return 1;
    }
    httplib::Client client("127.0.0.1", server.port);
    client.set_read_timeout(300, 0);
    constexpr int kRounds = 5;
    std::vector<double> use_ms, cp_use_ms, save_ms, cp_save_ms;
    for (int i = 0; i < kRounds && status == 0; ++i) {
      std::string name = "use" + std::to_string(i);
      auto start = Clock::now();
      auto used = client.Post("/api/templates/big/use", json{{"name", name}}.dump(),
                              "application/json");
      use_ms.push_back(ms_since(start));
      fs::path copy = base / ("cp-use-" + std::to_string(i));
      start = Clock::now();
      bool copied = run_quiet({"cp", "-a", (store / "big" / "files").string(), copy.string()});
      cp_use_ms.push_back(ms_since(start));
      if (!used || used->status != 201 || !copied) {
        std::fprintf(stderr, "use or cp failed: %s\n", used ? used->body.c_str() : "no reply");
        status = 1;
        break;
      }
      start = Clock::now();
      auto saved = client.Post(("/api/p/" + name + "/template").c_str(),
                               json{{"name", "saved" + std::to_string(i)}}.dump(),
                               "application/json");
      save_ms.push_back(ms_since(start));
      fs::path copy2 = base / ("cp-save-" + std::to_string(i));
      start = Clock::now();
      copied = run_quiet({"cp", "-a", (library / name).string(), copy2.string()});
      cp_save_ms.push_back(ms_since(start));
      if (!saved || saved->status != 201 || !copied) {
        std::fprintf(stderr, "save or cp failed: %s\n", saved ? saved->body.c_str() : "no reply");
        status = 1;
        break;
      }
      fs::remove_all(copy);
      fs::remove_all(copy2);
      fs::remove_all(library / name);
      fs::remove_all(store / json::parse(saved->body)["id"].get<std::string>());
    }
    if (status == 0) {
      double use = median_ms(use_ms), cp_use = median_ms(cp_use_ms);
      double save = median_ms(save_ms), cp_save = median_ms(cp_save_ms);
      std::printf("POST use (1,000 files, 90 MiB): median %.1f ms\n", use);
      std::printf("cp -a of the same files:        median %.1f ms\n", cp_use);
      std::printf("ratio use/cp: %.3f (goal <= 1.2)\n", use / cp_use);
      std::printf("POST save of that project:      median %.1f ms\n", save);
      std::printf("cp -a of the project:           median %.1f ms\n", cp_save);
      std::printf("ratio save/cp: %.3f (goal <= 2)\n", save / cp_save);
    }

    fs::remove_all(store / "big");
    for (int i = 0; i < 300; ++i) {
      fs::path folder = store / ("t" + std::to_string(i));
      write_file(folder / "template.json", meta("T" + std::to_string(i), 1000 + i));
      write_file(folder / "files" / "main.tex", "\\documentclass{article}\n");
    }
    std::vector<double> list_ms;
    for (int i = 0; i < 20 && status == 0; ++i) {
      auto start = Clock::now();
      auto res = client.Get("/api/templates");
      list_ms.push_back(ms_since(start));
      if (!res || res->status != 200) status = 1;
    }
    if (status == 0) {
      std::printf("GET /api/templates with 300 user templates: median %.2f ms\n",
                  median_ms(list_ms));
    }
  }
  fs::remove_all(base);
  return status;
}
