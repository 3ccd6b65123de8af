// Templates over HTTP beside `cp -a`: POST /api/templates/:id/use of a user template of 1,000
// files and 90 MiB (949 TeX sources and 50 PNG images) against `cp -a` of the same files, and
// POST /api/p/:id/template of the project made from it (copy, cleaning with its content checks,
// scan, store) against `cp -a` of that project (goals: use <= 1.2, save <= 2). Then GET
// /api/templates with 300 user templates in the store, a figure only. Then memory: the peak
// resident size of the service above idle while it imports a small zip holding a 99 MiB
// main.tex, once and four at a time (goal <= 32 MiB per import), beside the peak of `unzip` of
// the same archive. Prints medians, ratios and peaks.
#include <httplib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// Starts the peak resident size of `pid` afresh from its present size.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The peak resident size in KiB of the program `args` run to its end; -1 when it failed.
long child_peak_kib(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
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

    // A zip of a few hundred KiB whose main.tex unpacks to 99 MiB.
    fs::path big_tex = base / "bigtex" / "main.tex";
    {
      fs::create_directories(big_tex.parent_path());
      std::ofstream out(big_tex, std::ios::binary);
      out << "\\documentclass{article}\n\\usepackage{amsmath}\n\\begin{document}\n";
      std::string line = "A line of sample text, repeated to make the source large. % note\n";
      size_t written = 0;
      while (written + line.size() < (size_t{99} << 20) - 64) {
        out << line;
        written += line.size();
      }
      out << "\\end{document}\n";
    }
    fs::path zip = base / "big.zip";
    if (status == 0 && !run_quiet({"sh", "-c", "cd '" + big_tex.parent_path().string() +
                                                   "' && zip -q -9 '" + zip.string() + "' main.tex"})) {
      std::fprintf(stderr, "zip failed\n");
      status = 1;
    }
    std::string archive;
    if (status == 0) {
      std::ifstream in(zip, std::ios::binary);
      archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    int imported = 0;
    auto import_peak_mib = [&](int at_once) {
      reset_peak(server.pid);
      long idle = status_kib(server.pid, "VmRSS");
      std::vector<std::thread> threads;
      std::vector<int> codes(at_once, 0);
      for (int i = 0; i < at_once; ++i) {
        std::string name = "big" + std::to_string(imported++);
        threads.emplace_back([&, i, name] {
          httplib::Client c("127.0.0.1", server.port);
          c.set_read_timeout(600, 0);
          auto res = c.Post(("/api/templates/import?name=" + name).c_str(), archive,
                            "application/octet-stream");
          codes[i] = res ? res->status : 0;
        });
      }
      for (std::thread& t : threads) t.join();
      for (int code : codes) {
        if (code != 201) {
          std::fprintf(stderr, "import answered %d\n", code);
          status = 1;
        }
      }
      return (status_kib(server.pid, "VmHWM") - idle) / 1024.0;
    };
    if (status == 0) {
      std::printf("import of a %.0f KiB zip holding a 99 MiB main.tex:\n", archive.size() / 1024.0);
      double one = import_peak_mib(1);
      double four = import_peak_mib(4);
      long unzip = child_peak_kib({"unzip", "-o", "-q", zip.string(), "-d", (base / "unzipped").string()});
      std::printf("  peak above idle, one import:   %.1f MiB (goal <= 32)\n", one);
      std::printf("  peak above idle, four at once: %.1f MiB (%.1f MiB each)\n", four, four / 4);
      std::printf("  peak of unzip of the archive:  %.1f MiB\n", unzip / 1024.0);
    }
  }
  fs::remove_all(base);
  return status;
}
