#include "compile/tool_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "compile/bibtools.h"
#include "compile/driver.h"
#include "core/build_reads.h"
#include "core/hash.h"
#include "core/paths.h"
#include "core/runner.h"

namespace quor {

namespace fs = std::filesystem;

bool is_bibliography_tool(std::string_view tool) { return tool == kBibtex || tool == kBiber; }

namespace {

// Bytes read so far by this process to digest the files that bibliography tools read.
std::atomic<uint64_t> g_tool_read_bytes{0};

}  // namespace

std::optional<ReadableFile> readable_regular_file(const fs::path& path) {
  UniqueFd handle(::open(path.c_str(), O_PATH | O_CLOEXEC));
  ReadableFile file;
  if (!handle || ::fstat(handle.get(), &file.info) != 0 || !S_ISREG(file.info.st_mode)) {
    return std::nullopt;
  }
  const std::string again = "/proc/self/fd/" + std::to_string(handle.get());
  file.fd = UniqueFd(::open(again.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.fd) return std::nullopt;
  return file;
}

namespace {

uint64_t nonzero(uint64_t digest) { return digest == 0 ? 1 : digest; }

// The identity digest of a file: its size, modification time, change time, inode and device.
// The change time moves with every write and cannot be set back (`touch -r` sets back only the
// modification time), so a file written with its size and modification time kept has another
// identity. A digest recorded before the change time was part of it matches no file: such a
// file counts as changed once.
uint64_t identity_digest(const struct stat& info) {
  SipHasher13 hasher;
  hasher.write("identity");
  hasher.write_u64(static_cast<uint64_t>(info.st_size));
  hasher.write_u64(static_cast<uint64_t>(info.st_mtim.tv_sec));
  hasher.write_u64(static_cast<uint64_t>(info.st_mtim.tv_nsec));
  hasher.write("ctime");
  hasher.write_u64(static_cast<uint64_t>(info.st_ctim.tv_sec));
  hasher.write_u64(static_cast<uint64_t>(info.st_ctim.tv_nsec));
  hasher.write_u64(static_cast<uint64_t>(info.st_ino));
  hasher.write_u64(static_cast<uint64_t>(info.st_dev));
  return nonzero(hasher.finish());
}

// The content digest of `file` (its size, then its bytes), taken from `digests`; none when the
// file is longer than kMostDigestedFileBytes or what is left to read, when the deadline passes
// meanwhile, or when it cannot be read to its end.
std::optional<uint64_t> content_digest(const ReadableFile& file, Digests& digests) {
  const uint64_t identity = identity_digest(file.info);
  if (auto known = digests.taken.find(identity); known != digests.taken.end()) {
    return known->second;
  }
  const uint64_t size = static_cast<uint64_t>(file.info.st_size);
  std::optional<uint64_t> digest;
  if (size <= kMostDigestedFileBytes && size <= digests.left && digests.reads.draw(size)) {
    digests.left -= size;
    SipHasher13 hasher;
    hasher.write_u64(size);
    std::vector<char> buffer(65536);
    uint64_t left = size;
    while (left > 0 && !digests.reads.late()) {
      ssize_t got = ::read(file.fd.get(), buffer.data(), std::min<uint64_t>(left, buffer.size()));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      g_tool_read_bytes += static_cast<uint64_t>(got);
      count_build_read(static_cast<uint64_t>(got), 0);
      hasher.write(std::string_view(buffer.data(), static_cast<size_t>(got)));
      left -= static_cast<uint64_t>(got);
    }
    if (left == 0) {
      count_build_read(0, 1);
      digest = nonzero(hasher.finish());
    }
  }
  digests.taken.emplace(identity, digest);
  return digest;
}

}  // namespace

uint64_t file_digest(const fs::path& path, Digests& digests) {
  std::optional<ReadableFile> file = readable_regular_file(path);
  if (!file) return 0;
  return content_digest(*file, digests).value_or(identity_digest(file->info));
}

bool file_unchanged(const fs::path& path, uint64_t digest, Digests& digests) {
  std::optional<ReadableFile> file = readable_regular_file(path);
  if (!file) return false;
  if (identity_digest(file->info) == digest) return true;
  return content_digest(*file, digests) == digest;
}

ToolState read_tool_state(std::string_view text, uint64_t bibs_hash, bool walk_cut) {
  ToolState state;
  std::string_view rest = text;
  bool first = true;
  bool bibs_fresh = false;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (first) {
      first = false;
      if (line.ends_with('\r')) line.remove_suffix(1);
      bibs_fresh = line.starts_with("bibs ") && parse_decimal_u64(line.substr(5)) == bibs_hash;
      continue;
    }
    if (line.starts_with("files ")) {
      std::string_view fields = line.substr(6);
      size_t blank = fields.find(' ');
      if (blank == std::string_view::npos) continue;
      std::string_view tool = fields.substr(0, blank);
      if (!is_bibliography_tool(tool)) continue;
      ReadRecord& record = state.reads[std::string(tool)];
      record.complete = fields.substr(blank + 1) == "all";
      record.cut = fields.substr(blank + 1) == "cut";
      continue;
    }
    if (line.starts_with("file ")) {
      // "file <tool> <digest> <base> <path>": the path, last, may hold blanks.
      std::string_view fields = line.substr(5);
      std::string_view parts[3];
      bool whole = true;
      for (std::string_view& part : parts) {
        size_t blank = fields.find(' ');
        if (blank == std::string_view::npos) {
          whole = false;
          break;
        }
        part = fields.substr(0, blank);
        fields.remove_prefix(blank + 1);
      }
      auto digest = whole ? parse_decimal_u64(parts[1]) : std::nullopt;
      auto record = whole ? state.reads.find(parts[0]) : state.reads.end();
      if (!digest || record == state.reads.end() || parts[2].size() != 1 ||
          std::string_view("poa").find(parts[2][0]) == std::string_view::npos) {
        continue;
      }
      record->second.files.push_back(ReadFile{.base = static_cast<ReadBase>(parts[2][0]),
                                              .path = std::string(fields),
                                              .digest = *digest});
      continue;
    }
    size_t blank = line.rfind(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view name = line.substr(0, blank);
    auto key = parse_decimal_u64(line.substr(blank + 1));
    if (!key || !is_tool_name(name)) continue;
    state.keys.emplace_back(std::string(name), *key);
  }
  std::erase_if(state.keys, [&](const auto& entry) {
    if (!is_bibliography_tool(entry.first)) return false;
    if (!bibs_fresh) return true;
    auto record = state.reads.find(entry.first);
    if (record != state.reads.end() && record->second.cut) return true;
    return walk_cut && (record == state.reads.end() || !record->second.complete);
  });
  std::erase_if(state.reads, [&](const auto& record) {
    return std::none_of(state.keys.begin(), state.keys.end(),
                        [&](const auto& entry) { return entry.first == record.first; });
  });
  return state;
}

std::string tool_state_text(uint64_t bibs_hash, const ToolState& state) {
  std::string text = "bibs " + std::to_string(bibs_hash) + "\n";
  for (const auto& [tool, key] : state.keys) text += tool + " " + std::to_string(key) + "\n";
  for (const auto& [tool, record] : state.reads) {
    std::string lines;
    bool complete = record.complete;
    for (const ReadFile& file : record.files) {
      if (file.path.find_first_of("\r\n") != std::string::npos) {
        complete = false;
        continue;
      }
      lines += "file " + tool + " " + std::to_string(file.digest) + " " +
               static_cast<char>(file.base) + " " + file.path + "\n";
    }
    text += "files " + tool + (record.cut ? " cut\n" : complete ? " all\n" : " some\n") + lines;
  }
  return text;
}

uint64_t tool_read_bytes_digested() { return g_tool_read_bytes; }

namespace {

// How far a bibliography walk goes: folders down to `deepest` levels below its first folder, and,
// when `entries` is set, at most that many entries listed in all. `cut` tells whether the walk
// left out a folder below the deepest level or listed all the entries it could.
struct BibWalkBound {
  int deepest = 2;
  std::optional<size_t> entries;
  bool cut = false;
};

// A hash of the .bib and .bst files of `folder` (at `depth` below the walk's first folder) and of
// its sub-folders within `bound`, each named `prefix` followed by its name; 0 when `folder` cannot
// be listed.
uint64_t hash_bib_files(const fs::path& folder, const std::string& prefix, int depth,
                        BibWalkBound& bound) {
  std::error_code ec;
  fs::directory_iterator listing(folder, ec);
  if (ec) return 0;
  std::vector<fs::directory_entry> entries =
      list_dir(std::move(listing), bound.entries.value_or(SIZE_MAX));
  if (bound.entries) {
    if (entries.size() >= *bound.entries) bound.cut = true;
    *bound.entries -= entries.size();
  }
  sort_by_file_name(entries);
  SipHasher13 hasher;
  for (const fs::directory_entry& entry : entries) {
    struct stat info;
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (depth < bound.deepest) {
        hasher.write_u64(hash_bib_files(
            entry.path(), prefix + entry.path().filename().native() + "/", depth + 1, bound));
      } else {
        bound.cut = true;
      }
      continue;
    }
    std::string name = entry.path().filename().native();
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot != 4) continue;
    std::string ext = ascii_lower(name.substr(dot + 1));
    if (ext != "bib" && ext != "bst") continue;
    // Named relative to the first folder: the same files hash the same, whether the folder is
    // named by its path or through a descriptor.
    const std::string path = prefix + name;
    hasher.write_u64(path.size());
    hasher.write(path);
    hasher.write_u64(static_cast<uint64_t>(info.st_size));
    hasher.write_u64(1);
    hasher.write_u64(static_cast<uint64_t>(info.st_mtim.tv_sec));
    hasher.write_u32(static_cast<uint32_t>(info.st_mtim.tv_nsec));
  }
  return hasher.finish();
}

// How deep below a project texmf tree's "bibtex" folder its databases and styles are looked for
// (bibtex/bib/<package>/<part>/refs.bib), and how many entries of those folders at most.
constexpr int kTexmfBibDepth = 4;
constexpr size_t kTexmfBibEntries = 2000;

}  // namespace

uint64_t bib_tree_hash(const fs::path& folder, int depth, bool* cut) {
  if (cut) *cut = false;
  BibWalkBound own;
  const uint64_t hash = hash_bib_files(folder, "", depth, own);
  if (depth != 0 || hash == 0) return hash;
  // BibTeX and biber also find the databases and styles of the project's own texmf trees, whose
  // "bibtex" folder holds them further down than the project's sub-folders are looked at.
  UniqueFd project(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::vector<std::string> trees =
      project ? project_texmf_names(project.get()) : std::vector<std::string>{};
  if (trees.empty()) return hash;
  SipHasher13 hasher;
  hasher.write_u64(hash);
  BibWalkBound bound{.deepest = kTexmfBibDepth, .entries = kTexmfBibEntries};
  for (const std::string& name : trees) {
    const std::string prefix = name + "/bibtex/";
    hasher.write_u64(prefix.size());
    hasher.write(prefix);
    hasher.write_u64(hash_bib_files(folder / name / "bibtex", prefix, 0, bound));
  }
  if (cut) *cut = bound.cut;
  return hasher.finish();
}

}  // namespace quor
