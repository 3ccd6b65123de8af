// The job log parser: which lines reach the TeX log parser, tool sections, caps, order and ids,
// over job logs assembled by tests/fixtures/make-logs from real engine and tool runs.
#include "compile/joblog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quor {
namespace {

std::string read_joblog(const std::string& name) {
  std::ifstream in(std::string(QUOR_SOURCE_DIR) + "/tests/fixtures/logs/" + name + ".joblog",
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Number (from 1) of the last line that begins with `prefix`.
uint32_t last_line_with(const std::string& text, const std::string& prefix) {
  auto lines = split_lines(text);
  for (size_t i = lines.size(); i-- > 0;) {
    if (lines[i].starts_with(prefix)) return static_cast<uint32_t>(i + 1);
  }
  ADD_FAILURE() << "no line begins with " << prefix;
  return 0;
}

uint32_t first_line_with(const std::string& text, const std::string& prefix) {
  auto lines = split_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(prefix)) return static_cast<uint32_t>(i + 1);
  }
  ADD_FAILURE() << "no line begins with " << prefix;
  return 0;
}

// The file a TeX program stopped on before TeX said anything, and the system's reason; lines
// that only look alike (TeX's own text, an earlier pass, another program) are no such stop.
TEST(JobLog, TheFileATexProgramCouldNotOpen) {
  struct Case {
    const char* log;
    std::optional<ProgramStop> stop;
  } cases[] = {
      {"== pdflatex 第 1 遍\n/opt/tex/bin/pdflatex: /d/out/pdflatex123.fls: Not a directory\n",
       ProgramStop{"pdflatex", "/d/out/pdflatex123.fls", "Not a directory"}},
      {"== xelatex 第 2 遍\n(./main.aux)xelatex: ./secret.tex: Permission denied\r\n",
       ProgramStop{"xelatex", "secret.tex", "Permission denied"}},
      {"== lualatex 第 1 遍\nluahbtex: a: b.tex: Permission denied\n",
       ProgramStop{"luahbtex", "a: b.tex", "Permission denied"}},
      {"== pdflatex 第 1 遍\npdflatex: x.fls: Not a directory\n== pdflatex 第 2 遍\nok\n",
       std::nullopt},
      {"== pdflatex 第 1 遍\npdflatex: main.tex: no reason the system gives\n", std::nullopt},
      {"== biber\nbiber: x.bib: Permission denied\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<ProgramStop> stop = tex_program_stop(c.log);
    ASSERT_EQ(stop.has_value(), c.stop.has_value()) << c.log;
    if (!stop) continue;
    EXPECT_EQ(stop->program, c.stop->program) << c.log;
    EXPECT_EQ(stop->file, c.stop->file) << c.log;
    EXPECT_EQ(stop->reason, c.stop->reason) << c.log;
  }
}

// The writes the system refused for want of room or on a read-only file system, in the words
// the programs of a compile print them (taken from runs on a full tmpfs and a read-only mount),
// in any pass or tool section; TeX's own errors, whose text a document may choose, and other
// system errors are no such refusal.
TEST(JobLog, AWriteTheSystemRefused) {
  struct Case {
    std::string log;
    std::optional<RefusedWrite> refused;
  } cases[] = {
      // pdfTeX, the disk full before it wrote a line.
      {"== pdflatex 第 1 遍\n[1{/var/lib/texmf/fonts/map/pdftex/updmap/pdftex.map}\n"
       "!pdfTeX error: pdflatex: fflush() failed (No space left on device)\n"
       " ==> Fatal error occurred, no output PDF file produced!\n",
       RefusedWrite{ENOSPC, ""}},
      // LuaTeX's I/O error names a line of the source.
      {"== lualatex 第 1 遍\n./main.tex:5: error:  (file io): fflush() failed (No space left on "
       "device)\n./main.tex:5:  ==> Fatal error occurred, no output PDF file produced!",
       RefusedWrite{ENOSPC, ""}},
      // XeTeX: perror's call, then kpathsea's program and file after output on the same line.
      {"== xelatex 第 1 遍\n(./ts1cmr.fd) [1]fclose: No space left on device\n\n"
       "(/d/cli/w/xelatex/main.aux)xelatex: /d/cli/w/xelatex/main.synctex(busy): No space left "
       "on device\n )\n",
       RefusedWrite{ENOSPC, "/d/cli/w/xelatex/main.synctex(busy)"}},
      {"== xelatex 第 1 遍\n(/d/cli/w/xelatex/main.aux)xelatex: /d/cli/w/xelatex/main.synctex(busy)"
       ": Disk quota exceeded\n",
       RefusedWrite{EDQUOT, "/d/cli/w/xelatex/main.synctex(busy)"}},
      {"== pdflatex 第 1 遍\npdflatex: /d/cli/w/pdflatex/pdflatex18705.fls: Read-only file system\n",
       RefusedWrite{EROFS, "/d/cli/w/pdflatex/pdflatex18705.fls"}},
      // bibtex in an earlier section: the last pass went on.
      {"== pdflatex 第 1 遍\nok\n== bibtex\nDatabase file #1: refs.bib\nfclose: No space left on "
       "device\n== pdflatex 第 2 遍\nok\n",
       RefusedWrite{ENOSPC, ""}},
      // biber, through Perl.
      {"== biber\nCannot write to 'b.blg': No space left on device at "
       "/usr/share/perl5/Log/Log4perl/Appender/File.pm line 313.\n",
       RefusedWrite{ENOSPC, "b.blg"}},
      {"== biber\nCan't close b.blg (No space left on device) at "
       "/usr/share/perl5/Log/Log4perl/Appender/File.pm line 349 during global destruction.\n",
       RefusedWrite{ENOSPC, ""}},
      // What kpathsea printed as the program closed its files: on the fatal error's line (LuaTeX
      // on a full ext4), or on a line of its own, where it gives the reason pdfTeX left out.
      {"== lualatex 第 1 遍\n./main.tex:4: error:  (file io): fflush() failed (No space left on "
       "device)\n./main.tex:4:  ==> Fatal error occurred, no output PDF file produced!fclose: No "
       "space left on device\n",
       RefusedWrite{ENOSPC, ""}},
      {"== pdflatex 第 1 遍\n[3]\n!pdfTeX error: pdflatex: fwrite() failed\n ==> Fatal error "
       "occurred, no output PDF file produced!\nfclose: No space left on device\n",
       RefusedWrite{ENOSPC, ""}},
      {"== lualatex 第 1 遍\n./main.tex:4: error:  (file io): fflush() failed (No space left on "
       "device)\n./main.tex:4:  ==> Fatal error occurred, no output PDF file produced!and more\n",
       std::nullopt},
      // XeTeX's error on its XDV file, then its SyncTeX file and transcript closed as usual.
      {"== xelatex 第 1 遍\n[1] [2] [3] [4]\nError 28 (No space left on device) generating "
       "output;\nfile /d/press/p/j1/main.xdv may not be valid.\nSyncTeX written on /d/press/p/j1/"
       "main.synctex.\nTranscript written on /d/press/p/j1/main.log.\n",
       RefusedWrite{ENOSPC, "/d/press/p/j1/main.xdv"}},
      // The same, standard error after standard output: kpathsea's "fclose" for the files it
      // could not close, after the transcript, or at the end of the line standard output left
      // unfinished and before it gave up on the SyncTeX file.
      {"== xelatex 第 1 遍\n[5] (./main.aux) )\nError 28 (No space left on device) generating "
       "output;\nfile /d/press/p/j1/main.xdv may not be valid.\nSyncTeX written on /d/press/p/j1/"
       "main.synctex.\nTranscript written on /d/press/p/j1/main.log.\nfclose: No space left on "
       "device\nfclose: No space left on device\n",
       RefusedWrite{ENOSPC, "/d/press/p/j1/main.xdv"}},
      {"== xelatex 第 1 遍\n[1] (./main.aux) )\nError 28 (No space left on device) generating "
       "output;\nfile /d/press/p/j1/main.xdv may not be valid.fclose: No space left on device\n"
       "xelatex: /d/press/p/j1/main.synctex(busy): No space left on device\n",
       RefusedWrite{ENOSPC, "/d/press/p/j1/main.xdv"}},
      {"== xelatex 第 1 遍\n[1] (./main.aux) )\nError 28 (No space left on device) generating "
       "output;\nfile /d/press/p/j1/main.xdv may not be valid.xelatex: /d/press/p/j1/main.synctex"
       "(busy): No space left on device\n",
       RefusedWrite{ENOSPC, "/d/press/p/j1/main.xdv"}},
      // XeTeX's error is read only where the pass ended: TeX's output after it, or a line of
      // standard error that is none of kpathsea's closing ones, and it is none.
      {"== xelatex 第 1 遍\nError 28 (No space left on device) generating output;\nfile "
       "/d/press/p/j1/main.xdv may not be valid.\nOutput written on /d/press/p/j1/main.xdv (1 "
       "page).\nTranscript written on /d/press/p/j1/main.log.\nfclose: No space left on device\n",
       std::nullopt},
      {"== xelatex 第 1 遍\nError 28 (No space left on device) generating output;\nfile "
       "/d/press/p/j1/main.xdv may not be valid.\nTranscript written on /d/press/p/j1/main.log.\n"
       "kpathsea: Appending font creation commands to missfont.log.\n",
       std::nullopt},
      {"== xelatex 第 1 遍\nError 28 (No space left on device) generating output;\nfile "
       "/d/press/p/j1/main.xdv may not be valid.\nTranscript written on /d/press/p/j1/main.log.\n"
       "fclose: Input/output error\n",
       std::nullopt},
      // The same words as a document's \typeout: TeX's own end of a pass follows them.
      {"== xelatex 第 1 遍\n[1]\nError 28 (No space left on device) generating output;\nfile "
       "/d/press/p/j1/main.xdv may not be valid.\nOutput written on /d/press/p/j1/main.xdv (1 "
       "page).\nSyncTeX written on /d/press/p/j1/main.synctex.\nTranscript written on "
       "/d/press/p/j1/main.log.\n",
       std::nullopt},
      // A program that aborted on a file kpathsea could not close names no reason.
      {"== xelatex 第 1 遍\n[1] [2xelatex: ../../../texk/kpathsea/xfopen.c:43: xfclose: "
       "Assertion `f' failed.\n",
       RefusedWrite{0, ""}},
      {"== xelatex 第 1 遍\nxelatex: a.c:43: xfclose: Assertion `f' failed.\n[1]\nOutput written on "
       "main.xdv (1 page).\nTranscript written on main.log.\n",
       std::nullopt},
      // TeX broke the line at its width.
      {"== lualatex 第 1 遍\n./chapters-long/introxx.tex:12: error:  (file io): fflush() failed "
       "(No space le\nft on device)\n./chapters-long/introxx.tex:12:  ==> Fatal error occurred, no "
       "output PDF file produced!\n",
       RefusedWrite{ENOSPC, ""}},
      // A document's own \errmessage: TeX's error ends with a full stop.
      {"== pdflatex 第 1 遍\n./user.tex:3: fflush() failed (No space left on device).\n"
       "! x: No space left on device.\nl.3 ...{fflush() failed (No space left on device)}\n",
       std::nullopt},
      {"== pdflatex 第 1 遍\npdflatex: /d/out/main.fls: Permission denied\n", std::nullopt},
      {"== pdflatex 第 1 遍\n!pdfTeX error: /usr/bin/pdflatex: fwrite() failed\n", std::nullopt},
      {"No space left on device\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<RefusedWrite> refused = refused_write(c.log);
    ASSERT_EQ(refused.has_value(), c.refused.has_value()) << c.log;
    if (!refused) continue;
    EXPECT_EQ(refused->error, c.refused->error) << c.log;
    EXPECT_EQ(refused->file, c.refused->file) << c.log;
  }
}

std::string read_refusal_log(const std::string& name) {
  std::ifstream in(std::string(QUOR_SOURCE_DIR) + "/tests/fixtures/refusals/" + name + ".log",
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// Documents that print the system's texts themselves, as TeX's error context, with \typeout
// (also broken at the console width), with \message, with \errmessage, in the forms of pdfTeX,
// kpathsea and biber, under each engine (tests/fixtures/refusals/make-logs): no refused write, and
// their own error stays an error. Among them kpathsea's fatal error whole on a line, in a pass
// that then fails on a font not installed and ends in the lines kpathsea's font generation
// prints on standard error, not in TeX's own last line.
TEST(JobLog, TheSystemsTextsADocumentPrintsAreNoRefusedWrite) {
  for (const char* document :
       {"said-nospace", "said-readonly", "said-quota", "typeout-tar", "message-rsync",
        "typeout-wrapped", "typeout-fflush", "typeout-biber", "errmessage-fwrite",
        "typeout-fatal"}) {
    for (const char* engine : {"pdflatex", "xelatex", "lualatex"}) {
      const std::string name = std::string(document) + "." + engine;
      const std::string log = read_refusal_log(name);
      std::optional<RefusedWrite> refused = refused_write(log);
      EXPECT_FALSE(refused.has_value()) << name << ": " << refused->error << " " << refused->file;
      EXPECT_GE(parse_job_log(log).errors, 1u) << name;
    }
  }
}

// What each engine printed when its output folder, a tmpfs of a few KiB, filled while it wrote
// (tests/fixtures/refusals/make-logs): pdfTeX's and LuaTeX's fatal I/O errors, with the system's
// text or, for pdfTeX's "fwrite() failed", none; XeTeX's kpathsea error, its SyncTeX file and the
// close of its XDV file. And, standard error after standard output as the job log has them, what
// they printed when a document filled the disk with \immediate\write: XeTeX's error on its XDV
// file followed by its transcript and kpathsea's "fclose" lines, or by kpathsea giving up on its
// SyncTeX file, the first "fclose" at the end of the line standard output left unfinished.
TEST(JobLog, AWriteThatFailedWhileTheEnginesWroteTheirOutput) {
  struct Case {
    std::string log;
    int error;
    std::string file_end;  // how the file named ends; empty: none named
    bool removed;
    bool last_words;  // read where the program ended its pass
  } cases[] = {
      {"full-pdflatex-16", ENOSPC, "", true, true},
      {"full-pdflatex-32", 0, "", true, true},
      {"full-lualatex-16", ENOSPC, "", true, true},
      {"full-lualatex-64", ENOSPC, "", true, true},
      {"full-xelatex-32", ENOSPC, "", false, true},
      {"full-xelatex-284", ENOSPC, "/full.xdv", false, true},
      {"full-xelatex-288", ENOSPC, "/full.synctex(busy)", false, false},
      {"flood-xelatex-transcript", ENOSPC, "/flood-transcript.xdv", false, true},
      {"flood-xelatex-synctex", ENOSPC, "/flood-synctex.xdv", false, true},
      {"flood-xelatex-fwrite", ENOSPC, "", false, true},
      {"flood-pdflatex-fflush", ENOSPC, "", true, true},
      {"flood-lualatex-fflush", ENOSPC, "", true, true},
  };
  for (const Case& c : cases) {
    std::optional<RefusedWrite> refused = refused_write(read_refusal_log(c.log));
    ASSERT_TRUE(refused.has_value()) << c.log;
    EXPECT_EQ(refused->error, c.error) << c.log;
    EXPECT_EQ(refused->output_removed, c.removed) << c.log;
    EXPECT_EQ(refused->last_words, c.last_words) << c.log;
    if (c.file_end.empty()) {
      EXPECT_EQ(refused->file, "") << c.log;
    } else {
      EXPECT_TRUE(refused->file.starts_with("/") && refused->file.ends_with(c.file_end))
          << c.log << ": " << refused->file;
    }
  }
}

TEST(JobLog, LastPassAndBibtexSection) {
  std::string log = read_joblog("bibtex");
  IssueReport report = parse_job_log(log);
  EXPECT_EQ(report.errors, 0u);
  EXPECT_EQ(report.warnings, 3u);
  EXPECT_EQ(report.boxes, 0u);
  ASSERT_EQ(report.issues.size(), 3u);

  // The bibtex section stands between the first and second pass and is read all the same.
  const Issue& bib = report.issues[0];
  EXPECT_EQ(bib.kind, IssueKind::Bib);
  EXPECT_EQ(bib.level, IssueLevel::Warning);
  EXPECT_EQ(bib.message, "I couldn't open database file nosuchdb.bib");
  EXPECT_EQ(bib.source, "bibtex");
  uint32_t n = first_line_with(log, "I couldn't open");
  EXPECT_EQ(bib.log_first, n);
  EXPECT_EQ(bib.log_last, n);
  EXPECT_EQ(bib.id, "0211cf64c5d46607-0");

  // knuth84 was undefined in the first two passes only; the third pass's lines are reported.
  EXPECT_EQ(report.issues[1].key, "nokey2020");
  EXPECT_EQ(report.issues[1].log_first, last_line_with(log, "LaTeX Warning: Citation `nokey2020'"));
  EXPECT_GT(report.issues[1].log_first, last_line_with(log, "== pdflatex"));
  EXPECT_EQ(report.issues[2].kind, IssueKind::Summary);
  EXPECT_EQ(report.issues[2].id, "e649b7b5a31ba0b4-0");
}

TEST(JobLog, BiberSectionAndFivePasses) {
  std::string log = read_joblog("biber");
  IssueReport report = parse_job_log(log);
  ASSERT_FALSE(report.issues.empty());
  const Issue& bib = report.issues[0];
  EXPECT_EQ(bib.kind, IssueKind::Bib);
  EXPECT_EQ(bib.message, "Cannot find 'nosuchfile.bib'!");
  EXPECT_EQ(bib.source, "biber");
  EXPECT_EQ(bib.log_first, first_line_with(log, "ERROR - Cannot find"));
  // biber ran once; the document still asks for it in every pass, so the driver stopped at 5.
  uint32_t last_pass = last_line_with(log, "== pdflatex \u7B2C 5 \u904D");
  for (size_t i = 1; i < report.issues.size(); ++i) {
    EXPECT_GT(report.issues[i].log_first, last_pass) << report.issues[i].message;
  }
  const Issue& rerun = report.issues.back();
  EXPECT_EQ(rerun.kind, IssueKind::Summary);
  EXPECT_EQ(rerun.source, "biblatex");
  EXPECT_EQ(rerun.message, "Please (re)run Biber on the file: biber and rerun LaTeX afterwards.");
  EXPECT_EQ(rerun.log_last, rerun.log_first + 2);
  EXPECT_EQ(report.warnings, report.issues.size());
}

TEST(JobLog, DvipdfmxSection) {
  std::string log = read_joblog("driver");
  IssueReport report = parse_job_log(log);
  EXPECT_EQ(report.errors, 1u);
  ASSERT_EQ(report.issues.size(), 1u);
  const Issue& issue = report.issues[0];
  EXPECT_EQ(issue.kind, IssueKind::Driver);
  EXPECT_EQ(issue.message, "Image inclusion failed. Could not find file: nosuch-image-file.pdf");
  EXPECT_EQ(issue.source, std::nullopt);
  EXPECT_GT(issue.log_first, first_line_with(log, "== dvipdfmx"));
  EXPECT_EQ(issue.id, "af1e7beca8af3c05-0");
}

TEST(JobLog, LineEndsDoNotMatter) {
  for (std::string name : {"here", "warnings", "boxes"}) {
    std::string log = read_joblog(name);
    std::string crlf, cr;
    for (char c : log) {
      crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      cr += c == '\n' ? '\r' : c;
    }
    std::string expected = dump_json(issue_report_json(parse_job_log(log)));
    EXPECT_EQ(dump_json(issue_report_json(parse_job_log(crlf))), expected) << name;
    EXPECT_EQ(dump_json(issue_report_json(parse_job_log(cr))), expected) << name;
  }
}

TEST(JobLog, CapsKeepFirstWarningsAndLargestBoxes) {
  IssueReport report = parse_job_log(read_joblog("caps"));
  EXPECT_EQ(report.errors, 0u);
  EXPECT_EQ(report.warnings, 350u);
  EXPECT_EQ(report.boxes, 250u);
  ASSERT_EQ(report.issues.size(), 500u);
  for (size_t i = 0; i < 300; ++i) {
    ASSERT_EQ(report.issues[i].level, IssueLevel::Warning);
    EXPECT_EQ(report.issues[i].message, "Distinct warning " + std::to_string(i + 1) + ".");
  }
  // The boxes overflow by 1pt, 2pt, ... 250pt in log order; the 200 largest remain, in order.
  for (size_t i = 0; i < 200; ++i) {
    const Issue& box = report.issues[300 + i];
    ASSERT_EQ(box.level, IssueLevel::Box);
    EXPECT_EQ(box.pt, 51.0 + static_cast<double>(i));
    if (i > 0) {
      EXPECT_GT(box.log_first, report.issues[299 + i].log_first);
    }
  }
}

TEST(JobLog, BoxCapAmongManyErrorsKeepsLargestEarliest) {
  // Errors and boxes alternate; the boxes' pt repeat (0, 1, ... 6, 0, ...), so the cap decides
  // between equals: the earlier box stays.
  const int count = 400;
  std::string log = "== pdflatex \u7B2C 1 \u904D\n(./main.tex\n";
  std::vector<std::pair<double, uint32_t>> boxes;  // (pt, line of the box)
  uint32_t line = 2;
  for (int i = 1; i <= count; ++i) {
    std::string n = std::to_string(i);
    double pt = static_cast<double>(i % 7);
    log += "./main.tex:" + n + ": Undefined control sequence.\nl." + n + " \\x" + n + "\n\n";
    log += "Overfull \\hbox (" + std::to_string(i % 7) + ".0pt too wide) in paragraph at lines " +
           n + "--" + n + "\n[]\n\n";
    boxes.emplace_back(pt, line + 4);
    line += 6;
  }
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  boxes.resize(200);
  std::sort(boxes.begin(), boxes.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });

  IssueReport report = parse_job_log(log);
  EXPECT_EQ(report.errors, static_cast<uint32_t>(count));
  EXPECT_EQ(report.boxes, static_cast<uint32_t>(count));
  ASSERT_EQ(report.issues.size(), static_cast<size_t>(count) + 200);
  for (size_t i = 0; i < 200; ++i) {
    const Issue& box = report.issues[count + i];
    ASSERT_EQ(box.level, IssueLevel::Box);
    EXPECT_EQ(box.pt, boxes[i].first) << i;
    EXPECT_EQ(box.log_first, boxes[i].second) << i;
  }
}

TEST(JobLog, OrderAndIds) {
  std::string log = read_joblog("repeat");
  IssueReport report = parse_job_log(log);
  ASSERT_EQ(report.issues.size(), 4u);
  // Same level, kind, file and message on lines 3 and 4: one hash, numbered in list order.
  // The second `sec:y' on line 5 is the same message on the same line and is dropped.
  EXPECT_EQ(report.issues[0].line, 3u);
  EXPECT_EQ(report.issues[0].id, "5c5ef518bf7303aa-0");
  EXPECT_EQ(report.issues[1].line, 4u);
  EXPECT_EQ(report.issues[1].id, "5c5ef518bf7303aa-1");
  EXPECT_EQ(report.issues[2].line, 5u);
  EXPECT_EQ(report.issues[3].id, "e649b7b5a31ba0b4-0");

  // Warnings before boxes whatever their log lines: the box stands above the summary warning.
  IssueReport ja = parse_job_log(read_joblog("platex-ja"));
  ASSERT_EQ(ja.issues.size(), 3u);
  EXPECT_EQ(ja.issues[1].kind, IssueKind::Summary);
  EXPECT_EQ(ja.issues[2].kind, IssueKind::OverfullH);
  EXPECT_LT(ja.issues[2].log_first, ja.issues[1].log_first);
  for (const auto& issue : ja.issues) {
    ASSERT_EQ(issue.id.size(), 18u) << issue.id;
    EXPECT_EQ(issue.id.substr(16), "-0");
    EXPECT_EQ(issue.id.find_first_not_of("0123456789abcdef"), 16u);
  }
}

TEST(JobLog, ToolSectionRules) {
  const std::string log =
      "== bibtex\n"
      "I couldn't open style file x.bst\n"
      " I found no \\citation commands\n"
      "I found no \\bibdata command\n"
      "oops---this can't happen\n"
      "I couldn't open style file x.bst\n"
      "== makeindex (nomencl)\n"
      "I couldn't open style file y.bst\n"
      "ERROR - z\n"
      "dvipdfmx:fatal: lost in a tool section.\n"
      "== biber\n"
      "ERROR - ERROR - BibTeX subsystem: bad entry\n"
      "== \n"
      "I couldn't open in engine output\n";
  IssueReport report = parse_job_log(log);
  ASSERT_EQ(report.issues.size(), 5u);
  EXPECT_EQ(report.errors, 1u);
  EXPECT_EQ(report.warnings, 4u);
  const Issue& driver = report.issues[0];
  EXPECT_EQ(driver.kind, IssueKind::Driver);
  EXPECT_EQ(driver.message, "lost in a tool section.");
  EXPECT_EQ(driver.log_first, 10u);
  struct Expect {
    std::string message;
    std::string source;
    uint32_t line;
  };
  const Expect expected[] = {
      {"I couldn't open style file x.bst", "bibtex", 2},
      {"I found no \\bibdata command", "bibtex", 4},
      {"oops---this can't happen", "bibtex", 5},
      {"BibTeX subsystem: bad entry", "biber", 12},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Issue& issue = report.issues[i + 1];
    EXPECT_EQ(issue.kind, IssueKind::Bib);
    EXPECT_EQ(issue.message, expected[i].message);
    EXPECT_EQ(issue.source, expected[i].source);
    EXPECT_EQ(issue.log_first, expected[i].line);
    EXPECT_EQ(issue.log_last, expected[i].line);
  }
}

TEST(JobLog, EmptyAndForeignTexts) {
  IssueReport empty = parse_job_log("");
  EXPECT_TRUE(empty.issues.empty());
  EXPECT_EQ(empty.errors + empty.warnings + empty.boxes, 0u);
  EXPECT_EQ(dump_json(issue_report_json(empty)),
            R"({"boxes":0,"errors":0,"issues":[],"warnings":0})");

  // A plain engine log without any header: every line is engine output.
  std::ifstream in(std::string(QUOR_SOURCE_DIR) + "/tests/fixtures/logs/here.log",
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  IssueReport plain = parse_job_log(text.str());
  ASSERT_EQ(plain.errors, 1u);
  EXPECT_EQ(plain.issues[0].message, "Undefined control sequence.");
  EXPECT_EQ(plain.issues[0].file, "here.tex");
  EXPECT_EQ(plain.issues[0].line, 6u);
}

// A document that prints kpathsea's very form "<program>: <file>: <text>" on a line of its own
// (tests/fixtures/refusals/make-logs), under each engine: in the context of TeX's first error,
// after which no program's message is read, and with a relative file before that error, where
// kpathsea names only the absolute files of the output folder. Neither is a refused write.
TEST(JobLog, KpathseasFormInADocumentsWordsIsNoRefusedWrite) {
  struct Case {
    const char* document;
    const char* line;  // the line the document printed, as a program would print it
  };
  const Case cases[] = {
      {"context-kpathsea", "pdflatex: /d/out/main.pdf: No space left on device"},
      {"typeout-relative", "pdflatex: out/main.pdf: No space left on device"},
  };
  for (const Case& c : cases) {
    for (const char* engine : {"pdflatex", "xelatex", "lualatex"}) {
      const std::string name = std::string(c.document) + "." + engine;
      const std::string log = read_refusal_log(name);
      // The fixture holds the form whole on a line: only the rule, not the line, keeps it out.
      const std::vector<std::string> lines = split_lines(log);
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.ends_with(c.line) && line.find_first_not_of(' ') == line.find(c.line);
      })) << name;
      std::optional<RefusedWrite> refused = refused_write(log);
      EXPECT_FALSE(refused.has_value()) << name << ": " << refused->error << " " << refused->file;
      EXPECT_GE(parse_job_log(log).errors, 1u) << name;
    }
  }
}

}  // namespace
}  // namespace quor
