/*
 * Turns an edit or fix request on one project file into chat messages and hands them to
 * start_completion. handle_ai_assist checks the body, the project, write access and the path in
 * that order, then settles the main document, from which the preamble summary and engine follow.
 * preamble_summary cuts the source at the document body, then by length, then strips comments
 * before scanning for commands. An unreadable preamble gives an empty summary and the request goes
 * on.
 */
#include "ai/assist.h"

#include <algorithm>

#include "ai/complete.h"
#include "ai/verify.h"
#include "compile/diagnose.h"
#include "compile/jobs.h"
#include "core/app_state.h"
#include "core/bodies.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/project.h"
#include "library/entry.h"

namespace quor {

namespace {

constexpr size_t kPreambleChars = 20000;
constexpr size_t kMainFileLimit = size_t{64} << 20;

// Comments removed line by line; a "%" right after a backslash never starts one.
std::string without_comments(std::string_view text) {
  // Each line break is kept, even after a line that was all comment, so words on neighbouring
  // lines never join: `a % b` gives `a `.
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    if (!line.empty() && line.front() != '%') {
      size_t cut = std::string_view::npos;
      for (size_t i = 0; i < line.size(); ++i)
        if (line[i] == '%' && (i == 0 || line[i - 1] != '\\')) {
          cut = i;
          break;
        }
      out += line.substr(0, cut);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Each step decodes at most four bytes, the longest UTF-8 sequence, and moves to where the second
// character starts, or past the whole window when it holds just one. Text that is white space to
// its end gives its size.
size_t skip_space(std::string_view text, size_t at) {
  while (at < text.size()) {
    auto points = decode_utf8(text.substr(at, std::min<size_t>(4, text.size() - at)));
    if (points.empty() || !is_white_space(points[0].first)) break;
    at += points.size() > 1 ? points[1].second : std::min<size_t>(4, text.size() - at);
  }
  return at;
}

void scan_command(std::string_view text, std::string_view word,
                  const std::function<void(std::vector<std::string>)>& found) {
  size_t from = 0;
  while (true) {
    size_t at = text.find(word, from);
    if (at == std::string_view::npos) return;
    from = at + word.size();
    size_t p = skip_space(text, from);
    if (p >= text.size()) return;
    if (text[p] == '[') {
      size_t close = text.find(']', p);
      if (close == std::string_view::npos) return;
      p = skip_space(text, close + 1);
    }
    // A longer command that merely begins with `word` stops here, as a letter follows instead of a
    // brace; the search goes on behind it.
    if (p >= text.size() || text[p] != '{') continue;
    size_t close = text.find('}', p + 1);
    if (close == std::string_view::npos) return;
    std::string_view argument = text.substr(p + 1, close - p - 1);
    std::vector<std::string> pieces;
    size_t s = 0;
    while (true) {
      size_t comma = argument.find(',', s);
      std::string_view piece = trim_white_space(argument.substr(
          s, comma == std::string_view::npos ? std::string_view::npos : comma - s));
      if (!piece.empty()) pieces.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      s = comma + 1;
    }
    found(std::move(pieces));
  }
}

}  // namespace

PreambleSummary preamble_summary(const fs::path& root, const std::optional<std::string>& main) {
  PreambleSummary summary;
  if (!main) return summary;
  Result<fs::path> path = safe_project_path(root, *main);
  if (!path) return summary;
  std::optional<std::string> bytes = read_file_bytes(*path, kMainFileLimit);
  if (!bytes || !is_valid_utf8(*bytes)) return summary;
  std::string_view text = *bytes;
  if (size_t begin = text.find("\\begin{document}"); begin != std::string_view::npos)
    text = text.substr(0, begin);
  auto points = decode_utf8(text);
  // The pair's second value is a byte offset, so the cut falls between characters: 20000
  // characters stay whole, 20001 lose the last.
  if (points.size() > kPreambleChars) text = text.substr(0, points[kPreambleChars].second);
  std::string clean = without_comments(text);
  scan_command(clean, "\\documentclass", [&](std::vector<std::string> pieces) {
    // The first named class wins; `{}` gives an empty list, on which front() would be undefined.
    if (!summary.class_name && !pieces.empty()) summary.class_name = pieces.front();
  });
  auto add_packages = [&](std::vector<std::string> pieces) {
    for (std::string& p : pieces)
      if (std::find(summary.packages.begin(), summary.packages.end(), p) == summary.packages.end())
        summary.packages.push_back(std::move(p));
  };
  scan_command(clean, "\\usepackage", add_packages);
  scan_command(clean, "\\RequirePackage", add_packages);
  return summary;
}

Reply handle_ai_assist(AppState& state, Request& request) {
  auto body = read_body<AssistIn>(request);
  if (!body) return std::move(body.rejection);
  const AssistIn& in = *body.value;
  std::string id = request.path_param("id") ? *request.path_param("id") : std::string();
  std::shared_ptr<Project> project = find_project(state, id);
  if (!project) return respond_error(project_not_found(), 404);
  if (std::optional<Reply> refused = ensure_writable(state, *project)) return std::move(*refused);
  // One normal form of the path ("\\" a separator, "." and empty parts dropped) for the check,
  // the main document and the last-good lookup.
  std::string file = normalize_request_file(in.file);
  if (Result<fs::path> checked = safe_project_path(project->root, file); !checked)
    return respond_error(checked.fail(), 400);
  std::optional<std::string> main;
  // A file that is itself a main document supplies its own preamble and engine, even when the
  // project's entry is another file.
  if (is_main_document(project->root, file))
    main = file;
  else
    main = project_entry(state, *project);
  PreambleSummary summary = preamble_summary(project->root, main);
  std::string engine = main ? choose_job_engine(state, *project, *main).program : state.compiler;
  std::optional<std::string> last_good;
  if (in.kind == "fix") last_good = read_last_good(project->root, file);
  Result<AssistMessages> built = build_assist_messages(in, summary, engine, last_good);
  if (!built) return respond_error(built.fail(), 400);
  return start_completion(state, built->messages, built->temperature, 8192, in.model);
}

}  // namespace quor
