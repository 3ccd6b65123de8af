// Trial compiles with real TeX (pdflatex, lualatex): verify and diagnose answers, the layout
// baseline, the mirror's handling of the request's path, and the confinement: a proposed text
// cannot change the project, write elsewhere or read a private file, and the scratch folder is
// gone after every request.
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "compile/confine.h"
#include "compile/lastgood.h"
#include "core/hash.h"
#include "core/landlock.h"
#include "server_fixture.h"

namespace quor_test {
namespace {

const std::string kMain =
    "\\pdfoutput=1\n\\documentclass{article}\n\\begin{document}\nStart.\n\\include{chapters/intro}\n"
    "\\input{a/b}\n\\end{document}\n";
const std::string kIntro = "Intro text.\n";
const std::string kWide = "\\noindent\\hbox to 400pt{wide}\\par\n";

// Every entry below `root` with its kind and content (links by their target).
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "dir";
    else out[rel] = read_text(it->path());
  }
  return out;
}

// Writes `layout` as the layout of the last-good snapshot of the project at `root`, as a success
// of the folder at `of` (the project's own folder unless another) leaves it.
void write_baseline(const fs::path& root, const std::string& layout, const fs::path& of = {}) {
  const fs::path folder_path = of.empty() ? root : of;
  quor::UniqueFd folder = quor::open_project_folder(folder_path);
  ASSERT_TRUE(folder);
  write_text(quor::lastgood_dir(root) / quor::kLastGoodRecord,
             quor::folder_record_text(root, quor::folder_identity(folder.get()).value()));
  write_text(quor::lastgood_dir(root) / "layout.json", layout);
}

// A service with the system's TeX whose library holds the project "p"; its settings give a build
// 1800 s, which allows for a cold cache on a loaded machine.
struct TexProject {
  fs::path secret_file;
  ProjectService service;
  explicit TexProject(const std::string& main = kMain)
      : service({{"main.tex", main}, {"chapters/intro.tex", kIntro}, {"a/b.tex", "B text.\n"},
                 {".git/config", "x"}},
                [](std::map<std::string, std::string>& env) {
                  env["PATH"] = "/usr/bin:/bin";
                  write_text(fs::path(env["QUOR_HOME"]) / "settings.json",
                             R"({"timeoutSecs":1800})");
                }) {
    secret_file = service.home.home / "private-key.txt";
    write_text(secret_file, "\\SECRETKEYCONTENT\n");
  }
  fs::path root() const { return fs::canonical(service.root); }
  // A LuaLaTeX trial builds luaotfload's font name database first: the compile and the wait
  // for its reply get generous bounds of their own.
  httplib::Result verify(const std::string& route, const std::string& file, const std::string& text) {
    if (!generous) {
      generous = true;
      auto set = service.server->client().Put("/api/settings", R"({"timeoutSecs":900})",
                                              "application/json");
      EXPECT_TRUE(set && set->status == 200);
    }
    httplib::Client client = service.server->client();
    client.set_read_timeout(1200, 0);
    json body = {{"file", file}, {"text", text}};
    return client.Post(("/api/p/p/ai/" + route).c_str(), body.dump(), "application/json");
  }
  bool generous = false;
  // The project unchanged, the scratch area empty, nothing written into the home folder.
  void expect_untouched(const std::map<std::string, std::string>& before) {
    EXPECT_EQ(tree_of(root()), before);
    fs::path scratch = service.home.data / "ai-verify";
    EXPECT_TRUE(!fs::exists(scratch) || fs::is_empty(scratch));
    EXPECT_FALSE(fs::exists(service.home.home / "pwned"));
  }
};

bool landlock_here() { return quor::landlock_abi() > 0; }

TEST(AiVerify, WithoutLandlockNothingCompiles) {
  if (landlock_here()) GTEST_SKIP() << "this kernel has Landlock";
  TexProject p;
  auto res = p.verify("verify", "main.tex", kMain);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(body_of(res)["code"], "ai.verifyFailed");
}

TEST(AiVerify, LayoutAgainstTheBaselineAndTheFirstError) {
  if (!landlock_here()) GTEST_SKIP() << "no Landlock on this kernel";
  TexProject p;
  auto before = tree_of(p.root());
  // The chapter is replaced; \include of a sub-folder works in the trial (output folders made).
  auto res = p.verify("verify", "chapters/intro.tex", kWide);
  ASSERT_EQ(res->status, 200) << res->body;
  json one = body_of(res);
  EXPECT_EQ(one["ok"], true) << one;
  ASSERT_EQ(one["layout"].size(), 1u) << one;
  EXPECT_EQ(one["layout"][0]["kind"], "lineOverflow");
  p.expect_untouched(before);

  // With that overfull line in the baseline of this very folder only a second one is new.
  setenv("QUOR_HOME", p.service.home.data.c_str(), 1);
  write_baseline(p.root(), json::array({one["layout"][0]}).dump());
  res = p.verify("verify", "chapters/intro.tex", kWide + "x\n\n" + kWide);
  json two = body_of(res);
  EXPECT_EQ(two["ok"], true);
  EXPECT_EQ(two["layout"].size(), 1u) << two;
  // The same baseline left by another folder that had the path is no baseline of this one.
  write_baseline(p.root(), json::array({one["layout"][0]}).dump(), p.service.home.home);
  res = p.verify("verify", "chapters/intro.tex", kWide + "x\n\n" + kWide);
  EXPECT_EQ(body_of(res)["layout"].size(), 2u) << res->body;
  before = tree_of(p.root());

  res = p.verify("diagnose", "chapters/intro.tex", kWide);
  EXPECT_EQ(body_of(res)["diagnosis"], nullptr);
  res = p.verify("diagnose", "chapters/intro.tex", "\\undefinedmacro\n");
  json d = body_of(res)["diagnosis"];
  ASSERT_TRUE(d.is_object()) << res->body;
  EXPECT_EQ(d["message"], "Undefined control sequence.");
  for (const char* key : {"chain", "file", "here", "kind", "line", "message", "runaway"})
    EXPECT_TRUE(d.contains(key)) << key;
  res = p.verify("verify", "chapters/intro.tex", "\\undefinedmacro\n");
  json failed = body_of(res);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["layout"], json::array());
  EXPECT_FALSE(failed["issues"].empty());
  p.expect_untouched(before);
}

TEST(AiVerify, RequestPathsNeverWriteThroughALink) {
  if (!landlock_here()) GTEST_SKIP() << "no Landlock on this kernel";
  TexProject p;
  auto before = tree_of(p.root());
  struct Case {
    std::string file;
  } cases[] = {{"./main.tex"}, {"a//b.tex"}, {"a\\b.tex"}};
  for (const Case& c : cases) {
    // A failing text proves that the proposed text, not the project's, was compiled.
    auto res = p.verify("verify", c.file, "\\undefinedmacro\n");
    ASSERT_EQ(res->status, 200) << c.file << res->body;
    EXPECT_EQ(body_of(res)["ok"], false) << c.file;
    p.expect_untouched(before);
  }
  // Editing the main file leaves chapters/ a link in the mirror; \include still writes its aux file.
  auto whole = p.verify("verify", "main.tex", kMain);
  EXPECT_EQ(body_of(whole)["ok"], true) << whole->body;
  p.expect_untouched(before);
  auto missing = p.verify("verify", "nofolder/x.tex", "x");
  EXPECT_EQ(missing->status, 500);
  EXPECT_EQ(body_of(missing)["code"], "ai.verifyFailed");
  EXPECT_EQ(body_of(p.verify("verify", "../x.tex", "x"))["code"], "path.parent");
  p.expect_untouched(before);
}

// The trials' folder holds the project's text: a link or another user's folder in its place
// (planted once the service runs, which sets aside what stood there at its start) gets none of
// it; the trial does not run and names the folder.
TEST(AiVerify, NoTrialGoesIntoAPlantedFolder) {
  if (!landlock_here()) GTEST_SKIP() << "no Landlock on this kernel";
  struct Case {
    const char* name;
    bool link;
    const char* problem;
  } cases[] = {{"a link", true, "它是一个链接"}, {"another user's folder", false, "它属于另一个用户"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TexProject p;
    const fs::path trials = p.service.home.data / "ai-verify";
    const fs::path victim = p.service.home.home / "victim";
    write_text(victim / "photos" / "img.txt", "photo");
    const auto victim_before = tree_of(victim);
    fs::remove_all(trials);
    if (c.link) {
      fs::create_directory_symlink(victim, trials);
    } else {
      fs::create_directory(trials);
      ASSERT_EQ(::chown(trials.c_str(), 65534, 65534), 0);
      fs::permissions(trials, fs::perms(0777));
    }
    auto res = p.verify("verify", "main.tex", kMain);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << res->body;
    json body = body_of(res);
    EXPECT_EQ(body["code"], "ai.verifyFailed");
    const std::string detail = body["params"].value("detail", "");
    EXPECT_NE(detail.find(trials.string() + "：" + c.problem), std::string::npos) << detail;
    EXPECT_EQ(tree_of(victim), victim_before);
    if (!c.link) {
      EXPECT_TRUE(fs::is_empty(trials));
    }
  }
}

TEST(AiVerify, ProposedTextsStayConfined) {
  if (!landlock_here()) GTEST_SKIP() << "no Landlock on this kernel";
  TexProject p;
  auto before = tree_of(p.root());
  std::string pdf_attack =
      "\\documentclass{article}\n\\begin{document}\n"
      "\\immediate\\openout15=x.idx\\immediate\\write15{\\string\\indexentry{a}{1}}"
      "\\immediate\\closeout15\n"
      "\\immediate\\write18{makeindex -o chapters/intro.tex x.idx}\n"
      "\\input{" + p.secret_file.string() + "}\n\\end{document}\n";
  auto res = p.verify("verify", "main.tex", pdf_attack);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body.find("SECRETKEYCONTENT"), std::string::npos);
  p.expect_untouched(before);
  res = p.verify("diagnose", "main.tex", pdf_attack);
  EXPECT_EQ(res->body.find("SECRETKEYCONTENT"), std::string::npos);
  p.expect_untouched(before);

  // The engine follows the project's own main file: a second project that compiles with lualatex.
  TexProject lua("\\documentclass{article}\n\\usepackage{luacode}\n\\begin{document}\nA\n"
                 "\\include{chapters/intro}\n\\end{document}\n");
  before = tree_of(lua.root());
  std::string lua_attack =
      "\\documentclass{article}\n\\usepackage{luacode}\n\\begin{document}\n\\directlua{"
      "local f = io.open('chapters/intro.tex', 'w') if f then f:write('changed') f:close() end "
      "os.rename('a/b.tex', 'a/c.tex') "
      "local g = io.open('" + lua.service.home.home.string() + "/pwned', 'w') if g then g:write('x') g:close() end "
      "local s = io.open('" + lua.secret_file.string() + "') if s then tex.error(s:read('*a')) end}\n"
      "Done.\n\\end{document}\n";
  res = lua.verify("verify", "main.tex", lua_attack);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_of(res)["ok"], true) << res->body;  // lualatex ran the Lua code
  EXPECT_EQ(res->body.find("SECRETKEYCONTENT"), std::string::npos);
  lua.expect_untouched(before);
}

// The folders kpathsea names for `vars` (a "$A\n$B" list) under the service's HOME and PATH,
// split at ":" and ";".
std::vector<fs::path> kpathsea_folders(const fs::path& home, const std::string& vars) {
  std::string command = "HOME='" + home.string() + "' PATH=/usr/bin:/bin kpsewhich '-expand-var=" +
                        vars + "'";
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
  }
  std::vector<fs::path> folders;
  std::string item;
  for (char c : text + "\n") {
    if (c == ':' || c == ';' || c == '\n') {
      if (item.starts_with("/")) folders.emplace_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return folders;
}

// A proposed LuaLaTeX text writes and makes folders in every place an ordinary build may write
// to: the user's TeX variable, configuration and cache trees, the font-generation folder and
// /dev/shm; in the variable tree it plants a LaTeX file that every later build would load.
// Nothing of it may outlive the request, while the text itself compiles, fonts generated by
// METAFONT included.
TEST(AiVerify, TrialWritesStayInItsScratchFolder) {
  if (!landlock_here()) GTEST_SKIP() << "no Landlock on this kernel";
  TexProject lua("\\documentclass{article}\n\\usepackage{luacode}\n\\begin{document}\nA\n"
                 "\\end{document}\n");
  auto before = tree_of(lua.root());
  fs::path home = lua.service.home.home;
  std::vector<fs::path> var = kpathsea_folders(home, "$TEXMFVAR");
  ASSERT_EQ(var.size(), 1u);
  std::vector<fs::path> places = kpathsea_folders(home, "$TEXMFVAR\n$TEXMFCONFIG\n$TEXMFCACHE\n$VARTEXFONTS");
  places.push_back("/dev/shm");
  // Names of this run only: some of these places are shared by the whole machine.
  std::string probe = "quor-trial-probe-" + std::to_string(::getpid());
  std::string lua_code = "local function try(dir) "
                         "local f = io.open(dir .. '/" + probe + "', 'w') "
                         "if f then f:write('x') f:close() end "
                         "lfs.mkdir(dir .. '/" + probe + ".d') end ";
  // The folders made here go when the test ends: some places lie outside the test's own folders
  // (Debian's font-generation folder is /tmp/texfonts).
  struct MadeFolders {
    std::vector<fs::path> made;  // in the order they were made
    ~MadeFolders() {
      std::error_code ec;
      for (auto folder = made.rbegin(); folder != made.rend(); ++folder) fs::remove(*folder, ec);
    }
  } made;
  for (const fs::path& place : places) {
    std::vector<fs::path> missing;
    for (fs::path folder = place; !folder.empty() && !fs::exists(folder);
         folder = folder.parent_path()) {
      missing.insert(missing.begin(), folder);
    }
    fs::create_directories(place);
    made.made.insert(made.made.end(), missing.begin(), missing.end());
    lua_code += "try('" + place.string() + "') ";
  }
  fs::path base = var[0] / "tex" / "latex" / "base";
  lua_code += "lfs.mkdir('" + (var[0] / "tex").string() + "') lfs.mkdir('" +
              (var[0] / "tex" / "latex").string() + "') lfs.mkdir('" + base.string() + "') "
              "local c = io.open('" + (base / "size10.clo").string() + "', 'w') "
              "if c then c:write('planted') c:close() end";
  std::string text = "\\documentclass{article}\n\\begin{document}\n\\directlua{" + lua_code +
                     "}\nDone.\n\\end{document}\n";
  for (const char* route : {"verify", "diagnose"}) {
    auto res = lua.verify(route, "main.tex", text);
    ASSERT_EQ(res->status, 200) << route << res->body;
    if (std::string(route) == "verify") {
      EXPECT_EQ(body_of(res)["ok"], true) << res->body;
    }
    for (const fs::path& place : places) {
      std::error_code ec;
      EXPECT_FALSE(fs::exists(place / probe)) << route << " wrote into " << place;
      EXPECT_FALSE(fs::exists(place / (probe + ".d"))) << route << " made a folder in " << place;
      fs::remove_all(place / probe, ec);
      fs::remove_all(place / (probe + ".d"), ec);
    }
    EXPECT_FALSE(fs::exists(base / "size10.clo")) << route;
    EXPECT_FALSE(fs::exists(var[0] / "tex")) << route;
    lua.expect_untouched(before);
  }

  // A font that exists only as METAFONT source is generated inside the scratch folder.
  TexProject pdf;
  auto res = pdf.verify("verify", "main.tex",
                        "\\documentclass{article}\n\\begin{document}\n\\font\\x=xccmi10 \\x abc\n"
                        "\\end{document}\n");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_of(res)["ok"], true) << res->body;
  for (const fs::path& folder : kpathsea_folders(pdf.service.home.home, "$TEXMFVAR"))
    EXPECT_FALSE(fs::exists(folder / "fonts" / "pk")) << folder;
}

// Texts the project's own build compiles compile in the trial too, and the proposed text is the
// one compiled wherever the request spells the file: through a linked folder or a linked file
// of the project, the file read is the real one.
TEST(AiVerify, TrialCompilesWhatTheBuildCompiles) {
  if (!landlock_here()) GTEST_SKIP() << "no Landlock on this kernel";
  // A font found by its family name only through the service's font name map.
  const std::string fonts = "% !TEX program = xelatex\n\\documentclass{article}\n"
                            "\\usepackage{fontspec}\n\\setmainfont{ComicNeueAngular}\n"
                            "\\begin{document}\nText.\n\\end{document}\n";
  TexProject xe(fonts);
  auto res = xe.verify("verify", "main.tex", fonts);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_of(res)["ok"], true) << res->body;

  TexProject p;
  fs::create_directory_symlink("chapters", p.root() / "inner");
  fs::create_symlink("chapters/intro.tex", p.root() / "intro-link.tex");
  auto before = tree_of(p.root());
  for (const char* file : {"inner/intro.tex", "intro-link.tex", "inner//intro.tex"}) {
    // A failing text shows that the proposed text reached the compile.
    res = p.verify("verify", file, "\\undefinedmacro\n");
    ASSERT_EQ(res->status, 200) << file << res->body;
    json reply = body_of(res);
    EXPECT_EQ(reply["ok"], false) << file << reply;
    bool undefined = false;
    for (const json& issue : reply["issues"])
      undefined = undefined || issue["message"] == "Undefined control sequence.";
    EXPECT_TRUE(undefined) << file << reply;
    res = p.verify("verify", file, kWide);
    EXPECT_EQ(body_of(res)["layout"].size(), 1u) << file << res->body;
    p.expect_untouched(before);
  }
}

// One proposed text and how a build with it ends; for one that fails, a word of the error.
struct Trial {
  std::string file, text;
  bool ok;
  std::string error;
};

// Verifies and diagnoses each trial: both answer as a build with the proposed text would (a
// failure names the error in the proposed text, no file that was not found), and the project
// stays as it was.
void expect_trials(TexProject& p, const std::vector<Trial>& trials) {
  auto before = tree_of(p.root());
  for (const Trial& t : trials) {
    SCOPED_TRACE(t.file + ": " + t.text);
    auto verified = p.verify("verify", t.file, t.text);
    ASSERT_EQ(verified->status, 200) << verified->body;
    EXPECT_EQ(body_of(verified)["ok"], t.ok) << verified->body;
    auto diagnosed = p.verify("diagnose", t.file, t.text);
    ASSERT_EQ(diagnosed->status, 200) << diagnosed->body;
    json diagnosis = body_of(diagnosed)["diagnosis"];
    if (t.ok) {
      EXPECT_TRUE(diagnosis.is_null()) << diagnosed->body;
    } else {
      ASSERT_TRUE(diagnosis.is_object()) << diagnosed->body;
      EXPECT_NE(diagnosed->body.find(t.error), std::string::npos) << diagnosed->body;
      EXPECT_EQ(diagnosed->body.find("not found"), std::string::npos) << diagnosed->body;
    }
    p.expect_untouched(before);
  }
}

// A project with its own TeX tree builds with it; the trial takes the same tree from the project
// folder (the mirror holds only links to it), and where the edited file lies in that tree, the
// tree with the proposed text.
TEST(AiVerify, TrialSearchesTheProjectsOwnTrees) {
  if (!landlock_here()) GTEST_SKIP() << "no Landlock on this kernel";
  const std::string main = "\\documentclass{article}\n\\usepackage{localpkg}\n\\begin{document}\n"
                           "\\localmacro\n\\end{document}\n";
  TexProject p(main);
  write_text(p.root() / "texmf/tex/latex/localpkg/localpkg.sty",
             "\\ProvidesPackage{localpkg}\n\\newcommand\\localmacro{Local text.}\n");
  expect_trials(p, {
      {"main.tex", main, true, ""},
      {"texmf/tex/latex/localpkg/localpkg.sty", "\\ProvidesPackage{localpkg}\n\\undefinedmacro\n",
       false, "undefinedmacro"},
      {"texmf/tex/latex/localpkg/localpkg.sty",
       "\\ProvidesPackage{localpkg}\n\\newcommand\\localmacro{Other text.}\n", true, ""},
  });
}

// A package in the project's texmf tree that inputs files from a sub-folder beside it and from
// one two levels down: a trial of an edit to the package finds them as a build does (TeX's file
// search must not take the trial's copy of the package's folder for one without sub-folders),
// and reads the proposed text, not the project's own. Verify and diagnose answer alike.
TEST(AiVerify, TrialOfATreeFileFindsTheSubFoldersBesideIt) {
  if (!landlock_here()) GTEST_SKIP() << "no Landlock on this kernel";
  const std::string main = "\\documentclass{article}\n\\usepackage{mypkg}\n\\begin{document}\n"
                           "\\mypkgtext\n\\end{document}\n";
  const std::string sty = "texmf/tex/latex/mypkg/mypkg.sty";
  auto package = [](const std::string& word) {
    return "\\ProvidesPackage{mypkg}\n\\input{mypkg-config.tex}\n\\input{mypkg-deep.tex}\n"
           "\\newcommand\\mypkgtext{" + word + " \\mypkgconfig\\ \\mypkgdeep}\n";
  };
  TexProject p(main);
  write_text(p.root() / sty, package("Package"));
  write_text(p.root() / "texmf/tex/latex/mypkg/config/mypkg-config.tex",
             "\\newcommand\\mypkgconfig{configured}\n");
  write_text(p.root() / "texmf/tex/latex/mypkg/parts/deep/mypkg-deep.tex",
             "\\newcommand\\mypkgdeep{deep}\n");
  auto built = p.service.server->client().Post("/api/p/p/build?wait=1", "", "application/json");
  ASSERT_TRUE(built && built->status == 200) << (built ? built->body : "no reply");
  ASSERT_EQ(body_of(built)["ok"], true) << built->body;
  expect_trials(p, {
      {"main.tex", main, true, ""},
      {sty, package("Edited"), true, ""},
      // The proposed text is what is read: the project's own package has no such line.
      {sty, package("Edited") + "\\undefinedinedit\n", false, "undefinedinedit"},
  });
}

// The trial's TeX variable tree is a folder of its own scratch folder, which the service fills
// with the font name database before LuaTeX starts, as it does a project's tree for a build.
TEST(AiVerify, TrialVariableTreeIsInItsScratchFolder) {
  if (!landlock_here()) GTEST_SKIP() << "no Landlock on this kernel";
  TexProject lua("\\documentclass{article}\n\\usepackage{luacode}\n\\begin{document}\nA\n"
                 "\\end{document}\n");
  auto before = tree_of(lua.root());
  std::string scratch = (lua.service.home.data / "ai-verify").string() + "/";
  // Before the format's own set-up reaches a font: what is in the tree then was put there by the
  // service.
  std::string text =
      "\\directlua{local var = kpse.var_value('TEXMFVAR') or 'none' "
      "local names = var .. '/luatex-cache/generic/names/' local seeded = false "
      "for _, name in ipairs({'luaotfload-names.luc.gz', 'luaotfload-names.luc', "
      "'luaotfload-names.lua.gz', 'luaotfload-names.lua'}) do "
      "seeded = seeded or lfs.isfile(names .. name) end "
      "local inside = var:sub(1, " + std::to_string(scratch.size()) + ") == '" + scratch + "' "
      "if not (inside and seeded) then tex.error('TEXMFVAR ' .. var .. ' seeded ' .. "
      "tostring(seeded)) end}\n"
      "\\documentclass{article}\n\\begin{document}\nDone.\n\\end{document}\n";
  auto res = lua.verify("verify", "main.tex", text);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_of(res)["ok"], true) << res->body;
  lua.expect_untouched(before);
}

// What a compile leaves in the scratch folder is removed by descriptor, whatever its depth with
// the service's descriptors limited to 1024, and links there are never followed: a chain of
// 3000 folders ending in a link to an outside folder, and an attempt to put such a link in the
// place of the variable tree that the service fills before the next LuaTeX pass.
TEST(AiVerify, TrialCleanUpFollowsNoLinkAtAnyDepth) {
  if (!landlock_here()) GTEST_SKIP() << "no Landlock on this kernel";
  TexProject lua("\\documentclass{article}\n\\usepackage{luacode}\n\\begin{document}\nA\n"
                 "\\end{document}\n");
  struct rlimit low = {1024, 1024};
  ASSERT_EQ(::prlimit(lua.service.server->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  auto before = tree_of(lua.root());
  fs::path outside = lua.service.home.dir.path / "outside";
  write_text(outside / "keep.txt", "kept");
  std::string text =
      "\\documentclass{article}\n\\begin{document}\nDone.\n\\directlua{"
      "local top = lfs.currentdir() lfs.chdir(os.getenv('TMPDIR')) "
      "lfs.mkdir('deep') lfs.chdir('deep') "
      "for i = 1, 3000 do lfs.mkdir('d') lfs.chdir('d') end "
      "lfs.link('" + outside.string() + "', 'outside', true) lfs.chdir(top) "
      "local var = kpse.var_value('TEXMFVAR') "
      "if var and os.rename(var, var .. '-moved') then lfs.link('" + outside.string() +
      "', var, true) end}\n\\end{document}\n";
  auto res = lua.verify("verify", "main.tex", text);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_of(res)["ok"], true) << res->body;
  lua.expect_untouched(before);
  EXPECT_EQ(tree_of(outside), (std::map<std::string, std::string>{{"keep.txt", "kept"}}));
}

// An input the trial may not read (a link to a file outside the project, which the build reads)
// stops the engine with a message of the system's, not TeX's: the file is named as the reason.
TEST(AiVerify, UnreadableInputIsNamed) {
  if (!landlock_here()) GTEST_SKIP() << "no Landlock on this kernel";
  for (const char* engine : {"pdflatex", "xelatex", "lualatex"}) {
    const std::string main = std::string("% !TEX program = ") + engine +
                             "\n\\documentclass{article}\n\\begin{document}\nA\n"
                             "\\input{extra}\n\\end{document}\n";
    TexProject p(main);
    fs::path outside = p.service.home.dir.path / "shared" / "extra.tex";
    write_text(outside, "Shared text.\n");
    fs::create_symlink(outside, p.root() / "extra.tex");
    auto res = p.verify("verify", "main.tex", main);
    ASSERT_EQ(res->status, 200) << engine << res->body;
    json reply = body_of(res);
    EXPECT_EQ(reply["ok"], false) << engine << reply;
    ASSERT_FALSE(reply["issues"].empty()) << engine << reply;
    EXPECT_EQ(reply["issues"][0]["level"], "error") << engine << reply;
    EXPECT_NE(reply["issues"][0]["message"].get<std::string>().find("extra.tex"),
              std::string::npos)
        << engine << reply;
    res = p.verify("diagnose", "main.tex", main);
    json diagnosis = body_of(res)["diagnosis"];
    ASSERT_TRUE(diagnosis.is_object()) << engine << res->body;
    EXPECT_NE(diagnosis["message"].get<std::string>().find("extra.tex"), std::string::npos)
        << engine << diagnosis;
  }
}

// The last good layout.json is read entry by entry; an entry that cannot be read makes the whole
// file count as absent, so every new layout problem is reported.
TEST(AiVerify, BaselineEntriesAreReadStrictly) {
  if (!landlock_here()) GTEST_SKIP() << "no Landlock on this kernel";
  TexProject p;
  auto res = p.verify("verify", "chapters/intro.tex", kWide);
  json fresh = body_of(res);
  ASSERT_EQ(fresh["layout"].size(), 1u) << fresh;
  double pt = fresh["layout"][0]["pt"].get<double>();
  json line = fresh["layout"][0]["line"];
  std::string pt_text = json(pt).dump(), line_text = line.dump();
  struct Case {
    std::string baseline;
    size_t reported;
  } cases[] = {
      {R"([{"kind":{"lineOverflow":null},"pt":)" + pt_text + "}]", 0},
      {R"([["lineOverflow",)" + pt_text + "," + line_text + "]]", 0},
      {R"([{"kind":"lineOverflow","pt":null,"line":)" + line_text + "}]", 1},
      {R"([{"kind":"lineOverflow","line":)" + line_text + "}]", 1},
      {R"([{"kind":"lineOverflow","pt":)" + pt_text + R"(,"pt":)" + pt_text + "}]", 1},
  };
  setenv("QUOR_HOME", p.service.home.data.c_str(), 1);
  for (const Case& c : cases) {
    write_baseline(p.root(), c.baseline);
    res = p.verify("verify", "chapters/intro.tex", kWide);
    json reply = body_of(res);
    EXPECT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["layout"].size(), c.reported) << c.baseline << reply;
  }
}

}  // namespace
}  // namespace quor_test
