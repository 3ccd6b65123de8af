#include "texlive/root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/app_state.h"
#include "slow_tlmgr.h"
#include "test_support.h"
#include "texlive/case_guard.h"
#include "texlive/sources.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::count_lines_starting;
using quor_test::ScopedEnv;
using quor_test::TempDir;
using quor_test::write_script;
using quor_test::write_text;


TEST(TexliveRoot, RootThroughLinkedFolderAndDebianLayout) {
  TempDir dir;
  fs::path root = dir.path / "2025";
  fs::create_directories(root / "texmf-dist");
  write_script(root / "bin" / "x86_64-linux" / "tlmgr", "exit 0");
  fs::create_symlink(root / "bin" / "x86_64-linux", dir.path / "links");
  EXPECT_EQ(texlive_root_from_tlmgr(dir.path / "links" / "tlmgr"), root);
  EXPECT_EQ(texlive_root_from_tlmgr(dir.path / "missing" / "tlmgr"), std::nullopt);
  EXPECT_EQ(texlive_root_from_tlmgr("tlmgr"), std::nullopt);
  // Debian keeps tlmgr in /usr/bin: two folders up is "/", which is no TeX Live root; the root
  // is what kpsewhich reports.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  std::optional<fs::path> debian = find_texlive_root();
  ASSERT_TRUE(debian);
  EXPECT_EQ(*debian, fs::canonical("/usr/share/texlive"));
  EXPECT_TRUE(fs::is_directory(*debian / "texmf-dist"));
}

TEST(TexliveRoot, RepositoryAndVersionFromTlmgr) {
  TempDir dir;
  fs::path bin = dir.path / "bin";
  fs::path answer = dir.path / "answer";
  // A tlmgr that prints what the test puts into `answer`, whatever its arguments.
  write_script(bin / "tlmgr", "cat '" + answer.string() + "'");
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  forget_tlmgr_caches();

  write_text(answer, "Default package repository (repository): ctan\n");
  EXPECT_EQ(read_tlmgr_repository(), std::string(find_mirror_preset("ctan")->url));
  write_text(answer, "x (repository):   \nDefault (repository): /srv/tlnet\n");
  EXPECT_EQ(read_tlmgr_repository(), std::nullopt);
  EXPECT_EQ(parse_repository_line("a\n (repository): /srv/tlnet \n"), "/srv/tlnet");

  write_text(answer, "tlmgr revision 1\nTeX Live (https://tug.org/texlive) version 2024\n");
  EXPECT_EQ(read_texlive_version(), "2024");
  EXPECT_EQ(local_texlive_year(), 2024u);
  // The year is remembered until the caches are forgotten, a missing year too.
  write_text(answer, "TeX Live (https://tug.org/texlive) version 24\n");
  EXPECT_EQ(local_texlive_year(), 2024u);
  forget_tlmgr_caches();
  EXPECT_EQ(local_texlive_year(), std::nullopt);
  write_text(answer, "TeX Live (https://tug.org/texlive) version 2025\n");
  EXPECT_EQ(local_texlive_year(), std::nullopt);
  forget_tlmgr_caches();
  EXPECT_EQ(local_texlive_year(), 2025u);
  write_text(answer, "TeX Live (https://tug.org/texlive) version \n");
  EXPECT_EQ(read_texlive_version(), "");
  forget_tlmgr_caches();
}

TEST(TexliveRoot, RealTlmgrVersion) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  std::optional<std::string> version = read_texlive_version();
  ASSERT_TRUE(version);
  EXPECT_TRUE(parse_year4(*version)) << *version;
}

// Debian's tlmgr and kpsewhich behind wrappers in `bin` that log each start: the wrappers'
// folder holds no TeX Live, so the root comes from kpsewhich, as on Debian.
struct CountedTexLive {
  TempDir dir;
  fs::path bin = dir.path / "w" / "bin";
  fs::path log = dir.path / "starts";
  std::unique_ptr<ScopedEnv> path;
  std::optional<std::string> repository;
  CountedTexLive() {
    quor_test::write_counting_wrappers(bin, log, {"tlmgr", "kpsewhich"});
    path = std::make_unique<ScopedEnv>("PATH", bin.string() + ":/usr/bin:/bin");
    repository = read_tlmgr_repository();
    fs::remove(log);
    forget_texlive_facts();
  }
  ~CountedTexLive() { forget_texlive_facts(); }
  // The runs that read the facts (tlmgr itself runs kpsewhich for other variables).
  size_t starts() const {
    return count_lines_starting(log, "kpsewhich -var-value=TEXMFROOT") +
           count_lines_starting(log, "tlmgr --version") +
           count_lines_starting(log, "tlmgr option repository");
  }
  void read_all() const {
    EXPECT_EQ(known_texlive_root(), fs::canonical("/usr/share/texlive"));
    EXPECT_EQ(known_texlive_version(), "2022");
    EXPECT_EQ(known_tlmgr_repository(), repository);
  }
};

TEST(TexliveFacts, ReadOnceAndReadAgainAfterEachChange) {
  CountedTexLive tex;
  AppState state;
  std::unique_ptr<ScopedEnv> other_path;
  struct Event {
    const char* name;
    std::function<void()> happen;
  };
  const Event events[] = {
      {"the TeX choice changes or the TeX status is refreshed", [] { forget_tlmgr_caches(); }},
      {"an install, removal or tlmgr update ends", [&] { CaseBusy busy(state); }},
      {"the tool search path changes",
       [&] {
         other_path = std::make_unique<ScopedEnv>("PATH", tex.bin.string() + ":/bin:/usr/bin");
       }},
  };
  tex.read_all();
  // kpsewhich for the root, tlmgr for the version and for the repository.
  EXPECT_EQ(tex.starts(), 3u);
  tex.read_all();
  EXPECT_EQ(tex.starts(), 3u);
  size_t before = tex.starts();
  for (const Event& event : events) {
    event.happen();
    tex.read_all();
    EXPECT_EQ(tex.starts(), before + 3) << event.name;
    tex.read_all();
    EXPECT_EQ(tex.starts(), before + 3) << event.name;
    before = tex.starts();
  }
  // The uncached readers still run the tools each time.
  EXPECT_EQ(read_texlive_version(), "2022");
  EXPECT_EQ(tex.starts(), before + 1);
}

TEST(TexliveFacts, AnAnswerOfAToolThatDidNotRunIsNotRemembered) {
  CountedTexLive tex;
  forget_tlmgr_caches();
  fs::permissions(tex.bin / "tlmgr", fs::perms::owner_read);
  EXPECT_EQ(known_texlive_version(), std::nullopt);
  EXPECT_EQ(local_texlive_year(), std::nullopt);
  fs::permissions(tex.bin / "tlmgr", fs::perms::owner_all);
  EXPECT_EQ(known_texlive_version(), "2022");
  EXPECT_EQ(local_texlive_year(), 2022u);
  EXPECT_EQ(count_lines_starting(tex.log, "tlmgr --version"), 2u);
  forget_tlmgr_caches();
}

TEST(TexliveFacts, ConcurrentCallersShareOneRead) {
  CountedTexLive tex;
  fs::path gate = tex.dir.path / "gate";
  // This tlmgr logs its start, then waits for the gate before it runs the real one.
  quor_test::write_script(tex.bin / "tlmgr",
                          "echo \"tlmgr $*\" >> '" + tex.log.string() + "'\nwhile [ ! -e '" +
                              gate.string() + "' ]; do sleep 0.01; done\nexec /usr/bin/tlmgr \"$@\"");
  std::optional<std::string> first, second;
  std::thread a([&] { first = known_texlive_version(); });
  ASSERT_TRUE(quor_test::eventually([&] { return tex.starts() == 1; }));
  std::thread b([&] { second = known_texlive_version(); });
  // The second caller either waits for the first read or starts a tlmgr of its own.
  EXPECT_TRUE(
      quor_test::eventually([&] { return texlive_fact_waiters() == 1 || tex.starts() == 2; }));
  quor_test::write_text(gate, "");
  a.join();
  b.join();
  EXPECT_EQ(tex.starts(), 1u);
  EXPECT_EQ(first, "2022");
  EXPECT_EQ(second, "2022");
  EXPECT_EQ(texlive_fact_waiters(), 0u);
}

// A tlmgr that answers only after the facts' deadline: the facts go without its answers and keep
// them failed until they are forgotten, while the readers of installs and the command line,
// whose deadline is longer, still get the answer.
TEST(TexliveFacts, AToolThatHangsIsWaitedForOnlyByTheLongReaders) {
  TempDir dir;
  quor_test::SlowTlmgr tlmgr(dir.path, static_cast<int>(kTexLiveFactsWait.count()) + 3);
  ScopedEnv path("PATH", tlmgr.bin.string() + ":/usr/bin:/bin");
  forget_tlmgr_caches();
  std::optional<std::string> long_read;
  std::thread command_line([&] { long_read = read_texlive_version(); });
  const fs::path root = fs::canonical(tlmgr.root);
  for (int round = 0; round < 2; ++round) {
    TexLiveFacts facts = known_texlive_facts(true);
    EXPECT_EQ(facts.root, root);
    EXPECT_EQ(facts.version, std::nullopt);
    EXPECT_EQ(facts.repository, std::nullopt);
    EXPECT_EQ(known_texlive_version(), std::nullopt);
  }
  command_line.join();
  EXPECT_EQ(long_read, "2031");
  // The facts' runs: one each, in both rounds; the command line's run beside them.
  EXPECT_EQ(tlmgr.starts("--version"), 2u);
  EXPECT_EQ(tlmgr.starts("option repository"), 1u);
  forget_texlive_facts();
}

TEST(TexliveRoot, RepositoryMismatch) {
  struct Case {
    std::string text;
    uint32_t local;
    std::optional<uint32_t> remote;
  };
  const Case cases[] = {
      {"Local TeX Live (2023) is older than remote repository (2024).", 2023, 2024},
      {"Local TeX Live (2023) is older than remote repository (2022).", 2023, std::nullopt},
      {"is older than remote repository (20x4) repository: 2025", 2023, std::nullopt},
      {"releases are not compatible:\n  local: 2023\n  repository: 2025\n", 2023, 2025},
      {"remote (2024--2025) do not include the version of the local installation (2023)", 2023,
       2024},
      {"remote (2024--2025) do not include the version of the local installation (2024)", 2024,
       std::nullopt},
      {"nothing", 2023, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_repository_mismatch(c.text, c.local), c.remote) << c.text;
  EXPECT_EQ(parse_year4("+024"), 24u);
  EXPECT_EQ(parse_year4("20 4"), std::nullopt);
}

TEST(TexliveRoot, MirrorsAndArchives) {
  std::string tuna(find_mirror_preset("tuna")->url);
  EXPECT_TRUE(is_cn_preset_mirror(tuna + "//"));
  std::string http = "http" + tuna.substr(5);
  EXPECT_FALSE(is_cn_preset_mirror(http));
  std::string upper = tuna;
  upper[8] = 'M';
  EXPECT_FALSE(is_cn_preset_mirror(upper));
  EXPECT_FALSE(is_cn_preset_mirror(find_mirror_preset("ctan")->url));

  ScopedEnv unset("QUOR_TL_ARCHIVE", std::nullopt);
  std::vector<std::string> main_first = archive_repositories(2023, false);
  ASSERT_EQ(main_first.size(), 2u);
  EXPECT_NE(main_first[0].find("/pub/tex/historic/systems/texlive/2023/tlnet-final"), std::string::npos);
  EXPECT_NE(main_first[1].find("/tex-historic-archive/systems/texlive/2023/tlnet-final"), std::string::npos);
  std::vector<std::string> cn_first = archive_repositories(2023, true);
  EXPECT_EQ(cn_first, (std::vector<std::string>{main_first[1], main_first[0]}));
  {
    ScopedEnv set("QUOR_TL_ARCHIVE", "  http://127.0.0.1/{year}/x/{year} ");
    EXPECT_EQ(archive_repositories(2023, true), std::vector<std::string>{"http://127.0.0.1/2023/x/2023"});
  }
  ScopedEnv blank("QUOR_TL_ARCHIVE", " \t");
  EXPECT_EQ(archive_repositories(2023, false), main_first);

  lock_repository_cache()->pair = std::make_pair(std::nullopt, main_first[0]);
  EXPECT_EQ(cached_repository(), main_first[0]);
  forget_tlmgr_caches();
  EXPECT_EQ(cached_repository(), std::nullopt);
}

}  // namespace
}  // namespace quor
