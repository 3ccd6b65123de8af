/*
 * Carries a checked manifest across a process boundary: snapshot_answer flattens it to text, and
 * read_snapshot_answer parses that text and applies the checks again. Files are numbered by first
 * appearance, and the reader rebuilds the same numbers by appending each file as its record
 * arrives, so the order of records matters and a reference can only point backwards. AnswerReader
 * remembers a failed read, so the parser may make several reads and test ok() once before using
 * their values.
 */
#include "texlive/snapshot_answer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quor {

namespace fs = std::filesystem;

namespace {

// A text of the child's answer: its length, ":" and its bytes.
void put_text(std::string& out, std::string_view text) {
  // The length goes first, so a text may hold any byte without escaping: "ab:c" becomes "4:ab:c".
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// Reads the fields of a child's answer; every read fails once one did.
class AnswerReader {
 public:
  explicit AnswerReader(std::string_view text) : rest_(text) {}
  // False at the end and also after a failed read, so a loop on it stops either way and ok() has
  // to tell the two apart.
  bool more() const { return ok_ && !rest_.empty(); }
  bool ok() const { return ok_; }

  char tag() {
    if (!more()) return '\0';
    char c = rest_.front();
    rest_.remove_prefix(1);
    return c;
  }
  // Decimal digits ended by `end`.
  uint64_t number(char end) {
    uint64_t value = 0;
    size_t stop = rest_.find(end);
    auto [at, error] = std::from_chars(rest_.data(), rest_.data() + std::min(stop, rest_.size()),
                                       value);
    // The conversion must stop exactly at `end`: "12x " stops at the x and is refused, as are an
    // empty field and a value too large for 64 bits.
    if (stop == std::string_view::npos || stop == 0 || error != std::errc() ||
        at != rest_.data() + stop) {
      ok_ = false;
      return 0;
    }
    rest_.remove_prefix(stop + 1);
    return value;
  }
  std::string_view bytes(uint64_t count) {
    // substr would silently clip a count that runs past the end, so it is refused first.
    if (!ok_ || count > rest_.size()) {
      ok_ = false;
      return {};
    }
    std::string_view out = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return out;
  }
  std::string_view text() {
    uint64_t length = number(':');
    return bytes(length);
  }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string snapshot_answer(const SnapshotManifest& manifest) {
  std::string out;
  if (manifest.project) {
    out += 'j';
    put_text(out, *manifest.project);
  }
  struct Known {
    uint32_t index = 0;
    size_t package = SIZE_MAX;  // the package that referred to it last
  };
  std::unordered_map<std::string_view, Known> index;
  for (size_t number = 0; number < manifest.packages.size(); ++number) {
    const SnapshotPackage& package = manifest.packages[number];
    out += 'p';
    put_text(out, package.name);
    for (const SnapshotFile& file : package.files) {
      // The index is computed before the insertion, so a new path gets the number of distinct
      // paths so far. With packages a {x, y} and b {y}, x is 0 and y is 1, and b adds only "r1 "
      // after its name.
      auto [known, added] =
          index.try_emplace(file.path, Known{static_cast<uint32_t>(index.size()), SIZE_MAX});
      if (added) {
        out += 'f';
        out += std::to_string(file.size);
        out += ' ';
        out += file.sha256;
        put_text(out, file.path);
      }
      // A file a package lists twice (as the database and a record of the same package may) is
      // one file of it.
      if (known->second.package == number) continue;
      known->second.package = number;
      out += 'r';
      out += std::to_string(known->second.index);
      out += ' ';
    }
  }
  return out;
}

Result<CheckedSnapshot> read_snapshot_answer(std::string answer) {
  snapshot_work_counters().answer_bytes += answer.size();
  if (answer.size() > kSnapshotAnswerLimit) return snapshot_bad_fail();
  CheckedSnapshot snapshot;
  // The text moves to shared storage before any view into it is made, so the paths stay valid when
  // the snapshot is moved or copied.
  snapshot.text = std::make_shared<const std::string>(std::move(answer));
  std::set<std::string> names;
  // Each path once, and the package that last referred to each file.
  std::unordered_set<std::string_view> paths;
  std::vector<uint32_t> referred_by;
  // The manifest text that what was read so far would take at least.
  uint64_t listed = 0;
  uint64_t records = 0;
  AnswerReader reader(*snapshot.text);
  // The package read last is judged once its files are known.
  auto finish_package = [&]() -> Status {
    if (snapshot.packages.empty()) return Ok{};
    const CheckedSnapshot::Package& last = snapshot.packages.back();
    return check_snapshot_package(last.name, last.files.size(), names);
  };
  // Run as a lambda so that a refusal inside it still reaches the record counter below.
  auto outcome = [&]() -> Status {
    bool first = true;
    while (reader.more()) {
      ++records;
      switch (reader.tag()) {
        case 'j':
          if (!first) return snapshot_bad_fail();
          snapshot.project = std::string(reader.text());
          listed += snapshot.project->size();
          break;
        case 'p': {
          if (Status done = finish_package(); !done) return done;
          if (Status count = check_snapshot_package_count(snapshot.packages.size() + 1); !count) {
            return count;
          }
          snapshot.packages.push_back({std::string(reader.text()), {}});
          listed += kManifestPackageBytes + snapshot.packages.back().name.size();
          break;
        }
        case 'f': {
          if (snapshot.files.size() >= kSnapshotMaxFiles) return snapshot_bad_fail();
          CheckedSnapshot::File file;
          file.size = reader.number(' ');
          std::string_view sha = reader.bytes(file.sha256.size());
          // lower_hex also holds for the empty text a failed read returns, so ok() is tested
          // first.
          if (!reader.ok() || !lower_hex(sha)) return snapshot_bad_fail();
          std::copy(sha.begin(), sha.end(), file.sha256.begin());
          file.path = reader.text();
          if (!reader.ok()) return snapshot_bad_fail();
          if (Status allowed = check_snapshot_path(file.path); !allowed) return allowed;
          // One path is one file, with one size and one digest.
          if (!paths.insert(file.path).second) return snapshot_bad_fail();
          snapshot.files.push_back(file);
          // Stands for no package yet, so the file's first reference passes the repeat check.
          referred_by.push_back(UINT32_MAX);
          break;
        }
        case 'r': {
          uint64_t at = reader.number(' ');
          // The test for a package also keeps size() - 1 below from wrapping.
          if (!reader.ok() || snapshot.packages.empty() || at >= snapshot.files.size()) {
            return snapshot_bad_fail();
          }
          // A package refers to each of its files once.
          const uint32_t package = static_cast<uint32_t>(snapshot.packages.size() - 1);
          if (referred_by[at] == package) return snapshot_bad_fail();
          referred_by[at] = package;
          // Counted per reference, not per file, since a few bytes here stand for a whole manifest
          // entry: a 50-byte path listed by three packages adds 3 * (96 + 50) = 438.
          listed += kManifestFileBytes + snapshot.files[at].path.size();
          if (listed > kSnapshotManifestLimit) return snapshot_bad_fail();
          snapshot.packages.back().files.push_back(static_cast<uint32_t>(at));
          break;
        }
        default:
          return snapshot_bad_fail();
      }
      first = false;
    }
    // Project and package names add to `listed` without a test in the loop, so the total is tested
    // once more.
    if (!reader.ok() || listed > kSnapshotManifestLimit) return snapshot_bad_fail();
    return finish_package();
  }();
  snapshot_work_counters().answer_records += records;
  if (!outcome) return outcome.fail();
  return snapshot;
}

Result<CheckedSnapshot> checked_snapshot_of(const SnapshotManifest& manifest) {
  return read_snapshot_answer(snapshot_answer(manifest));
}

Status check_snapshot_in_child(const fs::path& unpacked, std::string_view argument,
                               std::string& answer) {
  std::optional<uint32_t> local_year;
  uint32_t year = 0;
  // The whole argument has to be digits: "2024" sets the year, while "-" or "2024x" leaves it
  // unset.
  if (auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), year);
      error == std::errc() && end == argument.data() + argument.size()) {
    local_year = year;
  }
  Result<SnapshotManifest> checked = check_unpacked_snapshot(unpacked, local_year);
  if (!checked) return checked.fail();
  answer = snapshot_answer(*checked);
  return Ok{};
}

}  // namespace quor
