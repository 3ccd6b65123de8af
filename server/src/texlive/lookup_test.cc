#include "texlive/lookup.h"

#include <stdlib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/toolenv.h"
#include "texlive/root.h"
#include "test_support.h"
#include "texlive_repo.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::write_text;

TEST(LocalFileIndex, CaseInsensitiveWithTexCompletionAndExactNamesFirst) {
  TempDir dir;
  write_text(dir.path / "index.txt",
             "first\tFoo.tex bar.STY\r\n"
             "no tab line\n"
             "second\tfoo  baz.sty\n"
             "third\tbar.sty\n");
  auto hits = search_local_file_index(dir.path / "index.txt", {"foo", "Bar.sty", "qux.sty"});
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 2u);
  // A bare name matches its .tex file, but a later line with the bare name itself wins.
  EXPECT_EQ(hits->at("foo").package, "second");
  EXPECT_EQ(hits->at("foo").file, "foo");
  // Otherwise the first line wins; the index spelling is kept.
  EXPECT_EQ(hits->at("Bar.sty").package, "first");
  EXPECT_EQ(hits->at("Bar.sty").file, "bar.STY");
  write_text(dir.path / "bad.txt", "p\t\xff\xfe.sty\n");
  EXPECT_FALSE(search_local_file_index(dir.path / "bad.txt", {"x.sty"}).has_value());
}

TEST(SearchPattern, EscapesDotsAndPlusesAndCompletesBareNames) {
  EXPECT_EQ(search_pattern("a.b+c.sty"), "/a\\.b\\+c\\.sty$");
  EXPECT_EQ(search_pattern("intro"), "/intro(\\.tex)?$");
  Command command = tlmgr_search_command("/-x$", std::string("/r"));
  EXPECT_EQ(command.args, (std::vector<std::string>{"--repository", "/r", "search", "--global",
                                                    "--file", "--", "/-x$"}));
}

// Debian's tlmgr in a built-in-TeX layout (initialised user tree) over the local repository, in
// force for one test.
struct LookupLayout {
  quor_test::ToolEnvReset reset;
  TempDir dir;
  fs::path repo = quor_test::build_local_repository(QUOR_SOURCE_DIR,
                                                    fs::path(QUOR_BINARY_DIR) / "texlive-repo");
  quor_test::ManagedTexLayout tex{dir.path, repo};
  LookupLayout() {
    tex.init_user_tree();
    set_tool_env(tex.tool_env(true));
  }
};

// The sources in their order, with Debian's tlmgr searching the local repository.
TEST(LookupFilePackages, CacheThenIndexThenRepositorySearch) {
  LookupLayout layout;
  const TempDir& dir = layout.dir;
  const fs::path& repo = layout.repo;
  const quor_test::ManagedTexLayout& tex = layout.tex;
  write_text(tex.root / "tlpkg" / "quor-file-index.txt", "bussproofs\tbussproofs.sty\n");
  std::mutex mutex;
  FileIndexCache cache{dir.path / "cache.json", {{"gone.sty", std::nullopt}}};
  std::optional<std::string> repository = (repo / "tlnet").string();

  // The index knows bussproofs.sty; the search finds physics.sty and not nosuch.sty.
  auto items = lookup_file_packages(mutex, cache, {"gone.sty", "bussproofs.sty", "physics.sty",
                                            "nosuch.sty", "physics.sty"},
                                    repository, false);
  ASSERT_EQ(items.size(), 5u);
  struct Want {
    LookupState state;
    std::optional<std::string> package;
  };
  const Want want[] = {{LookupState::Absent, std::nullopt}, {LookupState::Found, "bussproofs"},
                       {LookupState::Found, "physics"}, {LookupState::Absent, std::nullopt},
                       {LookupState::Found, "physics"}};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].lookup, want[i].state) << items[i].file;
    EXPECT_EQ(items[i].package, want[i].package) << items[i].file;
  }
  EXPECT_EQ(cache.entries.at("physics.sty"), "physics");
  EXPECT_EQ(cache.entries.at("nosuch.sty"), std::nullopt);
  EXPECT_TRUE(fs::exists(dir.path / "cache.json"));

  // A search that fails (no such repository) is not cached: unknown without an index.
  fs::remove(tex.root / "tlpkg" / "quor-file-index.txt");
  items = lookup_file_packages(mutex, cache, {"other.sty"}, (dir.path / "nowhere").string(), false);
  EXPECT_EQ(items[0].lookup, LookupState::Unknown);
  EXPECT_FALSE(cache.entries.contains("other.sty"));

  // Without tlmgr and without an index nothing can be said; with an index, absent.
  ToolEnv bare = tex.tool_env(true);
  bare.path = (dir.path / "empty").string();
  set_tool_env(bare);
  EXPECT_EQ(lookup_file_packages(mutex, cache, {"other.sty"}, repository, false)[0].lookup,
            LookupState::Unknown);
}

// A repository that serves the next release: the search goes to the local release's historic
// archive (the template of QUOR_TL_ARCHIVE, a local folder here), which is then remembered; a
// custom source (no fallback) is searched as it is.
TEST(LookupFilePackages, NewerRepositoryFallsBackToTheHistoricArchive) {
  LookupLayout layout;
  const TempDir& dir = layout.dir;
  const fs::path& repo = layout.repo;
  fs::remove(layout.tex.root / "tlpkg" / "quor-file-index.txt");
  forget_tlmgr_caches();
  fs::path next = dir.path / "next";
  fs::copy(repo / "next" / "tlnet", next, fs::copy_options::recursive);
  fs::create_directories(dir.path / "history" / "2022");
  fs::create_directory_symlink(repo / "tlnet", dir.path / "history" / "2022" / "tlnet-final");
  setenv("QUOR_TL_ARCHIVE", (dir.path / "history" / "{year}" / "tlnet-final").c_str(), 1);
  if (local_texlive_year() != 2022u) GTEST_SKIP() << "the local TeX Live is not 2022";
  std::mutex mutex;
  FileIndexCache cache{dir.path / "cache.json", {}};
  // Two real tlmgr runs per name (the newer repository, then the archive): room for a busy machine.
  const LookupBounds roomy{.search_time = std::chrono::minutes(10)};

  EXPECT_EQ(
      lookup_file_packages(mutex, cache, {"ytableau.sty"}, next.string(), false, roomy)[0].lookup,
      LookupState::Unknown);
  EXPECT_EQ(cached_repository(), std::nullopt);

  auto items = lookup_file_packages(mutex, cache, {"ytableau.sty"}, next.string(), true, roomy);
  EXPECT_EQ(items[0].lookup, LookupState::Found);
  EXPECT_EQ(items[0].package, "ytableau");
  std::string archive = (dir.path / "history" / "2022" / "tlnet-final").string();
  EXPECT_EQ(cached_repository(), archive);

  // The newer repository is not asked again: gone, it would leave the name unknown.
  fs::remove_all(next);
  items = lookup_file_packages(mutex, cache, {"physics.sty"}, next.string(), true, roomy);
  EXPECT_EQ(items[0].package, "physics");
  // Another repository is not what the memo answers for.
  EXPECT_EQ(lookup_file_packages(mutex, cache, {"eurosym.sty"}, (dir.path / "gone").string(), true)[0]
                .lookup,
            LookupState::Unknown);
  unsetenv("QUOR_TL_ARCHIVE");
  forget_tlmgr_caches();
  EXPECT_EQ(cached_repository(), std::nullopt);
}

// A compile job's lookup is bounded: past the search budget names answer unknown without a
// search (and stay out of the cache), one deadline ends every search of the call, the cache's
// lock is free while tlmgr runs, and a failed search is remembered for the next bounded lookup.
TEST(LookupFilePackages, BoundedSearchesWithoutTheLockAndFailuresRemembered) {
  LookupLayout layout;
  const TempDir& dir = layout.dir;
  // The searches the deadline cuts off are killed with the temporary folder tlmgr made: in the
  // test's own folder, not the machine's.
  fs::create_directories(dir.path / "tmp");
  quor_test::ScopedEnv tmpdir("TMPDIR", (dir.path / "tmp").string());
  fs::remove(layout.tex.root / "tlpkg" / "quor-file-index.txt");
  forget_failed_searches();
  std::mutex mutex;
  FileIndexCache cache{dir.path / "cache.json", {}};
  const std::string tlnet = (layout.repo / "tlnet").string();

  auto budget = lookup_file_packages(mutex, cache, {"physics.sty", "ytableau.sty"}, tlnet, false,
                                     LookupBounds{.max_searches = 1});
  EXPECT_EQ(budget[0].lookup, LookupState::Found);
  EXPECT_EQ(budget[1].lookup, LookupState::Unknown);
  EXPECT_FALSE(cache.entries.contains("ytableau.sty"));

  {
    // Every request of this repository hangs: three names, one deadline for all.
    quor_test::RepoServer stalled(QUOR_SOURCE_DIR, layout.repo / "tlnet", "/");
    // The lock is free while the lookup waits on the network: tried again and again from a
    // moment well into the lookup until it answers, however slowly a busy machine gets there.
    // The lookup returns at all only because its deadline cut the requests that never answer.
    std::atomic<bool> lock_was_free{false};
    std::atomic<bool> done{false};
    auto start = std::chrono::steady_clock::now();
    std::thread probe([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      while (!done && !lock_was_free) {
        if (mutex.try_lock()) {
          lock_was_free = true;
          mutex.unlock();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    auto items = lookup_file_packages(
        mutex, cache, {"a.sty", "b.sty", "c.sty"}, stalled.url(), false,
        LookupBounds{.deadline = start + std::chrono::seconds(8)});
    done = true;
    probe.join();
    for (const MissingItem& item : items) EXPECT_EQ(item.lookup, LookupState::Unknown) << item.file;
    EXPECT_TRUE(lock_was_free);
  }

  // A search of a repository that is not there fails and is remembered: a bounded lookup does not
  // search again, even once the repository appeared; an unbounded one does.
  const fs::path later = dir.path / "later";
  LookupBounds remembered{.skip_remembered_failures = true};
  EXPECT_EQ(lookup_file_packages(mutex, cache, {"eurosym.sty"}, later.string(), false,
                                 remembered)[0].lookup,
            LookupState::Unknown);
  fs::create_directory_symlink(layout.repo / "tlnet", later);
  EXPECT_EQ(lookup_file_packages(mutex, cache, {"eurosym.sty"}, later.string(), false,
                                 remembered)[0].lookup,
            LookupState::Unknown);
  EXPECT_EQ(lookup_file_packages(mutex, cache, {"eurosym.sty"}, later.string(), false)[0].lookup,
            LookupState::Found);
  forget_failed_searches();
}

// An empty file of the same name in the folder the process was started from, or in the
// temporary folder, hides no file of the trees: the font stays found.
TEST(KpsewhichProbe, AFilePlantedInTheWorkingOrTemporaryFolderHidesNoTreeFile) {
  TempDir dir;
  quor_test::PlantedFolders planted(dir.path);
  planted.plant("texgyrepagella-regular.otf", "");
  ToolEnv env;
  env.path = "/usr/bin:/bin";
  set_tool_env(env);
  std::vector<std::string> paths = kpsewhich_probe({"texgyrepagella-regular.otf"});
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].starts_with("/usr/share/")) << paths[0];
  EXPECT_EQ(names_found_by_kpsewhich({"texgyrepagella-regular.otf"}),
            std::vector<std::string>{"texgyrepagella-regular.otf"});
}

// Debian's texmf.cnf keeps generated fonts in /tmp/texfonts, which any user may make and fill
// first: a font there is no font of the trees, unless the user names that folder.
TEST(KpsewhichProbe, AFontInASharedGeneratedFontsFolderIsNotFound) {
  TempDir dir;
  const fs::path shared = dir.path / "texfonts";
  write_text(dir.path / "cnf" / "texmf.cnf", "VARTEXFONTS = " + shared.string() + "\n");
  write_text(shared / "tfm" / "public" / "x" / "quorplanted.tfm", "");
  quor_test::ScopedEnv cnf("TEXMFCNF", (dir.path / "cnf").string() + ":");
  quor_test::ScopedEnv unnamed("VARTEXFONTS", std::nullopt);
  ToolEnv env;
  env.path = "/usr/bin:/bin";
  set_tool_env(env);
  EXPECT_EQ(kpsewhich_probe({"quorplanted.tfm"}), std::vector<std::string>{});
  quor_test::ScopedEnv named("VARTEXFONTS", shared.string());
  EXPECT_EQ(kpsewhich_probe({"quorplanted.tfm"}).size(), 1u);
}

TEST(KpsewhichProbe, NamesAreOperandsNeverOptions) {
  TempDir dir;
  ToolEnv env;
  env.path = "/usr/bin:/bin";
  set_tool_env(env);
  EXPECT_EQ(names_found_by_kpsewhich({"-version", "article.cls"}),
            std::vector<std::string>{"article.cls"});
  EXPECT_TRUE(kpsewhich_probe({}).empty());
}

}  // namespace
}  // namespace quor
