// The font name map is refreshed after every snapshot import and package removal of the managed
// tree, beside Debian's whole TeX Live font tree; a refresh reads again only what changed. Over
// HTTP against the service in this process: a snapshot that brings one .sty lists no font folder
// and opens no font file, one that brings a font opens that file, and removing that package
// opens none; each time the map is the one a full build of the same fonts writes.
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/toolenv.h"
#include "inprocess_service.h"
#include "sfnt_builder.h"
#include "snapshot_archive.h"
#include "test_support.h"
#include "tex/fontfile.h"
#include "tex/fontmap.h"
#include "tex/fontmap_known.h"
#include "texlive/container.h"

namespace quor_test {
namespace {

using nlohmann::json;

struct Service {
  TempDir dir{"quor-font-refresh-"};
  fs::path home = dir.path / "user" / "texmf";
  fs::path data = dir.path / "data";
  int port = 0;

  // Whether what the tests mount is seen by this program alone.
  bool private_mounts = enter_private_mount_namespace();

  Service() {
    fs::create_directories(home);
    quor::ToolEnv env;
    env.vars = {{"TEXMFHOME", home.string()},
                {"TEXMFVAR", (dir.path / "user" / "var").string()},
                {"TEXMFCONFIG", (dir.path / "user" / "config").string()}};
    env.managed = true;
    quor::set_tool_env(env);
    setenv("QUOR_HOME", data.c_str(), 1);
    port = start_service_in_process();
  }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LeaveAfterTests);

// Whether the service's start-up refresh ended: the first build of its fresh data folder, which
// lists the font folders as soon as it begins, and it begins at once (nothing before it takes
// long here). One that listed no folder within a minute never began, and the test fails then,
// not after the bound that a whole build on a busy machine may need.
bool start_up_refresh_ended() {
  if (!eventually(
          [] {
            const quor::FontMapWork work = quor::font_map_work();
            return work.folders_listed + work.refreshes > 0;
          },
          std::chrono::minutes(1))) {
    ADD_FAILURE() << "the service began no refresh at its start";
    return false;
  }
  return eventually([] { return quor::font_map_work().refreshes >= 1; });
}

// Every file of a map tree with its content, what the map knows left out.
std::map<std::string, std::string> map_files(const fs::path& tree) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    std::string relative = fs::relative(entry.path(), tree).string();
    if (entry.is_regular_file() && relative != quor::kKnownFontsFile) {
      files[relative] = read_text(entry.path());
    }
  }
  return files;
}

// The map that a build which knows nothing writes for the fonts of the TeX trees now, in a tree
// of its own; it opens every font file that can be opened.
std::map<std::string, std::string> full_build(const fs::path& tree) {
  std::vector<fs::path> files;
  for (const quor::FontDir& dir : quor::font_dirs()) {
    for (fs::path& file : quor::list_font_files(dir.path, {"otf", "ttf"})) files.push_back(file);
  }
  const uint64_t read_before = quor::font_map_work().files_read;
  testing::internal::CaptureStderr();
  EXPECT_EQ(quor::write_font_map(tree, files, std::chrono::steady_clock::now()), tree);
  testing::internal::GetCapturedStderr();
  // Links that lead nowhere are listed, and cannot be opened.
  const auto openable = std::count_if(files.begin(), files.end(), [](const fs::path& file) {
    std::error_code ec;
    return fs::exists(file, ec);
  });
  EXPECT_EQ(quor::font_map_work().files_read - read_before, static_cast<uint64_t>(openable));
  return map_files(tree);
}

// What one request cost the refresh it ended with.
struct Cost {
  uint64_t listed = 0;
  uint64_t read = 0;
};

template <class F>
Cost cost_of(F request) {
  const quor::FontMapWork before = quor::font_map_work();
  request();
  const quor::FontMapWork after = quor::font_map_work();
  EXPECT_EQ(after.refreshes - before.refreshes, 1u);
  return {after.folders_listed - before.folders_listed, after.files_read - before.files_read};
}

// Imports a snapshot of the one package `package` through the service.
void import_package(httplib::Client& client, const std::string& package,
                    const std::vector<std::pair<std::string, std::string>>& files) {
  auto res = client.Post("/api/case/snapshot/import", one_package_snapshot(package, files),
                         "application/octet-stream");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["packages"], json({package}));
}

TEST(FontRefresh, ReadsOnlyWhatAnImportOrRemovalChanged) {
  Service& s = lasting_service<Service>();
  // The start-up refresh, the first of this data folder, reads every font of the trees.
  ASSERT_TRUE(start_up_refresh_ended());
  const fs::path tree = s.data / "fontspec";
  const fs::path family_file = tree / "tex/latex/quor-fontspec/QuorProbe.fontspec";
  ASSERT_TRUE(fs::exists(tree / ".stamp"));
  httplib::Client client = service_client(s.port);
  auto import = [&](const std::string& package,
                    const std::vector<std::pair<std::string, std::string>>& files) {
    import_package(client, package, files);
  };

  // One .sty, no font: no font folder listed, no font file opened.
  Cost sty = cost_of([&] { import("onesty", {{"tex/latex/onesty/onesty.sty", "\\relax\n"}}); });
  EXPECT_EQ(sty.listed, 0u);
  EXPECT_EQ(sty.read, 0u);
  EXPECT_TRUE(fs::exists(s.home / "tex/latex/onesty/onesty.sty"));

  // One font in new folders: those folders listed, that one file opened, and its family gets
  // its file, as a full build writes it.
  const std::string font = sfnt::simple_font(u"Quor Probe", u"Regular");
  Cost added = cost_of([&] {
    import("onefont", {{"fonts/opentype/public/onefont/QuorProbe-Regular.otf", font},
                       {"tex/latex/onefont/onefont.sty", "\\relax\n"}});
  });
  EXPECT_EQ(added.listed, 3u) << "fonts/opentype, public and onefont";
  EXPECT_EQ(added.read, 1u);
  EXPECT_NE(read_text(family_file).find("UprightFont = QuorProbe-Regular ,"), std::string::npos);
  EXPECT_EQ(map_files(tree), full_build(s.dir.path / "full-after-import"));

  // The package removed: its font is gone from the map, and no font file is opened for that.
  Cost removed = cost_of([&] {
    auto res = post_json(s.port, "/api/case/packages/remove", {{"packages", {"onefont"}}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  });
  EXPECT_EQ(removed.read, 0u);
  EXPECT_LE(removed.listed, 3u);
  EXPECT_FALSE(fs::exists(family_file));
  EXPECT_EQ(map_files(tree), full_build(s.dir.path / "full-after-removal"));
}

// After an import the map asks kpsewhich only about the families it did not know and those
// whose family file the import brought or removed; the map stays the one a full build writes,
// also when a package brings the family file of a family the map served.
TEST(FontRefresh, AnImportAsksOnlyAboutFamiliesItMayHaveChanged) {
  Service& s = lasting_service<Service>();
  ASSERT_TRUE(start_up_refresh_ended());
  const fs::path tree = s.data / "fontspec";
  const fs::path family_file = tree / "tex/latex/quor-fontspec/QuorAsked.fontspec";
  httplib::Client client = service_client(s.port);
  auto import = [&](const std::string& package,
                    const std::vector<std::pair<std::string, std::string>>& files) {
    const quor::FontMapWork before = quor::font_map_work();
    auto res = client.Post("/api/case/snapshot/import", one_package_snapshot(package, files),
                           "application/octet-stream");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return quor::font_map_work().families_asked - before.families_asked;
  };
  // The first import may follow a refresh that asked nothing (its stamp matched): that one asks
  // about every family once.
  import("askfirst", {{"tex/latex/askfirst/askfirst.sty", "\\relax\n"}});
  EXPECT_EQ(import("askfont", {{"fonts/opentype/public/askfont/QuorAsked-Regular.otf",
                                sfnt::simple_font(u"Quor Asked", u"Regular")}}),
            1u);
  EXPECT_TRUE(fs::exists(family_file));
  EXPECT_EQ(map_files(tree), full_build(s.dir.path / "full-after-font"));
  // A package brings the family's own file: the family is asked about again and loses the map's.
  EXPECT_EQ(import("askfile", {{"tex/latex/askfile/QuorAsked.fontspec", "% its own\n"},
                               {"fonts/opentype/public/askfile/QuorAsked-Bold.otf",
                                sfnt::simple_font(u"Quor Asked", u"Bold", 700)}}),
            1u);
  EXPECT_FALSE(fs::exists(family_file));
  EXPECT_EQ(map_files(tree), full_build(s.dir.path / "full-after-family-file"));
  // Removed again: the map serves the family once more.
  auto res = post_json(s.port, "/api/case/packages/remove", {{"packages", {"askfile"}}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(fs::exists(family_file));
  EXPECT_EQ(map_files(tree), full_build(s.dir.path / "full-after-family-file-removal"));
}

// A package that brings or removes only a family's own file changes which families the map
// serves while no font changed: the map follows, and a restarted service finds it current. The
// families are two of TeX Live's own, read long ago: what the map knows of them is settled.
TEST(FontRefresh, APackageOfOnlyAFamilyFileIsNeverSkipped) {
  Service& s = lasting_service<Service>();
  ASSERT_TRUE(start_up_refresh_ended());
  const fs::path tree = s.data / "fontspec";
  const fs::path song = tree / "tex/latex/quor-fontspec/FandolSong.fontspec";
  const fs::path hei = tree / "tex/latex/quor-fontspec/FandolHei.fontspec";
  ASSERT_TRUE(fs::exists(song));
  ASSERT_TRUE(fs::exists(hei));
  httplib::Client client = service_client(s.port);
  auto import = [&](const std::string& package,
                    const std::vector<std::pair<std::string, std::string>>& files) {
    import_package(client, package, files);
  };
  auto remove = [&](const std::string& package) {
    auto res = post_json(s.port, "/api/case/packages/remove", {{"packages", {package}}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  };
  // The start-up refresh of a restarted service, which holds no answers of earlier builds.
  auto restart = [] { quor::refresh_font_map(); };

  import("songspec", {{"tex/latex/songspec/FandolSong.fontspec", "% its own\n"}});
  EXPECT_FALSE(fs::exists(song)) << "the package's own file serves the family";
  EXPECT_EQ(map_files(tree), full_build(s.dir.path / "full-after-family-file-import"));
  restart();
  EXPECT_EQ(map_files(tree), full_build(s.dir.path / "full-after-import-and-restart"));

  // The other family's file comes in, and the map is built whole (its stamp gone); then the
  // package with that family's file alone goes.
  import("heispec", {{"tex/latex/heispec/FandolHei.fontspec", "% its own\n"}});
  fs::remove(tree / ".stamp");
  restart();
  EXPECT_FALSE(fs::exists(hei));
  remove("heispec");
  EXPECT_TRUE(fs::exists(hei)) << "the map serves the family again";
  EXPECT_EQ(map_files(tree), full_build(s.dir.path / "full-after-family-file-only-removal"));
  restart();
  EXPECT_EQ(map_files(tree), full_build(s.dir.path / "full-after-removal-and-restart"));

  remove("songspec");
  EXPECT_TRUE(fs::exists(song));
  EXPECT_EQ(map_files(tree), full_build(s.dir.path / "full-after-second-removal"));
}

// A placing that fails part way keeps the packages placed whole before it; the map then holds
// their fonts as a full build does. The second package's folder cannot be written (immutable).
TEST(FontRefresh, APartlyFailedImportLeavesTheMapOfWhatCameIn) {
  Service& s = lasting_service<Service>();
  ASSERT_TRUE(start_up_refresh_ended());
  const fs::path tree = s.data / "fontspec";
  const fs::path locked = s.home / "tex/latex/locked";
  fs::create_directories(locked);
  ASSERT_TRUE(set_immutable(locked, true)) << "the file system keeps no immutable attribute";
  const std::string font = sfnt::simple_font(u"Quor Partial", u"Regular");
  const std::string archive = packages_snapshot(
      {{"pk1", {{"fonts/opentype/public/pk1/QuorPartial-Regular.otf", font}}},
       {"pk2", {{"tex/latex/locked/pk2.sty", "\\relax\n"}}}});
  const uint64_t refreshes = quor::font_map_work().refreshes;
  auto res = service_client(s.port).Post("/api/case/snapshot/import", archive,
                                         "application/octet-stream");
  EXPECT_TRUE(set_immutable(locked, false));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 400) << res->body;
  const json fail = json::parse(res->body);
  EXPECT_EQ(fail["code"], "case.snapshotWriteFailed");
  EXPECT_EQ(fail["params"]["imported"], json({"pk1"}));
  EXPECT_TRUE(fs::exists(s.home / "fonts/opentype/public/pk1/QuorPartial-Regular.otf"));
  EXPECT_EQ(quor::font_map_work().refreshes - refreshes, 1u);
  EXPECT_TRUE(fs::exists(tree / "tex/latex/quor-fontspec/QuorPartial.fontspec"));
  EXPECT_EQ(map_files(tree), full_build(s.dir.path / "full-after-partial-import"));
}

// A tmpfs of `bytes` mounted on the folder `at` as long as the object lives: a disk that is full
// once that much is written.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, size_t bytes) : at_(at) {
    fs::create_directories(at);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("quor-small-disk", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A package record that cannot be written takes its package's files away again: the packages
// before it stay with their files and records, no file is left without a record, and the map
// holds the fonts of what came in, as a full build does. Once the records folder is immutable,
// so that no record can be written; once the second record finds its disk full.
TEST(FontRefresh, APackageWhoseRecordCannotBeWrittenLeavesNoFile) {
  Service& s = lasting_service<Service>();
  ASSERT_TRUE(start_up_refresh_ended());
  const fs::path tree = s.data / "fontspec";
  const fs::path records = quor::package_record_path(s.home, "x").parent_path();
  fs::create_directories(records);
  // The second package's record is longer than the small disk has room for.
  PackageFiles many;
  for (int i = 0; i < 400; ++i) {
    many.push_back({"tex/latex/NAME/" + std::string(60, 'f') + std::to_string(i) + ".sty", ""});
  }
  struct Case {
    const char* what;
    const char* family;  // the first package's font family
    bool immutable;      // the records folder immutable, else on a disk of 16 KiB
    bool first_stays;
  };
  const Case cases[] = {
      {"the records folder immutable", "QuorUnrecorded", true, false},
      {"the second record finds the disk full", "QuorRecorded", false, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++round;
    const std::string first = "rec" + std::to_string(2 * round - 1);
    const std::string second = "rec" + std::to_string(2 * round);
    const std::string font_path = "fonts/opentype/public/" + first + "/" + c.family + "-Regular.otf";
    const std::u16string family(c.family, c.family + std::strlen(c.family));
    PackageFiles second_files;
    for (const auto& [path, content] : many) {
      std::string own = path;
      own.replace(own.find("NAME"), 4, second);
      second_files.push_back({own, content});
    }
    const std::string archive = packages_snapshot(
        {{first, {{font_path, sfnt::simple_font(family, u"Regular")},
                  {"tex/latex/" + first + "/" + first + ".sty", "\\relax\n"}}},
         {second, second_files},
         {second + "x", {{"tex/latex/" + second + "x/" + second + "x.sty", "\\relax\n"}}}});
    int status = 0;
    std::string body;
    {
      std::optional<SmallDisk> disk;
      if (c.immutable) {
        ASSERT_TRUE(set_immutable(records, true)) << "the file system keeps no immutable attribute";
      } else {
        ASSERT_TRUE(s.private_mounts) << "no mount namespace of this program's own";
        disk.emplace(records, 16 << 10);
        ASSERT_TRUE(disk->mounted()) << "no tmpfs can be mounted";
      }
      auto res = service_client(s.port).Post("/api/case/snapshot/import", archive,
                                             "application/octet-stream");
      if (res) std::tie(status, body) = std::make_pair(res->status, res->body);
      if (c.immutable) {
        EXPECT_TRUE(set_immutable(records, false));
      }
      // The records on the small disk are read before it goes, and kept in the folder beneath.
      std::optional<std::vector<std::string>> recorded = quor::read_package_record(s.home, first);
      disk.reset();
      EXPECT_EQ(recorded.has_value(), c.first_stays);
      if (recorded) {
        ASSERT_FALSE(quor::write_package_record(s.home, first, *recorded));
      }
      for (const std::string& none : {second, second + "x"}) {
        EXPECT_FALSE(fs::exists(quor::package_record_path(s.home, none))) << none;
      }
    }
    ASSERT_EQ(status, 400) << body;
    const json fail = json::parse(body);
    EXPECT_EQ(fail["code"], "case.snapshotWriteFailed");
    EXPECT_EQ(fail["params"]["imported"], c.first_stays ? json({first}) : json::array());
    const bool first_in = c.first_stays;
    if (first_in) {
      EXPECT_EQ(quor::read_package_record(s.home, first),
                (std::vector<std::string>{font_path, "tex/latex/" + first + "/" + first + ".sty"}));
    }
    EXPECT_EQ(fs::exists(s.home / font_path), first_in);
    EXPECT_EQ(fs::exists(s.home / "tex/latex" / first / (first + ".sty")), first_in);
    for (const std::string& gone : {second, second + "x"}) {
      const fs::path folder = s.home / "tex/latex" / gone;
      size_t files = 0;
      if (fs::exists(folder)) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
          files += !entry.is_directory();
        }
      }
      EXPECT_EQ(files, 0u) << gone;
    }
    EXPECT_EQ(fs::exists(tree / "tex/latex/quor-fontspec" / (std::string(c.family) + ".fontspec")),
              first_in);
    EXPECT_EQ(map_files(tree), full_build(s.dir.path / ("full-after-" + first)));
  }
}

}  // namespace
}  // namespace quor_test
