// The TeX detection, choice and status of a running service, with Debian's TeX Live as the own
// TeX, the built-in TeX Live assembled by scripts/make-builtin-tex beside a copy of quor-server,
// and a small fake TeX whose kernel is old.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/toolenv.h"
#include "server_fixture.h"
#include "tex/detect.h"
#include "texlive/root.h"
#include "slow_tlmgr.h"
#include "test_support.h"

namespace quor_test {
namespace {

TEST(TexService, DebianTexLiveAsOwnTex) {
  ServiceHome home;
  auto env = home.env();
  env["PATH"] = "/usr/bin:/bin";
  ServerProcess server(home.dir.path, env);
  ASSERT_TRUE(server.serving()) << server.stderr_text();

  json tex = server.get_json("/api/tex");
  EXPECT_EQ(tex["choice"], "auto");
  EXPECT_EQ(tex["bundled"], false);
  EXPECT_EQ(tex["hasBundled"], false);
  EXPECT_EQ(tex["switchable"], false);
  EXPECT_TRUE(tex["bundledYear"].is_null());
  EXPECT_EQ(tex["floor"], "2023-06-01");
  ASSERT_TRUE(tex["own"].is_object()) << tex.dump();
  EXPECT_EQ(tex["own"]["kind"], "texlive");
  EXPECT_EQ(tex["own"]["bin"], "/usr/bin");
  // Debian's kernel as latex.ltx states it.
  std::string ltx = read_text("/usr/share/texlive/texmf-dist/tex/latex/base/latex.ltx");
  std::optional<std::string> kernel = quor::kernel_date_of(ltx);
  ASSERT_TRUE(kernel);
  EXPECT_EQ(tex["own"]["kernel"], *kernel);
  EXPECT_EQ(tex["own"]["old"], *kernel < "2023-06-01");
  // The key order of the status is fixed.
  auto raw = server.client().Get("/api/tex");
  EXPECT_TRUE(raw->body.starts_with(R"({"choice":"auto","bundled":false,"switchable":false,)"))
      << raw->body;

  json about = server.get_json("/api/about");
  EXPECT_EQ(about["texRoot"], "/usr/share/texlive");
  EXPECT_EQ(about["texVersion"], "2022");
  json settings = server.get_json("/api/settings");
  EXPECT_EQ(settings["env"]["tex"]["texRoot"], "/usr/share/texlive");
  EXPECT_EQ(settings["env"]["tex"]["texVersion"], "2022");
  EXPECT_TRUE(settings["env"]["tex"].contains("tlmgrRepository"));
  EXPECT_TRUE(settings["env"]["tex"]["archive"].is_null());
  // Without a built-in TeX a choice changes nothing.
  put_settings(server, {{"tex", "bundled"}});
  EXPECT_EQ(server.get_json("/api/tex")["bundled"], false);
}

// Settings and About with Debian's tlmgr behind a wrapper that logs each start: tlmgr runs for the
// first requests only, once however many of them come together, and again after a refresh.
TEST(TexService, SettingsAndAboutReadTheToolsOnce) {
  ServiceHome home;
  fs::path log = home.dir.path / "starts";
  write_counting_wrappers(home.bin, log, {"tlmgr"});
  auto env = home.env();
  env["PATH"] = home.bin.string() + ":/usr/bin:/bin";
  ServerProcess server(home.dir.path, env);
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  auto version_runs = [&] { return count_lines_starting(log, "tlmgr --version"); };
  auto repository_runs = [&] { return count_lines_starting(log, "tlmgr option repository"); };
  auto expect_facts = [](const json& settings, const json& about) {
    const json& facts = settings["env"]["tex"];
    EXPECT_EQ(facts["texRoot"], "/usr/share/texlive");
    EXPECT_EQ(facts["texVersion"], "2022");
    EXPECT_TRUE(facts["archive"].is_null());
    EXPECT_EQ(about["texRoot"], "/usr/share/texlive");
    EXPECT_EQ(about["texVersion"], "2022");
  };

  // Two settings requests and an about request at once.
  std::vector<json> replies(3);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < replies.size(); ++i) {
    clients.emplace_back(
        [&, i] { replies[i] = server.get_json(i == 2 ? "/api/about" : "/api/settings"); });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(version_runs(), 1u);
  EXPECT_EQ(repository_runs(), 1u);
  expect_facts(replies[0], replies[2]);
  json facts = replies[0]["env"]["tex"];
  EXPECT_EQ(replies[1]["env"]["tex"], facts);

  // Later requests start no tlmgr.
  json settings = server.get_json("/api/settings");
  expect_facts(settings, server.get_json("/api/about"));
  EXPECT_EQ(settings["env"]["tex"], facts);
  EXPECT_EQ(version_runs(), 1u);
  EXPECT_EQ(repository_runs(), 1u);

  // A refresh of the TeX status makes the next requests read them again, once.
  auto refreshed = server.client().Post("/api/tex/refresh");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->status, 200);
  for (int round = 0; round < 2; ++round) {
    settings = server.get_json("/api/settings");
    expect_facts(settings, server.get_json("/api/about"));
    EXPECT_EQ(settings["env"]["tex"], facts);
  }
  EXPECT_EQ(version_runs(), 2u);
  EXPECT_EQ(repository_runs(), 2u);
}

// Settings and About with a tlmgr that hangs (it sleeps a minute before it answers): both wait
// for its facts no longer than their deadline, read at once, and answer with what is known, the
// root of its TeX Live. The runs that ran out of time are remembered as failed: later requests
// answer at once and start no tlmgr, until a refresh of the TeX status.
TEST(TexService, SettingsAndAboutWaitForAHangingTlmgrNoLongerThanTheirDeadline) {
  ServiceHome home;
  SlowTlmgr tlmgr(home.dir.path, 60);
  auto env = home.env();
  env["PATH"] = tlmgr.bin.string() + ":/usr/bin:/bin";
  ServerProcess server(home.dir.path, env);
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  const std::string root = fs::canonical(tlmgr.root).string();
  auto expect_known = [&](const json& settings, const json& about) {
    EXPECT_EQ(settings["env"]["tex"], (json{{"archive", nullptr},
                                           {"texRoot", root},
                                           {"texVersion", nullptr},
                                           {"tlmgrRepository", nullptr}}));
    EXPECT_EQ(about["texRoot"], root);
    EXPECT_TRUE(about["texVersion"].is_null()) << about;
  };
  auto expect_starts = [&](size_t each) {
    EXPECT_EQ(tlmgr.starts("--version"), each);
    EXPECT_EQ(tlmgr.starts("option repository"), each);
  };
  // A settings and an about request at once, timed each: the deadline and a generous margin
  // for a busy machine, where reading the facts one after another would take twice as long.
  auto first_round = [&] {
    json settings, about;
    std::chrono::steady_clock::duration settings_took, about_took;
    auto timed = [](json& reply, std::chrono::steady_clock::duration& took, auto get) {
      auto start = std::chrono::steady_clock::now();
      reply = get();
      took = std::chrono::steady_clock::now() - start;
    };
    std::thread settings_client(
        [&] { timed(settings, settings_took, [&] { return server.get_json("/api/settings"); }); });
    timed(about, about_took, [&] { return server.get_json("/api/about"); });
    settings_client.join();
    const auto bound = quor::kTexLiveFactsWait + std::chrono::seconds(15);
    EXPECT_LT(settings_took, bound);
    EXPECT_LT(about_took, bound);
    expect_known(settings, about);
  };

  first_round();
  // One tlmgr for each fact, shared by both requests.
  expect_starts(1);
  for (int round = 0; round < 2; ++round) {
    expect_known(server.get_json("/api/settings"), server.get_json("/api/about"));
  }
  expect_starts(1);

  // A refresh of the TeX status reads them again, once.
  auto refreshed = server.client().Post("/api/tex/refresh");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->status, 200);
  first_round();
  expect_known(server.get_json("/api/settings"), server.get_json("/api/about"));
  expect_starts(2);
}

TEST(TexService, NoTexAtAll) {
  ServiceHome home;
  auto server = home.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  json tex = server->get_json("/api/tex");
  EXPECT_TRUE(tex["own"].is_null());
  EXPECT_EQ(tex["hasBundled"], false);
  json about = server->get_json("/api/about");
  EXPECT_TRUE(about["texRoot"].is_null());
  EXPECT_TRUE(about["texVersion"].is_null());
  json settings = server->get_json("/api/settings");
  for (const char* key : {"archive", "texRoot", "texVersion", "tlmgrRepository"}) {
    EXPECT_TRUE(settings["env"]["tex"][key].is_null()) << key;
  }
}

TEST(TexService, BuiltinAndOwnTexSwitchOverHttp) {
  ServiceHome home;
  fs::path program = install_with_builtin_tex(home.dir.path / "app");
  fs::path builtin = assembled_builtin_tex();
  auto env = home.env();
  env["PATH"] = "/usr/bin:/bin";
  ServerProcess server(home.dir.path, env, program);
  ASSERT_TRUE(server.serving()) << server.stderr_text();

  json tex = server.get_json("/api/tex");
  EXPECT_EQ(tex["hasBundled"], true);
  EXPECT_EQ(tex["bundledYear"], 2022);
  EXPECT_EQ(tex["switchable"], true);
  ASSERT_TRUE(tex["own"].is_object());
  // "auto" takes the built-in TeX exactly when Debian's kernel is older than the floor.
  bool old = tex["own"]["old"];
  EXPECT_EQ(tex["bundled"], old);

  put_settings(server, {{"tex", "bundled"}});
  EXPECT_EQ(server.get_json("/api/tex")["bundled"], true);
  EXPECT_EQ(server.get_json("/api/health")["bundledTex"], true);
  // The tools are now found in the built-in root.
  EXPECT_EQ(server.get_json("/api/settings")["env"]["tex"]["texRoot"], builtin.string());
  EXPECT_EQ(server.get_json("/api/about")["texRoot"], builtin.string());

  put_settings(server, {{"tex", "own"}});
  json own = server.get_json("/api/tex");
  EXPECT_EQ(own["choice"], "own");
  EXPECT_EQ(own["bundled"], false);
  EXPECT_EQ(server.get_json("/api/settings")["env"]["tex"]["texRoot"], "/usr/share/texlive");
  EXPECT_EQ(server.get_json("/api/settings")["env"]["bundledTex"], false);

  // The choice is read at the next start.
  ServerProcess again(home.dir.path, env, program);
  ASSERT_TRUE(again.serving());
  EXPECT_EQ(again.get_json("/api/tex")["bundled"], false);
  // QUOR_TEX forces the built-in TeX whatever the settings say, and the user may not switch.
  auto forced_env = env;
  forced_env["QUOR_TEX"] = "bundled";
  ServerProcess forced(home.dir.path, forced_env, program);
  ASSERT_TRUE(forced.serving());
  json f = forced.get_json("/api/tex");
  EXPECT_EQ(f["bundled"], true);
  EXPECT_EQ(f["switchable"], false);
}

TEST(TexService, OldKernelTreeAndRefresh) {
  ServiceHome home;
  fs::path program = install_with_builtin_tex(home.dir.path / "app");
  fs::path own_bin = home.dir.path / "own" / "bin";
  write_fake_tex(own_bin, "2020/02/02");
  auto env = home.env();
  env["PATH"] = own_bin.string();  // /bin is /usr/bin on Debian: it would bring its TeX
  ServerProcess server(home.dir.path, env, program);
  ASSERT_TRUE(server.serving()) << server.stderr_text();

  json tex = server.get_json("/api/tex");
  ASSERT_TRUE(tex["own"].is_object()) << tex.dump();
  EXPECT_EQ(tex["own"]["kernel"], "2020-02-02");
  EXPECT_EQ(tex["own"]["old"], true);
  EXPECT_EQ(tex["own"]["kind"], "other");
  EXPECT_EQ(tex["bundled"], true);  // auto passes over the stale own TeX

  // The user updates the own TeX; a refresh sees the new kernel and auto takes it.
  write_fake_tex(own_bin, "2024/11/01");
  auto res = server.client().Post("/api/tex/refresh", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json refreshed = json::parse(res->body);
  EXPECT_EQ(refreshed["own"]["kernel"], "2024-11-01");
  EXPECT_EQ(refreshed["own"]["old"], false);
  EXPECT_EQ(refreshed["bundled"], false);

  // The own TeX goes away while "own" is chosen: the refresh falls back to the built-in TeX.
  put_settings(server, {{"tex", "own"}});
  fs::remove(own_bin / "pdflatex");
  json gone = json::parse(server.client().Post("/api/tex/refresh", "", "application/json")->body);
  EXPECT_TRUE(gone["own"].is_null());
  EXPECT_EQ(gone["bundled"], true);
  EXPECT_EQ(gone["choice"], "own");
}

// The built-in TeX really compiles, and its per-user tree is searched before the distribution.
TEST(TexService, BuiltinTexCompilesWithItsUserTree) {
  TempDir dir;
  ScopedEnv quor_home("QUOR_HOME", (dir.path / "data").string());
  quor_test::ScopedHome home(dir.path / "home");
  ScopedEnv path("PATH", "/bin");
  std::unique_ptr<quor::TexState> state = quor::build_tex_state(assembled_builtin_tex());
  ASSERT_TRUE(state->builtin_env);
  quor::set_tool_env(*state->builtin_env);
  fs::path tree = quor::user_tree_dir(state->builtin_year);
  write_text(tree / "texmf" / "tex" / "latex" / "quorprobe" / "quorprobe.sty",
             "\\ProvidesPackage{quorprobe}\\newcommand\\quorprobe{from the user tree}\n");
  write_text(dir.path / "doc" / "main.tex",
             "\\documentclass{article}\\usepackage{quorprobe}\\begin{document}\\quorprobe\\end{document}\n");

  quor::Command kpse = quor::tool_command("kpsewhich");
  EXPECT_TRUE(kpse.program.starts_with(assembled_builtin_tex().string())) << kpse.program;
  kpse.args = {"quorprobe.sty"};
  auto found = quor::run_limited(kpse, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(found.ok());
  EXPECT_NE(found->output.find((tree / "texmf").string()), std::string::npos) << found->output;

  for (const char* engine : {"pdflatex", "xelatex"}) {
    quor::Command run = quor::tool_command(engine);
    EXPECT_TRUE(run.program.starts_with(assembled_builtin_tex().string())) << run.program;
    run.args = {"-interaction=nonstopmode", "-halt-on-error", "main.tex"};
    run.cwd = dir.path / "doc";
    auto out = quor::run_limited(run, std::chrono::steady_clock::now() + std::chrono::minutes(15));
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->success) << engine << "\n" << out->output;
    EXPECT_TRUE(fs::exists(dir.path / "doc" / "main.pdf")) << engine;
    fs::remove(dir.path / "doc" / "main.pdf");
  }
}

}  // namespace
}  // namespace quor_test
