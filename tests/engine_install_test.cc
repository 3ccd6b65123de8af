// Engine installs run in this process against a built-in TeX Live without the extra engines'
// programs (its bin folder links Debian's TeX Live programs, the engines left out), a fresh user
// tree and repository folders made from the local repository. Real programs throughout:
// Debian's luahbtex and euptex from the containers, fmtutil-user, updmap-user, kpsewhich, tar.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/toolenv.h"
#include "server_fixture.h"
#include "tex/engine_install.h"
#include "tex/engines.h"
#include "texlive/tools.h"
#include "texlive_repo.h"

namespace quor_test {
namespace {

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A built-in TeX Live root beside a user tree, installed as the tool environment. The root's
// bin folder links every program of the assembled built-in TeX without extra engines except
// those named in `leave_out`.
struct EngineWorld {
  TempDir dir{"quor-engines-"};
  fs::path repository = build_local_repository(QUOR_SOURCE_DIR,
                                               fs::path(QUOR_BINARY_DIR) / "texlive-repo");
  std::string plat = linux_platform();
  fs::path root = dir.path / "texlive";
  fs::path user = dir.path / "user";
  fs::path home = user / "texmf";
  fs::path var = user / "texmf-var";
  fs::path engine_bin = user / "engine" / "bin" / plat;

  explicit EngineWorld(const std::set<std::string>& leave_out = {}) {
    fs::path builtin = assembled_builtin_tex(false);
    fs::create_directories(root / "bin" / plat);
    fs::copy_file(builtin / "release-texlive.txt", root / "release-texlive.txt");
    for (const char* entry : {"texmf-dist", "tlpkg"}) {
      fs::create_symlink(fs::read_symlink(builtin / entry), root / entry);
    }
    for (const auto& program : fs::directory_iterator(builtin / "bin" / plat)) {
      std::string name = program.path().filename().string();
      if (leave_out.count(name) == 0) {
        fs::create_symlink(fs::read_symlink(program.path()), root / "bin" / plat / name);
      }
    }
    fs::create_directories(home);
    fs::create_directories(var);
    quor::ToolEnv env;
    env.managed = true;
    env.vars = {{"TEXMFHOME", home.string()},
                {"TEXMFVAR", var.string()},
                {"TEXMFCONFIG", (user / "texmf-config").string()},
                {"TEXMFCACHE", var.string()}};
    env.path = (root / "bin" / plat).string() + ":" + engine_bin.string() + ":" +
               link_system_tools(dir.path / "system").string();
    quor::set_tool_env(env);
  }

  // A repository folder whose archive links the local repository's containers, with the
  // containers of `replace` (name -> folder to pack) made anew and listed anew in its package
  // database.
  fs::path repository_with(const std::vector<std::pair<std::string, fs::path>>& replace) {
    fs::path out = copy_repository(repository / "tlnet", dir.path / "repo");
    for (const auto& [name, folder] : replace) {
      fs::path container = out / "archive" / name;
      fs::remove(container);
      run("tar -C '" + folder.string() + "' -cJf '" + container.string() + "' .");
      relist_container(out / "tlpkg" / "texlive.tlpdb", name.substr(0, name.find(".tar.xz")),
                       container);
    }
    return out;
  }

  // A local container unpacked into a new folder, to be changed and packed again.
  fs::path unpacked(const std::string& name) {
    fs::path out = dir.path / ("x-" + name);
    fs::create_directories(out);
    run("tar -C '" + out.string() + "' -xJf '" +
        (repository / "tlnet" / "archive" / name).string() + "'");
    return out;
  }

  std::set<std::string> placed() const { return placed_engine_files(home, engine_bin, var); }
};

quor::EngineInstallSource folder_source(const fs::path& folder) {
  quor::EngineInstallSource source;
  source.url = folder.string();
  return source;
}

// The work folders of this process's engine installs in the system's temporary folder.
std::vector<fs::path> work_folders() {
  std::vector<fs::path> found;
  const std::string prefix = "quor-engine-" + std::to_string(::getpid()) + "-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(quor::system_temp_dir(), ec)) {
    if (entry.path().filename().native().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

struct FailureCase {
  std::string label;
  std::string engine;
  std::set<std::string> leave_out;  // programs missing from the built-in TeX
  // Changes the world before the install: a repository folder to install from.
  std::function<fs::path(EngineWorld&)> prepare;
  std::string code;
  std::string message_part;
};

// Every failing step leaves the trees as they were before the install and writes no manifest,
// however far the install got.
TEST(EngineInstallFailure, LeavesNothingPlacedAndNoManifest) {
  std::string plat = linux_platform();
  std::vector<FailureCase> cases = {
      {"binary container without its binary", "luahbtex", {},
       [&](EngineWorld& w) {
         fs::path c = w.dir.path / "c";
         write_text(c / "tlpkg" / "tlpobj" / ("luahbtex." + plat + ".tlpobj"), "name x\n");
         return w.repository_with({{"luahbtex." + plat + ".tar.xz", c}});
       },
       "engines.installFailed", "无法运行 luahbtex："},
      {"binary of another year", "luahbtex", {},
       [&](EngineWorld& w) {
         fs::path c = w.dir.path / "c";
         write_script(c / "bin" / plat / "luahbtex",
                      "echo 'This is LuaHBTeX, Version 1.13.0 (TeX Live 2021)'\n");
         return w.repository_with({{"luahbtex." + plat + ".tar.xz", c}});
       },
       "engines.yearMismatch", "luahbtex: TeX Live 2021"},
      {"format that cannot be built", "luahbtex", {},
       [&](EngineWorld& w) {
         fs::path c = w.unpacked("luatex.tar.xz");
         write_text(c / "texmf-dist" / "tex" / "generic" / "tex-ini-files" / "lualatex.ini",
                    "\\input a-file-that-is-nowhere\n");
         return w.repository_with({{"luatex.tar.xz", c}});
       },
       "engines.formatFailed", ""},
      {"second format that cannot be built, after the first was made", "ptex", {},
       [&](EngineWorld& w) {
         fs::path c = w.unpacked("uplatex.tar.xz");
         write_text(c / "tex" / "uplatex" / "config" / "uplatex.ini",
                    "\\input a-file-that-is-nowhere\n");
         return w.repository_with({{"uplatex.tar.xz", c}});
       },
       "engines.formatFailed", ""},
      // Downloaded containers are checked against the package database before anything runs.
      {"binary container changed in one byte", "luahbtex", {},
       [&](EngineWorld& w) {
         fs::path repo = w.repository_with({});
         change_one_byte(repo / "archive" / ("luahbtex." + plat + ".tar.xz"));
         return repo;
       },
       "engines.installFailed",
       "luahbtex." + plat + ".tar.xz：容器的 SHA-512 校验和与软件源所列不符"},
      {"runtime container one byte longer", "ptex", {},
       [&](EngineWorld& w) {
         fs::path repo = w.repository_with({});
         fs::path container = repo / "archive" / "uplatex.tar.xz";
         std::string bytes = read_text(container) + "x";
         fs::remove(container);
         write_text(container, bytes);
         return repo;
       },
       "engines.installFailed", "uplatex.tar.xz：容器大小与软件源所列不符"},
      {"container the package database does not list", "luahbtex", {},
       [&](EngineWorld& w) {
         fs::path repo = w.repository_with({});
         relist_container(repo / "tlpkg" / "texlive.tlpdb", "luaotfload", std::nullopt);
         return repo;
       },
       "engines.installFailed", "luaotfload.tar.xz：软件源的宏包数据库没有列出"},
      // A link in a container is never followed: not a texmf-dist that is one, not a program.
      {"runtime container whose texmf-dist is a link to a readable folder", "luahbtex", {},
       [&](EngineWorld& w) {
         write_text(w.dir.path / "readable" / "tex" / "generic" / "leak.tex", "secret\n");
         fs::path c = w.unpacked("luatex.tar.xz");
         fs::remove_all(c / "texmf-dist");
         fs::create_symlink(w.dir.path / "readable", c / "texmf-dist");
         return w.repository_with({{"luatex.tar.xz", c}});
       },
       "engines.installFailed", "luatex.tar.xz 的 texmf-dist 是链接"},
      {"binary that is a link to a program of the machine", "luahbtex", {},
       [&](EngineWorld& w) {
         fs::path c = w.unpacked("luahbtex." + plat + ".tar.xz");
         fs::remove(c / "bin" / plat / "luahbtex");
         fs::create_symlink("/usr/bin/luahbtex", c / "bin" / plat / "luahbtex");
         return w.repository_with({{"luahbtex." + plat + ".tar.xz", c}});
       },
       "engines.installFailed", "luahbtex." + plat + ".tar.xz 里没有 luahbtex"},
      {"updmap-user missing", "ptex", {"updmap-user"},
       [&](EngineWorld& w) { return w.repository_with({}); }, "engines.installFailed",
       "找不到 updmap-user"},
      {"manifest not writable", "luahbtex", {},
       [&](EngineWorld& w) {
         fs::create_directories(w.user / "engine" / "luahbtex.json" / "taken");
         return w.repository_with({});
       },
       "engines.installFailed", "写入清单失败："},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    EngineWorld world(c.leave_out);
    fs::path repo = c.prepare(world);
    std::set<std::string> before = world.placed();
    auto result = quor::install_engine(c.engine, folder_source(repo));
    auto* error = std::get_if<quor::EngineError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, c.code) << error->message;
    EXPECT_NE(error->message.find(c.message_part), std::string::npos) << error->message;
    EXPECT_EQ(world.placed(), before);
    EXPECT_FALSE(fs::is_regular_file(world.user / "engine" / (c.engine + ".json")));
    EXPECT_FALSE(fs::exists(world.user / "engine" / (c.engine + ".json.tmp")));
    EXPECT_EQ(work_folders(), std::vector<fs::path>{});
  }
}

// The year a repository offers decides: older is refused, newer is refused unless the historic
// archive may stand in and one candidate offers the built-in year; the install then uses it.
TEST(EngineInstallYears, RefusesOtherYearsOrSwitchesToTheArchive) {
  EngineWorld world;
  fs::path older = world.dir.path / "tlnet-2021";
  write_text(older / "tlpkg" / "texlive.tlpdb", "name 00texlive.config\ndepend release/2021\n");
  fs::path newer = world.repository / "next" / "tlnet";
  fs::path good = world.repository / "tlnet";

  struct YearCase {
    std::string label;
    fs::path source;
    bool allow_archive;
    std::string archive_template;  // QUOR_TL_ARCHIVE
    std::string code;              // empty: installs
    std::string year;
  };
  std::vector<YearCase> cases = {
      {"older, archive allowed", older, true, good.string(), "engines.repoYear", "2021"},
      {"newer, custom source", newer, false, good.string(), "engines.repoYear", "2023"},
      {"newer, no archive of the year", newer, true, newer.string(), "engines.archiveFailed",
       "2023"},
      {"newer, archive of the year", fs::path(newer.string() + "//"), true,
       world.dir.path.string() + "/{year}/tlnet", "", ""},
  };
  // The archive template names the year: a folder per year, the right one the good repository.
  fs::create_directories(world.dir.path / "2022");
  fs::create_directory_symlink(good, world.dir.path / "2022" / "tlnet");

  for (const YearCase& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv archive("QUOR_TL_ARCHIVE", c.archive_template);
    quor::EngineInstallSource source = folder_source(c.source);
    source.allow_archive = c.allow_archive;
    auto result = quor::install_engine("luahbtex", source);
    if (c.code.empty()) {
      auto* outcome = std::get_if<quor::EngineInstallOutcome>(&result);
      ASSERT_NE(outcome, nullptr) << std::get<quor::EngineError>(result).message;
      EXPECT_EQ(outcome->archive, world.dir.path.string() + "/2022/tlnet");
      EXPECT_EQ(outcome->id, "luahbtex");
      auto manifest = quor::read_engine_manifest(world.user / "engine", "luahbtex");
      ASSERT_TRUE(manifest);
      EXPECT_EQ(manifest->bins, (std::vector<std::string>{"luahbtex", "lualatex"}));
      EXPECT_EQ(manifest->bytes, outcome->bytes);
      EXPECT_FALSE(manifest->kanji);
      EXPECT_TRUE(fs::is_regular_file(world.var / "web2c" / "luahbtex" / "lualatex.fmt"));
      continue;
    }
    auto* error = std::get_if<quor::EngineError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, c.code);
    std::vector<std::pair<std::string, std::string>> want = {{"year", c.year}, {"want", "2022"}};
    EXPECT_EQ(error->params, want);
    EXPECT_TRUE(world.placed().empty());
  }
}

// Sets or clears the immutable attribute of the folder `path`: 0, or the errno.
int set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  int flags = 0;
  int error = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
  if (error == 0) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = errno;
  }
  ::close(fd);
  return error;
}

// A folder another user planted in the shared temporary folder (1777) at the name an engine
// install of this process would have taken, "quor-engine-<pid>-<engine>", changes nothing: the
// install works in a folder of its own whose name nobody can guess, and leaves the planted one
// as it was. The service's user cannot remove another user's folder from a sticky folder; root,
// which runs the suite, could, so the planted folder is made immutable to stand for that.
TEST(EngineInstallWork, AFolderPlantedInTheSharedTemporaryFolderChangesNoInstall) {
  EngineWorld world;
  const fs::path shared = world.dir.path / "shared-tmp";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  ScopedEnv tmp("TMPDIR", shared.string());
  const fs::path planted = shared / ("quor-engine-" + std::to_string(::getpid()) + "-luahbtex");
  write_text(planted / "theirs", "planted");
  if (const int error = set_immutable(planted, true); error != 0) {
    GTEST_SKIP() << "no folder can be made immutable here (" << std::strerror(error) << ")";
  }
  auto result = quor::install_engine("luahbtex", folder_source(world.repository / "tlnet"));
  const std::vector<fs::path> left = work_folders();
  ASSERT_EQ(set_immutable(planted, false), 0);
  auto* outcome = std::get_if<quor::EngineInstallOutcome>(&result);
  ASSERT_NE(outcome, nullptr) << std::get<quor::EngineError>(result).message;
  EXPECT_EQ(outcome->id, "luahbtex");
  EXPECT_TRUE(fs::is_regular_file(world.var / "web2c" / "luahbtex" / "lualatex.fmt"));
  EXPECT_EQ(left, std::vector<fs::path>{planted});
  EXPECT_EQ(read_text(planted / "theirs"), "planted");
}

}  // namespace
}  // namespace quor_test
