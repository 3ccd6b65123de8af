/*
 * Packs the packages of the user tree (TEXMFHOME) into a gzip-compressed tar: a JSON manifest
 * first, then the files under "texmf/". The tree is read twice. The first pass digests the files,
 * fills the manifest and notes each file's identity; the second streams the bytes and fails if a
 * file no longer matches. The archive grows in a temporary file beside its target and is renamed
 * only when complete. The request handler runs this under the case guard, by way of a file in the
 * data folder that is read into memory and then removed.
 */
#include "texlive/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <cstdio>
#include <system_error>
#include <utility>
#include <variant>

#include <openssl/evp.h>

#include "core/app_state.h"
#include "core/beneath.h"
#include "core/datadir.h"
#include "core/fs_util.h"
#include "core/hash.h"
#include "core/jsonfile.h"
#include "core/toolenv.h"
#include "library/tar.h"
#include "texlive/case_guard.h"
#include "texlive/container.h"
#include "texlive/root.h"
#include "texlive/tltext.h"
#include "texlive/usertree.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// The buffer size of both passes, so memory use does not grow with the size of a file.
constexpr size_t kChunk = 65536;

// One file of the archive: its path in the user tree and what the first reading saw of it, so
// the second reading (the one that writes it) can tell when it changed in between.
struct ArchiveEntry {
  std::string path;
  uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec modified {};
  // The change time also moves when a program rewrites a file and then sets its modification time
  // back, which `modified` alone would miss.
  struct timespec changed {};
};

// Opens `path` beneath the tree `tree` as a regular file, following no link: none for a link,
// a special file or a path that leaves the tree.
std::optional<UniqueFd> open_tree_file(int tree, const std::string& path, struct stat& st) {
  UniqueFd fd;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type is known only
  // after fstat below. O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  if (open_beneath_no_links(tree, path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, fd)) {
    return std::nullopt;
  }
  // The check is made on the open descriptor, not on the path, so what was checked is what gets
  // read. `st` is left filled for the caller to compare.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fd;
}

// Size and SHA-256 of the open file, read in pieces.
std::optional<FileDigest> digest_open(int fd) {
  // Reading starts at the descriptor's current offset and leaves it at the end, so callers pass a
  // freshly opened file and open it again to read the content.
  DigestStream digest;
  std::string buffer(kChunk, '\0');
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  return digest.finish();
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// One file entry streamed from the tree: the long-name entry where needed, the header, the
// file's bytes in pieces and the padding. A file that changed since it was digested fails.
std::string write_entry(ByteOutput& out, int tree, const ArchiveEntry& entry) {
  std::string name = "texmf/" + entry.path;
  // The name field of a tar header holds 100 bytes. "texmf/" takes 6, so a path of 94 bytes still
  // fits, while one of 95 makes 101 and needs the long-name entry, whose declared size of 102
  // counts the closing NUL.
  if (name.size() > 100) {
    std::array<char, 512> link = write_tar_header("././@LongLink", name.size() + 1, 'L');
    if (std::string err = out.write(std::string_view(link.data(), link.size())); !err.empty()) {
      return err;
    }
    std::string with_nul = name;
    with_nul.push_back('\0');
    if (std::string err = write_tar_data(out, with_nul); !err.empty()) return err;
  }
  struct stat st;
  std::optional<UniqueFd> fd = open_tree_file(tree, entry.path, st);
  // This must pass before the header goes out: the header declares the size, and a stream cannot
  // take it back. The manifest already carries the digest of the first reading, so other content
  // would contradict it.
  if (!fd || static_cast<uint64_t>(st.st_size) != entry.size || st.st_dev != entry.dev ||
      st.st_ino != entry.ino || !same_time(st.st_mtim, entry.modified) ||
      !same_time(st.st_ctim, entry.changed)) {
    return entry.path + " 在导出时变了";
  }
  std::array<char, 512> header = write_tar_header(name, entry.size, '0');
  if (std::string err = out.write(std::string_view(header.data(), header.size())); !err.empty()) {
    return err;
  }
  std::string buffer(kChunk, '\0');
  // Exactly the declared number of bytes is copied. For 150000 bytes, full reads give 65536, 65536
  // and 18928. Bytes appended meanwhile are not read, and a file that ends early fails below.
  uint64_t left = entry.size;
  while (left > 0) {
    ssize_t n = ::read(fd->get(), buffer.data(), std::min<uint64_t>(left, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error().message();
    if (n == 0) return entry.path + " 在导出时变了";
    if (std::string err = out.write(std::string_view(buffer.data(), static_cast<size_t>(n)));
        !err.empty()) {
      return err;
    }
    left -= static_cast<uint64_t>(n);
  }
  static const char kZeros[512] = {};
  // Fills the last 512-byte block: 1000 bytes leave a remainder of 488 and need 24 zeros. The
  // outer remainder turns 512 into 0 for sizes that already fit, such as 1024 or an empty file.
  size_t padding = static_cast<size_t>((512 - entry.size % 512) % 512);
  return padding > 0 ? out.write(std::string_view(kZeros, padding)) : std::string();
}

// Writes the archive to the open file `fd`: the manifest, the entries read from the tree in
// pieces, the end blocks, the gzip trailer. The first error's text, or empty.
std::string write_archive(int fd, std::string_view manifest, int tree,
                          const std::vector<ArchiveEntry>& entries) {
  // The layers are stacked: tar writes into gzip, gzip into the file. Entries go straight to
  // `gzip`, after the manifest and before tar.finish(). The end blocks must pass through gzip
  // before its trailer is written, so the two finish calls cannot be swapped.
  FdOutput file(fd);
  GzipOutput gzip(file);
  TarWriter tar(gzip);
  if (std::string err = tar.add_file("quor-case.json", manifest); !err.empty()) return err;
  for (const ArchiveEntry& entry : entries) {
    if (std::string err = write_entry(gzip, tree, entry); !err.empty()) return err;
  }
  if (std::string err = tar.finish(); !err.empty()) return err;
  return gzip.finish();
}

// Creates a new file for the archive beside `out`, never one that exists and never through a
// link: `out` with ".tmp-", the process id, "-" and a number, made with O_EXCL and O_NOFOLLOW.
int create_temp_beside(const fs::path& out, fs::path& temp) {
  // Shared by all threads of the process, so parallel exports try different names. A name left by
  // an earlier process with the same id costs one attempt, and the next number is tried.
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = out;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  // Callers build their message from errno, so it is set again after the last attempt.
  errno = EEXIST;
  return -1;
}

// The system's text goes into the message and also, by itself, into the detail.
Fail write_failed(const std::string& text) {
  return add_detail(new_fail("case.snapshotWriteFailed", "写快照失败：" + text), text);
}

std::optional<fs::path> user_tree_path() {
  std::optional<std::string> home = tool_env_var("TEXMFHOME");
  if (!home) return std::nullopt;
  return fs::path(*home);
}

// A clock set before 1970 gives 0 rather than a huge unsigned number.
uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

}  // namespace

// Answers an export when the tool environment sets no TEXMFHOME, since there is then no user tree
// to read.
Fail case_unmanaged_fail() {
  return new_fail("case.unmanaged", "用的是本机自己的 TeX，宏包请用 tlmgr 管理");
}

// Also the answer when packages were found but none had a file that could be exported.
Fail snapshot_empty_fail() {
  return new_fail("case.snapshotEmpty", "没有要导出的宏包：用到的都是内置的");
}

// Joins two sources, the tree's tlpdb and the package records. A package known to both gets one
// list, with the tlpdb's files first. A record that cannot be read still leaves its name in the
// result, possibly with an empty list.
UserTreeFiles collect_user_tree_files(const fs::path& user_tree) {
  UserTreeFiles files;
  for (TlpdbPackage& package : parse_user_tlpdb(user_tree)) {
    std::vector<std::string>& list = files[package.name];
    list.insert(list.end(), package.files.begin(), package.files.end());
  }
  for (const std::string& name : list_package_records(user_tree)) {
    std::vector<std::string>& list = files[name];
    if (std::optional<std::vector<std::string>> record = read_package_record(user_tree, name)) {
      list.insert(list.end(), record->begin(), record->end());
    }
  }
  return files;
}

UserTreeFiles collect_user_tree_files() {
  std::optional<fs::path> home = user_tree_path();
  return home ? collect_user_tree_files(*home) : UserTreeFiles{};
}

// Only the whole first component is compared: "tlpkg/x" is refused, while "tex/ls-R" passes this
// test because its first component is "tex".
bool is_snapshot_path_allowed(std::string_view path) {
  if (!canonical_relative_path(path)) return false;
  std::string_view first = path.substr(0, path.find('/'));
  return first != "tlpkg" && first != "web2c" && first != "ls-R";
}

std::optional<FileDigest> digest_fd(int fd) { return digest_open(fd); }

// A failure here or in update is kept in `failed_` and comes out only as none from finish, so
// callers need not check each step.
DigestStream::DigestStream() : ctx_(EVP_MD_CTX_new()) {
  failed_ = ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1;
}

DigestStream::~DigestStream() { EVP_MD_CTX_free(ctx_); }

void DigestStream::update(std::string_view bytes) {
  if (failed_) return;
  failed_ = EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1;
  size_ += bytes.size();
}

// Works once: it marks the stream as failed, so a second call gives none and later updates are
// ignored.
std::optional<FileDigest> DigestStream::finish() {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (failed_ || EVP_DigestFinal_ex(ctx_, bytes, &length) != 1) return std::nullopt;
  failed_ = true;  // finished: nothing more is fed
  FileDigest digest;
  digest.size = size_;
  static const char kHex[] = "0123456789abcdef";
  // Each byte becomes two lowercase digits, high half first: 171 gives 10 and 11, "ab".
  for (unsigned int i = 0; i < length; ++i) {
    digest.sha256.push_back(kHex[bytes[i] >> 4]);
    digest.sha256.push_back(kHex[bytes[i] & 15]);
  }
  return digest;
}

// Unlike open_tree_file, this follows links, so it digests the regular file a link leads to.
std::optional<FileDigest> digest_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return digest_open(fd.get());
}

// Without `only` each package is taken; an empty list selects none and ends in
// snapshot_empty_fail. Names in `only` that the tree does not know are passed over silently.
Result<SnapshotExport> export_case_snapshot(const std::optional<std::vector<std::string>>& only,
                                            const std::optional<std::string>& project,
                                            const fs::path& out) {
  std::optional<std::string> home = tool_env_var("TEXMFHOME");
  if (!home) return case_unmanaged_fail();
  UserTreeFiles tree_files = collect_user_tree_files(fs::path(*home));
  auto selected = [&](const std::string& name) {
    return !only || std::find(only->begin(), only->end(), name) != only->end();
  };

  std::optional<uint32_t> year = local_texlive_year();
  ordered_json manifest;
  manifest["format"] = "quor-case";
  manifest["version"] = 1;
  manifest["texlive"] = year ? ordered_json(*year) : ordered_json(nullptr);
  manifest["created"] = unix_seconds_now();
  manifest["project"] = project ? ordered_json(*project) : ordered_json(nullptr);
  manifest["packages"] = ordered_json::array();

  SnapshotExport result;
  std::vector<ArchiveEntry> entries;
  // Stays open until the archive is written, as both passes open files relative to it. Without it
  // the loop skips each path and the export ends as empty.
  UniqueFd tree;
  (void)open_folder(fs::path(*home), tree);
  for (const auto& [name, paths] : tree_files) {
    if (!selected(name)) continue;
    ordered_json files = ordered_json::array();
    for (const std::string& path : paths) {
      if (!is_snapshot_path_allowed(path) || !tree) continue;
      // Only a regular file opened beneath the tree without passing a link travels; it is
      // digested here in pieces and read again when it is written.
      struct stat st;
      std::optional<UniqueFd> fd = open_tree_file(tree.get(), path, st);
      if (!fd) continue;
      std::optional<FileDigest> digest = digest_open(fd->get());
      // A file that cannot be digested or is too large is left out of the snapshot; it does not
      // fail the export.
      if (!digest || digest->size > kSnapshotMaxBytes) continue;
      struct stat after;
      // Looks again after digesting: a size that differs from the bytes read means the file
      // changed meanwhile. The values kept for the second pass come from this later look.
      if (::fstat(fd->get(), &after) != 0 || static_cast<uint64_t>(after.st_size) != digest->size) {
        continue;
      }
      ordered_json entry;
      entry["path"] = path;
      entry["size"] = digest->size;
      entry["sha256"] = digest->sha256;
      files.push_back(std::move(entry));
      // Pushed in the order of the manifest, so the archive holds the files as the manifest lists
      // them.
      entries.push_back({path, digest->size, after.st_dev, after.st_ino, after.st_mtim,
                         after.st_ctim});
    }
    if (files.empty()) continue;
    ordered_json package;
    package["name"] = name;
    package["files"] = std::move(files);
    manifest["packages"].push_back(std::move(package));
    result.packages.push_back(name);
  }
  if (result.packages.empty()) return snapshot_empty_fail();
  result.files = entries.size();

  std::string manifest_text;
  try {
    // The strict handler throws on text that is not UTF-8, which a file name may contain. This
    // happens before the temporary file exists, so nothing has to be removed.
    manifest_text = manifest.dump(2, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return write_failed(e.what());
  }

  std::error_code ec;
  if (out.has_parent_path()) {
    fs::create_directories(out.parent_path(), ec);
    if (ec) return write_failed(ec.message());
  }
  fs::path temp;
  // Being in the folder of `out` keeps the later rename within one file system, where it replaces
  // the target in one step.
  int fd = create_temp_beside(out, temp);
  if (fd < 0) return write_failed(last_error().message());
  // The error text is built before the call, so unlink cannot change the errno it came from.
  auto fail_removing = [&](const std::string& text) {
    ::unlink(temp.c_str());
    return write_failed(text);
  };
  std::string err = write_archive(fd, manifest_text, tree.get(), entries);
  // close can report a write error that came late, so it counts as a failure, but it does not hide
  // an earlier one.
  if (::close(fd) != 0 && err.empty()) err = last_error().message();
  if (!err.empty()) return fail_removing(err);
  if (::rename(temp.c_str(), out.c_str()) != 0) return fail_removing(last_error().message());
  result.bytes = fs::file_size(out, ec);
  if (ec) return write_failed(ec.message());
  return result;
}

// The file name is the same for each call in a process, so calls must not overlap;
// handle_case_snapshot holds a CaseBusy around its call.
Result<std::string> export_case_snapshot_task() {
  fs::path archive =
      data_dir() / "case" / ("export-" + std::to_string(::getpid()) + ".quorcase");
  Result<SnapshotExport> exported = export_case_snapshot(std::nullopt, std::nullopt, archive);
  Result<std::string> result = std::string();
  if (!exported) {
    result = exported.fail();
  } else {
    std::string bytes;
    if (std::error_code ec = read_regular_file(archive, bytes, SIZE_MAX - 1)) {
      result = add_detail(new_fail("case.snapshotWriteFailed", "读快照失败：" + ec.message()),
                          ec.message());
    } else {
      result = std::move(bytes);
    }
  }
  std::error_code ignored;
  // Runs after success and failure alike. An error is ignored because the bytes are already in
  // memory or the export has failed anyway.
  fs::remove(archive, ignored);
  return result;
}

// For 2025 this gives "quor-case-2025.quorcase".
std::string snapshot_download_name(std::optional<uint32_t> year) {
  return year ? "quor-case-" + std::to_string(*year) + ".quorcase" : "quor-case.quorcase";
}

Reply handle_case_snapshot(AppState& state, Request&) {
  std::variant<CaseBusy, Reply> guard = case_guard(state);
  if (Reply* refused = std::get_if<Reply>(&guard)) return std::move(*refused);
  Result<std::string> archive = std::string();
  try {
    // Moved into the try block so that it covers the whole export and ends with the block, before
    // the reply is put together.
    CaseBusy busy = std::move(std::get<CaseBusy>(guard));
    archive = export_case_snapshot_task();
  } catch (...) {
    // An exception becomes a 500 with a general failure; the failures the export reports itself go
    // out as 400 below.
    return respond_error(internal_fail(), 500);
  }
  if (!archive) return respond_error(archive.fail(), 400);
  Reply reply;
  reply.status = 200;
  reply.set_header("Content-Type", "application/gzip");
  reply.set_header("Content-Disposition",
                   "attachment; filename=\"" + snapshot_download_name(local_texlive_year()) + "\"");
  reply.body = std::move(*archive);
  return reply;
}

}  // namespace quor
