// Placing the packages of a checked snapshot into the user tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/fail.h"
#include "texlive/snapshot_answer.h"
#include "texlive/snapshot_manifest.h"

namespace quor {

// What an import did.
struct SnapshotImport {
  std::vector<std::string> packages;  // brought in, manifest order
  std::vector<std::string> skipped;   // already in the tree, manifest order; nothing written
  std::vector<std::string> kept;      // files of imported packages left as the tree had them
  std::optional<std::string> project;
  uint64_t files = 0;  // files copied into the tree
};

// Copies the packages of a snapshot that unpack_case_snapshot checked in `temp` and that
// `user_tree` lacks, each file through a temporary sibling that is renamed into place without
// replacing anything. A destination that already exists is left alone: identical content counts
// as in place, anything else is `kept`. Files are placed in the order of their paths, so that each
// folder of the tree is made or opened once. Each destination is read at most once and each
// source file, opened beneath `temp` without passing a link, copied at most once, however many
// packages list it, and digested as it is copied: a copy whose size or SHA-256 differs from the
// checked ones is removed and fails with "case.snapshotCorrupt". The packages go in manifest
// order, each whole and then its package record, so every package is in the tree with its record
// or not at all: a package whose files or record cannot be written ("case.snapshotWriteFailed")
// or whose copy fails its check takes the files it brought away again and no later package is
// placed, while the packages before it stay, named by the failure's param `imported` (sorted).
// Before the first file is placed, every package to import gets its record, marked as not
// complete, naming its files the tree lacks, and the records are flushed to disk once; each is
// completed once its package is in place, and the completed records are flushed once together
// at the end. Only a regular file at a record's path makes its package present (`skipped`); a
// folder or a link there fails that package ("case.snapshotWriteFailed"), as a record that
// cannot be written does. A record left not complete is imported again, its names kept.
Result<SnapshotImport> place_case_snapshot(const CheckedSnapshot& snapshot,
                                           const std::filesystem::path& temp,
                                           const std::filesystem::path& user_tree);
// The same for a manifest (checked_snapshot_of).
Result<SnapshotImport> place_case_snapshot(const SnapshotManifest& manifest,
                                           const std::filesystem::path& temp,
                                           const std::filesystem::path& user_tree);

// What a crash of an import left is settled: for each record not completed, the files it names
// that no other owner claims (any file group of the tree's database, any completed record) go,
// with what a killed copy left beside them, and then the record. A database that cannot be read
// whole settles nothing. The service does this at start, before it serves.
void settle_unfinished_imports(const std::filesystem::path& user_tree);
// The same for TEXMFHOME of the tool environment; nothing when it is unset.
void settle_unfinished_imports();

}  // namespace quor
