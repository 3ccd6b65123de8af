// The snapshot export of a user tree beside GNU tar piped into `gzip -6` over the same files.
// The tree holds the relocatable packages of the local package repository (tests/texlive-repo),
// installed by `tlmgr --usermode install`. Both sides read every file, write a ustar stream and
// compress it at level 6; the export also hashes each file and writes the manifest, so the ratio
// should stay at most 1.0. Then the same on a large generated tree (3,200 files, about 115 MB).
// Prints the median of each side, their ratio, the archive sizes and the export's peak memory,
// which should not grow with the tree.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/texlive_repo.h"
#include "bench_util.h"
#include "core/toolenv.h"
#include "texlive/container.h"
#include "texlive/snapshot.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// TEXMFHOME of the layout below `base`.
fs::path tex_home(const fs::path& base) { return base / "tree" / "user" / "texmf"; }

// Writes the allowed, regular files of the user tree's packages (in export order) to `list`, one
// path a line, for tar; returns their number and adds their bytes to `bytes`.
size_t write_file_list(const fs::path& home, const fs::path& list, uintmax_t& bytes) {
  quor::UserTreeFiles files = quor::collect_user_tree_files();
  size_t count = 0;
  std::ofstream out(list);
  for (const auto& [name, paths] : files) {
    for (const std::string& path : paths) {
      std::error_code ec;
      if (!quor::is_snapshot_path_allowed(path) || !fs::is_regular_file(home / path, ec)) continue;
      out << path << "\n";
      bytes += fs::file_size(home / path, ec);
      ++count;
    }
  }
  return count;
}

// The export's peak memory in kilobytes: the growth of the resident high-water mark of a child
// process that runs one export; -1 when it failed.
long export_peak_kb(const fs::path& out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    auto exported = quor::export_case_snapshot(std::nullopt, std::nullopt, out);
    getrusage(RUSAGE_SELF, &after);
    long grown = exported ? after.ru_maxrss - before.ru_maxrss : -1;
    (void)!write(fds[1], &grown, sizeof grown);
    _exit(0);
  }
  close(fds[1]);
  long grown = -1;
  if (read(fds[0], &grown, sizeof grown) != static_cast<ssize_t>(sizeof grown)) grown = -1;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return grown;
}

// Times the export of the user tree of the tool environment beside tar | gzip -6 over the same
// files, `rounds` times each, and prints the medians, the ratio, the sizes and peak memory.
int compare(const char* title, const fs::path& home, const fs::path& base, int rounds) {
  fs::path list = base / "files.txt";
  uintmax_t bytes = 0;
  size_t count = write_file_list(home, list, bytes);
  fs::path ours = base / "ours.quorcase";
  fs::path peer = base / "peer.tar.gz";
  std::string pipeline = "tar --format=ustar -cf - -C '" + home.string() + "' -T '" +
                         list.string() + "' | gzip -6 > '" + peer.string() + "'";
  std::vector<double> ours_ms, peer_ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    quor::Result<quor::SnapshotExport> exported =
        quor::export_case_snapshot(std::nullopt, std::nullopt, ours);
    ours_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    bool peer_ok = run_quiet({"sh", "-c", pipeline});
    peer_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!exported || exported->files != count || !peer_ok) {
      std::fprintf(stderr, "export failed: %s\n",
                   exported ? "file counts differ" : exported.fail().message.c_str());
      return 1;
    }
  }
  long peak = export_peak_kb(ours);
  double a = median_ms(ours_ms), b = median_ms(peer_ms);
  std::printf("%s: %zu files, %.1f MB of files, %ju bytes of snapshot, %ju bytes of tar.gz\n",
              title, count, static_cast<double>(bytes) / 1e6,
              static_cast<uintmax_t>(fs::file_size(ours)),
              static_cast<uintmax_t>(fs::file_size(peer)));
  std::printf("  export_case_snapshot: median %.1f ms, peak memory +%ld KiB\n", a, peak);
  std::printf("  tar | gzip -6: median %.1f ms\n", b);
  std::printf("  ratio export/tar+gzip: %.3f (goal <= 1.0)\n", a / b);
  return 0;
}

// A user tree of `files` files with about `total` bytes of TeX-like text (compressible as
// macro files are), all listed in one package record.
void make_large_tree(const fs::path& home, size_t files, uintmax_t total) {
  static const char* kWords[] = {"\\def", "\\newcommand", "{", "}", "\\begin", "\\end",
                                 "section", "the", "of", "and", "\\relax", "%", "\\fi",
                                 "\\else", "\\ifx", "#1", "\\expandafter", "box", "\n"};
  std::string text;
  uint32_t state = 1;
  while (text.size() < (1u << 20)) {
    state = state * 1103515245 + 12345;
    text += kWords[(state >> 16) % (sizeof kWords / sizeof *kWords)];
    text += (state >> 8) % 5 == 0 ? "\n" : " ";
    if ((state >> 20) % 7 == 0) text += std::to_string(state % 100000);
  }
  std::vector<std::string> paths;
  uintmax_t each = total / files;
  for (size_t i = 0; i < files; ++i) {
    std::string path = "tex/latex/p" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".sty";
    size_t size = static_cast<size_t>(each / 2 + (i * 7919) % each);
    fs::create_directories((home / path).parent_path());
    std::ofstream out(home / path, std::ios::binary);
    size_t offset = (i * 104729) % (text.size() / 2);
    for (size_t done = 0; done < size;) {
      size_t n = std::min(size - done, text.size() - offset);
      out.write(text.data() + offset, static_cast<std::streamsize>(n));
      done += n;
      offset = 0;
    }
    paths.push_back(path);
  }
  (void)quor::write_package_record(home, "large", paths);
}

}  // namespace

int main() {
  fs::path base = make_bench_folder("quor-bench-snapshot-");
  if (base.empty()) return 1;
  fs::path repo = quor_test::build_local_repository(QUOR_SOURCE_DIR,
                                                    fs::path(QUOR_BINARY_DIR) / "texlive-repo");
  int status = 0;
  {
    quor_test::RepoServer server(QUOR_SOURCE_DIR, repo / "tlnet");
    quor_test::ManagedTexLayout tex(base / "tree", repo);
    tex.init_user_tree();
    std::vector<std::string> install = {"env",      "TEXMFHOME=" + tex.home.string(),
                                        "TEXMFCONFIG=" + tex.config.string(),
                                        "TEXMFVAR=" + tex.var.string(),
                                        "tlmgr",    "--usermode",
                                        "--repository", server.url(),
                                        "install",  "bussproofs",
                                        "bussproofs-extra", "eurosym",
                                        "ytableau"};
    if (!run_quiet(install)) {
      std::fprintf(stderr, "tlmgr install failed\n");
      status = 1;
    }
    quor::set_tool_env(tex.tool_env(true));
  }

  if (status == 0) status = compare("packages of the test repository", tex_home(base), base, 7);

  // A large tree: 3,200 files, about 115 MB, in one package record.
  fs::path large = base / "large" / "user" / "texmf";
  make_large_tree(large, 3200, 115ull * 1000 * 1000);
  quor::ToolEnv env;
  env.vars = {{"TEXMFHOME", large.string()}};
  env.path = "/usr/bin:/bin";
  env.managed = true;
  quor::set_tool_env(env);
  if (status == 0) status = compare("large user tree", large, base / "large", 3);
  fs::remove_all(base);
  return status;
}
