/*
 * Repairs two known LaTeX incompatibilities in one project file, line by line. handle_compat keeps
 * the old text as a history version, builds a CompatFix for the requested id and runs each line
 * through apply_compat_fix, which asks find_compat_fix for the range to replace. The fix object is
 * shared by all the lines and counts the changed ones; the file is written only when that count is
 * above zero.
 */
#include "tex/compat.h"

#include <sys/stat.h>

#include <memory>
#include <system_error>
#include <vector>

#include "core/app_state.h"
#include "core/bodies.h"
#include "core/fail.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/project.h"
#include "library/history.h"
#include "library/walk.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// Both comments begin with a space and a percent sign, so they can be appended straight after code
// and TeX ignores them.
constexpr std::string_view kCjkComment =
    " % Quor: CJK/CJKutf8 is pdfLaTeX-only; XeTeX reads UTF-8 natively";
constexpr std::string_view kFloatsComment =
    " % Quor: LaTeX 2021+ changed \\@combinedblfloats; skip the patch instead of failing";
// Matched byte for byte, so a failure branch with other spacing or wording is not found.
constexpr std::string_view kFailureBranch = "{\\errmessage{\\noexpand patch failed}}";
constexpr std::string_view kCjkEnvironments =
    "\\DeclareDocumentEnvironment{CJK}{omm}{}{}\\DeclareDocumentEnvironment{CJK*}{omm}{}{}";
// The plain scheme gives CJK support without ctex's changes to headings and other document layout.
constexpr std::string_view kCtex = "\\usepackage[scheme=plain]{ctex}";

// Without a percent sign find gives npos and substr returns the whole line. The result is a
// prefix, so offsets found in it are valid in the line too.
std::string_view code_part(std::string_view line) { return line.substr(0, line.find('%')); }

// Covers kana, ideographs with their extensions and compatibility forms, and Hangul syllables. CJK
// punctuation such as U+3002 lies outside the ranges and does not count by itself.
bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0xAC00 && c <= 0xD7AF);
}

// Whether the project's .tex files (file-tree order) hold CJK text outside comments.
bool project_has_cjk(const fs::path& root) {
  std::vector<TreeEntry> entries;
  walk_project_files(root, root, entries, 0);
  sort_tree_entries(entries);
  for (const TreeEntry& entry : entries) {
    if (entry.dir) continue;
    std::string lower = entry.path;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!lower.ends_with(".tex")) continue;
    std::error_code ec;
    fs::path file = root / entry.path;
    if (!fs::is_regular_file(file, ec)) continue;
    std::optional<std::string> text = read_file_bytes(file);
    // Files that can't be read or aren't UTF-8 are passed over, so they never decide the answer.
    if (!text || !is_valid_utf8(*text)) continue;
    if (has_cjk_text(*text)) return true;
  }
  return false;
}

}  // namespace

std::string_view compat_comment(std::string_view id) {
  if (id == "cjkutf8") return kCjkComment;
  if (id == "combinedblfloats") return kFloatsComment;
  return "";
}

std::optional<std::pair<size_t, size_t>> find_compat_fix(std::string_view id,
                                                         std::string_view line) {
  std::string_view code = code_part(line);
  if (id == "cjkutf8") {
    constexpr std::string_view kUse = "\\usepackage";
    size_t from = 0;
    while (true) {
      size_t at = code.find(kUse, from);
      if (at == std::string_view::npos) return std::nullopt;
      from = at + kUse.size();
      size_t p = skip_white_space(code, from);
      if (p >= code.size()) continue;
      if (code[p] == '[') {
        size_t close = code.find(']', p + 1);
        if (close == std::string_view::npos) return std::nullopt;
        p = skip_white_space(code, close + 1);
        if (p >= code.size()) continue;
      }
      if (code[p] != '{') continue;
      size_t close = code.find('}', p + 1);
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view name = trim_white_space(code.substr(p + 1, close - p - 1));
      // The braces must hold this one name, spaces aside; a list such as {CJKutf8,amsmath} does
      // not match.
      if (name == "CJK" || name == "CJKutf8") return std::make_pair(at, close + 1);
    }
  }
  if (id == "combinedblfloats") {
    // The patch command, its target and the failure branch must all stand on the same line, which
    // keeps the same error branch of other patches untouched.
    if (code.find("\\patchcmd") == std::string_view::npos ||
        code.find("\\@combinedblfloats") == std::string_view::npos) {
      return std::nullopt;
    }
    size_t at = code.find(kFailureBranch);
    if (at == std::string_view::npos) return std::nullopt;
    return std::make_pair(at, at + kFailureBranch.size());
  }
  return std::nullopt;
}

std::string apply_compat_fix(CompatFix& fix, std::string_view line) {
  // The line ending is set aside so that the comment lands before it and "\r\n" or "\n" survives
  // unchanged; a line without a match is returned as it came.
  size_t content_end = line.size();
  while (content_end > 0 && (line[content_end - 1] == '\r' || line[content_end - 1] == '\n')) {
    --content_end;
  }
  std::string_view content = line.substr(0, content_end);
  std::optional<std::pair<size_t, size_t>> range = find_compat_fix(fix.id, content);
  if (!range) return std::string(line);
  ++fix.changed;
  std::string out(content.substr(0, range->first));
  out += fix.replacement;
  out += content.substr(range->second);
  out += fix.comment;
  out += line.substr(content_end);
  return out;
}

bool has_cjk_text(std::string_view text) {
  for (std::string_view line : text_lines(text)) {
    for (const auto& [c, offset] : decode_utf8(code_part(line))) {
      if (is_cjk(c)) return true;
    }
  }
  return false;
}

Reply handle_compat(AppState& state, Request& request) {
  BodyResult<CompatBody> body = parse_body<CompatBody>(request);
  if (!body) return std::move(body.rejection);
  const std::string* id_text = request.path_param("id");
  std::shared_ptr<Project> project = find_project(state, id_text ? *id_text : "");
  if (!project) return respond_error(project_not_found(), 404);
  // Comes before the snapshot, so a refused request leaves no history version behind.
  if (std::optional<Reply> refused = ensure_writable(state, *project)) return std::move(*refused);
  const std::string& fix_id = body.value->id;
  const std::string& file = body.value->file;

  // The text as it was, kept as a version before anything is examined.
  if (Result<fs::path> safe = safe_project_path(project->root, file); safe.ok()) {
    std::error_code ec;
    if (fs::is_regular_file(*safe, ec)) {
      if (std::optional<std::string> text = read_file_bytes(*safe); text && is_valid_utf8(*text)) {
        snapshot_file(history_dir(state.history_path, project->root), file, *text, true);
      }
    }
  }

  if (fix_id != "cjkutf8" && fix_id != "combinedblfloats") {
    return respond_error(
        add_param(new_fail("compat.unknown", "不认识的修复项：" + fix_id), "id", fix_id), 400);
  }
  // The empty group is the replacement for combinedblfloats: a failed patch then does nothing
  // instead of raising an error. The other fix overwrites it below.
  CompatFix fix{fix_id, "{}", std::string(compat_comment(fix_id)), 0};
  if (fix_id == "cjkutf8") {
    fix.replacement = std::string(kCjkEnvironments);
    // ctex is added only if some .tex file of the project, not just this one, has CJK text outside
    // comments.
    if (project_has_cjk(project->root)) fix.replacement += kCtex;
  }

  Result<fs::path> path = safe_project_path(project->root, file);
  if (!path) return respond_error(path.fail(), 400);
  auto read_fail = [](const std::string& detail) {
    return respond_error(add_param(new_fail("file.readFailed", "读取失败: " + detail), "detail", detail), 400);
  };
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) {
    // A folder exists without setting ec, so the "no such file" message stands in for it.
    return read_fail(ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  std::optional<std::string> text = read_file_bytes(*path);
  if (!text) return read_fail(std::make_error_code(std::errc::io_error).message());
  if (!is_valid_utf8(*text)) return read_fail("stream did not contain valid UTF-8");

  std::string fixed;
  fixed.reserve(text->size() + 256);
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    // Each slice includes its newline, and a last line without one runs to the end, so unchanged
    // lines are copied back byte for byte.
    size_t len = end == std::string_view::npos ? rest.size() : end + 1;
    fixed += apply_compat_fix(fix, rest.substr(0, len));
    rest.remove_prefix(len);
  }
  if (fix.changed == 0) {
    return respond_error(add_param(new_fail("compat.nothing",
                                            "文件里没有找到要修的那一行，可能已经改过了"),
                                   "file", file),
                         400);
  }
  // Written whole through a temporary sibling, so a failed write never leaves half a file; the
  // file keeps its permission bits.
  struct stat info {};
  // The mask keeps the permission bits along with setuid, setgid and sticky; 0666 is used only if
  // stat fails.
  mode_t mode = ::stat(path->c_str(), &info) == 0 ? (info.st_mode & 07777) : 0666;
  if (std::error_code write_error = write_bytes_atomic(*path, fixed, "tmp", mode)) {
    std::string detail = write_error.message();
    return respond_error(add_param(new_fail("file.writeFailed", "写入失败: " + detail), "detail", detail), 400);
  }
  return json_reply(200, dump_json(json{{"changed", fix.changed}, {"ok", true}}));
}

}  // namespace quor
