// Builds with Debian's TeX Live over HTTP: failures reported with TeX's own file and line, a full
// build folder reported as the cause, the fold of concurrent requests into one rerun, the compile
// slots across projects, a thesis with chapters in sub-folders and a bibliography, CJK text, file
// names with spaces, and the diagnosis of a breaking edit against the last good compile.
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "compile/diagnose.h"
#include "compile/excerpts.h"
#include "alegreya.h"
#include "build_fixture.h"
#include "built_font_map.h"

namespace quor_test {
namespace {

constexpr const char* kTexPath = "/usr/bin:/bin";


const char* kGoodDoc = "\\documentclass{article}\n\\begin{document}\nHello.\n\\end{document}\n";

const char* kSlowDoc =
    "\\documentclass{article}\n\\begin{document}\n"
    "\\count255=0 \\loop\\ifnum\\count255<25 \\advance\\count255 by 1 \\section{S\\the\\count255}"
    "Text \\ref{x}\\newpage\\repeat\n\\end{document}\n";

TEST(TexBuild, FailureGivesTheErrorWithFileAndLine) {
  BuildLibrary lib({{"p", {{"main.tex", "\\documentclass{article}\n\\begin{document}\nA\n\\undefinedthing\n"
                                      "\\end{document}\n"}}}}, kTexPath,
                   json::object(), with_built_font_map());
  json reply = lib.build_and_wait("p");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["reason"], "failed");
  EXPECT_EQ(reply["error"], "编译失败，详见日志");
  ASSERT_TRUE(reply["issues"].is_array() && !reply["issues"].empty()) << reply.dump();
  json first = reply["issues"][0];
  EXPECT_EQ(first["level"], "error");
  EXPECT_EQ(first["file"], "main.tex");
  EXPECT_EQ(first["line"], 4);
  ASSERT_FALSE(reply["errors"].empty());
  EXPECT_EQ(reply["errors"][0], "main.tex:4: " + first["message"].get<std::string>());
}

// A service started for `home` with Debian's TeX Live, whose client waits long for a build.
struct TexService {
  explicit TexService(const ServiceHome& home) : server(home.dir.path, tex_env(home)) {}

  static std::map<std::string, std::string> tex_env(const ServiceHome& home) {
    auto env = home.env();
    env["PATH"] = kTexPath;
    return env;
  }

  // The answer of a build of the project "p"; null (and a failure) when the service does not
  // serve or does not answer.
  json build() {
    if (!server.serving()) {
      ADD_FAILURE() << server.stderr_text();
      return nullptr;
    }
    auto client = server.client();
    client.set_read_timeout(2400, 0);
    auto res = client.Post("/api/p/p/build?wait=1", "", "application/json");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "the build was not answered: " << (res ? res->body : "no answer");
      return nullptr;
    }
    return json::parse(res->body);
  }

  ServerProcess server;
};

// The answer of a build of the project "p" of `home`, by a service started for it with Debian's
// TeX Live, that must have failed (`reason` "failed"); null when there is none.
json failed_build_answer(const ServiceHome& home) {
  json reply = TexService(home).build();
  if (reply.is_null()) return reply;
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["reason"], "failed");
  return reply;
}

// The build folders of `home`'s service on a tmpfs of `bytes`, with a time limit that a compile
// on a busy machine never reaches.
TestMount press_on_tmpfs(const ServiceHome& home, uint64_t bytes) {
  write_text(home.data / "settings.json", json{{"timeoutSecs", 1800}}.dump());
  fs::create_directories(home.data / "press");
  return TestMount::tmpfs(home.data / "press", bytes);
}

// The answer's error is the first of its issues and of its errors.
void expect_error_leads(const json& reply) {
  ASSERT_TRUE(reply["issues"].is_array() && !reply["issues"].empty()) << reply.dump();
  EXPECT_EQ(reply["issues"][0]["level"], "error");
  EXPECT_EQ(reply["issues"][0]["message"], reply["error"]);
  ASSERT_FALSE(reply["errors"].empty()) << reply.dump();
  EXPECT_EQ(reply["errors"][0], reply["error"]);
}

// A compile whose build folder lies on a full file system fails with that cause in the build's
// answer: its error, and the first of its issues and errors, name the folder and the system's text
// and say to make room there (pdfTeX's own words are an I/O error of no line).
TEST(TexBuild, AFullDiskIsTheCauseInTheAnswer) {
  ServiceHome home;
  write_text(home.data / "quires" / "p" / "main.tex", kGoodDoc);
  const fs::path press = home.data / "press";
  TestMount disk = press_on_tmpfs(home, 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
  ASSERT_TRUE(fill_file_system(press));
  json reply = failed_build_answer(home);
  ASSERT_TRUE(reply["error"].is_string()) << reply.dump();
  const std::string error = reply["error"].get<std::string>();
  const std::string cause = "磁盘满了，写不进 " + press.string() + "/";
  EXPECT_TRUE(error.starts_with(cause)) << error;
  EXPECT_NE(error.find("（No space left on device）。在 " + press.string() + "/"), std::string::npos)
      << error;
  EXPECT_NE(error.find(" 所在的磁盘上腾出空间，再重编"), std::string::npos) << error;
  expect_error_leads(reply);
}

// A XeLaTeX document that writes 8 MB with \immediate\write between its pages into build
// folders with 2 MiB of room: XeTeX ends its pass with its error on the XDV file and its
// transcript, and kpathsea then prints "fclose: No space left on device" twice on standard error.
// The answer's error names the folder and the disk, with the advice to make room.
TEST(TexBuild, XetexsErrorOnItsOutputWithKpathseasLinesAfterItIsTheCause) {
  ServiceHome home;
  write_text(home.data / "quires" / "p" / "main.tex",
             "% !TEX program = xelatex\n\\documentclass{article}\n\\usepackage{lipsum}\n"
             "\\newwrite\\big\n\\def\\ten{" + std::string(95, 'x') + "}\n\\begin{document}\n"
             "\\lipsum[1-20]\n\\immediate\\openout\\big=\\jobname.dat\n\\count255=0\n"
             "\\loop\\immediate\\write\\big{\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten}"
             "\\advance\\count255 by 1 \\ifnum\\count255<8000\\repeat\n"
             "\\immediate\\closeout\\big\n\\lipsum[1-2]\n\\end{document}\n");
  const fs::path press = home.data / "press";
  TestMount disk = press_on_tmpfs(home, 2 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
  TexService service(home);
  json reply = service.build();
  ASSERT_FALSE(reply.is_null());
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["reason"], "failed");
  EXPECT_EQ(reply["engine"], "xelatex");
  // The pass ended as XeTeX ends it there, kpathsea's lines after its transcript.
  auto log = service.server.client().Get("/api/p/p/log/latest");
  ASSERT_TRUE(log && log->status == 200);
  const size_t transcript = log->body.rfind("\nTranscript written on ");
  ASSERT_NE(log->body.find("\nError 28 (No space left on device) generating output;\n"),
            std::string::npos)
      << log->body;
  ASSERT_NE(transcript, std::string::npos) << log->body;
  ASSERT_NE(log->body.find("\nfclose: No space left on device\nfclose: No space left on device\n",
                           transcript),
            std::string::npos)
      << log->body;
  ASSERT_TRUE(reply["error"].is_string()) << reply.dump();
  const std::string error = reply["error"].get<std::string>();
  const std::string head = "磁盘满了，写不进 ";
  const size_t folder_end = error.find("（No space left on device）。在 ");
  ASSERT_TRUE(error.starts_with(head + press.string() + "/") && folder_end != std::string::npos)
      << error;
  const std::string folder = error.substr(head.size(), folder_end - head.size());
  EXPECT_TRUE(error.ends_with("。在 " + folder + " 所在的磁盘上腾出空间，再重编；不用改源码。"))
      << error;
  expect_error_leads(reply);
}

// A rebuild by the service that runs out of room in its PDF where less is left than the PDF of
// the last success took, though more than 64 MiB: pdfTeX stops at "fwrite() failed", with no
// reason, and removes what it wrote, which gives that room back. The PDF the last successful job
// kept (a 66 MiB image copied as it is, and 2 MiB of noise) is the measure: the disk is named.
TEST(TexBuild, ARebuildWithLessRoomThanTheLastPdfNamesTheDisk) {
  ServiceHome home;
  const fs::path project = home.data / "quires" / "p";
  write_text(project / "main.tex", "\\documentclass{article}\n\\begin{document}\n"
                                   "\\immediate\\pdfximage{image.jpg}\n"
                                   "\\immediate\\pdfobj stream file {noise.bin}\nText.\n"
                                   "\\end{document}\n");
  write_copied_jpeg(project / "image.jpg", uint64_t{66} << 20);
  write_noise(project / "noise.bin", 2 << 20);
  const fs::path press = home.data / "press";
  TestMount disk = press_on_tmpfs(home, 160 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
  TexService service(home);
  json first = service.build();
  ASSERT_EQ(first["ok"], true) << first.dump();
  // 66.5 MiB left, with the first job's PDF of 68 MiB kept.
  ASSERT_TRUE(fill_file_system(press, false, uint64_t{133} << 19));
  json reply = service.build();
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["reason"], "failed");
  ASSERT_TRUE(reply["error"].is_string()) << reply.dump();
  const std::string error = reply["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("磁盘满了，写不进 " + press.string() + "/")) << error;
  EXPECT_NE(error.find("（No space left on device）。在 " + press.string() + "/"), std::string::npos)
      << error;
  expect_error_leads(reply);
}

// makeindex that runs out of room leaves its index cut short, says "Output written in main.ind"
// and exits 0; the next pass fails on the cut file in words of the source's. The service's answer
// names the disk as the cause, with the folder and the advice, ahead of TeX's error, which stays
// among its issues. The room left is what a first build with room took, less half the index.
TEST(TexBuild, AToolsOutputCutShortByTheDiskIsTheCauseInTheAnswer) {
  uintmax_t leave = 0;
  for (bool measured : {false, true}) {
    SCOPED_TRACE(measured ? "the build on the full disk" : "the build with room");
    ServiceHome home;
    write_text(home.data / "quires" / "p" / "main.tex", tool_heavy_document(false));
    const fs::path press = home.data / "press";
    TestMount disk = press_on_tmpfs(home, 16 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
    if (measured) {
      ASSERT_TRUE(fill_file_system(press, false, leave));
    }
    json reply = TexService(home).build();
    ASSERT_FALSE(reply.is_null());
    if (!measured) {
      ASSERT_EQ(reply["ok"], true) << reply.dump();
      fs::path out;
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(press)) {
        if (entry.path().filename() == "main.ind") out = entry.path().parent_path();
      }
      ASSERT_FALSE(out.empty());
      const uintmax_t index = in_pages(fs::file_size(out / "main.ind"));
      leave = pages_taken(out) - index - in_pages(fs::file_size(out / "main.ilg")) + index / 2;
      continue;
    }
    EXPECT_EQ(reply["ok"], false);
    ASSERT_TRUE(reply["error"].is_string()) << reply.dump();
    const std::string error = reply["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("磁盘满了，写不进 " + press.string() + "/")) << error;
    EXPECT_NE(error.find(" 所在的磁盘上腾出空间，再重编；不用改源码。"), std::string::npos) << error;
    expect_error_leads(reply);
    // TeX's error on the cut index stays among the issues.
    bool tex_error = false;
    for (const json& issue : reply["issues"]) {
      tex_error = tex_error || (issue["level"] == "error" && issue.contains("file") &&
                                issue["file"] == "main.tex");
    }
    EXPECT_TRUE(tex_error) << reply.dump();
  }
}

// The service's first build of a new project whose source error shows only in its second pass,
// with room left for what the build takes beside its SyncTeX file and 1.3 or 1.6 times that file
// (measured on a first build with room): the answer's error is the source's, with its place, and
// leads its issues; with the entry fixed, the same room builds a whole PDF.
TEST(TexBuild, AFirstBuildWithLittleRoomLeftNamesALaterPassesSourceError) {
  ServiceHome home;
  const fs::path project = home.data / "quires" / "p";
  const std::map<std::string, std::string> files = late_error_project(300);
  for (const auto& [name, text] : files) write_text(project / name, text);
  write_text(project / "refs.bib", late_error_fixed_bib());
  const fs::path press = home.data / "press";
  TestMount disk = press_on_tmpfs(home, 16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
  json measured = TexService(home).build();
  ASSERT_EQ(measured["ok"], true) << measured.dump();
  uintmax_t synctex = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(press)) {
    if (entry.path().filename() == "main.synctex") synctex = entry.file_size();
  }
  ASSERT_GT(synctex, 0u);
  const uintmax_t taken = taken_on_file_system(press);
  for (const double times : {1.3, 1.6}) {
    for (const bool fixed : {false, true}) {
      SCOPED_TRACE(std::to_string(times) + " times the SyncTeX file left, " +
                   (fixed ? "the entry fixed" : "the entry's error"));
      for (const fs::directory_entry& entry : fs::directory_iterator(press)) {
        fs::remove_all(entry.path());
      }
      write_text(project / "refs.bib", fixed ? late_error_fixed_bib() : files.at("refs.bib"));
      ASSERT_TRUE(fill_file_system(press, false, late_error_room(taken, synctex, times)));
      TexService service(home);
      json reply = service.build();
      ASSERT_FALSE(reply.is_null());
      if (fixed) {
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(reply["pdf"], true) << reply.dump();
        continue;
      }
      EXPECT_EQ(reply["ok"], false);
      EXPECT_EQ(reply["reason"], "failed");
      // The source's failure, as the service words it, with no word of the disk ahead of it.
      ASSERT_TRUE(reply["error"].is_string()) << reply.dump();
      const std::string error = reply["error"].get<std::string>();
      EXPECT_TRUE(error == "编译失败，详见日志" || error.starts_with("源码有错：")) << error;
      for (const json& issue : reply["issues"]) {
        EXPECT_EQ(issue["message"].get<std::string>().find("磁盘"), std::string::npos) << issue;
      }
      auto log = service.server.client().Get("/api/p/p/log/latest");
      ASSERT_TRUE(log && log->status == 200);
      EXPECT_NE(log->body.find(":5: Missing $ inserted."), std::string::npos) << log->body;
    }
  }
}

// A project's build folder that cannot be made fails the build with the cause and the advice of
// a refused write, naming the folder it was to be made in: the press folder on a disk with no
// inode left (tmpfs makes a folder while it has one), or on a read-only file system.
TEST(TexBuild, ABuildFolderThatCannotBeMadeIsNamedWithAdvice) {
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "no inode left");
    ServiceHome home;
    write_text(home.data / "quires" / "p" / "main.tex", kGoodDoc);
    const fs::path press = home.data / "press";
    fs::create_directories(press);
    fs::permissions(press, fs::perms::owner_all);
    TestMount disk = read_only ? TestMount::read_only(press) : TestMount::tmpfs(press, 1 << 20, 64);
    if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
    if (!read_only) {
      ASSERT_TRUE(fill_file_system(press, true));
    }
    json reply = failed_build_answer(home);
    const std::string folder = press.string();
    const std::string error =
        read_only ? folder + " 在只读的文件系统上，写不进去（Read-only file system）。把 " + folder +
                        " 所在的文件系统重新挂成可写的（或把数据文件夹 QUOR_HOME 放到可写的地方），"
                        "再重编；不用改源码。"
                  : "磁盘满了，写不进 " + folder + "（No space left on device）。在 " + folder +
                        " 所在的磁盘上腾出空间，再重编；不用改源码。";
    EXPECT_EQ(reply["error"], error);
    expect_error_leads(reply);
  }
}

// A data folder with no room for any font name map: a XeLaTeX build that then misses the font
// its source asks for by family name fails for the map, whose message names it and the disk's
// "No space left on device" and says to make room, in the answer's error and as its first issue,
// never naming the font.
TEST(TexBuild, NoRoomForTheFontMapIsTheCauseInTheAnswer) {
  if (std::optional<std::string> lacking = alegreya_test_unavailable()) GTEST_SKIP() << *lacking;
  ServiceHome home;
  fs::create_directories(home.data);
  TestMount disk = TestMount::tmpfs(home.data, 16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
  write_text(home.data / "quires" / "p" / "main.tex", kAlegreyaDocument);
  write_text(home.data / "settings.json", json{{"timeoutSecs", 1800}}.dump());
  // Room for the compile's own files, none for a map of TeX Live's fonts.
  ASSERT_TRUE(fill_file_system(home.data, false, 600 << 10));
  json reply = failed_build_answer(home);
  ASSERT_TRUE(reply["error"].is_string()) << reply.dump();
  const std::string error = reply["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("没有字体映射：")) << error;
  EXPECT_NE(error.find("（No space left on device）"), std::string::npos) << error;
  EXPECT_NE(error.find("在 " + home.data.string()), std::string::npos) << error;
  EXPECT_TRUE(error.ends_with(" 所在的磁盘上腾出空间），再重编；源码里的字体名没有错。")) << error;
  EXPECT_EQ(error.find("Alegreya"), std::string::npos) << error;
  expect_error_leads(reply);
}

TEST(TexBuild, ConcurrentRequestsFoldIntoOneRerunOfTheNewText) {
  BuildLibrary lib({{"p", {{"main.tex", kSlowDoc}}}}, kTexPath,
                   json::object(), with_built_font_map());
  EventLog events(*lib.server);
  auto first = std::async(std::launch::async, [&] { return lib.build_and_wait("p"); });
  ASSERT_TRUE(eventually([&] { return events.count("job.started") == 1; }));
  // The text changes while the first job compiles; every request from now on must be answered
  // with a job that compiled the new, failing text.
  write_text(lib.root("p") / "main.tex", "\\documentclass{article}\n\\begin{document}\n\\broken\n\\end{document}\n");
  std::vector<std::future<json>> later;
  for (int i = 0; i < 9; ++i) {
    later.push_back(std::async(std::launch::async, [&] { return lib.build_and_wait("p"); }));
  }
  // The first job may read the new text in a later pass; its outcome is not the point here.
  json a = first.get();
  std::set<std::string> rerun_ids;
  for (auto& f : later) {
    json reply = f.get();
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    rerun_ids.insert(reply["jobId"]);
  }
  EXPECT_EQ(rerun_ids.size(), 1u);
  EXPECT_FALSE(rerun_ids.contains(a["jobId"]));
  json jobs = lib.server->get_json("/api/p/p/jobs");
  EXPECT_EQ(jobs["jobs"].size(), 2u);
  // The two jobs ran one after the other. The replies come with job.end; the event stream's own
  // copy of it may arrive a moment later.
  ASSERT_TRUE(eventually([&] { return events.count("job.end") == 2; }));
  std::vector<std::string> order;
  for (const json& e : events.snapshot()) {
    if (e["type"] == "job.started" || e["type"] == "job.end") order.push_back(e["type"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"job.started", "job.end", "job.started", "job.end"}));
}

TEST(TexBuild, ParallelTwoBoundsCompilesAcrossProjects) {
  BuildLibrary lib({{"a", {{"main.tex", kSlowDoc}}}, {"b", {{"main.tex", kSlowDoc}}}, {"c", {{"main.tex", kSlowDoc}}}},
                   kTexPath, json{{"parallel", 2}}, with_built_font_map());
  EventLog events(*lib.server);
  std::vector<std::future<json>> replies;
  for (std::string name : {"a", "b", "c"}) {
    replies.push_back(std::async(std::launch::async, [&lib, name] { return lib.build_and_wait(name); }));
  }
  for (auto& reply : replies) EXPECT_EQ(reply.get()["ok"], true);
  // The replies come with job.end; the event stream's own copy of it may arrive a moment later.
  EXPECT_TRUE(eventually([&] { return events.count("job.end") == 3; }));
  // A slot covers a job's compile, from job.started to its outcome; the missing-input lookup
  // after the outcome runs without one.
  int running = 0;
  int most = 0;
  for (const json& e : events.snapshot()) {
    if (e["type"] == "job.started") most = std::max(most, ++running);
    if (e["type"] == "job.done" || e["type"] == "job.failed") --running;
  }
  EXPECT_EQ(events.count("job.end"), 3u);
  EXPECT_LE(most, 2);
  EXPECT_GE(most, 1);
}

TEST(TexBuild, ThesisWithChaptersInFoldersAndBibliography) {
  ProjectFiles thesis = {
      {"thesis.tex",
       "\\documentclass{report}\n\\begin{document}\n\\include{chapters/intro}\n\\include{chapters/more/end}\n"
       "\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n"},
      {"chapters/intro.tex", "\\chapter{Intro}\\label{ch:intro} See \\cite{knuth}.\n"},
      {"chapters/more/end.tex", "\\chapter{End} Back to \\ref{ch:intro}.\n"},
      {"refs.bib", "@book{knuth,\n  author = {Donald Knuth},\n  title = {The TeXbook},\n  year = 1984\n}\n"},
  };
  BuildLibrary lib({{"t", thesis}}, kTexPath, json::object(), with_built_font_map());
  json reply = lib.build_and_wait("t");
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["pdf"], true);
  for (const json& issue : reply["issues"]) {
    EXPECT_NE(issue["kind"], "undefinedRef") << issue.dump();
    EXPECT_NE(issue["kind"], "undefinedCite") << issue.dump();
  }
  auto log = lib.server->client().Get("/api/p/t/log/latest");
  EXPECT_NE(log->body.find("bibtex"), std::string::npos);

  // The last good compile kept the chapters; a breaking edit is named in the diagnosis.
  ScopedEnv quor_home("QUOR_HOME", lib.home.data.string());
  fs::path root = fs::canonical(lib.root("t"));
  std::optional<std::string> old_intro = quor::read_last_good(root, "chapters/intro.tex");
  ASSERT_TRUE(old_intro);
  EXPECT_EQ(*old_intro, thesis[1].second);
  std::string broken = "\\chapter{Intro}\\label{ch:intro} See \\cite{knuth}.\n\\textbf{unclosed\n\n";
  write_text(lib.root("t") / "chapters/intro.tex", broken);
  json failed = lib.build_and_wait("t");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(quor::read_last_good(root, "chapters/intro.tex"), old_intro) << "a failure keeps the snapshot";
  quor::DiagnosedError error;
  error.message = "Paragraph ended before \\textbf was complete.";
  error.file = "chapters/intro.tex";
  error.line = 3;
  error.kind = quor::IssueKind::Scan;
  std::string block = quor::build_diagnosis(broken, "chapters/intro.tex", error,
                                            quor::diff_lines(*old_intro, broken),
                                            quor::pick_excerpts(broken, "chapters/intro.tex", error));
  EXPECT_NE(block.find("--- change at line 2 (this change leaves braces or \\begin/\\end unbalanced)\n"
                       "     1 | \\chapter{Intro}\\label{ch:intro} See \\cite{knuth}.\n"
                       "+    2 | \\textbf{unclosed\n"
                       "+    3 | \n"),
            std::string::npos)
      << block;
}

TEST(TexBuild, ChineseTextWithXeLaTeX) {
  BuildLibrary lib({{"cjk", {{"main.tex", "\\documentclass{article}\n\\usepackage{xeCJK}\n"
                                        "\\begin{document}\n你好，世界。\n\\end{document}\n"}}}},
                   kTexPath, json::object(), with_built_font_map());
  json reply = lib.build_and_wait("cjk");
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["engine"], "xelatex");
  EXPECT_EQ(reply["pdf"], true);
}

TEST(TexBuild, FileNameWithSpaces) {
  BuildLibrary lib({{"s", {{"main.tex", "\\documentclass{article}\n\\begin{document}\n\\input{part one}\n"
                                      "\\end{document}\n"},
                         {"part one.tex", "Fine.\n\\undefinedthing\n"}}}}, kTexPath,
                             json::object(), with_built_font_map());
  json reply = lib.build_and_wait("s");
  EXPECT_EQ(reply["ok"], false);
  ASSERT_FALSE(reply["issues"].empty()) << reply.dump();
  EXPECT_EQ(reply["issues"][0]["file"], "part one.tex") << reply.dump();
  EXPECT_EQ(reply["issues"][0]["line"], 2);
}

TEST(TexBuild, SyncTeXLookupsInTheLatestJob) {
  BuildLibrary lib({{"p", {{"main.tex", "\\documentclass{article}\n\\begin{document}\nFirst page.\n"
                                        "\\newpage\nSecond page.\n\\end{document}\n"}}}},
                   kTexPath, json::object(), with_built_font_map());
  EXPECT_EQ(body_of(lib.get("/api/p/p/synctex/latest/view?file=main.tex&line=5"))["code"], "pdf.none");
  ASSERT_EQ(lib.build_and_wait("p")["ok"], true);
  json spot = lib.server->get_json("/api/p/p/synctex/latest/view?file=main.tex&line=5");
  EXPECT_EQ(spot["page"], 2) << spot.dump();
  std::string edit = "/api/p/p/synctex/latest/edit?page=2&x=" + std::to_string(spot["x"].get<double>() + 1) +
                     "&y=" + std::to_string(spot["y"].get<double>() + 1);
  json source = lib.server->get_json(edit);
  EXPECT_EQ(source["file"], "main.tex");
  EXPECT_EQ(source["line"], 5);
}

// The project asks for lualatex, which this PATH (links to /usr/bin but lua*; /bin is /usr/bin
// on Debian, so it stays off) lacks: xelatex stands in, the log says so
// first, and engine.missing follows the outcome.
TEST(TexBuild, MissingEngineFallsBackToXeLaTeX) {
  TempDir bin;
  for (const auto& item : fs::directory_iterator("/usr/bin")) {
    std::string name = item.path().filename().string();
    if (name.rfind("lua", 0) == 0) continue;
    fs::create_symlink(item.path(), bin.path / name);
  }
  BuildLibrary lib({{"p", {{"main.tex", std::string("% !TEX program = lualatex\n") + kGoodDoc}}}},
                   bin.path.string());
  EventLog events(*lib.server);
  json reply = lib.build_and_wait("p");
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["engine"], "xelatex");
  EXPECT_EQ(reply["engineMissing"],
            json::parse(R"({"bytes":0,"engine":"luahbtex","managed":false,"name":"LuaHBTeX","program":"lualatex"})"));
  auto log = lib.get("/api/p/p/log/latest");
  EXPECT_TRUE(log->body.starts_with("这个项目要用 lualatex，本机还没有装，先用 xelatex 试编。\n")) << log->body;
  std::vector<std::string> tail;
  // The reply comes with job.end; the event stream's own copy of it may arrive a moment later.
  ASSERT_TRUE(eventually([&] { return events.count("job.end") == 1; }));
  for (const json& e : events.snapshot()) {
    if (e["type"] != "job.progress" && e["type"] != "job.output") tail.push_back(e["type"]);
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"job.started", "job.log", "job.issues", "job.done",
                                            "engine.missing", "job.end"}));
}

TEST(TexBuild, RenameWaitsForTheBuild) {
  BuildLibrary lib({{"p", {{"main.tex", kSlowDoc}}}}, kTexPath,
                   json::object(), with_built_font_map());
  EventLog events(*lib.server);
  auto build = std::async(std::launch::async, [&] { return lib.build_and_wait("p"); });
  ASSERT_TRUE(eventually([&] { return events.count("job.started") == 1; }));
  auto busy = lib.server->client().Post("/api/p/p/rename", R"({"name":"q"})", "application/json");
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(body_of(busy)["code"], "rename.busy");
  EXPECT_EQ(build.get()["ok"], true);
}

}  // namespace
}  // namespace quor_test
