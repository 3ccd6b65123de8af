// Trial compiles with real TeX (pdflatex, lualatex): verify and diagnose answers, the layout
// baseline, the mirror's handling of the request's path, and the confinement: a proposed text
// cannot change the project, write elsewhere or read a private file, and the scratch folder is
// gone after every request.
#include <sys/stat.h>

#include <map>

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

struct TexProject {
  fs::path secret_file;
  ProjectService service;
  explicit TexProject(const std::string& main = kMain)
      : service({{"main.tex", main}, {"chapters/intro.tex", kIntro}, {"a/b.tex", "B text.\n"},
                 {".git/config", "x"}},
                [](std::map<std::string, std::string>& env) { env["PATH"] = "/usr/bin:/bin"; }) {
    secret_file = service.home.home / "private-key.txt";
    write_text(secret_file, "\\SECRETKEYCONTENT\n");
  }
  fs::path root() const { return fs::canonical(service.root); }
  httplib::Result verify(const std::string& route, const std::string& file, const std::string& text) {
    return service.post("/api/p/p/ai/" + route, {{"file", file}, {"text", text}});
  }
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

  // With that overfull line in the baseline only a second one is new.
  setenv("QUOR_HOME", p.service.home.data.c_str(), 1);
  fs::path baseline = quor::lastgood_dir(p.root()) / "layout.json";
  write_text(baseline, json::array({one["layout"][0]}).dump());
  res = p.verify("verify", "chapters/intro.tex", kWide + "x\n\n" + kWide);
  json two = body_of(res);
  EXPECT_EQ(two["ok"], true);
  EXPECT_EQ(two["layout"].size(), 1u) << two;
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

}  // namespace
}  // namespace quor_test
