#include "texlive/snapshot_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "core/beneath.h"
#include "core/fs_util.h"
#include "core/paths.h"
#include "core/toolenv.h"
#include "texlive/container.h"
#include "texlive/snapshot.h"
#include "texlive/usertree.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr auto kLsRDeadline = std::chrono::seconds(120);

// How a copy of a snapshot's file ended.
enum class Copied { kDone, kDiffers, kWriteFailed };

// Copies the regular file `rel` beneath the open folder `source`, reached without passing a
// link, into the new file `name` of the folder `dir`, which must not exist, digesting the bytes
// as they come: kDiffers (the new file removed) when the source cannot be opened as a regular
// file or its bytes are not those of `file`, kWriteFailed with `error` when writing fails.
Copied copy_checked_file(int source, const CheckedSnapshot::File& file, int dir,
                         const std::string& name, std::error_code& error) {
  UniqueFd in;
  struct stat st;
  if (open_beneath_no_links(source, file.path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, in) ||
      ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Copied::kDiffers;
  }
  int out = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    error = last_error();
    return Copied::kWriteFailed;
  }
  DigestStream digest;
  uint64_t copied = 0;
  bool unreadable = false;
  std::string buffer(65536, '\0');
  // A file that grew past its checked size is not read to its end.
  while (!error && copied <= file.size) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) unreadable = true;  // what cannot be read is not the checked file
    if (n <= 0) break;
    std::string_view bytes(buffer.data(), static_cast<size_t>(n));
    digest.update(bytes);
    copied += bytes.size();
    snapshot_work_counters().copied_bytes += bytes.size();
    error = write_all_bytes(out, bytes);
  }
  if (::close(out) != 0 && !error) error = last_error();
  std::optional<FileDigest> got = digest.finish();
  if (!error && !unreadable && got && got->size == file.size &&
      got->sha256 == std::string_view(file.sha256.data(), file.sha256.size())) {
    return Copied::kDone;
  }
  ::unlinkat(dir, name.c_str(), 0);
  return error ? Copied::kWriteFailed : Copied::kDiffers;
}

// Gives `sibling` the name `name` in `dir` unless something took that name meanwhile (then the
// sibling goes and `taken` is set): the tree's files are never replaced.
std::error_code rename_no_replace(int dir, const std::string& sibling, const std::string& name,
                                  bool& taken) {
  taken = false;
  if (::renameat2(dir, sibling.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return {};
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // A file system without the no-replace rename: a hard link refuses an existing name too.
    if (::linkat(dir, sibling.c_str(), dir, name.c_str(), 0) == 0) {
      ::unlinkat(dir, sibling.c_str(), 0);
      return {};
    }
    error = errno;
  }
  if (error == EEXIST) {
    taken = true;
    ::unlinkat(dir, sibling.c_str(), 0);
    return {};
  }
  ::unlinkat(dir, sibling.c_str(), 0);
  return std::error_code(error, std::system_category());
}


// What became of a file a snapshot places.
enum class Placed : uint8_t { kNone, kCopied, kInPlace, kKept };

// Makes the folder `name` in the folder `dir`, or finds it there, and opens it, following no
// link: a link or anything but a folder in its place gives ELOOP or ENOTDIR.
std::error_code make_or_open_folder(int dir, std::string_view name, UniqueFd& out) {
  ++snapshot_work_counters().folders;
  return make_folders_no_links(dir, name, out);
}

// The order of paths by their components ("/" before every other byte): the files of each
// folder come together, and a folder's files before those of the folders below it that sort
// after it.
bool by_components(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Places files of a snapshot into the tree open as `tree`, from the unpacked tree open as
// `source`, package by package. The folders on the way are held open as a chain from the tree's
// top, kept from one package to the next, so that each is made or opened once as long as the
// paths come in order.
class Placer {
 public:
  Placer(const CheckedSnapshot& snapshot, int tree, int source, std::vector<Placed>& placed)
      : snapshot_(snapshot), tree_(tree), source_(source), placed_(placed) {}

  // Places the files of `order` (indexes into snapshot.files, in the order of by_components)
  // that are not placed yet; what became of each goes to `placed`, and each one copied to
  // `copied`.
  Status place(const std::vector<uint32_t>& order, std::vector<uint32_t>& copied) {
    for (uint32_t index : order) {
      if (placed_[index] != Placed::kNone) continue;
      if (Status done = place_one(index, copied); !done) return done;
    }
    return Ok{};
  }

  // Removes the files of `copied`, which this import brought: they belong to no record.
  void remove(const std::vector<uint32_t>& copied) {
    for (uint32_t index : copied) {
      const std::string_view path = snapshot_.files[index].path;
      const size_t slash = path.rfind('/');
      UniqueFd folder;
      if (slash != std::string_view::npos &&
          open_beneath_no_links(tree_, path.substr(0, slash), O_RDONLY | O_DIRECTORY, 0, folder)) {
        continue;
      }
      const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
      ::unlinkat(folder ? folder.get() : tree_, name.c_str(), 0);
      placed_[index] = Placed::kNone;
    }
  }

 private:
  Status place_one(uint32_t index, std::vector<uint32_t>& copied) {
    const CheckedSnapshot::File& file = snapshot_.files[index];
    const std::vector<std::string_view> parts = snapshot_path_components(file.path);
    if (parts.empty()) return snapshot_bad_path_fail(std::string(file.path));
    const size_t folders = parts.size() - 1;
    size_t same = 0;
    while (same < chain_.size() && same < folders && chain_[same].name == parts[same]) ++same;
    chain_.resize(same);
    for (size_t i = same; i < folders; ++i) {
      UniqueFd opened;
      if (chain_.empty() || chain_.back().fd) {
        int at = chain_.empty() ? tree_ : chain_.back().fd.get();
        if (std::error_code err = make_or_open_folder(at, parts[i], opened)) {
          if (err.value() != ELOOP && err.value() != ENOTDIR) {
            return snapshot_write_fail(err.message());
          }
        }
      }
      chain_.push_back({std::string(parts[i]), std::move(opened)});
    }
    // A link (or a file) where a folder belongs keeps the file out, like anything else in its
    // place.
    if (!chain_.empty() && !chain_.back().fd) {
      placed_[index] = Placed::kKept;
      return Ok{};
    }
    const int dir = chain_.empty() ? tree_ : chain_.back().fd.get();
    const std::string name(parts.back());
    const std::string_view sha(file.sha256.data(), file.sha256.size());
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      // Whatever stands there stays: the same content is the file in place, anything else
      // (other content, a folder, a link, a file that cannot be read) is kept as it is.
      std::optional<FileDigest> there = digest_in_tree(dir, name);
      placed_[index] = there && there->sha256 == sha ? Placed::kInPlace : Placed::kKept;
      return Ok{};
    }
    std::string sibling = import_temp_name(name);
    ::unlinkat(dir, sibling.c_str(), 0);  // a leftover of an interrupted import
    std::error_code error;
    switch (copy_checked_file(source_, file, dir, sibling, error)) {
      case Copied::kDone:
        break;
      case Copied::kDiffers:
        // The unpacked file is no longer the one that was checked: nothing of it stays.
        return snapshot_corrupt_fail(std::string(file.path));
      case Copied::kWriteFailed:
        return snapshot_write_fail(error.message());
    }
    bool taken = false;
    if (std::error_code err = rename_no_replace(dir, sibling, name, taken)) {
      return snapshot_write_fail(err.message());
    }
    placed_[index] = taken ? Placed::kKept : Placed::kCopied;
    if (!taken) copied.push_back(index);
    return Ok{};
  }

  struct Open {
    std::string name;
    UniqueFd fd;  // none where a link or a non-folder stands: nothing beneath is placed
  };
  const CheckedSnapshot& snapshot_;
  const int tree_;
  const int source_;
  std::vector<Placed>& placed_;
  std::vector<Open> chain_;
};

}  // namespace

Result<SnapshotImport> place_case_snapshot(const CheckedSnapshot& snapshot, const fs::path& temp,
                                           const fs::path& user_tree) {
  UserTreeFiles existing = collect_user_tree_files(user_tree);
  SnapshotImport result;
  result.project = snapshot.project;
  std::vector<const CheckedSnapshot::Package*> to_import;
  // The files a record not completed names (one a start could not settle): its package is
  // imported again and its new record names them too.
  std::map<std::string, std::vector<std::string>> unfinished;
  const fs::path unpacked = temp / "snapshot" / "texmf";
  for (const CheckedSnapshot::Package& package : snapshot.packages) {
    if (existing.contains(package.name)) {
      std::optional<PackageRecord> record = read_package_record_state(user_tree, package.name);
      if (!record || record->complete) {
        result.skipped.push_back(package.name);
        continue;
      }
      unfinished[package.name] = std::move(record->files);
    }
    to_import.push_back(&package);
  }
  std::set<std::string, std::less<>> owned;
  for (const auto& [name, paths] : existing) {
    if (!unfinished.contains(name)) owned.insert(paths.begin(), paths.end());
  }

  std::error_code tree_ec;
  fs::create_directories(user_tree, tree_ec);
  std::vector<Placed> placed(snapshot.files.size(), Placed::kNone);
  // Whether a file is named by the record of a package placed before.
  std::vector<bool> recorded(snapshot.files.size(), false);
  Status done = Ok{};
  if (!to_import.empty()) {
    UniqueFd tree;
    UniqueFd source;
    if (std::error_code err = open_folder(user_tree, tree)) return snapshot_write_fail(err.message());
    if (std::error_code err = open_folder(unpacked, source)) return snapshot_write_fail(err.message());
    // Before any file is placed, each package's record goes in, not complete, naming the
    // package's files the tree lacks: whatever a crash leaves of an import is described, and
    // the next start takes it away again (settle_unfinished_imports). One flush makes them all
    // durable. A package whose record cannot be written is not placed, nor any after it.
    size_t announced = 0;
    Status announcing = Ok{};
    for (const CheckedSnapshot::Package* package : to_import) {
      if (std::optional<std::string> in_the_way = package_record_in_the_way(user_tree, package->name)) {
        announcing = snapshot_write_fail(*in_the_way + "，这个宏包没有导入");
        break;
      }
      struct stat st;
      std::vector<std::string> absent = unfinished[package->name];
      for (uint32_t index : package->files) {
        const std::string path(snapshot.files[index].path);
        if (::fstatat(tree.get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            (errno == ENOENT || errno == ENOTDIR)) {
          absent.push_back(path);
        }
      }
      if (std::error_code err = write_pending_package_record(user_tree, package->name, absent)) {
        announcing = snapshot_write_fail(err.message());
        break;
      }
      ++announced;
    }
    if (announced > 0) {
      if (std::error_code err = sync_package_records(user_tree)) {
        announcing = snapshot_write_fail(err.message());
        for (size_t i = 0; i < announced; ++i) {
          ::unlink(package_record_path(user_tree, to_import[i]->name).c_str());
        }
        announced = 0;
      }
    }
    Placer placer(snapshot, tree.get(), source.get(), placed);
    // Each package whole, then its record completed, in manifest order: a package whose files or
    // record cannot be written takes the files it brought away again, with its record and those
    // of the packages after it, and no later package is placed.
    for (size_t at = 0; at < announced; ++at) {
      const CheckedSnapshot::Package* package = to_import[at];
      // Each package's files in the order of their paths, each placed once however many
      // packages list it.
      std::vector<uint32_t> order = package->files;
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return by_components(snapshot.files[a].path, snapshot.files[b].path);
      });
      std::vector<uint32_t> copied;
      done = placer.place(order, copied);
      std::vector<std::string> record;
      std::vector<std::string> kept;
      if (done) {
        for (uint32_t index : package->files) {
          const std::string_view path = snapshot.files[index].path;
          switch (placed[index]) {
            case Placed::kCopied:
              // The first package to list a file copied it; for the others it is in place.
              if (!recorded[index] || !owned.contains(path)) record.emplace_back(path);
              break;
            case Placed::kInPlace:
              if (!owned.contains(path)) record.emplace_back(path);
              break;
            case Placed::kKept:
            case Placed::kNone:
              kept.emplace_back(path);
              break;
          }
        }
        // Written without a flush of its own: the records are flushed together at the end.
        ++snapshot_work_counters().records;
        if (std::error_code err =
                write_package_record(user_tree, package->name, record, /*sync=*/false)) {
          done = snapshot_write_fail(err.message());
        }
      }
      if (!done) {
        placer.remove(copied);
        for (size_t rest = at; rest < announced; ++rest) {
          ::unlink(package_record_path(user_tree, to_import[rest]->name).c_str());
        }
        break;
      }
      for (uint32_t index : package->files) recorded[index] = true;
      result.files += copied.size();
      result.kept.insert(result.kept.end(), kept.begin(), kept.end());
      result.packages.push_back(package->name);
    }
    if (done && !announcing) done = announcing;
  }
  if (!result.packages.empty()) {
    std::error_code err = sync_package_records(user_tree);
    if (err && done) done = snapshot_write_fail(err.message());
    refresh_ls_r(user_tree, std::chrono::steady_clock::now() + kLsRDeadline);
  }
  if (!done) {
    // What came in is what the records say: the reply names those packages.
    std::vector<std::string> imported = result.packages;
    std::sort(imported.begin(), imported.end());
    Fail fail = done.fail();
    fail.params["imported"] = imported;
    return fail;
  }
  return result;
}

void settle_unfinished_imports(const fs::path& user_tree) {
  std::vector<std::pair<std::string, std::vector<std::string>>> unfinished;
  std::set<std::string> candidates;
  for (const std::string& name : list_package_records(user_tree)) {
    std::optional<PackageRecord> record = read_package_record_state(user_tree, name);
    if (!record || record->complete) continue;
    std::erase_if(record->files, [](const std::string& file) { return !is_snapshot_path_allowed(file); });
    candidates.insert(record->files.begin(), record->files.end());
    unfinished.emplace_back(name, std::move(record->files));
  }
  if (unfinished.empty()) return;
  // Another owner's file stays: any file group of the database, any completed record.
  std::variant<TlpdbView, std::string> view = read_tlpdb_view(user_tree, candidates);
  if (const std::string* failure = std::get_if<std::string>(&view)) {
    std::fprintf(stderr, "[case] 没有收拾中断的导入：%s\n", failure->c_str());
    return;
  }
  const std::set<std::string>& listed = std::get<TlpdbView>(view).listed;
  std::map<std::string, std::set<std::string>> claims =
      record_claims(user_tree, candidates, /*complete_only=*/true);
  std::error_code ec;
  fs::path real_home = fs::weakly_canonical(user_tree, ec);
  if (ec) real_home = user_tree;
  for (const auto& [name, files] : unfinished) {
    std::optional<std::string> failure;
    for (const std::string& file : files) {
      if (listed.contains(file) || claims.contains(file)) {
        // What a killed copy left beside it is the import's own.
        fs::path target = user_tree / file;
        ::unlink((target.parent_path() / import_temp_name(target.filename().native())).c_str());
        continue;
      }
      failure = delete_package_file(user_tree, real_home, file);
      if (failure) break;
    }
    if (failure) {
      std::fprintf(stderr, "[case] 没有收拾完中断导入的宏包 %s：%s\n", name.c_str(), failure->c_str());
      continue;
    }
    ::unlink(package_record_path(user_tree, name).c_str());
    std::fprintf(stderr, "[case] 收拾了中断导入的宏包 %s\n", name.c_str());
  }
  refresh_ls_r(user_tree, std::chrono::steady_clock::now() + kLsRDeadline);
}

void settle_unfinished_imports() {
  if (std::optional<std::string> home = tool_env_var("TEXMFHOME")) settle_unfinished_imports(*home);
}

Result<SnapshotImport> place_case_snapshot(const SnapshotManifest& manifest, const fs::path& temp,
                                           const fs::path& user_tree) {
  Result<CheckedSnapshot> snapshot = checked_snapshot_of(manifest);
  if (!snapshot) return snapshot.fail();
  return place_case_snapshot(*snapshot, temp, user_tree);
}

}  // namespace quor
