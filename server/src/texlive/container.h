// Installing a package container without tlmgr: unpacking, checking it against the repository's
// package database, copying its tree into the user tree, the record of the files it put there,
// and refreshing a tree's ls-R.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quor {

using Deadline = std::chrono::steady_clock::time_point;

// Unpacks a .tar.xz container into `destination`: tar alone when it can, else xz (from the tool
// search path or the TeX Live root's tlpkg/installer/xz) and tar. None on success, else the
// failure message.
std::optional<std::string> unpack_container(const std::filesystem::path& tlmgr,
                                            const std::filesystem::path& container,
                                            const std::filesystem::path& destination,
                                            Deadline deadline);

// What copy_texmf_tree did: files copied, the destination paths of those that did not exist
// before, every copied file's path relative to the destination ("/" between components), and,
// when something in the destination stood in the way, that item's relative path.
struct TreeCopy {
  uint64_t copied = 0;
  std::vector<std::filesystem::path> created;
  std::vector<std::string> files;
  std::string blocked;
};

// Copies the regular files below `source` into `destination` at their paths relative to `root`,
// skipping the top-level folders doc, source and tlpkg, symbolic links and special files. No
// link is followed on either side: a `source` that is a link copies nothing, and a link (or a
// file where a folder belongs, or a folder where a file belongs) anywhere on a target's path in
// `destination` stops the copy before any file is written, with ELOOP and `blocked` set. Each
// file is written to a fresh sibling and renamed into place, so a target is never written
// through and never left half-written. Any other error stops the walk and is returned.
// `before_writing`, when given, is called once with every file's relative path after the way
// was found clear and before the first file is written; an error it returns stops the copy
// there, with nothing written.
std::error_code copy_texmf_tree(
    const std::filesystem::path& root, const std::filesystem::path& source,
    const std::filesystem::path& destination, TreeCopy& copy,
    const std::function<std::error_code(const std::vector<std::string>& files)>& before_writing =
        nullptr);

// The name beside a file `name` under which copy_texmf_tree writes it before renaming it into
// place: the same for every copy of that file, so a copy that was killed leaves at most this.
std::string copy_temp_name(std::string_view name);

// The message of a copy stopped by `blocked`, for the install reports.
std::string blocked_copy_message(const std::string& blocked);

// The name beside a file `name` under which an import copies it before renaming it into place.
std::string import_temp_name(std::string_view name);

// Deletes the file `relative` below the tree `home` (`real_home` its resolved path) with what a
// killed copy of it left beside it (copy_temp_name, import_temp_name), then the folders this
// leaves empty, up to (not including) the tree. A file already gone counts as deleted; a file
// whose folder resolves outside the tree is not touched, nor is a folder the path names. The
// failure message for any other error.
std::optional<std::string> delete_package_file(const std::filesystem::path& home,
                                               const std::filesystem::path& real_home,
                                               const std::string& relative);

// Only a regular file at a package's record path is a record. When something else stands there
// (a folder, a link), the message that says so, for a step that must not place the package;
// else none.
std::optional<std::string> package_record_in_the_way(const std::filesystem::path& user_tree,
                                                     std::string_view package);

// The record of a package the system placed itself: beside the user tree,
// packages/<name>.json. A completed record is a JSON array of paths relative to the tree; a
// record written before the package's first file is placed is {"complete": false, "files":
// [...]} until the last one is in place. An array without that marker, as all records were
// before, is complete.
std::filesystem::path package_record_path(const std::filesystem::path& user_tree,
                                          std::string_view package);
struct PackageRecord {
  std::vector<std::string> files;
  bool complete = true;
};
std::optional<PackageRecord> read_package_record_state(const std::filesystem::path& user_tree,
                                                       std::string_view package);
// The paths of the record, complete or not.
std::optional<std::vector<std::string>> read_package_record(const std::filesystem::path& user_tree,
                                                            std::string_view package);
// Writes (or replaces) the record as not complete, without a flush of its own.
std::error_code write_pending_package_record(const std::filesystem::path& user_tree,
                                             std::string_view package,
                                             const std::vector<std::string>& paths);
// Writes (or replaces) the record; with `sync` false it is not flushed to disk on its own, and
// the caller that writes many records flushes them together (sync_package_records).
std::error_code write_package_record(const std::filesystem::path& user_tree,
                                     std::string_view package,
                                     const std::vector<std::string>& paths, bool sync = true);
// Flushes the file system that holds the package records of `user_tree` to disk, once for all
// records written without `sync`.
std::error_code sync_package_records(const std::filesystem::path& user_tree);
// The flushes of package records to disk this process made, one per record written with `sync`
// and one per sync_package_records, for tests and measurements.
uint64_t package_record_flushes();

// Runs mktexlsr on `tree` when it has an ls-R file; the outcome is ignored.
void refresh_ls_r(const std::filesystem::path& tree, Deadline deadline);

// What a repository's package database says about one package's container.
struct ContainerFacts {
  std::optional<uint64_t> size;
  std::optional<std::string> sha512;  // lower-case hex
};

// The containersize and containerchecksum lines of `package`'s block in a texlive.tlpdb text.
ContainerFacts container_facts(std::string_view tlpdb, std::string_view package);

// None when the file at `container` has exactly the listed size and SHA-512; otherwise the
// reason it is refused. Facts without a checksum or a size refuse the container too.
std::optional<std::string> check_container(const std::filesystem::path& container,
                                           const ContainerFacts& facts);

}  // namespace quor
