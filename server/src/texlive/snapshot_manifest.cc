/*
 * Turns the text of quor-case.json into a SnapshotManifest and holds an unpacked snapshot against
 * it. Text from memory or from an open file goes through one streaming parse, whose callbacks fill
 * the manifest directly, without a JSON tree in between. The check of an unpacked tree reads the
 * manifest first, then compares format, version, year and package count, and only then walks the
 * packages and digests their files. The first failing check ends the walk and gives its failure.
 * The work done along the way is added to counters shared by the whole process.
 */
#include "texlive/snapshot_manifest.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/beneath.h"
#include "core/fs_util.h"
#include "core/jsonfile.h"
#include "core/jsonlimit.h"
#include "texlive/container.h"
#include "texlive/snapshot.h"
#include "texlive/tltext.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// Reads a manifest as the parser meets it, keeping only what the manifest holds: the time and
// memory it takes grow with the text, whatever its keys and values repeat. The six members of
// the manifest object must each come at most once; in the objects of packages and files a later
// member of the same name counts, and members of other names are passed over.
class ManifestReader final : public nlohmann::json_sax<json> {
 public:
  // `out` is filled while the parse runs and must outlive the reader. A parse that fails leaves it
  // partly filled, so its content counts only when sax_parse returned true and complete() holds.
  explicit ManifestReader(SnapshotManifest& out) : out_(out) {}

  // Whether the text held a whole manifest.
  bool complete() const {
    // Only three members are required: an object `{}` parses well but is not complete. A bit in
    // seen_ also vouches for the type, since a member of the wrong type ends the parse in
    // top_member.
    return done_ && (seen_ & kFormat) && (seen_ & kVersion) && (seen_ & kPackages);
  }

  // The values, keys and brackets read, and the bytes of the texts kept in the manifest: the
  // reader's work, which grows with the text.
  uint64_t tokens() const { return tokens_; }
  uint64_t kept_bytes() const { return kept_bytes_; }

  bool null() override { return scalar(Value::kNull); }
  bool boolean(bool) override { return scalar(Value::kOther); }
  bool number_integer(number_integer_t) override { return scalar(Value::kOther); }
  // Only whole numbers without a sign come here. The parser hands -1 to number_integer and 1.0 to
  // number_float, so both count as kOther and are refused where a size, version or year belongs.
  bool number_unsigned(number_unsigned_t value) override {
    number_ = value;
    return scalar(Value::kUnsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::kOther); }
  // The text stays in the parser's buffer and is moved out only if a member wants it, so a string
  // in a passed-over value costs no copy.
  bool string(string_t& value) override {
    text_ = &value;
    return scalar(Value::kString);
  }
  bool binary(binary_t&) override { return scalar(Value::kOther); }

  bool start_object(std::size_t) override {
    ++tokens_;
    // Counted before the skip test, so that nesting inside passed-over values is bounded too.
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
    // Keys inside a passed-over value mean nothing here. Once it ends, the next key of the
    // enclosing object overwrites key_.
    if (skip_ > 0) return true;
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close_container(); }
  bool end_array() override { return close_container(); }
  // Returning false makes sax_parse report failure by its result; malformed text raises no
  // exception from here.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The containers being read, one entry on levels_ for each that is open. A passed-over container
  // gets no level and is followed by skip_ alone.
  enum class Level { kTop, kPackages, kPackage, kFiles, kFile };
  enum class Value { kNull, kUnsigned, kString, kOther, kObject, kArray };
  static constexpr unsigned kFormat = 1, kVersion = 2, kTexlive = 4, kCreated = 8, kProject = 16,
                            kPackages = 32;

  // A package or file member that a later one of the same name replaces.
  template <class T>
  struct Member {
    std::optional<T> value;
    bool seen = false;
    // Replaces even a good value by none: after "size": 5, a later "size": "x" leaves the file
    // without a size, while the reverse order leaves it with 5.
    void set(std::optional<T> given) {
      seen = true;
      value = std::move(given);
    }
  };
  struct PackageDraft {
    Member<std::string> name;
    bool files_seen = false;
    // Set when "files" is not an array or an entry of it is not a whole file. It does not end the
    // parse at once, because a later "files" array of the same package may still replace the list.
    bool files_bad = false;
    std::vector<SnapshotFile> files;
  };
  struct FileDraft {
    Member<std::string> path;
    Member<uint64_t> size;
    Member<std::string> sha256;
  };

  std::optional<std::string> string_value(Value kind) const {
    // Moves the text out of the parser's buffer, so it may be called only once for each string.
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
          // An array never reaches this branch, as open_container takes it first. Whatever else
          // "files" holds voids the list collected so far.
          package_.files_seen = true;
          package_.files_bad = true;
          package_.files.clear();
        }
        return begin_skip(kind);
      case Level::kFiles:
        // Reached for plain values and nested arrays; an object opens a FileDraft instead.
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
    // The 1 stands for the bracket just opened. For an unknown member `[[1]]` skip_ goes 1, 2, 1,
    // 0, and the closing bracket that brings it to 0 returns early in close_container, so no level
    // is popped for it.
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
    // The bit is set whatever the value, so "texlive": null followed by "texlive": 2024 is refused
    // as well.
    if (seen_ & bit) return false;  // a member given twice
    seen_ |= bit;
    switch (bit) {
      case kFormat:
        if (kind != Value::kString) return false;
        out_.format = std::move(*text_);
        return true;
      case kVersion:
        // Checked before the cast, which would otherwise wrap: 4294967297 would become version 1.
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
        // The entries now arrive through open_container, one for each package, until the closing
        // bracket pops this level.
        levels_.push_back(Level::kPackages);
        return true;
    }
    return false;
  }

  bool open_container(bool array) {
    const Value kind = array ? Value::kArray : Value::kObject;
    if (levels_.empty()) {
      // levels_ is empty before the manifest and again after it; done_ tells the two apart, so
      // that a second object cannot start another manifest.
      if (array || done_) return false;
      levels_.push_back(Level::kTop);
      return true;
    }
    switch (levels_.back()) {
      case Level::kTop:
        return top_member(kind);
      case Level::kPackages:
        if (array) return false;
        // A fresh draft keeps nothing of the package before, whose strings and files were moved
        // out.
        package_ = PackageDraft{};
        levels_.push_back(Level::kPackage);
        return true;
      case Level::kPackage:
        // A repeated "files" array starts over from an empty list and clears files_bad, which is
        // how the later member wins whole.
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
    // The stack cannot be empty here: an opening bracket that did not start a skip and did not end
    // the parse pushed a level.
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
        // Judged only at the closing brace, when no later member can change the draft any more. An
        // empty "files" array passes here and is refused later by check_snapshot_package.
        if (!package_.name.value || !package_.files_seen || package_.files_bad) return false;
        kept_bytes_ += package_.name.value->size();
        out_.packages.push_back(
            SnapshotPackage{std::move(*package_.name.value), std::move(package_.files)});
        return true;
      case Level::kFile:
        if (!file_.path.value || !file_.size.value || !file_.sha256.value) {
          package_.files_bad = true;
          // Once one entry is bad the list cannot be used, so its memory is given back and later
          // entries of the same array are dropped.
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
  // text_ and number_ carry a value from its callback to the member that takes it. text_ points
  // into the parser's buffer and holds good only during that callback.
  std::string* text_ = nullptr;
  uint64_t number_ = 0;
  unsigned seen_ = 0;
  // Open containers of both kinds: between callbacks depth_ equals levels_.size() plus skip_.
  size_t depth_ = 0;
  size_t skip_ = 0;  // the depth inside a value passed over
  bool done_ = false;
  PackageDraft package_;
  FileDraft file_;
  uint64_t tokens_ = 0;
  uint64_t kept_bytes_ = 0;
};



// The manifest of `input` (a JSON text as nlohmann reads it), or none.
template <class Input>
std::optional<SnapshotManifest> read_manifest(Input&& input) {
  SnapshotManifest manifest;
  ManifestReader reader(manifest);
  // Strict parsing refuses anything but white space after the manifest object.
  bool parsed = json::sax_parse(std::forward<Input>(input), &reader, nlohmann::json::input_format_t::json,
                                /*strict=*/true);
  // Counted before the result is looked at, so refused manifests show up in the work too.
  snapshot_work_counters().manifest_tokens += reader.tokens();
  snapshot_work_counters().manifest_kept_bytes += reader.kept_bytes();
  if (!parsed || !reader.complete()) return std::nullopt;
  return manifest;
}

}  // namespace

Fail snapshot_bad_fail() { return new_fail("case.snapshotBad", "不是 Quor 字盘快照"); }

Fail snapshot_bad_path_fail(const std::string& path) {
  return add_param(new_fail("case.snapshotBadPath", "快照里有不该放进用户层的文件：" + path),
                   "file", path);
}

Fail snapshot_corrupt_fail(const std::string& path) {
  return add_param(new_fail("case.snapshotCorrupt", "快照已损坏：" + path + " 对不上"), "file",
                   path);
}

Fail snapshot_write_fail(const std::string& text) {
  return add_detail(new_fail("case.snapshotWriteFailed", "写入用户层失败：" + text), text);
}


SnapshotWorkCounters& snapshot_work_counters() {
  // One set for the process, made on first use. The members are atomic, so callers on different
  // threads may add without a lock.
  static SnapshotWorkCounters counters;
  return counters;
}

// The components of a path of the user tree ("" and "." left out).
std::vector<std::string_view> snapshot_path_components(std::string_view path) {
  // The components are views into `path`, so the text behind it must outlive them. ".." is kept as
  // a component like any other name.
  std::vector<std::string_view> components;
  // For "a//./b" the pieces are "a", "", "." and "b", of which "a" and "b" stay. After the last
  // piece start is one past the size and the loop ends; an empty path gives no component.
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") components.push_back(component);
    start = end + 1;
  }
  return components;
}

// Size and SHA-256 of the regular file `rel` beneath `tree`, reached without passing a link.
std::optional<FileDigest> digest_in_tree(int tree, const std::string& rel) {
  UniqueFd fd;
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open. What was opened is judged
  // afterwards by fstat on the descriptor itself, so the file tested is the file read.
  if (open_beneath_no_links(tree, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, fd)) {
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  ++snapshot_work_counters().digests;
  std::optional<FileDigest> digest = digest_fd(fd.get());
  if (digest) snapshot_work_counters().digested_bytes += digest->size;
  return digest;
}

std::optional<SnapshotManifest> parse_snapshot_manifest(std::string_view text) {
  return read_manifest(text);
}

Status check_snapshot_path(std::string_view path) {
  // Length comes first because the failures further down repeat the whole path; past this point
  // that is at most kSnapshotMaxPathBytes.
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
  if (snapshot_path_components(path).size() > kSnapshotMaxDepth) {
    const std::string text(path);
    return add_max(add_param(new_fail("case.snapshotBadPath",
                                      "快照里的路径超过上限 " + std::to_string(kSnapshotMaxDepth) +
                                          " 层：" + text),
                             "file", text),
                   kSnapshotMaxDepth);
  }
  if (!is_snapshot_path_allowed(path)) return snapshot_bad_path_fail(std::string(path));
  return Ok{};
}

UnpackLimits snapshot_unpack_limits() {
  UnpackLimits limits = kSnapshotLimits;
  limits.max_folders = kSnapshotMaxFolders;
  limits.too_many_folders = [] {
    return add_max(new_fail("case.snapshotBad",
                            "快照里的文件夹超过上限 " + std::to_string(kSnapshotMaxFolders) + " 个"),
                   kSnapshotMaxFolders);
  };
  return limits;
}

Status check_snapshot_package_count(size_t packages) {
  if (packages <= kSnapshotMaxPackages) return Ok{};
  return add_max(new_fail("case.snapshotBad",
                          "快照里的宏包超过上限 " + std::to_string(kSnapshotMaxPackages) + " 个"),
                 kSnapshotMaxPackages);
}

Status check_snapshot_package(const std::string& name, size_t files,
                              std::set<std::string>& names) {
  // A refused name is not added to `names`. The caller passes the same set for all packages of one
  // manifest, or repeats go unnoticed.
  if (!valid_package_name(name) || files == 0) return snapshot_bad_fail();
  // A package listed twice would have its second record replace the first, leaving files that
  // no record owns.
  if (!names.insert(name).second) return snapshot_corrupt_fail(name);
  return Ok{};
}

SnapshotWork snapshot_work() {
  // Each counter is loaded on its own, so while an import runs the values may belong to slightly
  // different moments.
  SnapshotWork work;
  work.manifest_bytes = snapshot_work_counters().manifest_bytes.load();
  work.digests = snapshot_work_counters().digests.load();
  work.digested_bytes = snapshot_work_counters().digested_bytes.load();
  work.manifest_tokens = snapshot_work_counters().manifest_tokens.load();
  work.manifest_kept_bytes = snapshot_work_counters().manifest_kept_bytes.load();
  work.folders = snapshot_work_counters().folders.load();
  work.records = snapshot_work_counters().records.load();
  work.record_syncs = package_record_flushes();
  work.copied_bytes = snapshot_work_counters().copied_bytes.load();
  work.answer_bytes = snapshot_work_counters().answer_bytes.load();
  work.answer_records = snapshot_work_counters().answer_records.load();
  return work;
}

Result<SnapshotManifest> read_snapshot_manifest(const fs::path& unpacked) {
  UniqueFd fd(::open((unpacked / "quor-case.json").c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return snapshot_bad_fail();
  // Refused by size before a byte is parsed; a file of exactly the limit is still read.
  if (static_cast<uint64_t>(st.st_size) > kSnapshotManifestLimit) {
    const uint64_t mb = kSnapshotManifestLimit >> 20;
    return add_max(new_fail("case.snapshotBad",
                            "快照清单 quor-case.json 超过上限 " + std::to_string(mb) + " MB"),
                   mb);
  }
  // fclose closes the descriptor its stream holds, and UniqueFd closes its own. The duplicate
  // gives each one to close, so none is closed twice.
  int duplicate = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      duplicate >= 0 ? ::fdopen(duplicate, "rb") : nullptr, std::fclose);
  if (!file) {
    // When fdopen fails the duplicate still belongs to this function, and no stream exists that
    // would close it.
    if (duplicate >= 0) ::close(duplicate);
    return snapshot_bad_fail();
  }
  snapshot_work_counters().manifest_bytes += static_cast<uint64_t>(st.st_size);
  std::optional<SnapshotManifest> manifest = read_manifest(file.get());
  if (!manifest) return snapshot_bad_fail();
  return std::move(*manifest);
}

Result<SnapshotManifest> check_unpacked_snapshot(const fs::path& unpacked,
                                                 std::optional<uint32_t> local_year) {
  Result<SnapshotManifest> manifest = read_snapshot_manifest(unpacked);
  if (!manifest) return manifest.fail();
  if (manifest->format != "quor-case") return snapshot_bad_fail();
  if (manifest->version > 1) {
    return new_fail("case.snapshotVersion", "快照是更新版本的 Quor 导出的，请先升级");
  }
  // Compared only when both years are known: a snapshot of 2024 is refused on a machine with 2025,
  // but one without a year goes on.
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
  // A missing "texmf" is not reported here. Every lookup then stays without a digest, and the
  // first listed file is named as corrupt.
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
      // The path rules come before the digest, so a path they refuse is never opened.
      if (Status allowed = check_snapshot_path(file.path); !allowed) return allowed.fail();
      // The entry starts out empty and stays so when the file cannot be digested, so a failed
      // digest is remembered as well.
      auto [known, added] = digests.try_emplace(file.path);
      if (added && texmf) known->second = digest_in_tree(texmf.get(), file.path);
      const std::optional<FileDigest>& digest = known->second;
      // Every listing is compared, even when its digest was already known: if two packages give
      // sizes 10 and 12 for one path, at least one of them fails here.
      if (!digest || digest->size != file.size || digest->sha256 != file.sha256) {
        return snapshot_corrupt_fail(file.path);
      }
    }
  }
  return manifest;
}

}  // namespace quor
