/*
 * Checks the command line's helpers without running a command: output rendering, argument parsing,
 * log reading, PDF copying, diagnosis source reads, failure advice and settings limits. Most tests
 * feed literal values to a function and compare the result with an exact string, so the Chinese
 * wording, punctuation and key order are part of what is pinned. The failure tests build a
 * BuildReport by hand and pass it to summarize_failure, which shows which field wins when several
 * are set. Tests that need real files work in a Scratch folder of their own, so no state is shared
 * between tests.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/args.h"
#include "cli/build.h"
#include "cli/build_run.h"
#include "cli/context.h"
#include "cli/failure.h"
#include "cli/output.h"
#include "core/settings.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

// A temporary folder that lives as long as the object. The path is made canonical because the
// temporary folder may be reached through a symbolic link, and a test that hands over an absolute
// path inside it needs that path to match the project's real one.
struct Scratch {
  fs::path path;
  Scratch() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string and not
    // a literal.
    std::string pattern = (fs::temp_directory_path() / "quor-cli-XXXXXX").string();
    path = fs::canonical(mkdtemp(pattern.data()));
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Replaces the file's whole content, making parent folders as needed. The stream is a temporary,
// so it is flushed and closed by the end of the statement and the next line of a test can already
// read the file. Binary mode keeps the bytes exactly as given.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Setting a key again replaces its value but not its position: "a" is set first and third, and
// still comes before "b" with the later value. The JSON has no spaces, leaves "/" and Chinese text
// as they are, and escapes the newline, the quote and the control byte.
TEST(CliOutput, KeysKeepFirstPlaceAndJsonIsCompactUtf8) {
  CliOutput out;
  set_output_string(out, "a", "一");
  set_output_bool(out, "b", true);
  set_output_string(out, "a", "x\ny/\"\x01");
  set_output_value(out, "n", nlohmann::json());
  set_output_list(out, "l", {"p", "q"});
  EXPECT_EQ(render_output_json(out), "{\"a\":\"x\\ny/\\\"\\u0001\",\"b\":true,\"n\":null,\"l\":[\"p\",\"q\"]}");
  EXPECT_EQ(render_output_json(CliOutput{}), "{}");
  set_output_string(out, "c", "中文");
  EXPECT_NE(render_output_json(out).find("\"c\":\"中文\""), std::string::npos);
}

// Words made of plain path characters pass unquoted; others go into single quotes, where the shell
// expands nothing. A single quote inside has to close the quoting, add an escaped quote and open
// it again, so it's becomes 'it'\''s'. An empty word still needs '' or it would vanish from the
// command.
TEST(CliOutput, ShellQuote) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"./paper", "./paper"},
      {"/tmp/x_1.tex", "/tmp/x_1.tex"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"论文", "'论文'"},
      {"x;rm -rf ~", "'x;rm -rf ~'"},
      {"$HOME", "'$HOME'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

TEST(CliOutput, ErrorForms) {
  // An absent hint and an empty one differ. With nullopt the JSON has no "hint" key and the text
  // no advice line; with "" below, both are still written. "next" is in the JSON even when it is
  // empty.
  CliError plain = cli_error("cli.x", "坏了", std::nullopt, 2);
  EXPECT_EQ(render_error_json(plain), "{\"ok\":false,\"error\":\"cli.x\",\"message\":\"坏了\",\"next\":[]}");
  EXPECT_EQ(render_error_text(plain), "错误：坏了\n");
  CliError full = with_next(cli_error("cli.y", "m", "", 3), "quor build .");
  EXPECT_EQ(render_error_text(full), "错误：m\n怎么办：\n下一步：\n  quor build .\n");
  EXPECT_EQ(render_error_json(full),
            "{\"ok\":false,\"error\":\"cli.y\",\"message\":\"m\",\"hint\":\"\",\"next\":[\"quor build .\"]}");
}

TEST(CliOutput, BuildAndDoctorPrinters) {
  CliOutput ok;
  set_output_bool(ok, "ok", true);
  set_output_string(ok, "entry", "main.tex");
  set_output_string(ok, "engine", "xelatex");
  set_output_value(ok, "ms", 1234);
  set_output_value(ok, "pages", 12);
  // A null value means known to be absent: the printer says that no PDF was written instead of
  // naming a path. Null pages, further down, drop the page part from the brackets altogether.
  set_output_value(ok, "pdf", nlohmann::json());
  set_output_list(ok, "undefinedRefs", {"fig:a"});
  EXPECT_EQ(render_output_text("build", ok, ""),
            "成功：main.tex → 未写 PDF（xelatex，12 页，1234 ms）\n未定义的引用：\n  fig:a\n");
  set_output_value(ok, "pages", nlohmann::json());
  set_output_value(ok, "pdf", "/p/main.pdf");
  // The cut counts bytes, not characters. Each Chinese character or full-width mark takes three,
  // so the first 50 bytes end right after "1234"; the list of undefined references that is still
  // set in this output stays out of the comparison.
  EXPECT_EQ(render_output_text("build", ok, "").substr(0, 50),
            std::string("成功：main.tex → /p/main.pdf（xelatex，1234 ms）\n").substr(0, 50));

  CliOutput doctor;
  set_output_bool(doctor, "ok", false);
  set_output_string(doctor, "tex", "没有");
  set_output_list(doctor, "lacking", {"xelatex", "tlmgr"});
  set_output_bool(doctor, "installNeedsAdmin", false);
  set_output_bool(doctor, "ghostscript", true);
  set_output_string(doctor, "mirror", "tlmgr");
  set_output_string(doctor, "mirrorUrl", "");
  // Null here stands for a mirror that was not probed, so the line ends after the address
  // brackets. Once it is true with 35 ms, the same line gains the reachable part with its time.
  set_output_value(doctor, "mirrorReachable", nlohmann::json());
  set_output_value(doctor, "mirrorMs", nlohmann::json());
  EXPECT_EQ(render_output_text("doctor", doctor, ""),
            "不可用：没有\n缺的程序：xelatex tlmgr\n装宏包要管理员权限：否\nGhostscript：有\n下载源：tlmgr（）\n");
  set_output_value(doctor, "mirrorReachable", true);
  set_output_value(doctor, "mirrorMs", 35);
  EXPECT_NE(render_output_text("doctor", doctor, "").find("下载源：tlmgr（），连得上（35 ms）\n"),
            std::string::npos);
}

TEST(CliArgs, ParserCases) {
  std::vector<std::string_view> valued = {"entry", "engine"};
  std::vector<std::string_view> flags = {"fresh"};
  // The default limit of one positional is what makes the cases with two or three of them fail.
  auto parse = [&](std::vector<std::string> args, size_t max = 1) {
    return parse_cli_args("build", args, valued, flags, max);
  };
  // An option that takes a value swallows the next argument whatever it looks like: "--fresh"
  // becomes the value of entry and the flag stays unset. A lone "-" is a positional, and
  // "--engine=xelatex" is the joined form of the same kind of option.
  auto ok = parse({"--entry", "--fresh", "-", "--engine=xelatex"});
  ASSERT_TRUE(std::holds_alternative<ParsedArgs>(ok));
  const ParsedArgs& p = std::get<ParsedArgs>(ok);
  EXPECT_EQ(p.value("entry"), "--fresh");
  EXPECT_FALSE(p.has("fresh"));
  EXPECT_EQ(p.value("engine"), "xelatex");
  EXPECT_EQ(p.positionals, std::vector<std::string>{"-"});

  // A flag given with "=" is reported as unknown, under its name without the value. run_cli strips
  // only the exact word "--json", so "--json=1" reaches the parser and is refused there. With a
  // limit of one, "a b c" reports just the surplus "b c".
  struct Case {
    std::vector<std::string> args;
    std::string code, message;
  } cases[] = {
      {{"--entry"}, "cli.missingValue", "--entry 后面要跟一个值"},
      {{"--fresh=1"}, "cli.unknownFlag", "build 不认识选项 --fresh"},
      {{"--json=1"}, "cli.unknownFlag", "build 不认识选项 --json"},
      {{"a", "b", "c"}, "cli.tooManyArgs", "build 多了参数：b c"},
  };
  for (const Case& c : cases) {
    auto result = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<CliError>(result)) << c.message;
    EXPECT_EQ(std::get<CliError>(result).code, c.code);
    EXPECT_EQ(std::get<CliError>(result).message, c.message);
    EXPECT_EQ(std::get<CliError>(result).exit, 2u);
  }
  // The hint lists the options that take a value first, then the flags, in the order in which the
  // caller passed them.
  EXPECT_EQ(*std::get<CliError>(parse({"--x"})).hint,
            "build 能用的选项：--entry <值>  --engine <值>  --fresh");
  EXPECT_EQ(describe_options("templates", {}, {}), "templates 没有选项");
  EXPECT_EQ(*std::get<CliError>(parse({"a", "b"})).hint, "路径里有空格要加引号；用法见 quor help build");
}

// The literal names pin how a project path maps to its work folder: a change to that mapping would
// send existing projects to new folders. "/tmp/./x/" and "/tmp/x" are one project, so the path is
// normalised before the name is made.
TEST(CliBuild, WorkFolderNames) {
  EXPECT_EQ(build_work_dir("/Users/a/paper"), "fe9f75d845218f6b");
  EXPECT_EQ(build_work_dir("/tmp/x"), "0acbe98a923175b8");
  EXPECT_EQ(build_work_dir("/tmp/./x/"), build_work_dir("/tmp/x"));
}

TEST(CliBuild, StemAndPageCount) {
  EXPECT_EQ(work_file_stem("chapters/thesis.tex"), "thesis");
  EXPECT_EQ(work_file_stem(".hidden"), ".hidden");
  EXPECT_EQ(work_file_stem("a/.."), "");
  EXPECT_EQ(work_file_stem(""), "");
  // The rules behind the table: the last pass decides, so 12 wins over 9, and a last pass without
  // output gives none although the first had 2 pages. TeX wraps long log lines, so a name or "7
  // pages" broken by a newline must still be read. The "(1)" in a file name is not a page count,
  // and a number too large for 64 bits gives none instead of a wrapped value.
  struct Case {
    std::string log;
    std::optional<uint64_t> pages;
  } cases[] = {
      {"== xelatex 第 1 遍\nOutput written on main.pdf (9 pages).\n== xelatex 第 2 遍\n"
       "Output written on main.pdf (12 pages, 345678 bytes).\n",
       12},
      {"Output written on a(1).pdf (3 pages, 100 bytes).\n", 3},
      {"Output written on main.pdf (1 page, 10 bytes).\n", 1},
      {"== pdflatex 第 1 遍\nOutput written on /very/long/path/ma\nin.pdf (7 pa\nges, 5 bytes).", 7},
      {"== xelatex 第 1 遍\nOutput written on main.pdf (2 pages).\n== xelatex 第 2 遍\nno output\n",
       std::nullopt},
      {"Output written on main.pdf (99999999999999999999 pages).", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(log_page_count(c.log), c.pages) << c.log;
  // XeLaTeX writes XDV; the converter's lines that follow name the PDF.
  EXPECT_EQ(log_page_count("== xelatex 第 2 遍\nOutput written on main.xdv (3 pages, 10 bytes).\n"
                           "main.xdv -> main.pdf\n[1][2][3]\n",
                           "main.pdf"),
            3u);
  // Here the file name itself holds "(12 pages". Passing the name lets the search start after it
  // and find the real count, 1.
  EXPECT_EQ(log_page_count("Output written on notes (12 pages).pdf (1 page, 10 bytes).\n",
                           "notes (12 pages).pdf"),
            1u);
}

TEST(CliBuild, PdfCopyStreamsLargeSparseFilesUpToTheCap) {
  Scratch dir;
  // 300 MiB, mostly holes: a few marked pages of data, as a large PDF's content would be.
  fs::path big = dir.path / "big.pdf";
  constexpr off_t kSize = off_t{300} << 20;
  // The marks sit at the start, beyond 256 MiB and in the last six bytes, so a copy that stops
  // early or shifts data after a hole would lose or misplace one of them.
  const std::vector<std::pair<off_t, std::string>> marks = {
      {0, "%PDF-1.5"}, {off_t{257} << 20, "middle"}, {kSize - 6, "%%EOF\n"}};
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Growing an empty file with ftruncate writes no data: whatever is not marked afterwards is a
    // hole that reads as zeros.
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    for (const auto& [at, text] : marks) {
      ASSERT_EQ(::pwrite(fd, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
    }
    ::close(fd);
  }
  fs::path out = dir.path / "out.pdf";
  // An existing target, so that the copy has to replace a file and not just create one.
  write(out, "old");
  ASSERT_EQ(copy_pdf(big, out, kBuildFileSizeCap), std::nullopt);
  ASSERT_EQ(fs::file_size(out), static_cast<uintmax_t>(kSize));
  int fd = ::open(out.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const auto& [at, text] : marks) {
    std::string read(text.size(), '\0');
    ASSERT_EQ(::pread(fd, read.data(), read.size(), at), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(read, text) << at;
  }
  // Starts at 1, so that a 0 afterwards must have come from the file. The offset of 100 MiB lies
  // in a hole between the first two marks.
  char byte = 1;
  ASSERT_EQ(::pread(fd, &byte, 1, off_t{100} << 20), 1);
  EXPECT_EQ(byte, 0);
  struct stat info;
  ASSERT_EQ(::fstat(fd, &info), 0);
  // st_blocks counts units of 512 bytes. Less than 16 MiB allocated for a file of 300 MiB shows
  // that the zeros were not written out. This needs a temporary folder on a file system that
  // supports holes.
  EXPECT_LT(info.st_blocks * 512, off_t{16} << 20) << "holes stay holes";
  ::close(fd);

  // Above the cap: refused, the old file kept, no temporary left behind.
  std::optional<PdfCopyFailure> refused = copy_pdf(big, out, uint64_t{256} << 20);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->text, std::strerror(EFBIG));
  fs::path small = dir.path / "small.pdf";
  write(small, "%PDF-small");
  // The target was 300 MiB until now. A size of exactly 10 shows that nothing of the longer file
  // remains behind the new content.
  ASSERT_EQ(copy_pdf(small, out, kBuildFileSizeCap), std::nullopt);
  EXPECT_EQ(fs::file_size(out), 10u);
  // Three entries are big.pdf, out.pdf and small.pdf; a temporary left by the refused copy or by a
  // finished one would be a fourth.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 3u);
}

TEST(CliBuild, DiagnosisSourceStaysInsideTheProjectAndBounded) {
  Scratch dir;
  fs::path project = dir.path / "p";
  write(project / "main.tex", "\\documentclass{article}\n");
  write(dir.path / "secret.tex", "secret");
  // One byte over the limit of 1 MiB, the smallest size that is refused.
  write(project / "big.tex", std::string((1 << 20) + 1, 'x'));
  // A lone 0xE9 byte is "é" in Latin-1 but not valid UTF-8.
  write(project / "latin1.tex", "caf\xe9");
  // Opening a FIFO for reading normally blocks until a writer comes, so a reader that does not
  // guard against it would hang this test instead of failing it. /dev/zero, below, never ends.
  ASSERT_EQ(mkfifo((project / "pipe.tex").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", project / "zero.tex");
  fs::create_symlink(dir.path / "secret.tex", project / "link.tex");
  EXPECT_EQ(read_diagnosis_source(project, "main.tex"), "\\documentclass{article}\n");
  EXPECT_EQ(read_diagnosis_source(project, "./main.tex"), "\\documentclass{article}\n");
  // An absolute name is accepted when it lies inside the project; the same form pointing at
  // secret.tex is in the refused list.
  EXPECT_EQ(read_diagnosis_source(project, (project / "main.tex").string()),
            "\\documentclass{article}\n");
  std::vector<std::string> refused = {"../secret.tex", (dir.path / "secret.tex").string(),
                                      "pipe.tex",      "zero.tex",
                                      "link.tex",      "big.tex",
                                      "latin1.tex",    "/etc/passwd"};
  for (const std::string& name : refused) {
    EXPECT_EQ(read_diagnosis_source(project, name), std::nullopt) << name;
  }
}

TEST(CliFailure, DecisionTable) {
  CliContext ctx;
  // One report is changed step by step through the whole test, so each check depends on the fields
  // that earlier steps left set. Moving or removing a step changes the later ones.
  BuildReport r;
  r.log = "/w/main.log";
  r.reason = "timeout";
  // The suggested timeout is five times the one that ran out: 120 gives 600 and 200 gives 1000.
  EXPECT_EQ(summarize_failure(ctx, "./p", r, 120).next,
            std::vector<std::string>{"quor build ./p --timeout 600"});
  EXPECT_EQ(summarize_failure(ctx, "./p", r, 200).next,
            std::vector<std::string>{"quor build ./p --timeout 1000"});
  r.reason = "failed";
  r.packages = {"ctex", "xcolor"};
  r.packageLines = {"ctex（ctex.sty）", "xcolor（xcolor.sty）"};
  r.missing = {"a", "b"};
  FailureAdvice packages = summarize_failure(ctx, "./p", r, 120);
  // Missing packages come before the other missing files "a" and "b". The message uses
  // packageLines, while the install command uses the bare names in packages, quoted for the shell
  // as the "x;y" case shows.
  EXPECT_EQ(packages.error, "缺宏包：ctex（ctex.sty）、xcolor（xcolor.sty）");
  EXPECT_EQ(packages.next, (std::vector<std::string>{"quor install ctex xcolor", "quor build ./p"}));
  r.packages = {"x;y"};
  EXPECT_EQ(summarize_failure(ctx, "./p", r, 120).next.front(), "quor install 'x;y'");
  // packageLines stays filled, yet the message no longer speaks of packages: the choice depends on
  // packages and missing.
  r.packages.clear();
  r.missing.clear();
  EXPECT_EQ(summarize_failure(ctx, "./p", r, 120).error, "编译失败，日志里没有认得的错误行");
  EXPECT_TRUE(summarize_failure(ctx, "./p", r, 120).next.empty());
  // A file TeX's program could not open is the cause only when TeX itself said nothing.
  r.openFailure = "pdflatex 打不开 /w/pdflatex/main.aux：Not a directory";
  EXPECT_EQ(summarize_failure(ctx, "./p", r, 120).error, *r.openFailure);
  // openFailure is still set here, and the error line from TeX wins over it.
  r.errors = {"main.tex:7: LaTeX Error: \\begin{itemize} ended by \\end{document}."};
  r.errorFile = "main.tex";
  r.errorLine = 7;
  r.errorKind = IssueKind::Env;
  r.diagnosis = "/w/main.diagnosis.md";
  EXPECT_EQ(summarize_failure(ctx, "./p", r, 120).error, "源码有错：" + r.errors.front());
  r.openFailure.reset();
  EXPECT_EQ(*summarize_failure(ctx, "./p", r, 120).hint,
            "有环境没闭合或首尾名字不一致，消息里写着它从哪一行开始。改好源码（main.tex 第 7 行）再重编"
            "；出错处附近的源码和分析见 /w/main.diagnosis.md");
  // Without a file, line or diagnosis the hint must not leave empty places for them; it shrinks to
  // the plain advice to change the source. This error kind adds no sentence of its own.
  r.errorFile.reset();
  r.errorLine.reset();
  r.diagnosis.reset();
  r.errorKind = IssueKind::UndefinedRef;
  EXPECT_EQ(*summarize_failure(ctx, "./p", r, 120).hint, "改好源码再重编");
}

TEST(CliFailure, AProgramThatCouldNotStartIsNamedAfterTheCapsAndWhatIsMissing) {
  CliContext ctx;
  const std::string start = "无法启动 pdflatex：Operation not permitted";
  // The table gives the order of causes: a cap that ended the run, then missing packages, then
  // other missing files, then the program that could not start. The start failure still outranks
  // an error line such as "Emergency stop", which is merely what the log ended with.
  struct Case {
    std::string reason;
    std::vector<std::string> packages, missing, errors;
    std::string error;
  } cases[] = {
      {"failed", {}, {}, {}, start},
      {"failed", {}, {}, {"main.tex:1: Emergency stop."}, start},
      {"timeout", {}, {}, {}, "编译超过 120 秒被终止"},
      {"memory", {}, {}, {}, "编译占用内存超过上限被终止"},
      {"fileSize", {}, {}, {}, "编译输出的文件过大被终止"},
      {"failed", {"ctex"}, {"ctex.sty"}, {}, "缺宏包：ctex（ctex.sty）"},
      {"failed", {}, {"pic.png"}, {}, "缺 pic.png"},
  };
  for (const Case& c : cases) {
    BuildReport r;
    r.log = "/w/main.log";
    r.reason = c.reason;
    r.startFailure = start;
    r.packages = c.packages;
    r.packageLines = c.packages.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{"ctex（ctex.sty）"};
    r.missing = c.missing;
    r.errors = c.errors;
    FailureAdvice advice = summarize_failure(ctx, "./p", r, 120);
    EXPECT_EQ(advice.error, c.error) << c.reason;
    // The remaining checks describe the advice for a start failure, so rows where another cause
    // won stop here.
    if (c.error != start) continue;
    ASSERT_TRUE(advice.hint.has_value());
    EXPECT_NE(advice.hint->find("看完整日志 /w/main.log"), std::string::npos) << *advice.hint;
    EXPECT_TRUE(advice.next.empty()) << "the same build would fail the same way";
  }
}

// A write refused for want of room or by a read-only file system is the cause, whatever else the
// log holds (an error at a line of the source, no error line, a file TeX could not open, a
// program that could not start, what is missing), with the advice for that file system; only
// the caps that ended the run come first, as before.
TEST(CliFailure, ARefusedWriteIsNamedAheadOfWhatTheLogSays) {
  CliContext ctx;
  // Rows leave out trailing members, which are then empty. An empty error means that the refusal's
  // own cause is expected; the three rows that fill it in are the caps.
  struct Case {
    std::string reason;
    std::vector<std::string> errors, packages, missing;
    std::optional<std::string> openFailure, startFailure;
    std::string error;  // empty: the refusal's cause
  } cases[] = {
      {"failed", {"main.tex:4: error:  (file io): fflush() failed (No space left on device)"}},
      {"failed", {}},
      {"failed", {}, {}, {}, "pdflatex 打不开 /w/pdflatex/pdflatex1.fls：No space left on device"},
      {"failed", {}, {}, {}, std::nullopt, "无法启动 pdflatex：No space left on device"},
      {"failed", {}, {"ctex"}, {"ctex.sty"}},
      {"failed", {}, {}, {"pic.png"}},
      {"timeout", {}, {}, {}, std::nullopt, std::nullopt, "编译超过 120 秒被终止"},
      {"memory", {}, {}, {}, std::nullopt, std::nullopt, "编译占用内存超过上限被终止"},
      {"fileSize", {}, {}, {}, std::nullopt, std::nullopt, "编译输出的文件过大被终止"},
  };
  // Each errno has its own cause and its own remedy: free space, delete one's own files or raise
  // the quota, or make the file system writable. The causes include the system's text for the
  // errno, so the expected strings depend on the platform's wording and language.
  struct Refusal {
    int error;
    std::string cause, advice;
  } refusals[] = {
      {ENOSPC, "磁盘满了，写不进 /w/pdflatex（No space left on device）",
       "在 /w/pdflatex 所在的磁盘上腾出空间，再重编；不用改源码"},
      {EDQUOT, "磁盘配额用完了，写不进 /w/pdflatex（Disk quota exceeded）",
       "删掉 /w/pdflatex 所在磁盘上自己的一些文件（或请管理员放宽配额），再重编；不用改源码"},
      {EROFS, "/w/pdflatex 在只读的文件系统上，写不进去（Read-only file system）",
       "把 /w/pdflatex 所在的文件系统重新挂成可写的（或把数据文件夹 QUOR_HOME 放到可写的地方），"
       "再重编；不用改源码"},
  };
  for (const Refusal& refusal : refusals) {
    for (const Case& c : cases) {
      BuildReport r;
      r.log = "/w/main.log";
      r.reason = c.reason;
      r.errors = c.errors;
      // Gives the report a place in the source and a diagnosis file as well, to show that the
      // advice still does not send the user to the source.
      if (!c.errors.empty()) {
        r.errorFile = "main.tex";
        r.errorLine = 4;
        r.diagnosis = "/w/main.diagnosis.md";
      }
      r.packages = c.packages;
      if (!c.packages.empty()) r.packageLines = {"ctex（ctex.sty）"};
      r.missing = c.missing;
      r.openFailure = c.openFailure;
      r.startFailure = c.startFailure;
      r.writeRefused = WriteRefusal{"/w/pdflatex", refusal.error};
      FailureAdvice advice = summarize_failure(ctx, "./p", r, 120);
      SCOPED_TRACE(refusal.cause + " / " + c.reason);
      if (!c.error.empty()) {
        EXPECT_EQ(advice.error, c.error);
        continue;
      }
      EXPECT_EQ(advice.error, refusal.cause);
      EXPECT_EQ(advice.hint, refusal.advice);
      // Building again is worth suggesting, since the source is not at fault and the same command
      // can succeed once the folder is writable. A start failure, by contrast, suggests nothing.
      EXPECT_EQ(advice.next, std::vector<std::string>{"quor build ./p"});
    }
  }
}

// A failed build whose disk only had less room than the last pass's files, with nothing that says
// a write was cut: the source's error and its place stay the cause, the room is told beside it,
// and the advice is to make room first, then to look at the source; never "不用改源码".
TEST(CliFailure, LittleRoomLeftKeepsTheSourcesError) {
  CliContext ctx;
  BuildReport r;
  r.log = "/w/main.log";
  r.reason = "failed";
  // The unconfirmed mark is what separates this from the test above: the same folder and errno no
  // longer replace the cause, but are added after it as a possibility.
  r.writeRefused = WriteRefusal{.folder = "/w/pdflatex", .error = ENOSPC, .unconfirmed = true};
  FailureAdvice none = summarize_failure(ctx, "./p", r, 120);
  EXPECT_EQ(none.error, "编译失败，日志里没有认得的错误行；不过 /w/pdflatex 所在的磁盘剩的空间比上一遍"
                        "编译写下的文件还少，也可能是写不下了");
  EXPECT_EQ(none.hint, "先在 /w/pdflatex 所在的磁盘上腾出空间再重编；还是这个错，再改源码。看完整日志 "
                       "/w/main.log");
  // This message does not carry its own place, so the file and line are added in brackets. In the
  // decision table the message began with "main.tex:7:" and was used as it stood.
  r.errors = {"Missing $ inserted."};
  r.errorFile = "main.bbl";
  r.errorLine = 5;
  FailureAdvice advice = summarize_failure(ctx, "./p", r, 120);
  EXPECT_EQ(advice.error, "源码有错：Missing $ inserted.（main.bbl 第 5 行）；不过 /w/pdflatex 所在的"
                          "磁盘剩的空间比上一遍编译写下的文件还少，也可能是写不下了");
  EXPECT_EQ(advice.hint, "先在 /w/pdflatex 所在的磁盘上腾出空间再重编；还是这个错，再改源码（main.bbl 第 5 行）");
  EXPECT_EQ(advice.next, std::vector<std::string>{"quor build ./p"});
}

TEST(Settings, FileNumbersAreClamped) {
  // The setting is in MiB and the result in bytes. No value means 4096 MiB, and 0 is raised to the
  // floor of 512 MiB. 2^60 MiB would be 2^80 bytes, which does not fit in 64 bits, so the result
  // stops at UINT64_MAX instead of wrapping to a tiny limit.
  EXPECT_EQ(memory_limit_bytes(std::nullopt), uint64_t{4096} << 20);
  EXPECT_EQ(memory_limit_bytes(0), uint64_t{512} << 20);
  EXPECT_EQ(memory_limit_bytes(uint64_t{1} << 60), UINT64_MAX);
  EXPECT_EQ(memory_limit_bytes(1024), uint64_t{1024} << 20);
  // A timeout from the settings is raised to at least 10 seconds, and the second argument is used
  // only when there is none. bounded_timeout, below, shares the upper limit but lets 1 second
  // stand.
  EXPECT_EQ(settings_timeout(0, std::chrono::seconds(120)), std::chrono::seconds(10));
  EXPECT_EQ(settings_timeout(std::nullopt, std::chrono::seconds(120)), std::chrono::seconds(120));
  EXPECT_EQ(settings_timeout(UINT64_MAX, std::chrono::seconds(120)), kLongestCompileTimeout);
  EXPECT_EQ(bounded_timeout(1), std::chrono::seconds(1));
  EXPECT_EQ(bounded_timeout(UINT64_MAX), kLongestCompileTimeout);
}

TEST(Settings, UpdateReadRefusesWhatItCannotRead) {
  Scratch dir;
  fs::path path = dir.path / "settings.json";
  // A file that does not exist is no error: it reads as default settings, so a first update has
  // something to start from.
  auto missing = read_settings_for_update(path);
  ASSERT_TRUE(std::holds_alternative<Settings>(missing));
  EXPECT_EQ(std::get<Settings>(missing), Settings{});
  // One value of the wrong type refuses the whole file with a message, although "library" is
  // readable. Falling back to defaults here would lose the user's other values once the result was
  // written back.
  write(path, "{\"library\": \"/my/lib\", \"memoryMb\": \"lots\"}");
  EXPECT_TRUE(std::holds_alternative<std::string>(read_settings_for_update(path)));
  write(path, "{\"library\": \"/my/lib\", \"memoryMb\": 2048}");
  auto good = read_settings_for_update(path);
  ASSERT_TRUE(std::holds_alternative<Settings>(good));
  EXPECT_EQ(std::get<Settings>(good).memory_mb, 2048u);
}

}  // namespace
}  // namespace quor
