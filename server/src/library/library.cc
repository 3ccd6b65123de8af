/*
 * Builds the project list and supplies the rules for naming and starting projects. A listing opens
 * the library, checks its ownership, filters the entries by type, name and owner, and turns each
 * one left into a row with project_row, which reads times, main file and marker from disk afresh.
 * For a new project, slug_name makes a folder name from a display name and unique_child_name adds
 * a number if that is taken. Nothing is cached or reserved between calls.
 */
#include "library/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <utf8proc.h>

#include "library/entry.h"
#include "core/datadir.h"
#include "core/beneath.h"
#include "core/paths.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// Counted in code points, not bytes: 40 Chinese characters pass although they take 120 bytes.
constexpr size_t kMaxNameChars = 40;

// Whole seconds since the epoch; times before it count as 0.
uint64_t seconds_of(const struct stat& st) {
  return st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
}

bool is_regular_file_followed(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_name_char(char32_t c) {
  if (is_letter_or_number(c)) return true;
  // Vowel signs of Indic and other scripts are marks; dropping them would garble the word.
  utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_MC;
}

void append_utf8(std::string& out, char32_t c) {
  // UTF-8 needs at most four bytes for a code point.
  utf8proc_uint8_t buffer[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

bool is_mark(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return true;
    default:
      return false;
  }
}

bool is_dash_or_dot(char32_t c) { return c == U'-' || c == U'.'; }

// Whether the folder `name` of the library open as `library` (at `path`) is a project of this
// user's: the user's folder, never a link, with whatever modes the user gave it.
bool own_project_folder(int library, const std::string& name, const fs::path& path) {
  return static_cast<bool>(
      open_own_at(library, path.parent_path(), name, O_PATH | O_DIRECTORY, OwnRule::Owner));
}

}  // namespace

std::vector<ProjectRow> list_library_projects(const fs::path& library) {
  std::vector<ProjectRow> rows;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(library.c_str()), ::closedir);
  // Checks the descriptor already open rather than the path again, so the folder judged is the one
  // read below.
  if (!dir || not_own_alone(dirfd(dir.get()), library)) return rows;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    fs::path path = library / std::string(raw);
    unsigned char type = e->d_type;
    // Some file systems leave d_type unset. lstat does not follow links, so a link to a folder
    // becomes DT_REG here, which only means "not a folder", and is skipped.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type != DT_DIR) continue;
    std::string name = lossy_utf8(raw);
    // The explicit length 3 keeps the NUL in the set; without it the view would end before its
    // first character. The length limit applies to the converted name, since replacing invalid
    // bytes can change the size.
    if (name.empty() || name.size() > 255 || name.front() == '.' || name.front() == '@' ||
        name.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos) {
      continue;
    }
    // The raw name is needed here: the converted one may not exist on disk.
    if (!own_project_folder(dirfd(dir.get()), std::string(raw), path)) continue;
    rows.push_back(project_row(name, name, path, false));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ProjectRow& a, const ProjectRow& b) {
    return a.modified > b.modified;
  });
  return rows;
}

ProjectRow project_row(std::string id, std::string name, const fs::path& path, bool folder) {
  ProjectRow row;
  row.id = std::move(id);
  row.name = std::move(name);
  row.path = lossy_utf8(path.native());
  row.folder = folder;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    row.missing = true;
    return row;
  }
  row.entry = detect_entry(path);
  // The folder's own time is the floor and .tex files can only raise it: a folder at 2000 holding
  // a file at 5000 gives 5000.
  row.modified = seconds_of(st);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (dir) {
    while (dirent* e = ::readdir(dir.get())) {
      std::string_view file = e->d_name;
      if (!file.ends_with(".tex")) continue;
      struct stat file_st;
      if (::stat((path / std::string(file)).c_str(), &file_st) == 0) {
        row.modified = std::max(row.modified, seconds_of(file_st));
      }
    }
  }
  if (!folder) row.archived = is_regular_file_followed(path / ".quor-archived");
  return row;
}

nlohmann::ordered_json project_row_json(const ProjectRow& row) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = row.id;
  out["name"] = row.name;
  out["path"] = row.path;
  out["entry"] = row.entry ? nlohmann::ordered_json(*row.entry) : nlohmann::ordered_json(nullptr);
  out["modified"] = row.modified;
  out["folder"] = row.folder;
  out["missing"] = row.missing;
  out["archived"] = row.archived;
  return out;
}

Result<std::string> check_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return new_fail("name.invalid", "名称不合法");
  std::string_view trimmed = trim_white_space(name);
  size_t count = decode_utf8(trimmed).size();
  if (count > kMaxNameChars) {
    std::string message = "名称太长（" + std::to_string(count) + " 字），最多 " +
                          std::to_string(kMaxNameChars) + " 字";
    return add_max(add_number_param(new_fail("name.tooLong", std::move(message)), "count", count),
                   kMaxNameChars);
  }
  return std::string(trimmed);
}

std::string slug_name(std::string_view name) {
  // Visually equal names (a precomposed letter, or the letter and a combining mark) give one id.
  std::string composed(name);
  // utf8proc_NFC stops at the first NUL, which would cut the name short. Such a name goes on
  // uncomposed, and the loop below drops the NUL, so a, NUL, b gives "ab".
  if (composed.find('\0') == std::string::npos) {
    auto* text = reinterpret_cast<const utf8proc_uint8_t*>(composed.c_str());
    // The result is null for invalid UTF-8, which leaves the name as it was; otherwise it is
    // malloc memory that must be freed here.
    if (utf8proc_uint8_t* nfc = utf8proc_NFC(text)) {
      composed = reinterpret_cast<const char*>(nfc);
      std::free(nfc);
    }
  }
  std::vector<char32_t> kept;
  for (auto [c, offset] : decode_utf8(trim_white_space(composed))) {
    if (is_name_char(c) || c == U'-' || c == U'.' || c == U'_') {
      kept.push_back(c);
    } else if (is_white_space(c)) {
      // Skipped after any dash, typed or made from a blank: in "a - b" the first blank and the
      // dash are kept and the second blank adds nothing, giving "a--b".
      if (kept.empty() || kept.back() != U'-') kept.push_back(U'-');
    }
  }
  size_t begin = 0, end = kept.size();
  while (begin < end && is_dash_or_dot(kept[begin])) ++begin;
  while (end > begin && is_dash_or_dot(kept[end - 1])) --end;
  // The cut can leave a dash or dot at the new end, hence the second trim below: 38 letters
  // followed by "-.xyz" are cut to 40 characters and then trimmed to 38.
  end = std::min(end, begin + kMaxNameChars);
  while (end > begin && is_dash_or_dot(kept[end - 1])) --end;
  // Marks alone (a lone accent, a variation selector) show nothing: such a name has no text.
  bool visible = std::any_of(kept.begin() + static_cast<std::ptrdiff_t>(begin),
                             kept.begin() + static_cast<std::ptrdiff_t>(end),
                             [](char32_t c) { return !is_mark(c); });
  if (!visible) return "untitled";
  std::string out;
  for (size_t i = begin; i < end; ++i) append_utf8(out, kept[i]);
  return out;
}

std::string unique_child_name(const fs::path& folder, std::string_view base) {
  auto taken = [&](const std::string& name) {
    // The name's own metadata: a dangling link is taken, since a rename never replaces it.
    struct stat st;
    return ::lstat((folder / name).c_str(), &st) == 0;
  };
  std::string name(base);
  // Counting starts at 2 because the plain name is the first. The answer holds only for this
  // moment, so import_project_task keeps its mutex locked over this call and the rename.
  for (uint64_t n = 2; taken(name); ++n) name = std::string(base) + "-" + std::to_string(n);
  return name;
}

std::string blank_document(std::string_view title) {
  std::string clean;
  for (char c : title) {
    // Comparing bytes is enough: the ten characters are ASCII, and no byte of a multi-byte UTF-8
    // character has such a value. "Q&A_{1}" becomes "QA1".
    if (std::string_view("#$%&\\^_{}~").find(c) == std::string_view::npos) clean += c;
  }
  return "\\documentclass[UTF8]{ctexart}\n"
         "\\usepackage{amsmath}\n"
         "\n"
         "\\title{" + clean + "}\n"
         "\\author{}\n"
         "\\date{\\today}\n"
         "\n"
         "\\begin{document}\n"
         "\\maketitle\n"
         "\n"
         "从这里开始写。\n"
         "\n"
         "\\end{document}\n";
}

}  // namespace quor
