#include "compile/lastgood.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <utility>
#include <system_error>
#include <unordered_set>

#include <fcntl.h>

#include "compile/confine.h"
#include "compile/driver.h"
#include "compile/joblog.h"
#include "compile/layout.h"
#include "core/build_reads.h"
#include "core/data_locks.h"
#include "core/datadir.h"
#include "core/hash.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "library/fileread.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr uintmax_t kMostPerFile = 1024 * 1024;
constexpr uintmax_t kMostInAll = 8 * 1024 * 1024;

bool accepted_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return ext == "tex" || ext == "sty" || ext == "cls" || ext == "bib" || ext == "ltx";
}

// The components of `path` below `root`, or none when it does not lie inside. Both are compared
// component by component, so "/a/bc" is not inside "/a/b".
std::optional<fs::path> below_root(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (const fs::path& part : root) {
    if (part.empty() || part == ".") continue;
    while (p != path.end() && (p->empty() || *p == ".")) ++p;
    if (p == path.end() || *p != part) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty() && *p != ".") rest /= *p;
  }
  return rest;
}

// Copies of the project's text are the user's alone.
std::error_code write_copy(const fs::path& target, std::string_view bytes) {
  return write_bytes_atomic(target, bytes, "tmp", 0600);
}

}  // namespace

fs::path lastgood_dir(const fs::path& project) {
  return data_dir() / "lastgood" / hash_path_hex(project);
}

fs::path lastgood_aside_dir(const fs::path& project) {
  fs::path dir = lastgood_dir(project);
  return dir.parent_path() / (dir.filename().native() + ".old");
}

namespace {

// The project-relative path an INPUT line of a recorder text names (recorded_inputs), or none.
std::optional<std::string> recorded_input(std::string_view line, const fs::path& project) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() < 6 || !line.starts_with("INPUT ")) return std::nullopt;
  fs::path recorded(std::string(trim_white_space(line.substr(6))));
  std::optional<fs::path> relative;
  if (recorded.native().starts_with('/')) {
    relative = below_root(recorded, project);
    if (!relative) return std::nullopt;
  } else {
      relative.emplace();
      for (const fs::path& part : recorded) {
        if (part.empty() || part == ".") continue;
        *relative /= part;
      }
    }
  bool plain = !relative->empty();
  for (const fs::path& part : *relative) {
    if (part == ".." || part == "." || part.empty()) plain = false;
  }
  if (!plain || !accepted_extension(relative->filename().native())) return std::nullopt;
  std::string text = lossy_utf8(relative->native());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// The paths of recorded_inputs, gathered line by line.
class RecordedInputs {
 public:
  explicit RecordedInputs(const fs::path& project) : project_(project) {}
  void line(std::string_view line) {
    std::optional<std::string> text = recorded_input(line, project_);
    if (text && seen_.insert(*text).second) entries_.push_back(std::move(*text));
  }
  std::vector<std::string> take() { return std::move(entries_); }

 private:
  const fs::path& project_;
  std::vector<std::string> entries_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

std::vector<std::string> recorded_inputs(std::string_view recorder, const fs::path& project) {
  RecordedInputs inputs(project);
  for (std::string_view line : text_lines(recorder)) inputs.line(line);
  return inputs.take();
}

void save_last_good(const fs::path& project, std::string_view entry, const fs::path& out,
                    std::string_view log, int project_fd, BuildReads* reads) {
  BuildReads own;
  BuildReads& through = reads ? *reads : own;
  UniqueFd opened;
  if (project_fd < 0) {
    opened = open_project_folder(project);
    if (!opened) return;
    project_fd = opened.get();
  }
  // The snapshot is kept under the folder's path: a path that names another folder by now
  // (the compiled one was moved away or replaced) must not get this folder's sources. The
  // snapshot names the folder it came from, so that no other folder at the path takes it for
  // its own.
  std::optional<FolderIdentity> compiled = folder_identity(project_fd);
  if (!compiled) return;
  if (!opened) {
    UniqueFd at_path = open_project_folder(project);
    if (!at_path || folder_identity(at_path.get()) != compiled) return;
  }
  fs::path target = lastgood_dir(project);
  fs::path aside = lastgood_aside_dir(project);
  const std::string staging_name = target.filename().native() + ".tmp";
  fs::path staging = target.parent_path() / staging_name;
  // The snapshots' folder, and each snapshot made in it, is this user's alone and never reached
  // through a link: nothing of the project's text is written where another user could read it.
  UniqueFd snapshots = private_copies_folder(target.parent_path(), {}, "上次编译成功时的文本");
  if (!snapshots) return;
  std::error_code ec;
  // A swap cut short between its two renames left the snapshot aside: put it back first.
  if (!fs::exists(fs::symlink_status(target, ec)) && fs::is_directory(aside, ec)) {
    fs::rename(aside, target, ec);
  }

  // The recorder file TeX wrote, read line by line, and the sources it names that TeX read in the
  // project, each file once however it is named; a snapshot the deadline cuts short is not kept,
  // nor one whose recorder file is not UTF-8 text.
  UniqueFd out_fd;
  if (open_folder(out, out_fd)) return;
  RecordedInputs recorded(project);
  bool text = true;
  if (through.lines_beneath(out_fd.get(), entry_stem(entry) + ".fls",
                            [&](std::string_view line, bool cut) {
                              // A line that long names no file that could be opened.
                              if (cut) return;
                              if (!is_valid_utf8(line)) text = false;
                              if (text) recorded.line(line);
                            }) != BuildReads::Read::Done ||
      !text) {
    return;
  }

  remove_tree_at(snapshots.get(), staging_name);
  UniqueFd staging_folder;
  if (make_private_folder_at(snapshots.get(), staging_name, staging_folder)) return;

  uintmax_t total = 0;
  std::set<std::pair<dev_t, ino_t>> sources;
  for (const std::string& path : recorded.take()) {
    // Read from the very folder compiled, never through its path; a file that cannot fit is not
    // read.
    std::string text;
    BuildReads::Read read = through.read_once(project_fd, path, text, sources, true,
                                              std::min(kMostPerFile, kMostInAll - total));
    if (read == BuildReads::Read::Late) return;
    if (read != BuildReads::Read::Done || !is_valid_utf8(text) || total + text.size() > kMostInAll) {
      continue;
    }
    (void)write_copy(staging / (hash_str_hex(path) + ".txt"), text);
    total += text.size();
  }
  (void)write_copy(staging / "layout.json",
                   layout_json(layout_items(parse_job_log(log, project).issues)));
  // A snapshot without its record would be no folder's: the previous one is kept instead.
  if (write_copy(staging / kLastGoodRecord, folder_record_text(project, *compiled))) {
    return;
  }

  fs::remove_all(aside, ec);
  bool had_snapshot = fs::exists(fs::symlink_status(target, ec));
  if (had_snapshot) {
    fs::rename(target, aside, ec);
    if (ec) return;  // the old snapshot stays in place; the staging folder is cleared next time
  }
  fs::rename(staging, target, ec);
  if (ec) {
    if (had_snapshot) fs::rename(aside, target, ec);
    return;
  }
  fs::remove_all(aside, ec);
}

UniqueFd open_last_good(const fs::path& project, int project_fd) {
  UniqueFd opened;
  if (project_fd < 0) {
    opened = open_project_folder(project);
    if (!opened) return {};
    project_fd = opened.get();
  }
  std::optional<FolderIdentity> folder = folder_identity(project_fd);
  if (!folder) return {};
  // Read by the rule it was written by: "lastgood" and the snapshot are this user's folders,
  // never reached through a link, and so is every copy in it. Between the two renames of a swap
  // the previous snapshot waits beside its place.
  const fs::path dir = lastgood_dir(project);
  UniqueFd snapshot = open_copies_folder(dir.parent_path(), {dir.filename().native()});
  if (!snapshot && errno == ENOENT) {
    snapshot = open_copies_folder(dir.parent_path(), {lastgood_aside_dir(project).filename().native()});
  }
  if (!snapshot) return {};
  std::string record;
  if (read_copy_at(snapshot.get(), std::string(kLastGoodRecord), record, 64 * 1024) ||
      folder_of_record(record) != folder) {
    return {};
  }
  return snapshot;
}

}  // namespace quor
