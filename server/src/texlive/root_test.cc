#include "texlive/root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"
#include "texlive/sources.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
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
