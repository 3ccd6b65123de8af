/*
 * Builds the messages and the temperature for the two kinds of assistant request, rewriting a
 * passage and fixing a compile error. build_assist_messages checks the size of the target, writes
 * a header on the document's class, engine and packages, and hands both on by kind. Each branch
 * returns a system prompt followed by one user message that starts with this header. The system
 * prompts name parts of the user message, so the wording of the two must change together. Nothing
 * is kept between calls, and incomplete requests come back as a Fail.
 */
#include "ai/prompts.h"

#include "compile/diagnose.h"
#include "compile/excerpts.h"
#include "compile/logparse.h"
#include "core/paths.h"

namespace quor {

// BEFORE, TARGET and AFTER are the tags edit_messages writes around the three pieces, and the rule
// for an empty TARGET serves requests that insert at the cursor.
const std::string_view kEditSystemPrompt =
    "You are the LaTeX editing assistant inside Quor, a desktop LaTeX editor. The user's document "
    "is shown to you in pieces: BEFORE and AFTER are read-only context, TARGET is the excerpt you "
    "rewrite.\n"
    "\n"
    "Rules:\n"
    "- Reply with the replacement for TARGET only, exactly once, as raw LaTeX: no explanation, "
    "never wrap it in ``` code fences, no BEFORE/AFTER text, no tags.\n"
    "- Keep everything you were not asked to change exactly as it is: commands, "
    "\\label/\\ref/\\cite keys, comments, indentation and line breaks.\n"
    "- Use only the LaTeX kernel and the packages listed as loaded. If another package is truly "
    "unavoidable, keep the change minimal and end your reply with a LaTeX comment `% needs "
    "\\usepackage{name}`.\n"
    "- Keep the language of the document's prose unless the task says otherwise.\n"
    "- When TARGET is empty, reply with the text to insert at the cursor position (between BEFORE "
    "and AFTER).\n"
    "- When images are attached, they are source material from the user (a photo, scan or "
    "screenshot of formulas, tables or text): transcribe what the task asks for faithfully as "
    "LaTeX, and do not describe the image.";

// The diagnosis, the excerpts and the CHANGES it speaks of belong to the part of the user message
// that build_diagnosis returns; check that text when editing this one.
const std::string_view kFixSystemPrompt =
    "You are the LaTeX error-fixing assistant inside Quor, a desktop LaTeX editor. You get the "
    "compiler's diagnosis of the first error and numbered excerpts of one file, chosen for that "
    "error.\n"
    "\n"
    "TeX reports where it noticed a problem, which is often not where the mistake is. Use the "
    "diagnosis (the macro chain and \"What this means\") to find the real cause in the excerpts, "
    "and fix it there. When CHANGES lists edits made since the document last compiled, a mistake "
    "introduced by them is the most likely cause; restoring what an edit broke, at the place it "
    "was, is usually the right fix (for example, put a removed line back where it was rather than "
    "where TeX stopped).\n"
    "\n"
    "Reply with edit blocks only, with no explanation and no code fences:\n"
    "<<<<<<< SEARCH\n"
    "lines copied exactly from the excerpts, without the line-number prefix\n"
    "=======\n"
    "the replacement lines\n"
    ">>>>>>> REPLACE\n"
    "\n"
    "Rules:\n"
    "- SEARCH is whole lines copied character for character from the excerpts, with just enough "
    "lines to be unique in the file.\n"
    "- Make as few and as small edits as possible; do not restyle or reword anything else. Keep "
    "\\label/\\ref/\\cite keys and comments.\n"
    "- To delete lines, leave the replacement empty.\n"
    "- Use only the LaTeX kernel and the packages listed as loaded. If another package is truly "
    "unavoidable, add a LaTeX comment `% needs \\usepackage{name}` in the replacement.\n"
    "- If the excerpts do not show the cause, do not guess: reply with NO_FIX alone.";

namespace {

// Both limits count code points, but they act differently: a target above 60000 is refused, while
// context beyond 6000 on either side is cut without an error.
constexpr size_t kTargetMax = 60000;
constexpr size_t kContextChars = 6000;

// Shared answer for an edit without any task, a fix without the text or without an error to work
// on, and an unknown kind.
Fail bad_request() { return new_fail("ai.badRequest", "请求不完整"); }

// Cuts at a code point boundary, using the byte offset stored with each point. For "aéb" and n = 2
// the offsets are 0, 1 and 3, so the cut is at offset 1 and "éb" remains. Needs n above zero, as
// points[size] does not exist.
std::string last_chars(std::string_view text, size_t n) {
  auto points = decode_utf8(text);
  if (points.size() <= n) return std::string(text);
  return std::string(text.substr(points[points.size() - n].second));
}

// The offset of point n is where the first n points end: "aéb" with n = 2 is cut at byte 3 and
// gives "aé".
std::string first_chars(std::string_view text, size_t n) {
  auto points = decode_utf8(text);
  if (points.size() <= n) return std::string(text);
  return std::string(text.substr(0, points[n].second));
}

// An unknown preset reads like none at all, so edit_messages falls back to the instruction or the
// images, and refuses the request if those are missing too. The views point at string literals and
// stay valid.
std::optional<std::string_view> preset_text(const std::optional<std::string>& preset) {
  if (!preset) return std::nullopt;
  if (*preset == "booktabs")
    return "Rewrite this table as a professional three-line table using the booktabs package "
           "(\\toprule, \\midrule, \\bottomrule), without vertical rules. Keep the content and "
           "the caption/label.";
  if (*preset == "concise")
    return "Make the text more concise without losing information. Keep the LaTeX markup and the "
           "language.";
  if (*preset == "english")
    return "Translate the prose into natural academic English. Keep all LaTeX commands, math, "
           "labels and citation keys unchanged.";
  if (*preset == "chinese")
    return "Translate the prose into natural academic Simplified Chinese. Keep all LaTeX commands, "
           "math, labels and citation keys unchanged.";
  if (*preset == "polish")
    return "Polish the prose: improve clarity, flow and academic tone. Keep the meaning, the LaTeX "
           "markup and the language.";
  return std::nullopt;
}

Result<AssistMessages> edit_messages(const AssistIn& in, const std::string& header) {
  std::optional<std::string_view> preset = preset_text(in.preset);
  std::optional<std::string> instruction;
  // An instruction of white space alone counts as absent, so it neither adds an empty "Also:" nor
  // hides the default task for images.
  if (in.instruction && !trim_white_space(*in.instruction).empty())
    instruction = std::string(trim_white_space(*in.instruction));
  bool images = !in.images.empty();
  std::string task;
  // The first match wins: a preset, extended by the instruction if there is one, then the
  // instruction alone, then a default for images. With none of the three there is nothing to ask
  // for.
  if (preset && !instruction) {
    task = *preset;
  } else if (preset) {
    task = std::string(*preset) + "\nAlso: " + *instruction;
  } else if (instruction) {
    task = "Instruction from the user (it may be in any language):\n" + *instruction;
  } else if (images) {
    // Existing text is to be rewritten after the image; with an empty target the image is
    // transcribed, and the cursor position decides between mathematics and general content.
    if (!in.target.empty())
      task = "Rewrite TARGET so that it matches the content of the attached image.";
    else if (in.in_math)
      task = "Transcribe the mathematics in the attached image.";
    else
      task =
          "Transcribe the content of the attached image into LaTeX to insert at the cursor: a "
          "single formula as \\[ ... \\], several aligned lines in align*, a table as tabular, "
          "prose as plain text in the language shown in the image.";
  } else {
    return bad_request();
  }
  // The default tasks for images already mention the image, so the sentence is added just when the
  // user's own words set the task.
  if (instruction && images) task += "\nUse the attached image(s) as the source for this.";
  // Applies to whichever task was chosen. Delimiters or a math environment in the reply would end
  // up nested inside the math that already surrounds the cursor.
  if (in.in_math && in.target.empty())
    task +=
        "\nThe cursor is already inside math mode: reply with the formula only, without $, \\( \\) "
        "or \\[ \\] delimiters and without a math environment.";
  std::string user = header;
  // BEFORE keeps its end and AFTER its beginning, so what survives the cut is the text next to the
  // target.
  user += "<BEFORE>\n" + last_chars(in.before, kContextChars) + "\n</BEFORE>\n";
  user += "<TARGET>\n" + in.target + "\n</TARGET>\n";
  user += "<AFTER>\n" + first_chars(in.after, kContextChars) + "\n</AFTER>\n\n";
  user += "Task: " + task;
  AssistMessages out;
  out.messages.push_back(Message{"system", std::string(kEditSystemPrompt), {}});
  // The images travel with the user message; the system message has none.
  out.messages.push_back(Message{"user", std::move(user), in.images});
  out.temperature = 0.3;
  return out;
}

Result<AssistMessages> fix_messages(const AssistIn& in, const std::string& header,
                                    std::string_view engine,
                                    const std::optional<std::string>& last_good) {
  // The whole text is required because the excerpts and the diff are both computed from it.
  if (!in.text) return bad_request();
  DiagnosedError issue;
  // A full diagnosis wins over the plain error. The plain error supplies just message, line and
  // context, so the macro chain and the runaway field keep their defaults.
  if (in.diagnosis) {
    const Diagnosis& d = *in.diagnosis;
    issue.kind = d.kind;
    issue.message = d.message;
    issue.file = d.file;
    issue.line = d.line;
    issue.here = d.here;
    issue.chain = d.chain;
    issue.runaway = d.runaway;
  } else if (in.error) {
    issue.message = std::string(trim_white_space(in.error->message));
    issue.file = in.file;
    issue.line = in.error->line;
    if (in.error->context) {
      std::string context(trim_white_space(*in.error->context));
      // Gives a context without the marker the form of a diagnosis: "l.12 \foo" loses "l." and the
      // digits, then the leading space, and becomes "\foo⟨here⟩". A context that already has the
      // marker is kept as it is.
      if (context.find("⟨here⟩") == std::string::npos) {
        if (context.starts_with("l.")) {
          size_t at = 2;
          while (at < context.size() && context[at] >= '0' && context[at] <= '9') ++at;
          context = std::string(trim_text_start(std::string_view(context).substr(at)));
        }
        context += "⟨here⟩";
      }
      issue.here = std::move(context);
    }
    // Comes last because it classifies by the message, file and context set above; a supplied
    // diagnosis brings its own kind.
    issue.kind = classify_error(issue.message, issue.file, issue.here, {}, false);
  } else {
    return bad_request();
  }
  std::vector<Excerpt> excerpts = pick_excerpts(*in.text, in.file, issue);
  // Without an earlier good text `diff` stays empty, and build_diagnosis gets no list of edits.
  std::optional<LineDiff> diff;
  if (last_good) diff = diff_lines(*last_good, *in.text);
  std::string user = header + build_diagnosis(*in.text, in.file, issue, diff, excerpts);
  user += "\nTask: the compiler (" + std::string(engine) +
          ") stopped with the error above. Fix it with the smallest edits.";
  AssistMessages out;
  out.messages.push_back(Message{"system", std::string(kFixSystemPrompt), {}});
  out.messages.push_back(Message{"user", std::move(user), {}});
  // Lower than the 0.3 of edit_messages: SEARCH lines must be copied exactly, which leaves less
  // room for variation.
  out.temperature = 0.1;
  return out;
}

}  // namespace

// The class line is left out when no class was found, but the package line is always there, since
// both system prompts refer to the packages listed as loaded. The closing blank line separates the
// header from what the caller appends.
std::string context_header(std::string_view file, const PreambleSummary& summary,
                           std::string_view engine) {
  std::string out = "File: " + std::string(file) + "\nEngine: " + std::string(engine) + "\n";
  if (summary.class_name) out += "Document class: " + *summary.class_name + "\n";
  out += "Loaded packages: ";
  if (summary.packages.empty()) {
    out += "(none found)";
  } else {
    for (size_t i = 0; i < summary.packages.size(); ++i) {
      if (i) out += ", ";
      out += summary.packages[i];
    }
  }
  out += "\n\n";
  return out;
}

Result<AssistMessages> build_assist_messages(const AssistIn& request,
                                             const PreambleSummary& summary,
                                             std::string_view engine,
                                             const std::optional<std::string>& last_good) {
  // Checked before the kind is looked at, so an oversized target is refused for a fix as well,
  // though fix_messages does not use it.
  if (decode_utf8(request.target).size() > kTargetMax)
    return add_max(new_fail("ai.tooLarge", "发送的内容太多"), kTargetMax);
  std::string header = context_header(request.file, summary, engine);
  if (request.kind == "edit") return edit_messages(request, header);
  if (request.kind == "fix") return fix_messages(request, header, engine, last_good);
  return bad_request();
}

}  // namespace quor
