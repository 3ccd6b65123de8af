// Every built-in template, started as a new project over HTTP, compiles with Debian's TeX Live
// through the build route: the template's engine, a PDF, and no error, missing character,
// undefined citation or undefined reference. paper-ja builds first and alone (its first run builds
// LuaLaTeX's font cache), then the others four at a time. Each compile gets a bound sized for a
// slow, busy machine (how fast they are is measured in bench/, not here).
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "build_fixture.h"
#include "built_font_map.h"
#include "made_once.h"
#include "templates/builtin.h"

namespace quor_test {
namespace {

// luaotfload's caches of the fonts paper-ja sets (LuaLaTeX turns each OpenType font into a cache
// file the first time a cache folder lacks it, some 20 s of processor time for its Japanese
// fonts), made once for the build tree by one run of lualatex on the template with the folder as
// its only TEXMFCACHE.
fs::path paper_ja_font_caches() {
  const fs::path source = fs::path(QUOR_SOURCE_DIR) / "server/src/templates/builtin/paper-ja";
  const std::string main = read_text(source / "main.tex");
  const std::optional<std::string> version = program_output(source, {"lualatex", "--version"});
  return made_once("paper-ja-font-caches", main + version.value_or(""), [&](const fs::path& made) {
    TempDir work;
    fs::copy(source, work.path / "p", fs::copy_options::recursive);
    program_output(work.path / "p",
                   {"/usr/bin/env", "HOME=" + work.path.native(), "TEXMFVAR=" + made.native(),
                    "TEXMFCACHE=" + made.native(), "lualatex", "-interaction=nonstopmode",
                    "-output-directory=" + (work.path / "p").native(), "main.tex"});
    const fs::path fonts = made / "luatex-cache" / "generic" / "fonts";
    std::error_code ec;
    return fs::is_directory(fonts / "otl", ec) && !fs::is_empty(fonts / "otl", ec);
  });
}

// Copies the font caches of paper_ja_font_caches into the user's TeX variable tree of the
// service's home (kpathsea's TEXMFVAR there), one of the cache folders every LuaLaTeX compile
// reads: as a user who compiled such a document once before has them.
void warm_user_font_caches(const fs::path& home) {
  const std::optional<std::string> var = program_output(
      home, {"/usr/bin/env", "HOME=" + home.native(), "PATH=/usr/bin:/bin", "kpsewhich",
             "-var-value=TEXMFVAR"});
  ASSERT_TRUE(var && var->starts_with("/")) << var.value_or("(kpsewhich did not run)");
  const fs::path tree = var->substr(0, var->find('\n'));
  ASSERT_TRUE(tree.native().starts_with(home.native())) << tree;
  fs::create_directories(tree / "luatex-cache" / "generic");
  fs::copy(paper_ja_font_caches() / "luatex-cache" / "generic" / "fonts",
           tree / "luatex-cache" / "generic" / "fonts", fs::copy_options::recursive);
}

TEST(TemplatesTex, EveryBuiltinCompilesCleanlyWithItsEngine) {
  BuildLibrary lib({}, "/usr/bin:/bin",
                   json{{"parallel", 4}, {"timeoutSecs", 900}}, with_built_font_map());
  // How LuaLaTeX fills a cold font cache is not what this test is about.
  warm_user_font_caches(lib.home.home);
  struct Started {
    std::string id;
    std::string engine;
  };
  std::vector<Started> projects;
  for (const quor::BuiltinTemplate& t : quor::builtin_templates()) {
    auto res = lib.server->client().Post(("/api/templates/builtin:" + std::string(t.id) + "/use").c_str(),
                                         json{{"name", std::string(t.id)}}.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
    std::string id = json::parse(res->body)["id"];
    EXPECT_EQ(id, t.id);
    json prefs = json::parse(read_text(lib.home.data / "projects" / (id + ".json")));
    EXPECT_EQ(prefs, (json{{"engine", std::string(t.engine)}}));
    projects.push_back({id, std::string(t.engine)});
  }
  // paper-ja goes first and alone: its first LuaLaTeX run on a fresh data folder builds the font
  // cache. The others then run side by side.
  std::stable_partition(projects.begin(), projects.end(),
                        [](const Started& s) { return s.id == "paper-ja"; });
  using Clock = std::chrono::steady_clock;
  auto build = [&lib](const std::string& id) {
    auto start = Clock::now();
    json reply = lib.build_and_wait(id);
    return std::pair{reply, std::chrono::duration<double>(Clock::now() - start).count()};
  };
  std::vector<std::future<std::pair<json, double>>> builds;
  for (const Started& p : projects) {
    builds.push_back(std::async(std::launch::async, build, p.id));
    if (p.id == "paper-ja") builds.back().wait();
  }
  for (size_t i = 0; i < projects.size(); ++i) {
    auto [reply, seconds] = builds[i].get();
    const Started& p = projects[i];
    SCOPED_TRACE(p.id);
    double compile_seconds = reply.value("ms", 0.0) / 1000;
    std::printf("[templates] %s: compile %.1f s, request %.1f s (engine %s)\n", p.id.c_str(),
                compile_seconds, seconds, reply.value("engine", "?").c_str());
    EXPECT_EQ(reply["ok"], true) << reply.dump().substr(0, 4000);
    EXPECT_EQ(reply["pdf"], true);
    EXPECT_EQ(reply["engine"], p.engine);
    EXPECT_FALSE(reply.contains("error")) << reply["error"];
    for (const json& issue : reply["issues"]) {
      EXPECT_NE(issue["level"], "error") << issue.dump();
      for (const char* kind : {"missingChar", "undefinedCite", "undefinedRef"}) {
        EXPECT_NE(issue["kind"], kind) << issue.dump();
      }
    }
  }
}

// Templates a user saved are written for whatever engine their author used; a new project from
// one must build with that engine, which the detection finds from the sources. Each source
// below fails under XeLaTeX.
TEST(TemplatesTex, UserTemplatesBuildWithTheEngineTheirSourcesNeed) {
  struct Case {
    std::string project;
    std::string main;
    std::string engine;
  };
  const std::vector<Case> cases = {
      // A pdfLaTeX résumé: glyph-to-Unicode mapping is a pdfTeX primitive.
      {"resume",
       "\\documentclass{article}\n\\input{glyphtounicode}\n\\pdfgentounicode=1\n"
       "\\begin{document}\nJane Doe, r\\'esum\\'e\n\\end{document}\n",
       "pdflatex"},
      // A LuaLaTeX document that runs Lua.
      {"luadoc",
       "\\documentclass{article}\n\\usepackage{luacode}\n"
       "\\begin{document}\n\\directlua{tex.print(\"From Lua\")}\n\\end{document}\n",
       "lualatex"},
  };
  std::vector<std::pair<std::string, ProjectFiles>> projects;
  for (const Case& c : cases) projects.push_back({c.project, {{"main.tex", c.main}}});
  BuildLibrary lib(projects, "/usr/bin:/bin", json::object(), with_built_font_map());
  auto client = lib.server->client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    auto saved = client.Post(("/api/p/" + c.project + "/template").c_str(),
                             json{{"name", c.project + " template"}}.dump(), "application/json");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 201) << saved->body;
    std::string template_id = json::parse(saved->body)["id"];
    auto used = client.Post(("/api/templates/" + template_id + "/use").c_str(),
                            json{{"name", "from " + c.project}}.dump(), "application/json");
    ASSERT_TRUE(used);
    ASSERT_EQ(used->status, 201) << used->body;
    std::string id = json::parse(used->body)["id"];
    json reply = lib.build_and_wait(id);
    EXPECT_EQ(reply["ok"], true) << reply.dump().substr(0, 4000);
    EXPECT_EQ(reply["pdf"], true);
    EXPECT_EQ(reply["engine"], c.engine);
  }
}

}  // namespace
}  // namespace quor_test
