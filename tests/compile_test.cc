// The compile run: the placeholder PDF, tectonic's single run and the texts of runs cut short.
#include "compile/compile.h"

#include <stdlib.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "compile/driver.h"
#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::read_text;
using quor_test::write_text;

// These are 4096 MiB of memory and 2048 MiB per output file. The LimitText test spells out both
// numbers, so a change here must be made in its expected strings too.
const RunLimits kLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30};

CompileResult run(std::string_view program, const fs::path& project, std::string_view entry,
                  const fs::path& out, std::chrono::nanoseconds timeout = std::chrono::seconds(60),
                  const CompileProgressFn& progress = {}) {
  return compile_run(program, project, entry, out, timeout, kLimits, progress);
}

// The content stream of a placeholder PDF, between "stream\n" and "endstream".
std::string content_stream(const std::string& pdf) {
  // The 7 is the length of "stream\n". The first match is the opening keyword, because the one
  // inside "endstream" comes later.
  size_t begin = pdf.find("stream\n") + 7;
  return pdf.substr(begin, pdf.find("endstream") - begin);
}

// Nothing writes missing.tex and nothing makes the "job" folder, so the run must make the folder
// itself and still succeed without a source to print.
TEST(MockPdf, UnreadableEntryGivesTheExact706Bytes) {
  TempDir project;
  TempDir out;
  CompileResult result = run("mock", project.path, "missing.tex", out.path / "job");
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.pdf, out.path / "job" / "missing.pdf");
  EXPECT_EQ(result.log, "mock 引擎：未找到 TeX，已生成占位 PDF（整条链路仍然验证成功）。");
  EXPECT_FALSE(result.timed_out);
  EXPECT_FALSE(result.limit);

  std::string pdf = read_text(*result.pdf);
  // A shorter file must stop the test here, since substr below throws when an offset lies past the
  // end.
  ASSERT_EQ(pdf.size(), 706u);
  EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"));
  // Objects 1 to 5 start at these offsets, and the cross-reference table says so.
  const size_t offsets[] = {9, 58, 115, 241, 311};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(pdf.substr(offsets[i], 8), std::to_string(i + 1) + " 0 obj\n") << i;
    // A cross-reference entry is 20 bytes: 10 digits, a space, 5 digits, a space, "n", a space and
    // a newline. The 21st byte holds the terminating null.
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offsets[i]);
    EXPECT_NE(pdf.find(entry), std::string::npos) << entry;
  }
  // 162 counts the bytes from "BT" through the newline after "ET", so any change to the text below
  // changes this length, the startxref offset and the total size.
  EXPECT_NE(pdf.find("<< /Length 162 >>\nstream\n"), std::string::npos);
  EXPECT_EQ(content_stream(pdf),
            "BT\n/F1 11 Tf\n72 780 Td\n15 TL\n"
            "(Quor /  -- mock engine) Tj\nT*\n"
            "(No TeX binary was found on PATH.) Tj\nT*\n"
            "(This PDF only proves the pipeline works.) Tj\nT*\n"
            "() Tj\nT*\n"
            "ET\n");
  // The table starts at byte 523, the number given after startxref, and the 183 bytes from there
  // to the end make up the 706.
  EXPECT_EQ(pdf.substr(pdf.find("xref\n")),
            std::string("xref\n0 6\n0000000000 65535 f \n0000000009 00000 n \n"
                        "0000000058 00000 n \n0000000115 00000 n \n0000000241 00000 n \n"
                        "0000000311 00000 n \ntrailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n"
                        "523\n%%EOF\n"));
}

TEST(MockPdf, PrintsTheFirst18LinesInEscapedAscii) {
  TempDir project;
  TempDir out;
  std::string entry;
  for (int i = 1; i <= 30; ++i) entry += "line " + std::to_string(i) + "\r\n";
  entry.replace(0, 6, "\\sec(1)\t中文 ok");  // line 1: backslash, parentheses, tab, Chinese
  write_text(project.path / "sub/thesis.tex", entry);
  CompileResult result = run("mock", project.path, "sub/thesis.tex", out.path);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.pdf, out.path / "thesis.pdf");
  std::string stream = content_stream(read_text(out.path / "thesis.pdf"));
  // Backslash and parentheses are escaped with a backslash, while the tab and the Chinese
  // characters are dropped and the space before "ok" stays. The empty string ahead of it parts the
  // heading from the source lines.
  EXPECT_NE(stream.find("() Tj\nT*\n(\\\\sec\\(1\\) ok) Tj\nT*\n(line 2) Tj\n"), std::string::npos)
      << stream;
  EXPECT_NE(stream.find("(line 18) Tj\nT*\nET\n"), std::string::npos) << stream;
  EXPECT_EQ(stream.find("line 19"), std::string::npos);
  EXPECT_EQ(stream.find('\r'), std::string::npos);
}

// A known engine's name in other capitals, or an empty name, gets the placeholder instead of an
// error.
TEST(MockPdf, ProgramNamesAreComparedExactly) {
  TempDir project;
  TempDir out;
  write_text(project.path / "main.tex", "\\documentclass{article}\n");
  for (const char* program : {"PDFLATEX", "XeLaTeX", "mock", ""}) {
    CompileResult result = run(program, project.path, "main.tex", out.path);
    EXPECT_TRUE(result.ok) << program;
    EXPECT_TRUE(result.log.starts_with("mock 引擎")) << program;
    EXPECT_EQ(read_text(out.path / "main.pdf").substr(0, 9), "%PDF-1.4\n");
  }
}

TEST(MockPdf, AnUnwritableOutputFolderIsReported) {
  TempDir project;
  TempDir out;
  write_text(out.path / "file", "");  // the output folder cannot be made below a file
  CompileResult result = run("mock", project.path, "main.tex", out.path / "file" / "job");
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.pdf);
  EXPECT_TRUE(result.log.starts_with("写占位 PDF 失败: ")) << result.log;
}

TEST(LimitText, GivesTheCapInWholeMebibytes) {
  EXPECT_EQ(limit_text(LimitKind::FileSize, kLimits),
            "\n输出文件超过 2048 MB，已终止（多半是死循环在往外写）。");
  EXPECT_EQ(limit_text(LimitKind::Memory, kLimits),
            "\n内存用量超过上限 4096 MB，已终止。可在设置里调整上限。");
  // One byte short of 3 MiB is 3145727 bytes, which gives 2: the division rounds down.
  EXPECT_EQ(limit_text(LimitKind::Memory, RunLimits{.memory_bytes = (3 << 20) - 1}),
            "\n内存用量超过上限 2 MB，已终止。可在设置里调整上限。");
}

// A fake tectonic first on the tool search path: records its arguments, then runs `body`.
struct FakeTectonic : ::testing::Test {
  TempDir bin;
  TempDir project;
  TempDir out;
  // The arguments are recorded before `body` runs, so they are there even if it fails. `body` can
  // use "$2" as the output folder, because the run passes "--outdir" and the folder first.
  void install(const std::string& body) {
    write_text(bin.path / "tectonic",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (bin.path / "argv").native() + "\"\n" +
                   body + "\n");
    fs::permissions(bin.path / "tectonic", fs::perms(0755));
    set_tool_env(ToolEnv{.path = bin.path.native() + ":/usr/bin:/bin"});
  }
  // The tool environment is set outside the fixture, so without this reset later tests would still
  // search the fake's folder.
  void TearDown() override { set_tool_env(ToolEnv{}); }
};

TEST_F(FakeTectonic, RunsOnceAndFindsThePdf) {
  // The entry's name starts with a dash. The run must pass it as "./-a.tex", or a program could
  // read it as an option, yet still look for "-a.pdf".
  install("echo tectonic says hi\nprintf pdf > \"$2/-a.pdf\"");
  std::vector<std::string> notes;
  CompileResult result = run("tectonic", project.path, "-a.tex", out.path,
                             std::chrono::seconds(60), [&](const CompileProgress& note) {
                               if (note.kind == CompileProgress::Kind::Output) {
                                 notes.push_back(note.text);
                               }
                             });
  EXPECT_TRUE(result.ok) << result.log;
  EXPECT_EQ(result.pdf, out.path / "-a.pdf");
  EXPECT_EQ(result.log, "tectonic says hi\n");
  // A single note shows a single run. Notes carry the line without its newline, while the log
  // keeps it.
  EXPECT_EQ(notes, std::vector<std::string>{"tectonic says hi"});
  EXPECT_EQ(read_text(bin.path / "argv"),
            "--outdir\n" + out.path.native() + "\n--keep-logs\n./-a.tex\n");
}

TEST_F(FakeTectonic, FailureAndDeadline) {
  // The fake writes a PDF and then fails: the exit status decides, and the PDF is not handed back.
  install("printf pdf > \"$2/main.pdf\"\nexit 1");
  CompileResult failed = run("tectonic", project.path, "main.tex", out.path);
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.pdf);
  EXPECT_FALSE(failed.timed_out);

  // With exec the sleep takes the shell's place, so the process the run started is the one that
  // sleeps. The main.pdf of the failed run still lies in the output folder and must not make this
  // run pass.
  install("echo started\nexec sleep 30");
  // Long enough for a busy machine to start the fake and let it print, far below its sleep.
  CompileResult slow = run("tectonic", project.path, "main.tex", out.path,
                           std::chrono::seconds(5));
  EXPECT_FALSE(slow.ok);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.log, "started\n\n编译超时，已终止。可用 --timeout 调整上限。");
}

TEST_F(FakeTectonic, MissingProgramIsReported) {
  // Leaving out the system folders keeps a tectonic installed there from being found.
  set_tool_env(ToolEnv{.path = bin.path.native()});  // an empty folder
  CompileResult result = run("tectonic", project.path, "main.tex", out.path);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.timed_out);
  EXPECT_TRUE(result.log.starts_with("无法启动 tectonic: ")) << result.log;
  ASSERT_TRUE(result.not_started.has_value());
  EXPECT_EQ(result.not_started->program, "tectonic");
  EXPECT_EQ(result.not_started->detail, "No such file or directory");
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

// Root's room on an ext4 that root filled: what ext4 keeps back from every writer still shows
// among root's free blocks, but the disk gives root none of it, so a converter's PDF cut short
// there is the full disk's doing.
TEST(FolderRoom, RootHasNoRoomInTheBlocksExt4KeepsBack) {
  TempDir dir;
  const fs::path folder = dir.path / "disk";
  fs::create_directories(folder);
  // A file system of 32 MiB can be filled without touching the machine's own disk. `disk` is
  // declared after `dir` and so destroyed before it; keep that order, as the mount point lies
  // inside `dir`.
  quor_test::TestMount disk = quor_test::TestMount::ext4(folder, 32 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no ext4 of the test's own: " << disk.why();
  ASSERT_TRUE(quor_test::fill_file_system(folder));
  std::optional<FolderRoom> room = folder_room(folder);
  ASSERT_TRUE(room.has_value());
  // With a count of zero the case would prove nothing, as the count alone would then show the disk
  // full.
  ASSERT_GT(room->blocks_left, 0u) << "root's count shows blocks that root cannot use";
  EXPECT_EQ(trial_write(folder, 1), ENOSPC) << "the disk gives root none of them";
  // The refusal must name this folder and ENOSPC even though its free block count is above zero.
  std::optional<WriteRefusal> refused =
      find_write_refusal("== xdvipdfmx\n2260 bytes written\n" + std::string(kCutPdfText), folder);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->folder, folder);
  EXPECT_EQ(refused->error, ENOSPC);
}

}  // namespace
}  // namespace quor
