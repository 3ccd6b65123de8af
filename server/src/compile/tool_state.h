// What a compile keeps of its bibliography, index and glossary tools for the next compile into
// the same output folder: the tools state file "<stem>.quor-tools", and the digests of the files
// the bibliography tools read, by which a later compile tells whether their input changed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/beneath.h"

namespace quor {

class BuildReads;

// Where a later compile finds a file that a bibliography tool read: relative to the project
// folder, relative to the output folder, or by its absolute path.
enum class ReadBase : char { Project = 'p', Out = 'o', Absolute = 'a' };

// One file a bibliography tool read in its last run, with the digest of its content then.
struct ReadFile {
  ReadBase base = ReadBase::Absolute;
  std::string path;
  uint64_t digest = 0;
};

// The files a bibliography tool read in its last run, as its transcript told them after the run;
// `complete` and `cut` as ToolReads says.
struct ReadRecord {
  std::vector<ReadFile> files;
  bool complete = true;
  bool cut = false;
};

// What the tools state file "<stem>.quor-tools" keeps: the first line "bibs <hash>" (the
// bib_tree_hash of the project), one line "<tool> <key>" per tool that ran, and for bibtex and
// biber the files their last run read: "files <tool> all" (or "some" when the record is not
// complete, "cut" when its transcript named more files than a record keeps), then one line
// "file <tool> <digest> <base> <path>" per file.
struct ToolState {
  std::vector<std::pair<std::string, uint64_t>> keys;
  std::map<std::string, ReadRecord, std::less<>> reads;
};

bool is_bibliography_tool(std::string_view tool);

// What one compile may read at most of the files that bibliography tools read, to digest them:
// a file up to kMostDigestedFileBytes long is digested by its content while the compile's
// budget of kMostDigestedBytes lasts; any other file by its identity. A tool's transcript may
// name any file (a style's `top$` prints what it likes), so neither a large file nor many of them
// are ever read whole.
constexpr uint64_t kMostDigestedFileBytes = 16ULL << 20;
constexpr uint64_t kMostDigestedBytes = 64ULL << 20;

// A file a bibliography tool could have read: a regular file that can be opened for reading
// (links followed, as the tool follows them), open for reading, and its status. Opened by path
// first, without reading access, so that nothing else (a FIFO, a device) is ever opened for
// reading.
struct ReadableFile {
  UniqueFd fd;
  struct stat info {};
};

std::optional<ReadableFile> readable_regular_file(const std::filesystem::path& path);

// What one compile reads to digest the files that bibliography tools read: at most
// kMostDigestedBytes, drawn from the build's read budget, and each file (by its identity) once,
// however often and under whatever names the tools name it.
struct Digests {
  BuildReads& reads;
  uint64_t left = kMostDigestedBytes;
  std::map<uint64_t, std::optional<uint64_t>> taken{};  // by identity_digest
};

// The digest a file a bibliography tool read is recorded by: its content's (content_digest,
// tool_state.cc) while that is to be had from `digests`, else its identity's; 0 when `path` is no
// file the tool could have read (readable_regular_file).
uint64_t file_digest(const std::filesystem::path& path, Digests& digests);

// Whether the file at `path` is as it was when `digest` (file_digest) was recorded: the same
// identity, or else the same content, when that is to be had from `digests`.
bool file_unchanged(const std::filesystem::path& path, uint64_t digest, Digests& digests);

// The tools state file's entries; bibtex and biber only when the .bib/.bst tree is unchanged
// since the file was written, when their last run's record of what it read was not cut short by
// the bound of names, and, where that walk reached its bound (`walk_cut`), when that record is
// complete.
ToolState read_tool_state(std::string_view text, uint64_t bibs_hash, bool walk_cut);

// The tools state file's text for `state` (read_tool_state). A file whose path holds a line
// break is left out of its record, which then counts as not complete.
std::string tool_state_text(uint64_t bibs_hash, const ToolState& state);

}  // namespace quor
