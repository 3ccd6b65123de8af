// The answer of the unpacking child that checked a snapshot: what it checked, written by the
// child and read back, and checked again, by the service.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fail.h"
#include "texlive/snapshot_manifest.h"

namespace quor {

// What the service keeps of a checked snapshot: each listed file once, and each package as the
// files it lists.
struct CheckedSnapshot {
  struct File {
    std::string path;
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
};

// The answer of the unpacking child that checked `manifest`: what CheckedSnapshot holds, as
// records of a tag byte and their fields, each text given as its length in decimal, ":" and its
// bytes: "j<project>", then per package "p<name>" followed by its files, each "r<index> " of the
// file's "f<size> <sha256><path>" record, which comes just before its first reference. Never
// longer than the manifest's JSON text.
std::string snapshot_answer(const SnapshotManifest& manifest);

// The CheckedSnapshot of a child's answer, every package and path checked again by the rules the
// child applies (check_snapshot_path, check_snapshot_package_count, check_snapshot_package):
// those failures, or "case.snapshotBad" when the answer is not one.
Result<CheckedSnapshot> read_snapshot_answer(std::string_view answer);

// The CheckedSnapshot of a manifest: read_snapshot_answer of its snapshot_answer.
Result<CheckedSnapshot> checked_snapshot_of(const SnapshotManifest& manifest);

// check_unpacked_snapshot in the unpacking child, with the local year the service passed as its
// argument (decimal digits, or "-" when it knows none); `answer` becomes the snapshot_answer of
// the checked manifest.
Status check_snapshot_in_child(const std::filesystem::path& unpacked, std::string_view argument,
                               std::string& answer);

}  // namespace quor
