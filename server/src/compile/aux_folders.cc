#include "compile/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "compile/passes.h"
#include "library/tex_comments.h"
#include "library/walk.h"
#include "tex/prescan.h"
#include "core/beneath.h"
#include "core/paths.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// Makes in `out` the folder of every .tex file among `entries`; returns those folders.
std::set<std::string> make_folders_of_tex_files(const std::vector<TreeEntry>& entries,
                                                const fs::path& out) {
  std::error_code ec;
  std::set<std::string> folders;
  for (const TreeEntry& entry : entries) {
    if (entry.dir || !is_tex_path(entry.path)) continue;
    fs::path folder = fs::path(entry.path).parent_path();
    if (folder.empty() || !folders.insert(folder.generic_string()).second) continue;
    fs::create_directories(out / folder, ec);
  }
  return folders;
}

// The width at which TeX breaks the lines it prints (max_print_line).
constexpr size_t kTexLineWidth = 79;

// Whether TeX broke the printed `line` at its full width: a line that reaches max_print_line goes
// on in the next one. pdfTeX counts bytes, XeTeX and LuaTeX characters.
bool broken_at_width(std::string_view line) {
  if (line.size() == kTexLineWidth) return true;
  return line.size() > kTexLineWidth && is_valid_utf8(line) &&
         decode_utf8(line).size() == kTexLineWidth;
}

}  // namespace

std::string aux_folders_full_message(int most_folders) {
  const std::string most = std::to_string(most_folders);
  return "\\include 的 .aux 文件所在的文件夹，一次编译最多建 " + most + " 个；这次已建满 " + most +
         " 个，TeX 还要写进新的文件夹，编译停止。";
}

std::optional<std::string> unwritable_aux_folder(std::string_view log) {
  constexpr std::string_view kCannotWrite = "I can't write on file `";
  size_t at = log.rfind(kCannotWrite);
  if (at == std::string_view::npos) return std::nullopt;
  // The name as TeX printed it, over as many broken lines as it took.
  size_t line_start = log.rfind('\n', at);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::string text;
  size_t from = at + kCannotWrite.size();
  for (;;) {
    size_t end = log.find('\n', from);
    std::string_view rest = log.substr(from, end == std::string_view::npos ? end : end - from);
    std::string_view line =
        log.substr(line_start, end == std::string_view::npos ? end : end - line_start);
    if (rest.ends_with('\r')) rest.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    text += rest;
    if (end == std::string_view::npos || !broken_at_width(line)) break;
    line_start = from = end + 1;
  }
  constexpr std::string_view kEnd = ".aux'.";
  if (!std::string_view(text).ends_with(kEnd)) return std::nullopt;
  text.resize(text.size() - 2);  // the name, with its ".aux"
  size_t last_slash = text.rfind('/');
  if (text.starts_with('/') || last_slash == std::string::npos) return std::nullopt;
  return relative_beneath(std::string_view(text).substr(0, last_slash));
}

void make_tex_folders(const fs::path& project, const fs::path& out) {
  std::vector<TreeEntry> entries;
  walk_project_files(project, project, entries, 0);
  make_folders_of_tex_files(entries, out);
}

std::set<std::string> make_tex_folders_at(int project_fd, const fs::path& out) {
  std::vector<TreeEntry> entries;
  walk_project_tree(inherited_folder_path(project_fd), entries);
  return make_folders_of_tex_files(entries, out);
}

namespace {

// The deepest folder below an output folder that remove_files_keeping_folders enters, and the
// most entries it lists in one folder.
constexpr int kKeptFolderDepth = 16;
constexpr size_t kKeptFolderEntries = 20000;

// Removes every item of the folder open as `dir` that is not a folder (links included, never
// followed) and does the same in its sub-folders down to kKeptFolderDepth.
void remove_files_keeping_folders_at(int dir, int depth) {
  for (const std::string& name : folder_names(dir, kKeptFolderEntries)) {
    struct stat info;
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(info.st_mode)) {
      ::unlinkat(dir, name.c_str(), 0);
      continue;
    }
    UniqueFd sub;
    if (depth >= kKeptFolderDepth ||
        open_beneath(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, sub)) {
      remove_tree_at(dir, name);
      continue;
    }
    remove_files_keeping_folders_at(sub.get(), depth + 1);
  }
}

}  // namespace

void remove_files_keeping_folders(const fs::path& out) {
  UniqueFd dir;
  if (open_folder(out, dir)) return;
  remove_files_keeping_folders_at(dir.get(), 0);
}

namespace {

// The end of the TeX log `name` in the folder open as `dir` (at most its last 64 KiB, the bytes
// as TeX wrote them: the console output the runner hands on has bytes that are not UTF-8
// replaced), drawn from `reads`; or nothing.
std::string log_tail(int dir, const std::string& name, BuildReads& reads) {
  constexpr off_t kTail = 64 * 1024;
  UniqueFd log;
  struct stat st;
  if (open_beneath_no_links(dir, name, O_RDONLY | O_NONBLOCK, 0, log) ||
      ::fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {};
  }
  off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
  if (!reads.draw(static_cast<uint64_t>(st.st_size - from))) return {};
  std::string text(static_cast<size_t>(st.st_size - from), '\0');
  ssize_t got = ::pread(log.get(), text.data(), text.size(), from);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  count_build_read(text.size(), 1);
  return text;
}

// Whether the folder `folder` (relative) is beneath the folder open as `out_fd`, as a folder
// reached through no link, or is made there now (following no link, never above it).
bool folder_there_or_made(int out_fd, const std::string& folder) {
  UniqueFd made;
  if (!open_beneath_no_links(out_fd, folder, O_PATH | O_DIRECTORY, 0, made)) return true;
  if (make_folders_no_links(out_fd, folder, made)) return false;
  ++g_aux_folders_made;
  return true;
}

// Makes the folder `folder` as folder_there_or_made does; true only when it was not there.
bool make_new_folder(int out_fd, const std::string& folder) {
  UniqueFd there;
  if (!open_beneath_no_links(out_fd, folder, O_PATH | O_DIRECTORY, 0, there)) return false;
  return folder_there_or_made(out_fd, folder);
}

// Adds to `folders` the folder, relative to the output folder `out` and not among `walked`, of
// the .aux file that the recorder line `line` says TeX wrote ("OUTPUT <out>/<folder>/<name>.aux").
void add_recorded_aux_folder(std::string_view line, const fs::path& out,
                             const std::set<std::string>& walked, std::set<std::string>& folders) {
  const std::string_view base = out.native();
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with("OUTPUT ")) return;
  line.remove_prefix(7);
  if (!line.starts_with(base) || line.size() <= base.size() || line[base.size()] != '/' ||
      !line.ends_with(".aux")) {
    return;
  }
  line.remove_prefix(base.size() + 1);
  size_t slash = line.rfind('/');
  if (slash == std::string_view::npos) return;
  std::optional<std::string> folder = relative_beneath(line.substr(0, slash));
  if (folder && !walked.contains(*folder)) folders.insert(std::move(*folder));
}

// The most sources, and bytes of them in all, that include_folders reads.
constexpr size_t kMostScannedSources = 2000;
constexpr uint64_t kMostScannedBytes = 64ULL << 20;

// The text of the regular file `name` in the project folder open as `project_fd` (links followed,
// as TeX follows them), at most `budget` bytes of it, taken from `budget`; none for anything else.
std::optional<std::string> read_source_at(int project_fd, const std::string& name,
                                          uint64_t& budget) {
  // Opened as a file a tool reads is: nothing but a regular file is ever opened for reading.
  std::optional<ReadableFile> file =
      readable_regular_file(inherited_folder_path(project_fd) / name);
  if (!file) return std::nullopt;
  std::string text(static_cast<size_t>(std::min<uint64_t>(
                       static_cast<uint64_t>(file->info.st_size), budget)),
                   '\0');
  size_t have = 0;
  while (have < text.size()) {
    ssize_t got = ::read(file->fd.get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  text.resize(have);
  budget -= have;
  return text;
}

}  // namespace

std::vector<std::string> include_folders(int project_fd, std::string_view entry) {
  std::vector<std::string> folders;
  std::unordered_set<std::string> folders_seen;
  std::unordered_set<std::string> sources_seen;
  std::vector<std::string> stack;
  if (auto first = relative_beneath(entry)) stack.push_back(*first);
  uint64_t budget = kMostScannedBytes;
  while (!stack.empty() && sources_seen.size() < kMostScannedSources && budget > 0) {
    std::string source = std::move(stack.back());
    stack.pop_back();
    if (!sources_seen.insert(source).second) continue;
    std::optional<std::string> text = read_source_at(project_fd, source, budget);
    if (!text) continue;
    const Prescan scan = prescan_tex(strip_comments(lossy_utf8(*text)));
    // Only an \include writes an .aux file in the folder it names; every name leads on.
    for (const std::string& include : scan.includes) {
      std::optional<std::string> name = relative_beneath(include);
      if (!name) continue;
      size_t slash = name->rfind('/');
      if (slash != std::string::npos && folders_seen.insert(name->substr(0, slash)).second) {
        folders.push_back(name->substr(0, slash));
      }
    }
    for (const std::string& input : scan.inputs) {
      std::optional<std::string> name = relative_beneath(input);
      if (!name) continue;
      stack.push_back(*name + ".tex");
      stack.push_back(*name);
    }
  }
  return folders;
}

namespace {

// Makes beneath the output folder open as `out_fd`, before the first pass, the folders of the
// \include names the sources lead to (include_folders) that the project walk did not make
// (`walked`), as long as there are fewer than `most` of them, those already there included.
// Returns every folder of those names that the walk did not make, made or not.
std::set<std::string> make_include_folders(int project_fd, std::string_view entry, int out_fd,
                                           const std::set<std::string>& walked, int most) {
  std::set<std::string> scanned;
  int there = 0;
  for (const std::string& folder : include_folders(project_fd, entry)) {
    if (walked.contains(folder)) continue;
    scanned.insert(folder);
    if (there >= most) continue;
    if (folder_there_or_made(out_fd, folder)) ++there;
  }
  return scanned;
}

}  // namespace

AuxFolders make_aux_folders(const Passes& p) {
  AuxFolders folders{.walked = make_tex_folders_at(p.folder, p.out),
                     .scanned = {},
                     .made = {},
                     .most = p.input.most_aux_folders > 0 ? p.input.most_aux_folders
                                                          : kMostAuxFolders};
  // The folders of the chapters' .aux files, made before TeX would stop at each missing one.
  if (p.out_fd) {
    folders.scanned =
        make_include_folders(p.folder, p.input.entry, p.out_fd.get(), folders.walked, folders.most);
  }
  return folders;
}

std::string AuxFolders::full_text() const { return "\n" + aux_folders_full_message(most) + "\n"; }

AuxFolderStep AuxFolders::step(const Passes& p, std::string_view console) {
  if (console.find("I can't write on file `") == std::string_view::npos || !p.out_fd) {
    return AuxFolderStep::None;
  }
  std::optional<std::string> wanted =
      unwritable_aux_folder(log_tail(p.out_fd.get(), p.stem + ".log", p.reads));
  if (!wanted || walked.contains(*wanted)) return AuxFolderStep::None;
  if (!made.contains(*wanted)) {
    // Every folder the scan found counts, wherever its \include stands: TeX may meet one the
    // scan listed last before it writes any .aux.
    std::set<std::string> in_use = made;
    in_use.insert(scanned.begin(), scanned.end());
    std::set<std::string> recorded;
    if (p.reads.lines_beneath(p.out_fd.get(), p.stem + ".fls",
                              [&](std::string_view line, bool) {
                                add_recorded_aux_folder(line, p.out, walked, recorded);
                              }) == BuildReads::Read::Done) {
      in_use.merge(recorded);
    }
    in_use.insert(*wanted);
    if (in_use.size() > static_cast<size_t>(most)) return AuxFolderStep::Full;
  }
  if (!make_new_folder(p.out_fd.get(), *wanted)) return AuxFolderStep::None;
  made.insert(*wanted);
  return AuxFolderStep::Made;
}

}  // namespace quor
