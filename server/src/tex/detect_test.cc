#include "tex/detect.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <string>

#include "core/runner.h"
#include "test_support.h"
#include "texlive/root.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::ScopedEnv;
using quor_test::ScopedHome;
using quor_test::TempDir;
using quor_test::write_script;
using quor_test::write_text;


TEST(TexDetect, KernelDateOfLatexLtx) {
  struct Case {
    const char* text;
    std::optional<std::string> date;
  };
  const Case cases[] = {
      {"\\edef\\fmtversion\n   {2024/11/01}\n", "2024-11-01"},
      {"\\def\\fmtversion{2020/02/02}", "2020-02-02"},
      {"\\def\\fmtversion{2019-01-01}\\edef\\fmtversion{ 2024-06-01 }", "2024-06-01"},
      {"\\edef\\fmtversion{2024/11/01 patch}", std::nullopt},
      {"\\edef\\fmtversion x{2024/11/01}", std::nullopt},
      {"\\edef\\fmtversion{2024/11/01", "2024-11-01"},
      {"nothing here", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kernel_date_of(c.text), c.date) << c.text;
}

TEST(TexDetect, ReleaseYearAndUserTree) {
  TempDir dir;
  ScopedEnv home("QUOR_HOME", (dir.path / "data").string());
  struct Case {
    const char* first_line;
    std::optional<uint32_t> year;
  };
  const Case cases[] = {
      {"TeX Live (https://tug.org/texlive) version 2025\nnext 1999", 2025},
      {"TeX Live version 2025-03-01", 2025},
      {"TeX Live version 2025 ", std::nullopt},
      {"TeX Live version 25", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    write_text(dir.path / "root" / "release-texlive.txt", c.first_line);
    EXPECT_EQ(read_release_year(dir.path / "root"), c.year) << c.first_line;
  }
  EXPECT_EQ(read_release_year(dir.path / "none"), std::nullopt);
  EXPECT_EQ(user_tree_dir(2025), dir.path / "data" / "texlive" / "2025");
  EXPECT_EQ(user_tree_dir(std::nullopt), dir.path / "data" / "texlive");
}

// A built-in root of release `year` with an empty bin folder.
fs::path make_root(const fs::path& at, const std::string& year) {
  write_text(at / "release-texlive.txt", "TeX Live (https://tug.org/texlive) version " + year + "\n");
  fs::create_directories(at / "bin" / std::string(tex_platform()));
  return at;
}

TEST(TexDetect, BuiltinEnvironmentAndTreeMove) {
  TempDir dir;
  fs::path data = dir.path / "data";
  ScopedEnv home("QUOR_HOME", data.string());
  ScopedHome user(dir.path / "home");
  ScopedEnv path("PATH", "/nowhere:/usr/bin");
  ScopedEnv forced("QUOR_TEX", std::nullopt);
  fs::path root = make_root(dir.path / "tl", "2026");
  // An unversioned tree of an earlier version moves into the 2026 tree once.
  write_text(data / "texlive" / "texmf" / "tex" / "a.sty", "a");
  write_text(data / "texlive" / "texmf-config" / "c", "c");
  {
    ScopedEnv cache("TEXMFCACHE", std::nullopt);
    std::unique_ptr<TexState> state = build_tex_state(root);
    ASSERT_TRUE(state->builtin_env);
    fs::path tree = data / "texlive" / "2026";
    EXPECT_TRUE(fs::exists(tree / "texmf" / "tex" / "a.sty"));
    EXPECT_TRUE(fs::exists(tree / "texmf-config" / "c"));
    EXPECT_FALSE(fs::exists(data / "texlive" / "texmf"));
    const ToolEnv& env = *state->builtin_env;
    EXPECT_TRUE(env.managed);
    std::vector<std::pair<std::string, std::string>> vars = {
        {"TEXMFHOME", (tree / "texmf").string()},
        {"TEXMFVAR", (tree / "texmf-var").string()},
        {"TEXMFCONFIG", (tree / "texmf-config").string()},
        {"TEXMFCACHE", (tree / "texmf-var").string()}};
    EXPECT_EQ(env.vars, vars);
    std::string bin = (root / "bin" / std::string(tex_platform())).string();
    std::string engines = (tree / "engine" / "bin" / std::string(tex_platform())).string();
    EXPECT_EQ(env.path, bin + ":" + engines + ":/nowhere:/usr/bin");
    EXPECT_EQ(state->builtin_year, 2026u);
    // Debian's TeX Live on /usr/bin is the own TeX.
    ASSERT_TRUE(state->own);
    EXPECT_EQ(state->own->kind, TexKind::texlive);
    EXPECT_EQ(state->own->bin, "/usr/bin");
    EXPECT_TRUE(state->own->kernel && is_date_text(*state->own->kernel));
    EXPECT_FALSE(state->forced);
  }
  // A second start finds the tree and moves nothing; TEXMFCACHE of the process is left alone.
  write_text(data / "texlive" / "texmf" / "b.sty", "b");
  ScopedEnv cache("TEXMFCACHE", "/cache");
  std::unique_ptr<TexState> again = build_tex_state(root);
  EXPECT_TRUE(fs::exists(data / "texlive" / "texmf" / "b.sty"));
  EXPECT_EQ(again->builtin_env->vars.size(), 3u);
}

TEST(TexDetect, OnlyYear2026WithTexmfMoves) {
  TempDir dir;
  fs::path data = dir.path / "data";
  ScopedEnv home("QUOR_HOME", data.string());
  ScopedEnv path("PATH", "/nowhere");
  // 2026 but only texmf-var: nothing moves.
  write_text(data / "texlive" / "texmf-var" / "v", "v");
  build_tex_state(make_root(dir.path / "a", "2026"));
  EXPECT_TRUE(fs::exists(data / "texlive" / "texmf-var" / "v"));
  EXPECT_FALSE(fs::exists(data / "texlive" / "2026"));
  // Another year never moves.
  write_text(data / "texlive" / "texmf" / "t", "t");
  build_tex_state(make_root(dir.path / "b", "2025"));
  EXPECT_TRUE(fs::exists(data / "texlive" / "texmf" / "t"));
}

TEST(TexDetect, ForcedOnlyByExactWord) {
  TempDir dir;
  ScopedEnv home("QUOR_HOME", dir.path.string());
  ScopedEnv path("PATH", "/nowhere");
  for (const auto& [value, forced] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"bundled", true}, {"Bundled", false}, {" bundled", false}, {std::nullopt, false}}) {
    ScopedEnv env("QUOR_TEX", value);
    EXPECT_EQ(build_tex_state(std::nullopt)->forced, forced) << value.value_or("(unset)");
  }
}

TEST(TexDetect, OwnTexKindsWithFakePrograms) {
  TempDir dir;
  ScopedEnv home("QUOR_HOME", (dir.path / "data").string());
  ScopedHome user(dir.path / "home");
  auto folder = [&](const std::string& name, std::initializer_list<const char*> programs) {
    fs::path f = dir.path / name;
    for (const char* p : programs) write_script(f / p, "exit 0");
    return f.string();
  };
  // kpsewhich that answers a latex.ltx with an old date.
  fs::path ltx = dir.path / "ltx" / "latex.ltx";
  write_text(ltx, "\\def\\fmtversion{2020/02/02}\n");
  std::string miktex = folder("MiKTeX/bin", {"xelatex", "pdflatex", "tlmgr"});
  std::string plain = folder("plain", {"xelatex", "pdflatex"});
  std::string initexmf = folder("initexmf", {"initexmf"});
  std::string tlmgr = folder("tlmgr", {"tlmgr"});
  std::string xelatex_only = folder("xonly", {"xelatex"});
  fs::path kpse = dir.path / "kpse";
  write_script(kpse / "kpsewhich",
               "case \"$1\" in -show-path=*) exit 0;; esac; echo; echo '  " + ltx.string() + "  '");
  write_script(dir.path / "hang" / "kpsewhich", "exec sleep 600");

  EXPECT_EQ(probe_own_tex(xelatex_only), std::nullopt);
  EXPECT_EQ(probe_own_tex(miktex)->kind, TexKind::miktex);  // path holds MiKTeX, tlmgr beside
  EXPECT_EQ(probe_own_tex(plain + ":" + initexmf)->kind, TexKind::miktex);
  EXPECT_EQ(probe_own_tex(plain + ":" + initexmf + ":" + tlmgr)->kind, TexKind::texlive);
  std::optional<OwnTex> other = probe_own_tex(plain);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, (OwnTex{TexKind::other, std::nullopt, false, plain}));
  std::optional<OwnTex> old = probe_own_tex(plain + ":" + kpse.string());
  EXPECT_EQ(old->kernel, "2020-02-02");
  EXPECT_TRUE(old->old);
  // A kpsewhich that hangs is cut at its deadline and gives no date. It would hang for ten
  // minutes, so the bound below tells a cut from a wait even on a slow, busy machine.
  auto start = std::chrono::steady_clock::now();
  std::optional<OwnTex> hung = probe_own_tex(plain + ":" + (dir.path / "hang").string());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(4));
  EXPECT_EQ(hung->kernel, std::nullopt);
  EXPECT_FALSE(hung->old);
}

// The state letter of process `pid` as /proc tells ("T": stopped); empty when it is gone.
std::string process_state(pid_t pid) {
  std::string stat = quor_test::read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

// kpsewhich stopped alone (by a debugger, say, not with this process) while it looks for
// latex.ltx, and never continued: the time it stands stopped is its time, so the probe ends at
// its limit without a kernel date, and kpsewhich goes with it.
TEST(TexDetect, KernelProbeEndsAtItsLimitWithAKpsewhichStoppedAlone) {
  TempDir dir;
  ScopedEnv home("QUOR_HOME", (dir.path / "data").string());
  ScopedHome user(dir.path / "home");
  const auto limit = std::chrono::milliseconds(1500);
  set_own_tex_probe_limit(limit);
  struct LimitBack {
    ~LimitBack() { set_own_tex_probe_limit(std::chrono::seconds(10)); }
  } back;
  const fs::path ltx = dir.path / "ltx" / "latex.ltx";
  write_text(ltx, "\\def\\fmtversion{2024/06/01}\n");
  const fs::path bin = dir.path / "bin";
  for (const char* p : {"xelatex", "pdflatex"}) write_script(bin / p, "exit 0");
  // Its PATH is the folder list alone: no program but the shell's own words.
  const fs::path gate = dir.path / "gate";
  write_script(bin / "kpsewhich",
               "case \"$1\" in -show-path=*) exit 0;; esac\n"
               "echo $$ > '" + gate.string() + ".pid'\n"
               "while [ ! -e '" + gate.string() + ".go' ]; do /bin/sleep 0.02; done\n"
               "echo '" + ltx.string() + "'");
  const auto started = std::chrono::steady_clock::now();
  std::future<std::optional<OwnTex>> probe =
      std::async(std::launch::async, [&] { return probe_own_tex(bin.string()); });
  const fs::path pid_file = gate.string() + ".pid";
  ASSERT_TRUE(quor_test::eventually([&] { return quor_test::read_text(pid_file).ends_with("\n"); }));
  const pid_t kpsewhich = static_cast<pid_t>(std::stol(quor_test::read_text(pid_file)));
  EXPECT_EQ(::kill(kpsewhich, SIGSTOP), 0);
  EXPECT_TRUE(quor_test::eventually([&] { return process_state(kpsewhich) == "T"; }));
  const bool ended = probe.wait_for(limit + std::chrono::seconds(30)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - started;
  // A probe that waits on, waits no longer than the test.
  if (!ended) ::kill(kpsewhich, SIGKILL);
  std::optional<OwnTex> own = probe.get();
  EXPECT_TRUE(ended) << "the probe waited for a stopped kpsewhich past its limit";
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + std::chrono::seconds(5));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->kernel, std::nullopt);
  EXPECT_TRUE(quor_test::eventually([&] { return process_state(kpsewhich).empty() ||
                                                 process_state(kpsewhich) == "Z"; }))
      << "the stopped kpsewhich outlived its probe";
}

TEST(TexDetect, KernelProbeIsReusedUntilWhatItDependsOnChanges) {
  TempDir dir;
  ScopedEnv home("QUOR_HOME", (dir.path / "data").string());
  ScopedHome user(dir.path / "home");
  fs::path ltx = dir.path / "ltx" / "latex.ltx";
  write_text(ltx, "\\def\\fmtversion{2020/02/02}\n");
  fs::path runs = dir.path / "runs";
  fs::path bin = dir.path / "bin";
  for (const char* p : {"xelatex", "pdflatex"}) write_script(bin / p, "exit 0");
  // Asked for its search paths, it has none: only the answer's file and the program count.
  std::string kpsewhich = "case \"$1\" in -show-path=*) exit 0;; esac; echo run >> '" +
                          runs.string() + "'; echo '" + ltx.string() + "'";
  write_script(bin / "kpsewhich", kpsewhich);
  auto count = [&] {
    std::error_code ec;
    return fs::exists(runs, ec) ? fs::file_size(runs) / 4 : 0;
  };
  struct Step {
    std::function<void()> change;
    std::optional<std::string> kernel;
    uintmax_t runs;
  } steps[] = {
      {[] {}, "2020-02-02", 1},
      {[] {}, "2020-02-02", 1},  // nothing changed: the answer is reused
      {[&] { write_text(ltx, "\\def\\fmtversion{2024/11/01}\n"); }, "2024-11-01", 2},
      {[&] { write_script(bin / "kpsewhich", kpsewhich + "\n# another TeX"); }, "2024-11-01", 3},
      {[&] { write_text(dir.path / "home" / ".cache" / "quor" / "kernel-probe-v1.json", "{"); },
       "2024-11-01", 4},
      {[] {}, "2024-11-01", 4},
      // Fields of other types than the ones written read as a miss, never as an error.
      {[&] {
         write_text(dir.path / "home" / ".cache" / "quor" / "kernel-probe-v1.json",
                    R"({"key":1,"file":"x","kernel":null,"fileStamp":[],"search":[]})");
       },
       "2024-11-01", 5},
      {[] {}, "2024-11-01", 5},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    steps[i].change();
    std::optional<OwnTex> own = probe_own_tex(bin.string());
    ASSERT_TRUE(own) << i;
    EXPECT_EQ(own->kernel, steps[i].kernel) << i;
    EXPECT_EQ(count(), steps[i].runs) << i;
  }
  // The variables kpathsea reads are part of what the answer depends on.
  ScopedEnv inputs("TEXINPUTS", (dir.path / "elsewhere").string());
  EXPECT_EQ(probe_own_tex(bin.string())->kernel, "2024-11-01");
  EXPECT_EQ(count(), 6u);
  // The answer is kept in the user's cache folder; the data folder gets nothing.
  EXPECT_FALSE(fs::exists(dir.path / "data"));
}

// Another user's latex.ltx in the folder the process was started from, or in the temporary
// folder, is never the kernel of the user's TeX; nor is a cached answer that names a file by a
// relative path, as earlier versions kept it after kpsewhich found such a file, nor a relative
// answer of kpsewhich itself.
TEST(TexDetect, KernelProbeTakesNoLatexLtxFromAWorkingOrTemporaryFolder) {
  TempDir dir;
  ScopedEnv data("QUOR_HOME", (dir.path / "data").string());
  ScopedHome user(dir.path / "home");
  quor_test::PlantedFolders planted(dir.path);
  planted.plant("latex.ltx", "\\edef\\fmtversion{2099-01-01}\n");

  std::optional<OwnTex> own = probe_own_tex("/usr/bin");
  ASSERT_TRUE(own && own->kernel);
  EXPECT_TRUE(is_date_text(*own->kernel) && *own->kernel < "2099-01-01") << *own->kernel;
  const fs::path cache = dir.path / "home" / ".cache" / "quor" / "kernel-probe-v1.json";
  nlohmann::json kept = nlohmann::json::parse(quor_test::read_text(cache));
  ASSERT_TRUE(kept["file"].get<std::string>().starts_with("/")) << kept.dump();

  // The same cache as a probe run in the planted folder wrote it.
  struct stat info;
  ASSERT_EQ(::stat("latex.ltx", &info), 0);
  kept["file"] = "./latex.ltx";
  kept["fileStamp"] = "./latex.ltx|" + std::to_string(info.st_dev) + ":" +
                      std::to_string(info.st_ino) + "|" + std::to_string(info.st_size) + "|" +
                      std::to_string(info.st_mtim.tv_sec) + "." +
                      std::to_string(info.st_mtim.tv_nsec) + "|" +
                      std::to_string(info.st_ctim.tv_sec) + "." +
                      std::to_string(info.st_ctim.tv_nsec);
  kept["kernel"] = "2099-01-01";
  write_text(cache, kept.dump());
  EXPECT_EQ(probe_own_tex("/usr/bin")->kernel, own->kernel);
  EXPECT_TRUE(nlohmann::json::parse(quor_test::read_text(cache))["file"].get<std::string>().starts_with("/"));

  // A kpsewhich that answers relatively, as kpathsea does for a file of the folder it runs in:
  // that name is never read from the folder this process was started from.
  const fs::path relative = dir.path / "relative";
  write_script(relative / "kpsewhich",
               "case \"$1\" in -show-path=*) exit 0;; esac; echo ./latex.ltx");
  std::optional<OwnTex> answered = probe_own_tex(relative.string() + ":/usr/bin");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->kernel, std::nullopt);
  EXPECT_FALSE(answered->old);
}

// The system's TeX Live with the real kpsewhich, behind a wrapper that counts its runs: a newer
// kernel that appears earlier in the search than the cached answer's file is found, whether it
// lands in TEXMFLOCAL (read from its ls-R, made again by mktexlsr) or in a folder of TEXMFHOME
// that already existed (searched on disk); while nothing changes the answer is reused.
TEST(TexDetect, KernelProbeSeesANewerKernelEarlierInTheSearch) {
  TempDir dir;
  ScopedEnv data("QUOR_HOME", (dir.path / "data").string());
  ScopedHome user(dir.path / "home");
  fs::path local = dir.path / "local";
  fs::path texmfhome = dir.path / "texmf";
  fs::create_directories(texmfhome / "tex" / "latex" / "base");
  write_text(local / "tex" / "latex" / "other" / "other.sty", "");
  auto mktexlsr = [&] {
    Command command{.program = "/usr/bin/mktexlsr", .args = {local.string()}};
    Result<RunOutput> run =
        run_limited(command, std::chrono::steady_clock::now() + std::chrono::minutes(10));
    ASSERT_TRUE(run && run->success) << (run ? run->output : "");
  };
  mktexlsr();
  ScopedEnv local_variable("TEXMFLOCAL", local.string());
  ScopedEnv home_variable("TEXMFHOME", texmfhome.string());
  fs::path runs = dir.path / "runs";
  fs::path bin = dir.path / "bin";
  write_script(bin / "kpsewhich",
               "echo run >> '" + runs.string() + "'; exec /usr/bin/kpsewhich \"$@\"");
  std::string list = bin.string() + ":/usr/bin";
  auto count = [&] {
    std::error_code ec;
    return fs::exists(runs, ec) ? fs::file_size(runs) / 4 : 0;
  };
  auto kernel = [&](const fs::path& tree, const char* version) {
    write_text(tree / "tex" / "latex" / "base" / "latex.ltx",
               std::string("\\edef\\fmtversion{") + version + "}\n");
  };

  std::optional<std::string> system = probe_own_tex(list)->kernel;
  ASSERT_TRUE(system && is_date_text(*system) && *system < "2028-01-01") << system.value_or("-");
  uintmax_t probes = count();
  ASSERT_GT(probes, 0u);
  EXPECT_EQ(probe_own_tex(list)->kernel, system);
  EXPECT_EQ(count(), probes);  // nothing changed: no kpsewhich run

  struct Step {
    const char* name;
    std::function<void()> change;
    const char* kernel;
  } steps[] = {
      {"TEXMFLOCAL", [&] {
         kernel(local, "2028/01/01");
         mktexlsr();
       }, "2028-01-01"},
      {"TEXMFHOME", [&] { kernel(texmfhome, "2030/01/01"); }, "2030-01-01"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(probe_own_tex(list)->kernel, step.kernel);
    probes = count();
    EXPECT_EQ(probe_own_tex(list)->kernel, step.kernel);
    EXPECT_EQ(count(), probes);
  }
  EXPECT_FALSE(fs::exists(dir.path / "data"));
}

TEST(TexDetect, ChoiceTable) {
  ToolEnv builtin;
  builtin.managed = true;
  builtin.path = "/b";
  auto state_of = [&](bool has_builtin, bool forced, std::optional<std::string> own_kernel,
                      bool has_own) {
    auto s = std::make_unique<TexState>();
    if (has_builtin) s->builtin_env = builtin;
    s->forced = forced;
    if (has_own) {
      OwnTex own;
      own.kernel = own_kernel;
      own.old = own_kernel && *own_kernel < kKernelFloor;
      s->own = own;
    }
    return s;
  };
  struct Case {
    bool builtin, forced, has_own;
    std::optional<std::string> kernel;
    TexChoice choice;
    bool managed;
  };
  const Case cases[] = {
      {false, true, true, "2024-01-01", TexChoice::bundled, false},
      {true, true, true, "2024-01-01", TexChoice::own, true},
      {true, false, true, "2024-01-01", TexChoice::bundled, true},
      {true, false, true, "2020-01-01", TexChoice::own, false},
      {true, false, false, std::nullopt, TexChoice::own, true},
      {true, false, true, "2023-06-01", TexChoice::auto_, false},
      {true, false, true, "2023-05-31", TexChoice::auto_, true},
      {true, false, true, std::nullopt, TexChoice::auto_, false},
      {true, false, false, std::nullopt, TexChoice::auto_, true},
  };
  for (const Case& c : cases) {
    ToolEnv env = choose_tool_env(*state_of(c.builtin, c.forced, c.kernel, c.has_own), c.choice);
    EXPECT_EQ(env.managed, c.managed) << c.builtin << c.forced << c.has_own << c.kernel.value_or("-")
                                      << tex_choice_name(c.choice);
    if (c.managed) {
      EXPECT_EQ(env.path, "/b");
    }
  }
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

// The one test of this program that stores the process's TeX state: init_tex keeps the first.
TEST(TexChoiceSwitch, AppliesOnlyWhenManagedFlagChanges) {
  TempDir dir;
  ScopedEnv home("QUOR_HOME", (dir.path / "data").string());
  ScopedHome user(dir.path / "home");
  ScopedEnv path("PATH", "/usr/bin");  // Debian's TeX Live is the own TeX
  ScopedEnv forced("QUOR_TEX", std::nullopt);
  fs::path root = make_root(dir.path / "tl", "2024");
  write_text(dir.path / "data" / "settings.json", R"({"tex":"own"})");
  std::atomic<int> prepared{0};
  set_managed_tex_preparer([&] { ++prepared; });

  EXPECT_FALSE(init_tex(root));  // "own" with an own TeX found
  ASSERT_NE(tex_state(), nullptr);
  EXPECT_FALSE(current_tool_env()->managed);
  auto remember_archive = [] { lock_repository_cache()->pair = std::make_pair(std::nullopt, "a"); };

  remember_archive();
  EXPECT_FALSE(apply_tex_choice(TexChoice::own));
  // "auto" keeps the own TeX only when its kernel is recent enough.
  bool old = tex_state()->own_tex()->old;
  EXPECT_EQ(apply_tex_choice(TexChoice::auto_), old);
  EXPECT_EQ(current_tool_env()->managed, old);
  EXPECT_EQ(cached_repository().has_value(), !old);
  EXPECT_EQ(apply_tex_choice(TexChoice::own), old);  // back to the own TeX
  EXPECT_FALSE(current_tool_env()->managed);

  remember_archive();
  int before = prepared;
  switch_tex_choice(TexChoice::bundled);
  EXPECT_TRUE(current_tool_env()->managed);
  EXPECT_EQ(current_tool_env()->vars.front().second,
            (dir.path / "data" / "texlive" / "2024" / "texmf").string());
  EXPECT_EQ(cached_repository(), std::nullopt);
  EXPECT_TRUE(quor_test::eventually([&] { return prepared > before; }));

  // Already managed: no change, the caches stay, nothing is prepared.
  remember_archive();
  before = prepared;
  switch_tex_choice(TexChoice::bundled);
  EXPECT_EQ(cached_repository(), "a");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(prepared, before);

  // A second init keeps the first state.
  const TexState* first = tex_state();
  init_tex(std::nullopt);
  EXPECT_EQ(tex_state(), first);
  set_managed_tex_preparer({});
  forget_tlmgr_caches();
}

}  // namespace
}  // namespace quor
