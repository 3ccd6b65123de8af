/*
 * GoogleTest cases that pin the prompt messages to exact text and check the helpers that read a
 * preamble, normalize request paths and compare layout findings. The prompt tests start from a
 * small request, fill in the fields under test and compare what build_assist_messages returns,
 * either whole or by its task sentence. Expected strings are written out in full, so a change of
 * wording in the prompt code has to be repeated here. The preamble test is the one that needs real
 * files, which it writes into a temporary directory.
 */
#include "ai/prompts.h"

#include <gtest/gtest.h>

#include "ai/assist.h"
#include "ai/verify.h"
#include "test_support.h"

namespace quor {
namespace {

// Not yet a valid request: each test must add a preset, an instruction or an image, since an edit
// without any of them is refused.
AssistIn edit_request() {
  AssistIn in;
  in.kind = "edit";
  in.file = "main.tex";
  return in;
}

// Relies on the user message being at index 1 and on the first "Task: " being the real one, so
// fixtures must keep that text out of the file name and the context.
std::string task_of(const AssistMessages& m) {
  const std::string& user = m.messages[1].content;
  return user.substr(user.find("Task: ") + 6);
}

TEST(AssistPrompts, SystemPromptsAreExact) {
  // The sizes are bytes, not characters, and together with the newline counts they catch an
  // accidental edit. A deliberate change to a prompt must update both numbers.
  EXPECT_EQ(kEditSystemPrompt.size(), 1085u);
  EXPECT_EQ(kFixSystemPrompt.size(), 1424u);
  EXPECT_EQ(std::count(kEditSystemPrompt.begin(), kEditSystemPrompt.end(), '\n'), 8);
  EXPECT_EQ(std::count(kFixSystemPrompt.begin(), kFixSystemPrompt.end(), '\n'), 16);
}

TEST(AssistPrompts, EditLayoutAndTasks) {
  PreambleSummary summary{"article", {"amsmath", "booktabs"}};
  AssistIn in = edit_request();
  in.preset = "concise";
  // One over the limit: 6001 letters go in and 6000 are expected back.
  in.before = std::string(6001, 'b');
  // This is 6001 characters but 6002 bytes. The expected é plus 5999 letters is 6000 characters,
  // so the limit counts characters, and the cut falls at the end farthest from the target.
  in.after = "é" + std::string(6000, 'a');
  in.target = "T";
  Result<AssistMessages> m = build_assist_messages(in, summary, "xelatex", std::nullopt);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->temperature, 0.3);
  EXPECT_EQ(m->messages[0].role, "system");
  EXPECT_EQ(m->messages[0].content, kEditSystemPrompt);
  EXPECT_EQ(m->messages[1].content,
            "File: main.tex\nEngine: xelatex\nDocument class: article\nLoaded packages: amsmath, "
            "booktabs\n\n<BEFORE>\n" +
                std::string(6000, 'b') + "\n</BEFORE>\n<TARGET>\nT\n</TARGET>\n<AFTER>\né" +
                std::string(5999, 'a') +
                "\n</AFTER>\n\nTask: Make the text more concise without losing information. Keep "
                "the LaTeX markup and the language.");

  // Each row is one edit request with its expected task. Preset names are case-sensitive: "Polish"
  // alone is refused, but an instruction beside it still carries the request. " go \n" is trimmed
  // and follows a preset as "Also: go", while a blank instruction counts as none. With only an
  // image, an empty target asks for a transcription and a filled one for a rewrite, and that last
  // row gets no math-mode note although in_math is set.
  struct Case {
    std::optional<std::string> preset, instruction;
    int images;
    bool in_math;
    std::string target;
    std::string task;  // empty: refused
  } cases[] = {
      {"Polish", std::nullopt, 0, false, "x", ""},
      {"Polish", "do it", 0, false, "x", "Instruction from the user (it may be in any language):\ndo it"},
      {"booktabs", std::nullopt, 2, false, "x",
       "Rewrite this table as a professional three-line table using the booktabs package "
       "(\\toprule, \\midrule, \\bottomrule), without vertical rules. Keep the content and the "
       "caption/label."},
      {"english", " go \n", 1, true, "",
       "Translate the prose into natural academic English. Keep all LaTeX commands, math, labels "
       "and citation keys unchanged.\nAlso: go\nUse the attached image(s) as the source for "
       "this.\nThe cursor is already inside math mode: reply with the formula only, without $, "
       "\\( \\) or \\[ \\] delimiters and without a math environment."},
      {std::nullopt, " \n ", 0, false, "x", ""},
      {std::nullopt, std::nullopt, 1, true, "",
       "Transcribe the mathematics in the attached image.\nThe cursor is already inside math "
       "mode: reply with the formula only, without $, \\( \\) or \\[ \\] delimiters and without "
       "a math environment."},
      {std::nullopt, std::nullopt, 1, true, "x",
       "Rewrite TARGET so that it matches the content of the attached image."},
  };
  for (const Case& c : cases) {
    AssistIn r = edit_request();
    r.preset = c.preset;
    r.instruction = c.instruction;
    // Only the number of images is compared later, so the same tiny data URL serves for all of
    // them.
    r.images.assign(c.images, "data:image/png;base64,AA==");
    r.in_math = c.in_math;
    r.target = c.target;
    Result<AssistMessages> got = build_assist_messages(r, {}, "pdflatex", std::nullopt);
    if (c.task.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.fail().code, "ai.badRequest");
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.task;
    // The comparison runs to the end of the message, so any stray text after the task would fail
    // it too.
    EXPECT_EQ(task_of(*got), c.task);
    EXPECT_EQ(got->messages[1].images.size(), static_cast<size_t>(c.images));
  }
  // With no context at all the three tag pairs must still appear, each around an empty line, so
  // the layout the model sees does not vary.
  AssistIn empty = edit_request();
  empty.instruction = "x";
  EXPECT_NE(build_assist_messages(empty, {}, "e", std::nullopt)->messages[1].content.find(
                "Loaded packages: (none found)\n\n<BEFORE>\n\n</BEFORE>\n<TARGET>\n\n</TARGET>\n"
                "<AFTER>\n\n</AFTER>\n\n"),
            std::string::npos);
}

TEST(AssistPrompts, SizeAndKindChecks) {
  AssistIn in = edit_request();
  in.instruction = "x";
  // Exactly 60000 characters pass; the one added below makes 60001 and fails.
  in.target = std::string(60000, 'x');
  EXPECT_TRUE(build_assist_messages(in, {}, "e", std::nullopt).ok());
  in.target += "x";
  // This fix request also lacks its text and error, yet "ai.tooLarge" is expected, which pins the
  // size check ahead of the checks by kind.
  in.kind = "fix";
  Fail f = build_assist_messages(in, {}, "e", std::nullopt).fail();
  EXPECT_EQ(f.code, "ai.tooLarge");
  EXPECT_EQ(f.params["max"], 60000);
  // The target must be small again, or the size failure would hide the ones tested next.
  in.target.clear();
  in.kind = "Edit";
  EXPECT_EQ(build_assist_messages(in, {}, "e", std::nullopt).fail().code, "ai.badRequest");
  in.kind = "fix";
  EXPECT_EQ(build_assist_messages(in, {}, "e", std::nullopt).fail().code, "ai.badRequest");
  // `error` is still unset, and an empty `text` does not complete the request.
  in.text = "";
  EXPECT_EQ(build_assist_messages(in, {}, "e", std::nullopt).fail().code, "ai.badRequest");
}

TEST(AssistPrompts, FixUsesTheErrorContextAsHere) {
  AssistIn in;
  in.kind = "fix";
  in.file = "main.tex";
  in.text = "\\documentclass{article}\n\\begin{document}\n\\begin{itemize}\n\\item a\n"
            "\\end{itemize}\n\\end{document}\n";
  in.error = ErrorIn{" Undefined control sequence. ", "l.17 \\end{itemize}", 17};
  Result<AssistMessages> m = build_assist_messages(in, {}, "pdflatex", std::nullopt);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->temperature, 0.1);
  EXPECT_EQ(m->messages[0].content, kFixSystemPrompt);
  const std::string& user = m->messages[1].content;
  // A search that may only match at position 0 is a prefix test. The header follows the summary
  // passed in, here empty, so no class line appears even though the text has a \documentclass.
  EXPECT_EQ(user.rfind("File: main.tex\nEngine: pdflatex\nLoaded packages: (none found)\n\n<DIAGNOSIS>", 0), 0u)
      << user;
  EXPECT_NE(user.find("\\end{itemize}⟨here⟩"), std::string::npos) << user;
  EXPECT_TRUE(user.ends_with("\nTask: the compiler (pdflatex) stopped with the error above. Fix "
                             "it with the smallest edits."));
  EXPECT_TRUE(m->messages[1].images.empty());
}

TEST(Preamble, ClassAndPackagesInOrder) {
  quor_test::TempDir dir;
  // Each line of the sample is a separate trap: commented commands, a blank class name, a second
  // class, spaces around arguments, a repeated package, an escaped percent sign and a commented
  // \begin{document}.
  quor_test::write_text(
      dir.path / "main.tex",
      "% \\usepackage{commented}\n\\documentclass[a4paper]{ }\n\\documentclass{article}\n"
      "\\documentclass{book}\n\\RequirePackage{early}\n\\usepackage [utf8] { inputenc }\n"
      "\\usepackage{amsmath, graphicx ,amsmath}\\usepackage{x}% \\usepackage{gone}\n"
      "50\\% \\usepackage{escaped}\n% \\begin{document}\n\\usepackage{after}\n");
  PreambleSummary s = preamble_summary(dir.path, "main.tex");
  // The blank name is passed over and the first real one wins, so neither the empty entry nor
  // "book" is returned.
  EXPECT_EQ(s.class_name, "article");
  EXPECT_EQ(s.packages,
            (std::vector<std::string>{"inputenc", "amsmath", "graphicx", "x", "escaped", "early"}));
  // No main document and an unreadable one both give an empty summary rather than an error.
  EXPECT_FALSE(preamble_summary(dir.path, std::nullopt).class_name);
  EXPECT_TRUE(preamble_summary(dir.path, "missing.tex").packages.empty());
}

TEST(TrialFiles, RequestPathsAndLayoutComparison) {
  EXPECT_EQ(normalize_request_file("./main.tex"), "main.tex");
  EXPECT_EQ(normalize_request_file("a//b.tex"), "a/b.tex");
  EXPECT_EQ(normalize_request_file("a\\b.tex"), "a/b.tex");
  // A leading slash and "." segments go, but ".." stays unresolved, so callers can still receive
  // it.
  EXPECT_EQ(normalize_request_file("/./x/../y"), "x/../y");
  using K = LayoutKind;
  std::vector<Layout> baseline = {{K::LineOverflow, 31.25, 3}, {K::FloatTooLarge, 40, std::nullopt}};
  // The repeated 31.5 entry is reported once and is new against 31.25. The overflow of 40 is new
  // as well, because the baseline's 40 belongs to another kind.
  auto fresh = new_layout_items({{K::LineOverflow, 31.5, 9}, {K::LineOverflow, 31.5, 9},
                                 {K::LineOverflow, 40, 1}},
                                baseline);
  // Stops the test here on a wrong size, as the next lines index both elements.
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].pt, 31.5);
  EXPECT_EQ(fresh[1].pt, 40);
  EXPECT_EQ(new_layout_items({{K::LineOverflow, 31.75, 1}}, {{K::LineOverflow, 31.25, 1}}).size(), 1u);
}

}  // namespace
}  // namespace quor
