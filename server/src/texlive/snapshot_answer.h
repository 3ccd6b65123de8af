// The answer of the unpacking child that checked a snapshot: what it checked, written by the
// child and read back, and checked again, by the service.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fail.h"
#include "library/unpack.h"
#include "texlive/snapshot_manifest.h"

namespace quor {

// What the service keeps of a checked snapshot: each listed file once, and each package as the
// files it lists, each once. The paths are views into `text`, the answer they were read from.
struct CheckedSnapshot {
  struct File {
    std::string_view path;
    uint64_t size = 0;
    std::array<char, 64> sha256{};  // lower-case hexadecimal digits
  };
  struct Package {
    std::string name;
    std::vector<uint32_t> files;  // indexes into `files`, in manifest order
  };
  std::optional<std::string> project;
  std::vector<File> files;
  std::vector<Package> packages;  // manifest order
  std::shared_ptr<const std::string> text;
};

// The files of a snapshot: as many as the tar entries it may hold.
inline constexpr size_t kSnapshotMaxFiles = kSnapshotLimits.max_entries;

// What a manifest's text spends at least on a listed file besides its path,
// {"path":"","size":0,"sha256":"<64 digits>"}, and on a package besides its name,
// {"name":"","files":[]}.
inline constexpr uint64_t kManifestFileBytes = 96;
inline constexpr uint64_t kManifestPackageBytes = 22;

// The longest answer a child gives: an answer is never longer than the manifest text it came
// from (a file takes at most 79 bytes besides its path where the manifest takes 96 and more, a
// further reference 7, a package 4 besides its name), so no answer of a manifest within
// kSnapshotManifestLimit is longer than that.
inline constexpr size_t kSnapshotAnswerLimit = kSnapshotManifestLimit;

// The answer of the unpacking child that checked `manifest`: what CheckedSnapshot holds, as
// records of a tag byte and their fields, each text given as its length in decimal, ":" and its
// bytes: "j<project>", then per package "p<name>" followed by its files, each "r<index> " of the
// file's "f<size> <sha256><path>" record, which comes just before its first reference. A file a
// package lists more than once is referred to once. Never longer than the manifest's JSON text.
std::string snapshot_answer(const SnapshotManifest& manifest);

// The CheckedSnapshot of a child's answer, read in one pass in time and memory in proportion to
// its length, which keeps it as CheckedSnapshot::text. Every package and path is checked again by
// the rules the child applies (check_snapshot_path, check_snapshot_package_count,
// check_snapshot_package): those failures. It is "case.snapshotBad" when the answer is not one,
// or lists what no manifest within the snapshot's bounds lists: longer than
// kSnapshotAnswerLimit, more than kSnapshotMaxFiles files, a file referred to twice by one
// package, one path given twice (whatever its size and digest), or references whose paths and
// packages' names would take a manifest longer than kSnapshotManifestLimit (kManifestFileBytes
// and the path for each reference, kManifestPackageBytes and the name for each package).
Result<CheckedSnapshot> read_snapshot_answer(std::string answer);

// The CheckedSnapshot of a manifest: read_snapshot_answer of its snapshot_answer.
Result<CheckedSnapshot> checked_snapshot_of(const SnapshotManifest& manifest);

// check_unpacked_snapshot in the unpacking child, with the local year the service passed as its
// argument (decimal digits, or "-" when it knows none); `answer` becomes the snapshot_answer of
// the checked manifest.
Status check_snapshot_in_child(const std::filesystem::path& unpacked, std::string_view argument,
                               std::string& answer);

}  // namespace quor
