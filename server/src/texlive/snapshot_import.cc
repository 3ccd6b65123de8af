#include "texlive/snapshot_import.h"

#include <fcntl.h>
#include <stdlib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <system_error>
#include <utility>
#include <variant>

#include "core/app_state.h"
#include "core/beneath.h"
#include "core/datadir.h"
#include "core/fs_util.h"
#include "core/jsonfile.h"
#include "core/jsonlimit.h"
#include "core/paths.h"
#include "core/project.h"
#include "core/queue.h"
#include "core/toolenv.h"
#include "library/tar.h"
#include "library/unpack_child.h"
#include "tex/fontmap.h"
#include "texlive/case_guard.h"
#include "texlive/container.h"
#include "texlive/fontmaps.h"
#include "texlive/root.h"
#include "texlive/snapshot.h"
#include "texlive/tltext.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr auto kLsRDeadline = std::chrono::seconds(120);

Fail snapshot_bad() { return new_fail("case.snapshotBad", "不是 Quor 字盘快照"); }

Fail bad_path(const std::string& path) {
  return add_param(new_fail("case.snapshotBadPath", "快照里有不该放进用户层的文件：" + path),
                   "file", path);
}

Fail corrupt(const std::string& path) {
  return add_param(new_fail("case.snapshotCorrupt", "快照已损坏：" + path + " 对不上"), "file",
                   path);
}

Fail tree_write_failed(const std::string& text) {
  return add_detail(new_fail("case.snapshotWriteFailed", "写入用户层失败：" + text), text);
}

// Reads a manifest as the parser meets it, keeping only what the manifest holds: the time and
// memory it takes grow with the text, whatever its keys and values repeat. The six members of
// the manifest object must each come at most once; in the objects of packages and files a later
// member of the same name counts, and members of other names are passed over.
class ManifestReader final : public nlohmann::json_sax<json> {
 public:
  explicit ManifestReader(SnapshotManifest& out) : out_(out) {}

  // Whether the text held a whole manifest.
  bool complete() const {
    return done_ && (seen_ & kFormat) && (seen_ & kVersion) && (seen_ & kPackages);
  }

  // The values, keys and brackets read, and the bytes of the texts kept in the manifest: the
  // reader's work, which grows with the text.
  uint64_t tokens() const { return tokens_; }
  uint64_t kept_bytes() const { return kept_bytes_; }

  bool null() override { return scalar(Value::kNull); }
  bool boolean(bool) override { return scalar(Value::kOther); }
  bool number_integer(number_integer_t) override { return scalar(Value::kOther); }
  bool number_unsigned(number_unsigned_t value) override {
    number_ = value;
    return scalar(Value::kUnsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::kOther); }
  bool string(string_t& value) override {
    text_ = &value;
    return scalar(Value::kString);
  }
  bool binary(binary_t&) override { return scalar(Value::kOther); }

  bool start_object(std::size_t) override {
    ++tokens_;
    if (++depth_ > kMaxJsonNesting) return false;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    return open_container(/*array=*/false);
  }
  bool start_array(std::size_t) override {
    ++tokens_;
    if (++depth_ > kMaxJsonNesting) return false;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    return open_container(/*array=*/true);
  }
  bool key(string_t& name) override {
    ++tokens_;
    if (skip_ > 0) return true;
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close_container(); }
  bool end_array() override { return close_container(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Level { kTop, kPackages, kPackage, kFiles, kFile };
  enum class Value { kNull, kUnsigned, kString, kOther, kObject, kArray };
  static constexpr unsigned kFormat = 1, kVersion = 2, kTexlive = 4, kCreated = 8, kProject = 16,
                            kPackages = 32;

  // A package or file member that a later one of the same name replaces.
  template <class T>
  struct Member {
    std::optional<T> value;
    bool seen = false;
    void set(std::optional<T> given) {
      seen = true;
      value = std::move(given);
    }
  };
  struct PackageDraft {
    Member<std::string> name;
    bool files_seen = false;
    bool files_bad = false;
    std::vector<SnapshotFile> files;
  };
  struct FileDraft {
    Member<std::string> path;
    Member<uint64_t> size;
    Member<std::string> sha256;
  };

  std::optional<std::string> string_value(Value kind) const {
    return kind == Value::kString ? std::optional<std::string>(std::move(*text_)) : std::nullopt;
  }

  // A value that is not a container, or the opening of one (then `skip_` passes over it when it
  // is not read); false ends the parse.
  bool scalar(Value kind) {
    ++tokens_;
    if (skip_ > 0) return true;
    if (levels_.empty()) return false;  // the manifest is an object
    switch (levels_.back()) {
      case Level::kTop:
        return top_member(kind);
      case Level::kPackages:
        return false;  // a package is an object
      case Level::kPackage:
        if (key_ == "name") {
          package_.name.set(string_value(kind));
        } else if (key_ == "files") {
          package_.files_seen = true;
          package_.files_bad = true;
          package_.files.clear();
        }
        return begin_skip(kind);
      case Level::kFiles:
        package_.files_bad = true;
        return begin_skip(kind);
      case Level::kFile:
        if (key_ == "path") {
          file_.path.set(string_value(kind));
        } else if (key_ == "sha256") {
          file_.sha256.set(string_value(kind));
        } else if (key_ == "size") {
          file_.size.set(kind == Value::kUnsigned ? std::optional<uint64_t>(number_) : std::nullopt);
        }
        return begin_skip(kind);
    }
    return false;
  }

  // A container that is not read is passed over whole.
  bool begin_skip(Value kind) {
    if (kind == Value::kObject || kind == Value::kArray) skip_ = 1;
    return true;
  }

  bool top_member(Value kind) {
    static constexpr std::pair<std::string_view, unsigned> kKeys[] = {
        {"format", kFormat},   {"version", kVersion}, {"texlive", kTexlive},
        {"created", kCreated}, {"project", kProject}, {"packages", kPackages}};
    unsigned bit = 0;
    for (const auto& [name, flag] : kKeys) {
      if (key_ == name) bit = flag;
    }
    if (bit == 0) return begin_skip(kind);
    if (seen_ & bit) return false;  // a member given twice
    seen_ |= bit;
    switch (bit) {
      case kFormat:
        if (kind != Value::kString) return false;
        out_.format = std::move(*text_);
        return true;
      case kVersion:
        if (kind != Value::kUnsigned || number_ > std::numeric_limits<uint32_t>::max()) return false;
        out_.version = static_cast<uint32_t>(number_);
        return true;
      case kTexlive:
        if (kind == Value::kNull) return true;
        if (kind != Value::kUnsigned || number_ > std::numeric_limits<uint32_t>::max()) return false;
        out_.texlive = static_cast<uint32_t>(number_);
        return true;
      case kCreated:
        if (kind != Value::kUnsigned) return false;
        out_.created = number_;
        return true;
      case kProject:
        if (kind == Value::kNull) return true;
        if (kind != Value::kString) return false;
        out_.project = std::move(*text_);
        return true;
      case kPackages:
        if (kind != Value::kArray) return false;
        levels_.push_back(Level::kPackages);
        return true;
    }
    return false;
  }

  bool open_container(bool array) {
    const Value kind = array ? Value::kArray : Value::kObject;
    if (levels_.empty()) {
      if (array || done_) return false;
      levels_.push_back(Level::kTop);
      return true;
    }
    switch (levels_.back()) {
      case Level::kTop:
        return top_member(kind);
      case Level::kPackages:
        if (array) return false;
        package_ = PackageDraft{};
        levels_.push_back(Level::kPackage);
        return true;
      case Level::kPackage:
        if (key_ == "files" && array) {
          package_.files_seen = true;
          package_.files_bad = false;
          package_.files.clear();
          levels_.push_back(Level::kFiles);
          return true;
        }
        return scalar(kind);
      case Level::kFiles:
        if (array) return scalar(kind);
        file_ = FileDraft{};
        levels_.push_back(Level::kFile);
        return true;
      case Level::kFile:
        return scalar(kind);
    }
    return false;
  }

  bool close_container() {
    ++tokens_;
    --depth_;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    Level level = levels_.back();
    levels_.pop_back();
    switch (level) {
      case Level::kTop:
        done_ = true;
        return true;
      case Level::kPackages:
      case Level::kFiles:
        return true;
      case Level::kPackage:
        if (!package_.name.value || !package_.files_seen || package_.files_bad) return false;
        kept_bytes_ += package_.name.value->size();
        out_.packages.push_back(
            SnapshotPackage{std::move(*package_.name.value), std::move(package_.files)});
        return true;
      case Level::kFile:
        if (!file_.path.value || !file_.size.value || !file_.sha256.value) {
          package_.files_bad = true;
          package_.files.clear();
        } else if (!package_.files_bad) {
          kept_bytes_ += file_.path.value->size() + file_.sha256.value->size();
          package_.files.push_back(SnapshotFile{std::move(*file_.path.value), *file_.size.value,
                                                std::move(*file_.sha256.value)});
        }
        return true;
    }
    return false;
  }

  SnapshotManifest& out_;
  std::vector<Level> levels_;
  std::string key_;
  std::string* text_ = nullptr;
  uint64_t number_ = 0;
  unsigned seen_ = 0;
  size_t depth_ = 0;
  size_t skip_ = 0;  // the depth inside a value passed over
  bool done_ = false;
  PackageDraft package_;
  FileDraft file_;
  uint64_t tokens_ = 0;
  uint64_t kept_bytes_ = 0;
};

// The work done on snapshots in this process.
struct WorkCounters {
  std::atomic<uint64_t> manifest_bytes{0};
  std::atomic<uint64_t> digests{0};
  std::atomic<uint64_t> digested_bytes{0};
  std::atomic<uint64_t> manifest_tokens{0};
  std::atomic<uint64_t> manifest_kept_bytes{0};
  std::atomic<uint64_t> folders{0};
  std::atomic<uint64_t> records{0};
  std::atomic<uint64_t> copied_bytes{0};
};
WorkCounters& work_counters() {
  static WorkCounters counters;
  return counters;
}

// The manifest of `input` (a JSON text as nlohmann reads it), or none.
template <class Input>
std::optional<SnapshotManifest> read_manifest(Input&& input) {
  SnapshotManifest manifest;
  ManifestReader reader(manifest);
  bool parsed = json::sax_parse(std::forward<Input>(input), &reader, nlohmann::json::input_format_t::json,
                                /*strict=*/true);
  work_counters().manifest_tokens += reader.tokens();
  work_counters().manifest_kept_bytes += reader.kept_bytes();
  if (!parsed || !reader.complete()) return std::nullopt;
  return manifest;
}

// The components of a path of the user tree ("" and "." left out).
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") components.push_back(component);
    start = end + 1;
  }
  return components;
}

// The temporary sibling a file is copied to before it gets its name.
std::string import_sibling(const std::string& name) {
  std::string base = name.empty() || !is_valid_utf8(name) ? std::string("f") : name;
  return "." + base + ".quor-import";
}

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
    work_counters().copied_bytes += bytes.size();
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

// Size and SHA-256 of the regular file `rel` beneath `tree`, reached without passing a link.
std::optional<FileDigest> digest_in_tree(int tree, const std::string& rel) {
  UniqueFd fd;
  if (open_beneath_no_links(tree, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, fd)) {
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  ++work_counters().digests;
  std::optional<FileDigest> digest = digest_fd(fd.get());
  if (digest) work_counters().digested_bytes += digest->size;
  return digest;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::optional<SnapshotManifest> parse_snapshot_manifest(std::string_view text) {
  return read_manifest(text);
}

Status check_snapshot_path(std::string_view path) {
  if (path.size() > kSnapshotMaxPathBytes) {
    // The path is named by its beginning, cut where no character is split.
    size_t cut = 100;
    while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;
    const std::string shown = std::string(path.substr(0, cut)) + "…";
    return add_max(add_param(new_fail("case.snapshotBadPath",
                                      "快照里的路径超过上限 " +
                                          std::to_string(kSnapshotMaxPathBytes) + " 字节：" + shown),
                             "file", shown),
                   kSnapshotMaxPathBytes);
  }
  if (path_components(path).size() > kSnapshotMaxDepth) {
    const std::string text(path);
    return add_max(add_param(new_fail("case.snapshotBadPath",
                                      "快照里的路径超过上限 " + std::to_string(kSnapshotMaxDepth) +
                                          " 层：" + text),
                             "file", text),
                   kSnapshotMaxDepth);
  }
  if (!is_snapshot_path_allowed(path)) return bad_path(std::string(path));
  return Ok{};
}

Status check_snapshot_package_count(size_t packages) {
  if (packages <= kSnapshotMaxPackages) return Ok{};
  return add_max(new_fail("case.snapshotBad",
                          "快照里的宏包超过上限 " + std::to_string(kSnapshotMaxPackages) + " 个"),
                 kSnapshotMaxPackages);
}

Status check_snapshot_package(const std::string& name, size_t files,
                              std::set<std::string>& names) {
  if (!valid_package_name(name) || files == 0) return snapshot_bad();
  // A package listed twice would have its second record replace the first, leaving files that
  // no record owns.
  if (!names.insert(name).second) return corrupt(name);
  return Ok{};
}

namespace {

// A text of the child's answer: its length, ":" and its bytes.
void put_text(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// Reads the fields of a child's answer; every read fails once one did.
class AnswerReader {
 public:
  explicit AnswerReader(std::string_view text) : rest_(text) {}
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
    if (stop == std::string_view::npos || stop == 0 || error != std::errc() ||
        at != rest_.data() + stop) {
      ok_ = false;
      return 0;
    }
    rest_.remove_prefix(stop + 1);
    return value;
  }
  std::string_view bytes(uint64_t count) {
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
  std::unordered_map<std::string_view, uint32_t> index;
  for (const SnapshotPackage& package : manifest.packages) {
    out += 'p';
    put_text(out, package.name);
    for (const SnapshotFile& file : package.files) {
      auto [known, added] = index.try_emplace(file.path, static_cast<uint32_t>(index.size()));
      if (added) {
        out += 'f';
        out += std::to_string(file.size);
        out += ' ';
        out += file.sha256;
        put_text(out, file.path);
      }
      out += 'r';
      out += std::to_string(known->second);
      out += ' ';
    }
  }
  return out;
}

Result<CheckedSnapshot> read_snapshot_answer(std::string_view answer) {
  CheckedSnapshot snapshot;
  std::set<std::string> names;
  AnswerReader reader(answer);
  // The package read last is judged once its files are known.
  auto finish_package = [&]() -> Status {
    if (snapshot.packages.empty()) return Ok{};
    const CheckedSnapshot::Package& last = snapshot.packages.back();
    return check_snapshot_package(last.name, last.files.size(), names);
  };
  bool first = true;
  while (reader.more()) {
    switch (reader.tag()) {
      case 'j':
        if (!first) return snapshot_bad();
        snapshot.project = std::string(reader.text());
        break;
      case 'p': {
        if (Status done = finish_package(); !done) return done.fail();
        if (Status count = check_snapshot_package_count(snapshot.packages.size() + 1); !count) {
          return count.fail();
        }
        snapshot.packages.push_back({std::string(reader.text()), {}});
        break;
      }
      case 'f': {
        CheckedSnapshot::File file;
        file.size = reader.number(' ');
        std::string_view sha = reader.bytes(file.sha256.size());
        if (!reader.ok() || !lower_hex(sha)) return snapshot_bad();
        std::copy(sha.begin(), sha.end(), file.sha256.begin());
        file.path = std::string(reader.text());
        if (!reader.ok()) return snapshot_bad();
        if (Status allowed = check_snapshot_path(file.path); !allowed) return allowed.fail();
        snapshot.files.push_back(std::move(file));
        break;
      }
      case 'r': {
        uint64_t at = reader.number(' ');
        if (!reader.ok() || snapshot.packages.empty() || at >= snapshot.files.size()) {
          return snapshot_bad();
        }
        snapshot.packages.back().files.push_back(static_cast<uint32_t>(at));
        break;
      }
      default:
        return snapshot_bad();
    }
    first = false;
  }
  if (!reader.ok()) return snapshot_bad();
  if (Status done = finish_package(); !done) return done.fail();
  return snapshot;
}

Result<CheckedSnapshot> checked_snapshot_of(const SnapshotManifest& manifest) {
  return read_snapshot_answer(snapshot_answer(manifest));
}

SnapshotWork snapshot_work() {
  SnapshotWork work;
  work.manifest_bytes = work_counters().manifest_bytes.load();
  work.digests = work_counters().digests.load();
  work.digested_bytes = work_counters().digested_bytes.load();
  work.manifest_tokens = work_counters().manifest_tokens.load();
  work.manifest_kept_bytes = work_counters().manifest_kept_bytes.load();
  work.folders = work_counters().folders.load();
  work.records = work_counters().records.load();
  work.record_syncs = package_record_flushes();
  work.copied_bytes = work_counters().copied_bytes.load();
  return work;
}

Result<SnapshotManifest> read_snapshot_manifest(const fs::path& unpacked) {
  UniqueFd fd(::open((unpacked / "quor-case.json").c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return snapshot_bad();
  if (static_cast<uint64_t>(st.st_size) > kSnapshotManifestLimit) {
    const uint64_t mb = kSnapshotManifestLimit >> 20;
    return add_max(new_fail("case.snapshotBad",
                            "快照清单 quor-case.json 超过上限 " + std::to_string(mb) + " MB"),
                   mb);
  }
  int duplicate = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      duplicate >= 0 ? ::fdopen(duplicate, "rb") : nullptr, std::fclose);
  if (!file) {
    if (duplicate >= 0) ::close(duplicate);
    return snapshot_bad();
  }
  work_counters().manifest_bytes += static_cast<uint64_t>(st.st_size);
  std::optional<SnapshotManifest> manifest = read_manifest(file.get());
  if (!manifest) return snapshot_bad();
  return std::move(*manifest);
}

Result<SnapshotManifest> check_unpacked_snapshot(const fs::path& unpacked,
                                                 std::optional<uint32_t> local_year) {
  Result<SnapshotManifest> manifest = read_snapshot_manifest(unpacked);
  if (!manifest) return manifest.fail();
  if (manifest->format != "quor-case") return snapshot_bad();
  if (manifest->version > 1) {
    return new_fail("case.snapshotVersion", "快照是更新版本的 Quor 导出的，请先升级");
  }
  if (manifest->texlive && local_year && *local_year != *manifest->texlive) {
    return add_number_param(
        add_number_param(new_fail("case.snapshotYear",
                                  "快照是 TeX Live " + std::to_string(*manifest->texlive) +
                                      " 的，本机是 " + std::to_string(*local_year)),
                         "year", *manifest->texlive),
        "local", *local_year);
  }
  if (Status count = check_snapshot_package_count(manifest->packages.size()); !count) {
    return count.fail();
  }
  UniqueFd texmf(::open((unpacked / "texmf").c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Each file is digested once, however many times the manifest lists it.
  std::unordered_map<std::string, std::optional<FileDigest>> digests;
  std::set<std::string> names;
  for (const SnapshotPackage& package : manifest->packages) {
    if (Status fits = check_snapshot_package(package.name, package.files.size(), names); !fits) {
      return fits.fail();
    }
    for (const SnapshotFile& file : package.files) {
      if (Status allowed = check_snapshot_path(file.path); !allowed) return allowed.fail();
      auto [known, added] = digests.try_emplace(file.path);
      if (added && texmf) known->second = digest_in_tree(texmf.get(), file.path);
      const std::optional<FileDigest>& digest = known->second;
      if (!digest || digest->size != file.size || digest->sha256 != file.sha256) {
        return corrupt(file.path);
      }
    }
  }
  return manifest;
}

Status check_snapshot_in_child(const fs::path& unpacked, std::string_view argument,
                               std::string& answer) {
  std::optional<uint32_t> local_year;
  uint32_t year = 0;
  if (auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), year);
      error == std::errc() && end == argument.data() + argument.size()) {
    local_year = year;
  }
  Result<SnapshotManifest> checked = check_unpacked_snapshot(unpacked, local_year);
  if (!checked) return checked.fail();
  answer = snapshot_answer(*checked);
  return Ok{};
}

Result<CheckedSnapshot> unpack_case_snapshot(std::string_view archive, const fs::path& temp,
                                             const fs::path& program, std::string* body) {
  // A snapshot is always a tar archive. Anything else would be unpacked as one single file,
  // up to the whole size limit, only to be refused for its missing manifest afterwards.
  if (!starts_with_tar_header(archive)) return snapshot_bad();
  const fs::path unpacked = temp / "snapshot";
  if (::mkdir(unpacked.c_str(), 0700) != 0) return tree_write_failed(last_error().message());
  // The child unpacks and checks the manifest and every file it lists; the year it compares
  // with is the one this process knows.
  std::optional<uint32_t> local = local_texlive_year();
  std::string answer;
  UnpackChildOptions options;
  options.argument = local ? std::to_string(*local) : std::string("-");
  options.program = program;
  options.answer = &answer;
  // An upload that waits for a slot holds its file, not its bytes: a body handed over goes once
  // it is written.
  Status done = body != nullptr
                    ? unpack_upload(UnpackKind::kSnapshot, std::move(*body), temp / "upload",
                                    unpacked, options)
                    : unpack_upload(UnpackKind::kSnapshot, archive, temp / "upload", unpacked,
                                    options);
  if (!done) {
    const std::string& code = done.fail().code;
    if (code == "import.notArchive" || code == "import.pdfOnly") return snapshot_bad();
    return done.fail();
  }
  // What the child checked comes back in its answer and is checked again by the same rules; the
  // manifest in the unpacked tree is not read here.
  return read_snapshot_answer(answer);
}

namespace {

// What became of a file a snapshot places.
enum class Placed : uint8_t { kNone, kCopied, kInPlace, kKept };

// Makes the folder `name` in the folder `dir`, or finds it there, and opens it, following no
// link: a link or anything but a folder in its place gives ELOOP or ENOTDIR.
std::error_code make_or_open_folder(int dir, std::string_view name, UniqueFd& out) {
  ++work_counters().folders;
  return make_folders_no_links(dir, name, out);
}

// Places the files `order` lists (indexes into snapshot.files, sorted by their paths' components,
// so that the files of each folder come together) into the tree open as `tree`, from the
// unpacked tree open as `source`; what became of each goes to `placed`. The folders on the way
// are held open as a chain from the tree's top, each made or opened once.
Status place_files(const CheckedSnapshot& snapshot, const std::vector<uint32_t>& order,
                   const std::vector<std::vector<std::string_view>>& components, int tree,
                   int source, std::vector<Placed>& placed, uint64_t& copied) {
  struct Open {
    std::string_view name;
    UniqueFd fd;  // none where a link or a non-folder stands: nothing beneath is placed
  };
  std::vector<Open> chain;
  for (uint32_t index : order) {
    const CheckedSnapshot::File& file = snapshot.files[index];
    const std::vector<std::string_view>& parts = components[index];
    const size_t folders = parts.size() - 1;
    size_t same = 0;
    while (same < chain.size() && same < folders && chain[same].name == parts[same]) ++same;
    chain.resize(same);
    for (size_t i = same; i < folders; ++i) {
      UniqueFd opened;
      if (chain.empty() || chain.back().fd) {
        int at = chain.empty() ? tree : chain.back().fd.get();
        if (std::error_code err = make_or_open_folder(at, parts[i], opened)) {
          if (err.value() != ELOOP && err.value() != ENOTDIR) {
            return tree_write_failed(err.message());
          }
        }
      }
      chain.push_back({parts[i], std::move(opened)});
    }
    // A link (or a file) where a folder belongs keeps the file out, like anything else in its
    // place.
    if (!chain.empty() && !chain.back().fd) {
      placed[index] = Placed::kKept;
      continue;
    }
    const int dir = chain.empty() ? tree : chain.back().fd.get();
    const std::string name(parts.back());
    const std::string_view sha(file.sha256.data(), file.sha256.size());
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      // Whatever stands there stays: the same content is the file in place, anything else
      // (other content, a folder, a link, a file that cannot be read) is kept as it is.
      std::optional<FileDigest> there = digest_in_tree(dir, name);
      placed[index] = there && there->sha256 == sha ? Placed::kInPlace : Placed::kKept;
      continue;
    }
    std::string sibling = import_sibling(name);
    ::unlinkat(dir, sibling.c_str(), 0);  // a leftover of an interrupted import
    std::error_code error;
    switch (copy_checked_file(source, file, dir, sibling, error)) {
      case Copied::kDone:
        break;
      case Copied::kDiffers:
        // The unpacked file is no longer the one that was checked: nothing of it stays.
        return corrupt(file.path);
      case Copied::kWriteFailed:
        return tree_write_failed(error.message());
    }
    bool taken = false;
    if (std::error_code err = rename_no_replace(dir, sibling, name, taken)) {
      return tree_write_failed(err.message());
    }
    placed[index] = taken ? Placed::kKept : Placed::kCopied;
    if (!taken) ++copied;
  }
  return Ok{};
}

}  // namespace

Result<SnapshotImport> place_case_snapshot(const CheckedSnapshot& snapshot, const fs::path& temp,
                                           const fs::path& user_tree) {
  UserTreeFiles existing = collect_user_tree_files(user_tree);
  SnapshotImport result;
  result.project = snapshot.project;
  std::vector<const CheckedSnapshot::Package*> to_import;
  const fs::path unpacked = temp / "snapshot" / "texmf";
  for (const CheckedSnapshot::Package& package : snapshot.packages) {
    if (existing.contains(package.name)) {
      result.skipped.push_back(package.name);
    } else {
      to_import.push_back(&package);
    }
  }
  std::set<std::string> owned;
  for (const auto& [name, paths] : existing) owned.insert(paths.begin(), paths.end());

  // The files to place, each once however many packages list it, in the order of their paths.
  std::vector<std::vector<std::string_view>> components(snapshot.files.size());
  std::vector<uint32_t> order;
  for (const CheckedSnapshot::Package* package : to_import) {
    for (uint32_t index : package->files) {
      if (!components[index].empty()) continue;
      components[index] = path_components(snapshot.files[index].path);
      if (components[index].empty()) return bad_path(snapshot.files[index].path);
      order.push_back(index);
    }
  }
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return components[a] < components[b]; });

  std::error_code tree_ec;
  fs::create_directories(user_tree, tree_ec);
  std::vector<Placed> placed(snapshot.files.size(), Placed::kNone);
  Status done = Ok{};
  if (!to_import.empty()) {
    UniqueFd tree;
    UniqueFd source;
    if (std::error_code err = open_folder(user_tree, tree)) return tree_write_failed(err.message());
    if (std::error_code err = open_folder(unpacked, source)) return tree_write_failed(err.message());
    done = place_files(snapshot, order, components, tree.get(), source.get(), placed, result.files);
  }
  // The records, each written without a flush of its own, then flushed together. After a
  // failure, the packages whose files were all placed still get theirs.
  std::vector<bool> recorded(snapshot.files.size(), false);
  for (const CheckedSnapshot::Package* package : to_import) {
    if (!done && std::any_of(package->files.begin(), package->files.end(),
                             [&](uint32_t index) { return placed[index] == Placed::kNone; })) {
      continue;
    }
    std::vector<std::string> record;
    for (uint32_t index : package->files) {
      const std::string& path = snapshot.files[index].path;
      switch (placed[index]) {
        case Placed::kCopied:
          // The first package to list a file copied it; for the others it is in place.
          if (!recorded[index] || !owned.contains(path)) record.push_back(path);
          break;
        case Placed::kInPlace:
          if (!owned.contains(path)) record.push_back(path);
          break;
        case Placed::kKept:
        case Placed::kNone:
          result.kept.push_back(path);
          break;
      }
      recorded[index] = true;
    }
    ++work_counters().records;
    if (std::error_code err =
            write_package_record(user_tree, package->name, record, /*sync=*/false)) {
      if (done) done = tree_write_failed(err.message());
      break;
    }
    result.packages.push_back(package->name);
  }
  if (!result.packages.empty()) {
    std::error_code err = sync_package_records(user_tree);
    if (err && done) done = tree_write_failed(err.message());
    refresh_ls_r(user_tree, std::chrono::steady_clock::now() + kLsRDeadline);
  }
  if (!done) return done.fail();
  return result;
}

Result<SnapshotImport> place_case_snapshot(const SnapshotManifest& manifest, const fs::path& temp,
                                           const fs::path& user_tree) {
  Result<CheckedSnapshot> snapshot = checked_snapshot_of(manifest);
  if (!snapshot) return snapshot.fail();
  return place_case_snapshot(*snapshot, temp, user_tree);
}

Result<SnapshotImport> import_case_snapshot(std::string_view archive, const fs::path& temp,
                                            const fs::path& user_tree) {
  Result<CheckedSnapshot> snapshot = unpack_case_snapshot(archive, temp);
  if (!snapshot) return snapshot.fail();
  return place_case_snapshot(*snapshot, temp, user_tree);
}

UnpackedSnapshot::~UnpackedSnapshot() {
  if (temp.empty()) return;
  // The unpacked tree goes under the limits of the child that made it; then only the empty
  // scratch folder is left.
  discard_unpacked(UnpackKind::kSnapshot, upload_bytes, temp / "snapshot");
  remove_tree_by_path(temp);
  // The process's folder goes with its last import; another one's scratch folder keeps it.
  ::rmdir(temp.parent_path().c_str());
}

Result<std::unique_ptr<UnpackedSnapshot>> unpack_snapshot_task(std::string_view archive,
                                                               std::string* body) {
  if (!tool_env_var("TEXMFHOME")) return case_unmanaged_fail();
  // The scratch folders of a process lie in import-<pid>, which the start-up housekeeping
  // removes once the process is gone.
  fs::path parent = data_dir() / "case" / ("import-" + std::to_string(::getpid()));
  std::string pattern;
  std::string error;
  // Another import of this process may remove the folder between its making and the mkdtemp.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    pattern = (parent / "XXXXXX").string();
    if (!ec && ::mkdtemp(pattern.data()) != nullptr) {
      error.clear();
      break;
    }
    error = ec ? ec.message() : last_error().message();
  }
  if (!error.empty()) {
    return add_detail(new_fail("case.snapshotWriteFailed", "建临时目录失败：" + error), error);
  }
  auto unpacked = std::make_unique<UnpackedSnapshot>();
  unpacked->temp = pattern;
  unpacked->upload_bytes = archive.size();
  Result<CheckedSnapshot> snapshot =
      unpack_case_snapshot(archive, unpacked->temp, unpack_child_program(), body);
  if (!snapshot) return snapshot.fail();
  unpacked->snapshot = std::move(*snapshot);
  return unpacked;
}

Result<SnapshotImport> place_snapshot_task(AppState& state, const UnpackedSnapshot& unpacked) {
  std::optional<std::string> home = tool_env_var("TEXMFHOME");
  if (!home) return case_unmanaged_fail();
  Result<SnapshotImport> imported =
      place_case_snapshot(unpacked.snapshot, unpacked.temp, fs::path(*home));
  if (!imported || imported->packages.empty()) return imported;

  refresh_font_map();
  FontMapsOutcome maps = setup_case_font_maps();
  if (const std::string* failure = std::get_if<std::string>(&maps)) {
    std::fprintf(stderr, "[case] 导入快照后登记字体映射失败：%s\n", failure->c_str());
  }
  {
    std::lock_guard lock(state.queue_mutex);
    bool changed = false;
    for (const std::string& name : imported->packages) {
      changed |= state.queue.queue.packages.erase(name) > 0;
    }
    if (changed) save_queue(state.queue);
  }
  imported->packages = sorted(std::move(imported->packages));
  return imported;
}

Result<SnapshotImport> import_snapshot_task(AppState& state, std::string_view archive) {
  Result<std::unique_ptr<UnpackedSnapshot>> unpacked = unpack_snapshot_task(archive);
  if (!unpacked) return unpacked.fail();
  return place_snapshot_task(state, **unpacked);
}

Reply import_snapshot_reply(AppState& state, std::string_view archive, std::string* body) {
  // Refused at once while the user's own TeX is in use or another operation runs; the flag is
  // not held while the archive is unpacked and checked, only while the tree changes.
  if (std::variant<CaseBusy, Reply> early = case_guard(state); std::holds_alternative<Reply>(early)) {
    return std::move(std::get<Reply>(early));
  }
  Result<SnapshotImport> imported = SnapshotImport{};
  try {
    Result<std::unique_ptr<UnpackedSnapshot>> unpacked = unpack_snapshot_task(archive, body);
    if (!unpacked) return respond_error(unpacked.fail(), unpack_fail_status(unpacked.fail()));
    std::variant<CaseBusy, Reply> guard = case_guard(state);
    if (Reply* refused = std::get_if<Reply>(&guard)) return std::move(*refused);
    CaseBusy busy = std::move(std::get<CaseBusy>(guard));
    imported = place_snapshot_task(state, **unpacked);
  } catch (...) {
    return respond_error(internal_fail(), 500);
  }
  if (!imported) return respond_error(imported.fail(), 400);
  ordered_json reply;
  reply["packages"] = imported->packages;
  reply["skipped"] = imported->skipped;
  reply["files"] = imported->files;
  reply["kept"] = imported->kept;
  reply["project"] = imported->project ? ordered_json(*imported->project) : ordered_json(nullptr);
  return json_reply(200, dump_json(reply));
}

Reply handle_case_snapshot_import(AppState& state, Request& request) {
  return import_snapshot_reply(state, request.body, &request.body);
}

Reply handle_project_snapshot_import(AppState& state, Request& request) {
  const std::string* id = request.path_param("id");
  std::shared_ptr<Project> project = id ? find_project(state, *id) : nullptr;
  if (!project) return respond_error(project_not_found(), 404);
  const std::string* path = request.query_param("path");
  if (!path) {
    return respond_error(add_param(new_fail("request.missingParam", "缺少 path"), "names", "path"),
                         400);
  }
  if (!path->ends_with(".quorcase")) return respond_error(snapshot_bad(), 400);
  Result<fs::path> file = safe_project_path(project->root, *path);
  if (!file) return respond_error(file.fail(), 400);
  std::string archive;
  if (std::error_code ec = read_regular_file(*file, archive, kSnapshotBodyLimit)) {
    return respond_error(
        add_detail(new_fail("file.readFailed", "读取失败: " + ec.message()), ec.message()), 400);
  }
  return import_snapshot_reply(state, archive, &archive);
}

}  // namespace quor
