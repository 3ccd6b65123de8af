// What a snapshot import costs the service and its children, for uploads made to be costly:
// manifests that list one empty file over and over (10 to 100 MiB of text), a valid manifest
// padded with 250 MiB of blanks, a 256 MiB file of zeros listed by 80 packages, a snapshot with
// no manifest and N empty files each in a chain of three new folders, and four project uploads
// of prose unpacked at once. Each line: CPU seconds of this process (the service's share) and of
// its children, the growth of this process's peak memory, wall seconds and the answer; beside
// it, GNU tar unpacking the same archive (the peer tool), where that means anything.
//
// Placing: a package of 3,000 (and 15,000) empty files each 1,000 folders deep, 100,000 (and
// 230,000) packages each listing one shared empty file, and a snapshot at the bounds (10,000
// packages, 3,000 files 32 components deep).
//
// Answers: the service's cost of reading the largest answer an allowed snapshot gives (from a
// stand-in child that prints it), and of answers refused for their shape.
//
// Project route: a 100 MiB snapshot that lies in a project, imported through POST
// /api/p/:id/snapshot/import of the service running in this process, once and then twelve times
// at once, each time into a fresh user tree: the service's processor time and its children's,
// its peak memory (VmHWM) before and after, wall time and the answers.
//
// Usage: bench/snapshot_import [--quick|--placing|--answers|--project-route]   --quick leaves out
// the 100 MiB manifest and the 53,000-file snapshot; --placing, --answers and --project-route
// measure those cases alone
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/snapshot_archive.h"
#include "bench_service.h"
#include "bench_util.h"
#include "core/hash.h"
#include "core/toolenv.h"
#include "library/tar.h"
#include "library/unpack_child.h"
#include "service/unpack_hooks.h"
#include "texlive/snapshot.h"
#include "texlive/snapshot_import.h"

namespace fs = std::filesystem;

namespace {

using Cpu = CpuSeconds;
Cpu cpu_now() { return cpu_seconds_now(); }

// A gzip-compressed tar of `entries`; an entry given by a function writes its content in pieces.
std::string snapshot(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  quor::StringOutput sink(out);
  quor::GzipOutput gzip(sink);
  quor::TarWriter tar(gzip);
  for (const auto& [name, content] : entries) tar.add_file(name, content);
  tar.finish();
  gzip.finish();
  return out;
}

std::string manifest_listing(size_t bytes) {
  const std::string entry = R"({"path":"tex/a.sty","size":0,"sha256":")" + quor::sha256_hex("") +
                            R"("},)";
  std::string text = R"({"format":"quor-case","version":1,"packages":[{"name":"a","files":[)";
  while (text.size() < bytes) text += entry;
  text.back() = ']';
  return text + "}]}";
}

void measure(const std::string& name, const std::string& archive, const fs::path& work,
             const std::function<std::string(const std::string&, const fs::path&)>& run) {
  fs::path dir = work / "case";
  fs::remove_all(dir);
  fs::create_directories(dir / "tree");
  fs::create_directories(dir / "temp");
  Cpu before = cpu_now();
  uint64_t peak_before = peak_memory_of();
  auto start = std::chrono::steady_clock::now();
  std::string answer = run(archive, dir);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Cpu after = cpu_now();
  uint64_t peak = peak_memory_of();
  std::printf("%-44s upload %8.1f KB  service %6.2f s  children %6.2f s  +%5.0f MiB  wall %6.2f s  %s\n",
              name.c_str(), archive.size() / 1024.0, after.self - before.self,
              after.children - before.children, (peak - std::min(peak, peak_before)) / 1048576.0,
              wall, answer.c_str());
  std::fflush(stdout);
  // The peer: GNU tar unpacks the same archive.
  fs::create_directories(dir / "tar");
  std::ofstream(dir / "upload", std::ios::binary) << archive;
  Cpu tar_before = cpu_now();
  start = std::chrono::steady_clock::now();
  run_quiet({"tar", "-xzf", (dir / "upload").string(), "-C", (dir / "tar").string()});
  wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-44s GNU tar -xzf: %6.2f s CPU, wall %6.2f s\n", "", cpu_now().children -
              tar_before.children, wall);
  std::fflush(stdout);
  fs::remove_all(dir);
}

std::string import_answer(const std::string& archive, const fs::path& dir) {
  quor::Result<quor::SnapshotImport> result =
      quor::import_case_snapshot(archive, dir / "temp", dir / "tree");
  return result ? "ok, " + std::to_string(result->files) + " files"
                : result.fail().code + " " + result.fail().message;
}

// Prose of about `bytes`: words drawn from a small vocabulary, compressing as text does.
std::string prose(size_t bytes) {
  static const char* words[] = {"the",    "theorem", "holds",  "for",   "every", "finite",
                                "group",  "and",     "its",    "proof", "uses",  "induction",
                                "on",     "order",   "of",     "a",     "Sylow", "subgroup",
                                "which",  "is",      "normal", "in",    "this",  "case"};
  std::mt19937 random(7);
  std::string out;
  out.reserve(bytes + 16);
  while (out.size() < bytes) {
    out += words[random() % (sizeof words / sizeof *words)];
    out += random() % 12 == 0 ? ".\n" : " ";
  }
  return out;
}

// A snapshot of `packages` packages, the first `per_first` files of `depth` components (each
// listed by it alone), every other one listing the shared empty file tex/shared.sty.
std::string placing_snapshot(size_t packages, size_t files, size_t depth) {
  const std::string empty = quor::sha256_hex("");
  std::string chain;
  for (size_t i = 1; i < depth; ++i) chain += "d/";
  std::string manifest = R"({"format":"quor-case","version":1,"packages":[)";
  std::vector<std::pair<std::string, std::string>> entries = {{"quor-case.json", ""}};
  if (files > 0) {
    manifest += R"({"name":"deep","files":[)";
    for (size_t i = 0; i < files; ++i) {
      std::string path = chain + "f" + std::to_string(i);
      manifest += (i > 0 ? "," : "") + std::string(R"({"path":")") + path +
                  R"(","size":0,"sha256":")" + empty + R"("})";
      entries.push_back({"texmf/" + path, ""});
    }
    manifest += "]}";
  }
  for (size_t i = files > 0 ? 1 : 0; i < packages; ++i) {
    manifest += (i > 0 ? "," : "") + std::string(R"({"name":"p)") + std::to_string(i) +
                R"(","files":[{"path":"tex/shared.sty","size":0,"sha256":")" + empty + R"("}]})";
  }
  manifest += "]}";
  if (packages > (files > 0 ? 1u : 0u)) entries.push_back({"texmf/tex/shared.sty", ""});
  entries[0].second = std::move(manifest);
  return snapshot(entries);
}

void measure_placing(const fs::path& work) {
  measure("3,000 empty files 1,000 folders deep", placing_snapshot(1, 3000, 1001), work,
          import_answer);
  measure("15,000 empty files 1,000 folders deep", placing_snapshot(1, 15000, 1001), work,
          import_answer);
  measure("100,000 packages listing one shared file", placing_snapshot(100000, 0, 0), work,
          import_answer);
  measure("230,000 packages listing one shared file", placing_snapshot(230000, 0, 0), work,
          import_answer);
  measure("at the bounds: 10,000 packages, 3,000 files 32 deep", placing_snapshot(10000, 3000, 32),
          work, import_answer);
}

// A stand-in for an unpacking child that answers the file `answer` whatever it is given (a
// removal goes to the real child): what a child taken over by a reader bug can make the
// service read.
fs::path answering_child(const fs::path& dir, const fs::path& answer) {
  std::error_code ec;
  const std::string real = fs::read_symlink("/proc/self/exe", ec).string();
  const fs::path script = dir / "answering-child";
  std::ofstream(script) << "#!/bin/sh\nif [ \"$2\" = remove ]; then exec '" << real
                        << "' \"$@\"; fi\nexec cat '" << answer.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// The service's cost of reading answers: the largest an allowed snapshot may give, and answers
// refused for their length or shape.
void measure_answers(const fs::path& work) {
  const std::string sha = quor::sha256_hex("");
  const std::string upload = snapshot({{"quor-case.json", "{}"}});
  auto text = [](const std::string& value) { return std::to_string(value.size()) + ":" + value; };
  // Each answer is written to its file in pieces, so that this process's peak before the
  // measure is not the answer's.
  struct Answer {
    std::string name;
    std::function<void(std::ostream&)> write;
  };
  const std::vector<Answer> answers = {
      {"largest answer: 100,000 files of 239 bytes",
       [&](std::ostream& out) {
         // One package, 100,000 files of 239-byte paths: a manifest listing them takes 32 MiB.
         out << "{\"ok\":true}\np1:a";
         for (size_t i = 0; i < quor::kSnapshotMaxFiles; ++i) {
           std::string path = "tex/" + std::to_string(1000000 + i) + "/";
           path += std::string(239 - path.size(), 'n');
           out << "f0 " << sha << text(path) << "r" << i << " ";
         }
       }},
      {"300,000 references in 10,000 packages",
       [&](std::ostream& out) {
         // 10,000 packages referring to 30 files each: about as many references as a manifest of
         // 32 MiB lists.
         out << "{\"ok\":true}\n";
         for (size_t p = 0; p < quor::kSnapshotMaxPackages; ++p) {
           out << "p" << text("p" + std::to_string(p));
           for (size_t i = 0; i < 30; ++i) {
             if (p == 0) out << "f0 " << sha << text("tex/f" + std::to_string(i) + ".sty");
             out << "r" << i << " ";
           }
         }
       }},
      {"refused: 11,000,000 references to one file",
       [&](std::ostream& out) {
         out << "{\"ok\":true}\np1:af0 " << sha << text("a.sty");
         for (int i = 0; i < 11000000; ++i) out << "r0 ";
       }},
      {"refused: 34 million [",
       [](std::ostream& out) {
         for (int i = 0; i < 34000; ++i) out << std::string(1000, '[');
       }},
  };
  for (const Answer& answer : answers) {
    const fs::path file = work / "answer";
    {
      std::ofstream out(file, std::ios::binary);
      answer.write(out);
    }
    std::printf("%-44s answer %6.1f MiB\n", answer.name.c_str(), fs::file_size(file) / 1048576.0);
    measure(answer.name, upload, work, [&](const std::string& bytes, const fs::path& dir) {
      quor::Result<quor::CheckedSnapshot> read =
          quor::unpack_case_snapshot(bytes, dir / "temp", answering_child(work, file));
      return read ? "read, " + std::to_string(read->files.size()) + " files, " +
                        std::to_string(read->packages.size()) + " packages"
                  : read.fail().code + " " + read.fail().params.dump();
    });
  }
}

// The project route's imports of one 100 MiB snapshot of a project, once and twelve at once.
void measure_project_route(const fs::path& work) {
  const fs::path project = work / "data" / "quires" / "large";
  fs::create_directories(project);
  std::ofstream(project / "main.tex") << "\\documentclass{article}\n";
  if (!quor_test::write_incompressible_snapshot((project / "large.quorcase").string(), "large",
                                                 "largepk", "tex/latex/largepk/large.dat",
                                                 size_t{100} << 20)) {
    std::printf("the snapshot could not be written\n");
    return;
  }
  std::printf("project route: large.quorcase of %.1f MiB\n",
              fs::file_size(project / "large.quorcase") / 1048576.0);
  ServiceHere here = start_service_here();
  if (here.port == 0) {
    std::printf("the service did not start\n");
    return;
  }
  for (int count : {1, 12}) {
    quor::ToolEnv env;
    env.vars = {{"TEXMFHOME", (work / ("tree-" + std::to_string(count)) / "texmf").string()}};
    env.managed = true;
    quor::set_tool_env(env);
    std::ofstream("/proc/self/clear_refs") << "5";
    const uint64_t peak_before = peak_memory_of();
    const Cpu before = cpu_now();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < count; ++i) {
      replies.push_back(std::async(std::launch::async, [&] {
        httplib::Client client("127.0.0.1", here.port);
        client.set_read_timeout(600, 0);
        auto res = client.Post("/api/p/large/snapshot/import?path=large.quorcase");
        if (!res) return std::string("no answer");
        if (res->status == 200) {
          return std::string(res->body.find("\"packages\":[\"largepk\"]") != std::string::npos
                                 ? "200 imported"
                                 : "200 present");
        }
        const size_t at = res->body.find("\"code\":\"");
        return std::to_string(res->status) + " " +
               (at == std::string::npos
                    ? std::string()
                    : res->body.substr(at + 8, res->body.find('"', at + 8) - at - 8));
      }));
    }
    std::map<std::string, int> answers;
    for (auto& reply : replies) ++answers[reply.get()];
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Cpu after = cpu_now();
    std::string summary;
    for (const auto& [answer, times] : answers) {
      summary += (summary.empty() ? "" : ", ") + std::to_string(times) + " x " + answer;
    }
    std::printf("%2d import(s) at once: service %6.2f s  children %6.2f s  VmHWM %5.0f -> %5.0f MiB"
                "  wall %6.2f s  %s\n",
                count, after.self - before.self, after.children - before.children,
                peak_before / 1048576.0, peak_memory_of() / 1048576.0, wall, summary.c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == quor::kUnpackChildArg) {
    return quor::unpack_child_main(argc, argv, quor::unpack_child_hooks());
  }
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const bool placing = argc > 1 && std::strcmp(argv[1], "--placing") == 0;
  fs::path work = make_bench_folder("quor-bench-snapshot-");
  setenv("QUOR_HOME", (work / "data").c_str(), 1);
  quor::ToolEnv env;
  env.vars = {{"TEXMFHOME", (work / "case" / "tree").string()}};
  env.managed = true;
  quor::set_tool_env(env);

  if (argc > 1 && std::strcmp(argv[1], "--answers") == 0) {
    measure_answers(work);
    fs::remove_all(work);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--project-route") == 0) {
    measure_project_route(work);
    // The service serves until the process ends; the trees set aside go first.
    for (int i = 0; i < 12000 && (quor::unpack_child_counts().discards_pending > 0 ||
                                  quor::unpack_child_counts().removing > 0);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    if (ec) std::printf("%s was not removed: %s\n", work.c_str(), ec.message().c_str());
    std::fflush(stdout);
    _exit(0);
  }
  if (placing) {
    measure_placing(work);
    fs::remove_all(work);
    return 0;
  }
  for (size_t mib : {size_t{10}, size_t{20}, size_t{50}, size_t{100}}) {
    if (quick && mib == 100) continue;
    std::string archive = snapshot({{"quor-case.json", manifest_listing(mib << 20)},
                                    {"texmf/tex/a.sty", ""}});
    measure("manifest listing one file, " + std::to_string(mib) + " MiB", archive, work,
            import_answer);
  }
  {
    std::string text = R"({"format":"quor-case","version":1,"packages":[]})";
    text.insert(text.size() - 1, std::string(size_t{250} << 20, ' '));
    measure("manifest padded with 250 MiB of blanks", snapshot({{"quor-case.json", text}}), work,
            import_answer);
  }
  {
    const std::string big(size_t{256} << 20, '\0');
    std::string manifest = R"({"format":"quor-case","version":1,"packages":[)";
    for (int i = 0; i < 80; ++i) {
      if (i > 0) manifest += ",";
      manifest += R"({"name":"p)" + std::to_string(i) +
                  R"(","files":[{"path":"tex/big.sty","size":268435456,"sha256":")" +
                  quor::sha256_hex(big) + R"("}]})";
    }
    manifest += "]}";
    measure("256 MiB file listed by 80 packages",
            snapshot({{"quor-case.json", manifest}, {"texmf/tex/big.sty", big}}), work,
            import_answer);
  }
  for (int n : {50000, 53000}) {
    if (quick && n == 53000) continue;
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < n; ++i) {
      entries.push_back({"texmf/a" + std::to_string(i) + "/b/c/f", ""});
    }
    measure(std::to_string(n) + " empty files in 3 new folders, no manifest", snapshot(entries),
            work, import_answer);
  }
  {
    // Four project uploads of about 117 MB of prose each, unpacked at once.
    std::vector<std::pair<std::string, std::string>> entries = {{"main.tex", "\\documentclass{article}"}};
    for (int i = 0; i < 9; ++i) entries.push_back({"ch" + std::to_string(i) + ".tex", prose(13 << 20)});
    std::string archive = snapshot(entries);
    measure("four 117 MB prose project uploads at once", archive, work,
            [](const std::string& bytes, const fs::path& dir) {
              std::vector<std::future<quor::Status>> imports;
              for (int i = 0; i < 4; ++i) {
                fs::path out = dir / ("out" + std::to_string(i));
                fs::create_directories(out);
                imports.push_back(std::async(std::launch::async, [&, out, i] {
                  return quor::unpack_upload(quor::UnpackKind::kProject, bytes,
                                             dir / ("upload" + std::to_string(i)), out);
                }));
              }
              std::string answers;
              for (auto& done : imports) {
                quor::Status outcome = done.get();
                answers += outcome ? "ok " : outcome.fail().code + " ";
              }
              return answers + "(at most " + std::to_string(quor::unpack_child_counts().peak) +
                     " children at once)";
            });
  }
  fs::remove_all(work);
  return 0;
}
