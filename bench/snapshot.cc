// The snapshot export of a user tree beside GNU tar piped into `gzip -6` over the same files.
// The tree holds the relocatable packages of the local package repository (tests/texlive-repo),
// installed by `tlmgr --usermode install`. Both sides read every file, write a ustar stream and
// compress it at level 6; the export also hashes each file and writes the manifest, so the ratio
// should stay at most 1.0. Prints the median of each side, their ratio and the archive sizes.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/texlive_repo.h"
#include "bench_util.h"
#include "core/toolenv.h"
#include "texlive/snapshot.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// TEXMFHOME of the layout below `base`.
fs::path tex_home(const fs::path& base) { return base / "tree" / "user" / "texmf"; }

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

  // The same files, in the same order, for tar.
  quor::UserTreeFiles files = quor::collect_user_tree_files();
  fs::path list = base / "files.txt";
  size_t count = 0;
  {
    std::ofstream out(list);
    for (const auto& [name, paths] : files) {
      for (const std::string& path : paths) {
        if (!quor::is_snapshot_path_allowed(path) || !fs::is_regular_file(tex_home(base) / path)) {
          continue;
        }
        out << path << "\n";
        ++count;
      }
    }
  }
  fs::path home = tex_home(base);
  fs::path ours = base / "ours.quorcase";
  fs::path peer = base / "peer.tar.gz";
  std::string pipeline = "tar --format=ustar -cf - -C '" + home.string() + "' -T '" +
                         list.string() + "' | gzip -6 > '" + peer.string() + "'";

  constexpr int kRounds = 7;
  std::vector<double> ours_ms, peer_ms;
  for (int i = 0; i < kRounds && status == 0; ++i) {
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
      status = 1;
    }
  }
  if (status == 0) {
    double a = median_ms(ours_ms), b = median_ms(peer_ms);
    std::printf("%zu files, %ju bytes of snapshot, %ju bytes of tar.gz\n", count,
                static_cast<uintmax_t>(fs::file_size(ours)),
                static_cast<uintmax_t>(fs::file_size(peer)));
    std::printf("export_case_snapshot: median %.1f ms\n", a);
    std::printf("tar | gzip -6: median %.1f ms\n", b);
    std::printf("ratio export/tar+gzip: %.3f (goal <= 1.0)\n", a / b);
  }
  fs::remove_all(base);
  return status;
}
