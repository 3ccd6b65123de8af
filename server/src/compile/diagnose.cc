/*
 * Explains a failed TeX compile as plain text: which error, what it probably means, what changed
 * in the source since the last good compile, and the lines around it. read_last_good supplies an
 * old text, diff_lines compares two texts line by line, and build_diagnosis renders such a diff
 * together with the error and the excerpts it is given. Nothing is kept between calls; the report
 * is appended piece by piece to one string. Line numbers start at 1 and refer to the current text,
 * so removed lines have none.
 */
#include "compile/diagnose.h"

#include <algorithm>
#include <cstdio>

#include "compile/lastgood.h"
#include "core/data_locks.h"
#include "core/hash.h"
#include "core/paths.h"
#include "library/fileread.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHereMark = "\u27E8here\u27E9";
// Bounds the table of diff_lines, whose cells take four bytes each, to about 16 MB. Two changed
// middles of 1999 lines each still fit, as 2000 * 2000 is exactly the limit.
constexpr uint64_t kMostCells = 4'000'000;
constexpr size_t kMostShownChanges = 6;
// Shared by all the changes shown, each costing kChangeOverhead plus the characters of its removed
// lines. A change with more than 3800 removed characters therefore never fits.
constexpr size_t kChangeBudget = 4000;
constexpr size_t kChangeOverhead = 200;
constexpr size_t kMostLinesPerSide = 8;

// Counts matches that do not overlap, as the search resumes behind each one. `part` must not be
// empty: an empty one would be found at the same place for ever.
size_t count_of(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// A line number right-aligned in five places; longer numbers in full.
std::string number5(uint64_t k) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%5llu", static_cast<unsigned long long>(k));
  return buffer;
}

// The view returned points either at a literal or into `storage`, which must therefore outlive it.
// Only the Output case fills `storage`, because its text is put together at run time.
std::string_view hint_for(const DiagnosedError& error, std::string& storage) {
  switch (error.kind) {
    case IssueKind::Scan:
      return "An argument was never closed: TeX kept reading until a blank line or the end of the "
             "file. The mistake is where that argument starts (usually a missing closing brace), "
             "not where TeX stopped.";
    case IssueKind::Env:
      return "An environment was opened and never closed, or was closed with a different name. Fix "
             "the opening/closing pair.";
    case IssueKind::Output: {
      auto any_holds = [&](std::string_view part) {
        return std::any_of(error.chain.begin(), error.chain.end(), [&](const std::string& entry) {
          return entry.find(part) != std::string::npos;
        });
      };
      // The footer is tried first, so a chain that mentions both "foot" and "head" is reported as
      // the footer.
      std::string_view page = any_holds("foot")   ? "the footer of a page"
                              : any_holds("head") ? "the header of a page"
                                                  : "a page (header, footer or floats)";
      storage = "TeX failed while assembling " + std::string(page) +
                ". The reported line is only where that page happened to be output, not where the "
                "mistake is. Look at the page style, page numbering and header/footer settings (and "
                "any macro they use).";
      return storage;
    }
    case IssueKind::Package:
      return "A package or class raised this error; it usually comes from how it is loaded or used "
             "(options, load order, arguments).";
    case IssueKind::Aux:
      return "The error is in an auxiliary file written by the previous run. The cause is the source "
             "text that was written there (a \\label, a heading, a caption or a citation key); fix "
             "that text in the source.";
    case IssueKind::End:
      return "TeX only noticed the problem at \\end{document}, where the last page is output; the "
             "cause is earlier, often in a setting that only takes effect when a page is output "
             "(page numbering, page style, headers and footers).";
    case IssueKind::Driver:
      return "The PDF driver (xdvipdfmx) failed after TeX finished; usually a font or image file it "
             "needs is missing or broken.";
    default:
      return "TeX stopped at the marked point; the mistake is there or shortly before it.";
  }
}

void push_line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

void push_change(const std::vector<std::string_view>& lines, const Change& change, std::string& out) {
  std::string heading = "--- change at line " + std::to_string(change.first);
  if (change.structural) heading += " (this change leaves braces or \\begin/\\end unbalanced)";
  push_line(out, heading);
  if (change.first >= 2) push_context_line(lines, change.first - 1, out);
  for (size_t i = 0; i < change.removed.size() && i < kMostLinesPerSide; ++i) {
    push_line(out, "-      | " + change.removed[i]);
  }
  if (change.removed.size() > kMostLinesPerSide) {
    push_line(out, "-      | \u2026 (" + std::to_string(change.removed.size() - kMostLinesPerSide) +
                       " more removed lines)");
  }
  // A pure removal has `last` one below `first` and counts as 0 added lines; first 5 and last 7
  // count as 3.
  uint64_t added = change.last >= change.first ? change.last - change.first + 1 : 0;
  for (uint64_t i = 0; i < added && i < kMostLinesPerSide; ++i) {
    uint64_t k = change.first + i;
    if (k >= 1 && k <= lines.size()) {
      push_line(out, "+" + number5(k) + " | " + std::string(lines[k - 1]));
    }
  }
  if (added > kMostLinesPerSide) {
    push_line(out, "+      | \u2026 (" + std::to_string(added - kMostLinesPerSide) + " more added lines)");
  }
  uint64_t after = static_cast<uint64_t>(change.last) + 1;
  if (after >= 1 && after <= lines.size()) push_context_line(lines, after, out);
}

// Picks the changes most likely to matter within the limits on number and size, then prints them
// in file order.
void push_changes(const std::vector<std::string_view>& lines, const LineDiff& diff,
                  std::optional<uint64_t> error_line, std::string& out) {
  push_line(out, "<CHANGES since=\"the last successful compile\">");
  if (diff.kind == LineDiff::Kind::Unchanged) {
    push_line(out, "None: this file is unchanged since the document last compiled without errors, so "
                   "the cause is probably not in this file's recent edits.");
  } else if (diff.kind == LineDiff::Kind::TooLarge) {
    push_line(out, "This file changed too much since the last successful compile to list the changes.");
  } else {
    push_line(out, "These edits were made after the document last compiled without errors; a mistake "
                   "introduced by them is the most likely cause.");
    push_line(out, "\"-\" lines were removed and are no longer in the file. \"+\" lines and unmarked "
                   "context lines are in the current file, prefixed with their line number.");
    std::vector<const Change*> order;
    for (const Change& change : diff.changes) order.push_back(&change);
    // Measured from the start of the change. Without an error line every distance is 0, so the
    // order falls to balance and size alone.
    auto distance = [&](const Change* change) -> uint64_t {
      if (!error_line) return 0;
      return change->first > *error_line ? change->first - *error_line : *error_line - change->first;
    };
    auto size = [](const Change* change) -> uint64_t {
      uint64_t added = change->last >= change->first ? change->last - change->first + 1 : 0;
      return change->removed.size() + added;
    };
    // Changes that upset the balance of braces or environments come first, then those nearest the
    // error, then the smallest. The stable sort leaves full ties in file order.
    std::stable_sort(order.begin(), order.end(), [&](const Change* a, const Change* b) {
      if (a->structural != b->structural) return a->structural;
      if (distance(a) != distance(b)) return distance(a) < distance(b);
      return size(a) < size(b);
    });
    std::vector<const Change*> taken;
    size_t spent = 0;
    for (const Change* change : order) {
      if (taken.size() >= kMostShownChanges) break;
      size_t cost = kChangeOverhead;
      for (const std::string& line : change->removed) cost += char_count(line);
      // Skips the change rather than stopping, so that a smaller one further down can still use
      // the room: of costs 3000, 1500 and 900, the first and third are taken.
      if (spent + cost > kChangeBudget) continue;
      spent += cost;
      taken.push_back(change);
    }
    // Tells the reader that the list is partial, including when no change fitted.
    if (taken.size() < diff.changes.size()) {
      push_line(out, "Showing " + std::to_string(taken.size()) + " of " +
                         std::to_string(diff.changes.size()) + " changes.");
    }
    // The ranking has done its work; ascending line numbers are easier to follow beside the
    // excerpts.
    std::stable_sort(taken.begin(), taken.end(),
                     [](const Change* a, const Change* b) { return a->first < b->first; });
    for (const Change* change : taken) push_change(lines, *change, out);
  }
  push_line(out, "</CHANGES>");
  push_line(out, "");
}

}  // namespace

// Gives nothing when there is no snapshot, when the copy cannot be read within kProjectFileLimit,
// or when it is not valid UTF-8. The copy is looked up by the hash of `rel`, so `rel` must be
// spelled as it was when the copy was stored.
std::optional<std::string> read_last_good(const fs::path& root, std::string_view rel,
                                          int project_fd) {
  UniqueFd snapshot = open_last_good(root, project_fd);
  std::string text;
  if (!snapshot || read_copy_at(snapshot.get(), hash_str_hex(rel) + ".txt", text, kProjectFileLimit) ||
      !is_valid_utf8(text)) {
    return std::nullopt;
  }
  return text;
}

// Returns openings minus closings, first for braces and then for environments; either may be
// negative. Only totals count, not order: "}{" gives 0.
std::pair<int64_t, int64_t> structure_balance(const std::vector<std::string_view>& lines) {
  int64_t braces = 0;
  int64_t environments = 0;
  for (std::string_view line : lines) {
    std::string_view code = code_part(line);
    // Starts afresh on each line, so a backslash at a line's end does not escape the first
    // character of the next.
    char previous = ' ';
    for (char c : code) {
      if (previous == '\\') {
        // The character after a backslash is never counted. A second backslash ends the escape, so
        // the brace in "\\{" counts while the one in "\{" does not.
        previous = c == '\\' ? ' ' : c;
        continue;
      }
      if (c == '{') ++braces;
      if (c == '}') --braces;
      previous = c;
    }
    environments += static_cast<int64_t>(count_of(code, "\\begin{")) -
                    static_cast<int64_t>(count_of(code, "\\end{"));
  }
  return {braces, environments};
}

// Strips the common start and end, then aligns the middles by their longest common subsequence.
// The removed lines are copied into the result, which therefore does not depend on `old_text`
// staying alive.
LineDiff diff_lines(std::string_view old_text, std::string_view new_text) {
  std::vector<std::string_view> a = source_lines(old_text);
  std::vector<std::string_view> b = source_lines(new_text);
  if (a == b) return LineDiff{};
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  size_t suffix = 0;
  // The prefix is taken off both bounds so that no line is matched twice: with old lines "x", "x"
  // and new line "x", the prefix takes the only new line and the suffix stays 0.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  size_t m = a.size() - prefix - suffix;
  size_t n = b.size() - prefix - suffix;
  // Checked before the table is allocated, since the memory and time needed grow with the product
  // of both middles.
  if (static_cast<uint64_t>(m + 1) * static_cast<uint64_t>(n + 1) > kMostCells) {
    return LineDiff{.kind = LineDiff::Kind::TooLarge};
  }
  auto old_line = [&](size_t i) { return a[prefix + i]; };
  auto new_line = [&](size_t j) { return b[prefix + j]; };
  // cell(i, j): the longest common subsequence of the old middle from i and the new from j.
  std::vector<uint32_t> table((m + 1) * (n + 1), 0);
  auto cell = [&](size_t i, size_t j) -> uint32_t& { return table[i * (n + 1) + j]; };
  // Runs backwards because each cell needs its neighbours at i + 1 and j + 1. The last row and
  // column stay 0: with one side used up, nothing more can match.
  for (size_t i = m; i-- > 0;) {
    for (size_t j = n; j-- > 0;) {
      cell(i, j) = old_line(i) == new_line(j) ? cell(i + 1, j + 1) + 1
                                              : std::max(cell(i + 1, j), cell(i, j + 1));
    }
  }
  LineDiff diff{.kind = LineDiff::Kind::Changed};
  size_t i = 0;
  size_t j = 0;
  // Each round skips equal lines, then gathers everything up to the next equal pair into one
  // change.
  while (i < m || j < n) {
    while (i < m && j < n && old_line(i) == new_line(j)) {
      ++i;
      ++j;
    }
    if (i >= m && j >= n) break;
    size_t i0 = i;
    size_t j0 = j;
    // Moves along the side that keeps the longer common remainder; on a tie the old line goes
    // first. Once one side is used up, the rest of the other is taken.
    do {
      if (j >= n) {
        ++i;
      } else if (i >= m) {
        ++j;
      } else if (cell(i + 1, j) < cell(i, j + 1)) {
        ++j;
      } else {
        ++i;
      }
    } while ((i < m || j < n) && !(i < m && j < n && old_line(i) == new_line(j)));
    Change change;
    std::vector<std::string_view> removed;
    for (size_t k = i0; k < i; ++k) {
      removed.push_back(old_line(k));
      change.removed.emplace_back(old_line(k));
    }
    std::vector<std::string_view> added;
    for (size_t k = j0; k < j; ++k) added.push_back(new_line(k));
    // Turns offsets in the middle into line numbers of the new text. Old a, b, c against new a, x,
    // c has prefix 1 and gives first 2, last 2; against new a, c it gives first 2, last 1, the
    // mark of a pure removal.
    change.first = static_cast<uint32_t>(prefix + j0 + 1);
    change.last = static_cast<uint32_t>(prefix + j);
    // Compares the two sides with each other, not with zero: replacing one line that opens a brace
    // by another that does is not structural.
    change.structural = structure_balance(removed) != structure_balance(added);
    diff.changes.push_back(std::move(change));
  }
  return diff;
}

// `limit` counts the errors returned, not the issues looked at; issues of other levels are passed
// over.
std::vector<std::string> error_lines(const std::vector<Issue>& issues, size_t limit) {
  std::vector<std::string> lines;
  for (const Issue& issue : issues) {
    if (lines.size() >= limit) break;
    if (issue.level != IssueLevel::Error) continue;
    std::string line;
    if (issue.file && issue.line) {
      line = *issue.file + ":" + std::to_string(*issue.line) + ": ";
    } else if (issue.file) {
      line = *issue.file + ": ";
    }
    line += issue.message;
    if (issue.here && issue.message.find("not found") == std::string::npos) {
      std::string_view context = trim_white_space(*issue.here);
      // The mark is dropped only at the very end, where it says no more than that TeX stopped
      // after this text. The second trim removes the space that stood before it, and a context
      // left empty is not added.
      if (context.ends_with(kHereMark)) context.remove_suffix(kHereMark.size());
      context = trim_white_space(context);
      if (!context.empty()) line += "\uFF08\u51FA\u9519\u5904 " + std::string(context) + "\uFF09";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Drops the text silently if it is already listed or the list holds 20 entries; the first ones to
// arrive stay.
void push_unique(std::vector<std::string>& list, std::string text) {
  if (list.size() >= 20 || std::find(list.begin(), list.end(), text) != list.end()) return;
  list.push_back(std::move(text));
}

// Ignores a line number outside the text. The leading space fills the column where push_change
// puts "+" or "-", which keeps the bars aligned.
void push_context_line(const std::vector<std::string_view>& lines, uint64_t k, std::string& out) {
  if (k < 1 || k > lines.size()) return;
  out += ' ';
  out += number5(k);
  out += " | ";
  out += lines[k - 1];
  out += '\n';
}

// `text` is the current content of `file`, and the diff and excerpts must use its line numbers.
// Without a diff the CHANGES block is left out altogether, unlike an unchanged file, which gets a
// block saying so.
std::string build_diagnosis(std::string_view text, std::string_view file,
                            const DiagnosedError& error, const std::optional<LineDiff>& diff,
                            const std::vector<Excerpt>& excerpts) {
  std::vector<std::string_view> lines = source_lines(text);
  std::string out;
  push_line(out, "<DIAGNOSIS>");
  push_line(out, "Error: " + error.message);
  if (error.file && error.line) {
    push_line(out, "Reported at: " + *error.file + " line " + std::to_string(*error.line));
  } else if (error.file) {
    push_line(out, "Reported in: " + *error.file);
  }
  if (error.here) {
    push_line(out, "TeX stopped at " + std::string(kHereMark) + ": " +
                       std::string(trim_white_space(*error.here)));
  }
  if (error.runaway) push_line(out, "The unclosed argument begins with: " + *error.runaway);
  if (!error.chain.empty()) {
    push_line(out, "Macro chain at the error, innermost first:");
    for (const std::string& entry : error.chain) push_line(out, "  " + entry);
  }
  std::string storage;
  push_line(out, "What this means: " + std::string(hint_for(error, storage)));
  push_line(out, "</DIAGNOSIS>");
  push_line(out, "");
  if (diff) {
    std::optional<uint64_t> error_line;
    // A line number from another file means nothing here and would rank the changes by a false
    // distance.
    if (error.file && *error.file == file && error.line) error_line = *error.line;
    push_changes(lines, *diff, error_line, out);
  }
  push_line(out, "<EXCERPTS file=\"" + std::string(file) + "\">");
  push_line(out, "Each line is prefixed with its line number and \" | \"; the prefix is not part of "
                 "the file.");
  for (const Excerpt& excerpt : excerpts) {
    std::string heading = "--- lines " + std::to_string(excerpt.start) + "-" +
                          std::to_string(excerpt.end) + ": ";
    for (size_t i = 0; i < excerpt.labels.size(); ++i) {
      if (i > 0) heading += "; ";
      heading += excerpt.labels[i];
    }
    push_line(out, heading);
    for (uint64_t k = excerpt.start; k <= excerpt.end && k <= lines.size(); ++k) {
      if (k >= 1) push_line(out, number5(k) + " | " + std::string(lines[k - 1]));
    }
  }
  push_line(out, "</EXCERPTS>");
  return out;
}

}  // namespace quor
