#include "library/unpack.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <dirent.h>
#include <sodium.h>

#include <utf8proc.h>

#include "core/fs_util.h"
#include "core/paths.h"

namespace quor {

namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

// The key under which two paths collide: composed (NFC), then every code point lower-cased.
std::string case_key(std::string_view text) {
  // ASCII text is its own composition, and its letters lower-case as ASCII: the common case
  // needs no pass through Unicode's tables.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string key(text);
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
  }
  std::string valid = lossy_utf8(text);
  utf8proc_uint8_t* composed =
      utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(valid.c_str()));
  std::string source = composed ? reinterpret_cast<const char*>(composed) : valid;
  std::free(composed);
  std::string key;
  key.reserve(source.size());
  for (auto [c, offset] : decode_utf8(source)) {
    utf8proc_uint8_t buffer[4];
    auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)), buffer);
    key.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  }
  return key;
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Makes the folder `name` inside the folder `dir` and opens it (adding one to `made` when it was
// made, and each open to `opened`), without following a link that stands there.
int make_child_folder(int dir, const std::string& name, UnpackCounts& counts,
                      std::error_code& ec, bool may_make = true) {
  if (!may_make) {
    ec = std::make_error_code(std::errc::too_many_links);
    return -1;
  }
  if (::mkdirat(dir, name.c_str(), 0700) == 0) {
    ++counts.folders_made;
  } else if (errno != EEXIST) {
    ec = errno_code();
    return -1;
  }
  ++counts.folders_opened;
  int fd = ::openat(dir, name.c_str(), kFolderFlags);
  if (fd < 0) ec = errno_code();
  return fd;
}

// Opens (creating when missing) the folder `name` inside the folder `dir`, without following a
// link that stands there.
int open_child_folder(int dir, const std::string& name, UnpackCounts& counts,
                      std::error_code& ec, const std::function<bool()>& may_make) {
  ++counts.folders_opened;
  int fd = ::openat(dir, name.c_str(), kFolderFlags);
  if (fd >= 0) return fd;
  if (errno != ENOENT) {
    ec = errno_code();
    return -1;
  }
  return make_child_folder(dir, name, counts, ec, may_make());
}

// Whether openat2 answered ENOSYS once: the kernel lacks it, and folders are walked instead.
std::atomic<bool> no_openat2{false};

// Whether `name` is removed wherever it stands by clean_unpacked, with all below it, when it is
// a folder ("__MACOSX") or whatever it is (".DS_Store").
bool cleaned_folder(const std::string& name) { return name == "__MACOSX" || name == ".DS_Store"; }

// The length of the common beginning of `a` and the first `count` components of `b`.
size_t common_length(const std::vector<std::string>& a, const std::vector<std::string>& b,
                     size_t count) {
  size_t n = 0;
  while (n < a.size() && n < count && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

Fail import_too_big(uint64_t bytes, uint64_t max_bytes) {
  uint64_t mb = bytes >> 20;
  uint64_t max = max_bytes >> 20;
  return add_max(
      add_number_param(new_fail("import.tooBig", "解压后 " + std::to_string(mb) + " MB，超过上限 " +
                                                     std::to_string(max) + " MB"),
                       "mb", mb),
      max);
}

uint64_t work_allowance(uint64_t max_entries) {
  constexpr uint64_t kPerTenThousand = uint64_t{64} << 20;
  uint64_t tens = std::max<uint64_t>(1, max_entries / 10000 + (max_entries % 10000 != 0));
  return tens > UINT64_MAX / kPerTenThousand ? UINT64_MAX : tens * kPerTenThousand;
}

Fail import_too_much_work(uint64_t max_work) {
  uint64_t max = max_work >> 20;
  return add_param(add_max(new_fail("import.tooBig", "文件夹、文件名和记录超过上限 " +
                                                        std::to_string(max) + " MB（不含文件内容）"),
                           max),
                   "limit", "work");
}

UnpackBudget::UnpackBudget(const UnpackLimits& limits, UnpackCounts* counts)
    : limits_(limits), counts_(counts) {
  if (limits_.max_work == 0) limits_.max_work = work_allowance(limits_.max_entries);
}

Status UnpackBudget::draw(Work work, uint64_t count) {
  if (work == Work::kEntry) {
    if (count > limits_.max_entries - std::min(entries_, limits_.max_entries)) {
      uint64_t total = entries_ + std::min(count, UINT64_MAX - entries_);
      std::string message = "文件超过上限 " + std::to_string(limits_.max_entries) + " 个";
      return add_max(add_number_param(new_fail("import.tooMany", message), "count", total),
                     limits_.max_entries);
    }
    entries_ += count;
    if (counts_) counts_->entries = entries_;
    return Ok{};
  }
  uint64_t unit = work == Work::kChunk ? kChunkCost : work == Work::kFolder ? kFolderCost : 1;
  uint64_t bytes = count > UINT64_MAX / unit ? UINT64_MAX : count * unit;
  if (work == Work::kBytes) {
    if (bytes > limits_.max_bytes - std::min(bytes_, limits_.max_bytes)) {
      return import_too_big(bytes_ + std::min(bytes, UINT64_MAX - bytes_), limits_.max_bytes);
    }
    bytes_ += bytes;
    if (counts_) counts_->content = bytes_;
    return Ok{};
  }
  if (bytes > limits_.max_work - std::min(work_, limits_.max_work)) {
    return import_too_much_work(limits_.max_work);
  }
  work_ += bytes;
  if (counts_) counts_->work = work_;
  return Ok{};
}

Status DepthCheck::check(const std::vector<std::string>& parts, bool folder) {
  if (limits_.max_depth <= 0 || parts.empty()) return Ok{};
  const size_t folders = folder ? parts.size() : parts.size() - 1;
  // The folders of the entry that the clean-up leaves, and whether the entry itself stays.
  size_t kept = 0;
  while (kept < folders && !cleaned_folder(parts[kept])) ++kept;
  const std::string& last = parts.back();
  const bool file_stays =
      !folder && kept == folders && last != ".DS_Store" && !last.starts_with("._");
  auto skips = [&](const std::string& name) {
    return limits_.depth_skips != nullptr && limits_.depth_skips(name);
  };
  // The levels that may still be taken away after this entry, and whether they can still grow.
  size_t shared = shared_.size();
  bool capped = capped_;
  bool extend = false;
  if (kept > 0) {
    size_t common = common_length(shared_, parts, kept);
    if (!capped && common == shared_.size()) {
      extend = true;  // still one chain of folders: all of it may be taken away
    } else if (common < shared_.size() && common < kept) {
      shared = common;
      capped = true;
    }
  }
  if (file_stays) {
    shared = std::min(shared, common_length(shared_, parts, folders));
    if (!capped && extend) shared = folders;
    capped = true;
  }
  if (shared < shared_.size() && capped_) {
    // Every entry before lay below the levels given up: they count from here too, up to the
    // first of them that is left out.
    size_t skip = shared;
    while (skip < shared_.size() && !skips(shared_[skip])) ++skip;
    deepest_ = skip < shared_.size() ? skip - shared : deepest_ + (shared_.size() - shared);
  } else if (shared < shared_.size()) {
    // The chain so far: its deepest folder is the deepest entry before.
    size_t skip = shared;
    while (skip < shared_.size() && !skips(shared_[skip])) ++skip;
    deepest_ = skip - shared;
  }
  if (extend) {
    // The chain so far is the beginning of this entry's folders: only the rest is added.
    shared_.insert(shared_.end(), parts.begin() + static_cast<long>(shared_.size()),
                   parts.begin() + static_cast<long>(kept));
  } else {
    shared_.resize(shared);
  }
  capped_ = capped;
  if (!capped_) return Ok{};
  size_t at = shared_.size();
  while (at < kept && !skips(parts[at])) ++at;
  deepest_ = std::max<uint64_t>(deepest_, at > shared_.size() ? at - shared_.size() : 0);
  if (deepest_ > static_cast<uint64_t>(limits_.max_depth)) {
    return limits_.too_deep ? Status(limits_.too_deep())
                            : Status(new_fail("import.tooDeep", "目录太深"));
  }
  return Ok{};
}

PathDigest path_digest(std::string_view text) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char out[16];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  PathDigest digest;
  std::memcpy(&digest.high, out, 8);
  std::memcpy(&digest.low, out + 8, 8);
  return digest;
}

Status CaseSeen::check(std::string_view rel, const UnpackTree& tree) {
  std::string text = lossy_utf8(rel);
  PathDigest exact = path_digest(text);
  auto [it, inserted] = seen_.try_emplace(path_digest(case_key(text)), exact);
  if (inserted || it->second == exact) return Ok{};
  // The path seen first is not kept: it stands in the tree, written under its own name.
  std::vector<std::string> parts;
  for (size_t start = 0; start <= text.size();) {
    size_t slash = std::min(text.find('/', start), text.size());
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  std::string first = tree.find_folded(parts, it->second).value_or(text);
  return add_param(add_param(new_fail("import.caseClash", "压缩包里 " + first + " 和 " + text +
                                                              " 只差大小写，解出来会互相覆盖"),
                             "a", first),
                   "b", text);
}

std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

UnpackTree::UnpackTree(const std::filesystem::path& root, UnpackCounts* counts)
    : root_length_(root.native().size()), counts_(counts ? counts : &own_counts_) {
  root_fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) open_error_ = errno_code();
}

UnpackTree::~UnpackTree() {
  for (const CachedFolder& folder : cached_) ::close(folder.fd);
  if (root_fd_ >= 0) ::close(root_fd_);
}

int UnpackTree::open_beneath(const std::vector<std::string>& parts, size_t count) {
  if (no_openat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  std::string rel;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) rel += '/';
    rel += parts[i];
  }
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  ++counts_->folders_opened;
  long fd = ::syscall(SYS_openat2, root_fd_, rel.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
  return static_cast<int>(fd);
}

int UnpackTree::open_folder(const std::vector<std::string>& parts, size_t count,
                            std::error_code& ec) {
  if (count == 0) {
    int dir = ::dup(root_fd_);
    if (dir < 0) ec = errno_code();
    return dir;
  }
  // The whole path in one call; when it is missing, the deepest folder of it that is present,
  // found by halving, and the missing ones below it made one at a time.
  int dir = open_beneath(parts, count);
  if (dir >= 0) return dir;
  size_t present = 0;
  if (errno == ENOENT) {
    size_t missing = count;  // the shortest length known to be missing
    while (missing - present > 1) {
      size_t middle = present + (missing - present) / 2;
      int fd = open_beneath(parts, middle);
      if (fd >= 0) {
        if (dir >= 0) ::close(dir);
        dir = fd;
        present = middle;
      } else if (errno == ENOENT) {
        missing = middle;
      } else {
        ec = errno_code();
        if (dir >= 0) ::close(dir);
        return -1;
      }
    }
  } else if (errno != ENOSYS && errno != EAGAIN) {
    ec = errno_code();
    return -1;
  }
  if (dir < 0) dir = ::dup(root_fd_);
  if (dir < 0) {
    ec = errno_code();
    return -1;
  }
  // Below what is present: where openat2 answered, every folder is missing and made; without
  // it, each is opened, and made when missing.
  bool missing_below = present > 0 || !no_openat2.load(std::memory_order_relaxed);
  for (size_t i = present; i < count; ++i) {
    int next = missing_below
                   ? make_child_folder(dir, parts[i], *counts_, ec, may_make_folder())
                   : open_child_folder(dir, parts[i], *counts_, ec,
                                       [this] { return may_make_folder(); });
    ::close(dir);
    if (next < 0) return -1;
    dir = next;
  }
  return dir;
}

bool UnpackTree::may_make_folder() {
  if (max_folders_ > 0 && counts_->folders_made - folders_at_limit_ >= max_folders_) {
    folders_refused_ = true;
  }
  return !folders_refused_;
}

std::error_code UnpackTree::check_length(const std::vector<std::string>& parts) const {
  size_t length = root_length_;
  for (const std::string& part : parts) length += 1 + part.size();
  // PATH_MAX counts the terminating NUL.
  if (length >= PATH_MAX) return std::make_error_code(std::errc::filename_too_long);
  return {};
}

std::error_code UnpackTree::make_folder(const std::vector<std::string>& parts) {
  if (open_error_) return open_error_;
  if (auto err = check_length(parts)) return err;
  std::error_code ec;
  int fd = open_folder(parts, parts.size(), ec);
  if (fd >= 0) ::close(fd);
  return ec;
}

int UnpackTree::create_file(const std::vector<std::string>& parts, std::error_code& ec) {
  return open_in_folder(parts, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600, ec);
}

int UnpackTree::open_file(const std::vector<std::string>& parts, std::error_code& ec) {
  int fd = open_in_folder(parts, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, ec);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ec = errno_code();
  } else if (!S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

int UnpackTree::open_in_folder(const std::vector<std::string>& parts, int flags, mode_t mode,
                               std::error_code& ec) {
  if (open_error_) {
    ec = open_error_;
    return -1;
  }
  if (auto err = check_length(parts)) {
    ec = err;
    return -1;
  }
  size_t folders = parts.size() - 1;
  auto hit = std::find_if(cached_.begin(), cached_.end(), [&](const CachedFolder& folder) {
    return folder.parts.size() == folders &&
           std::equal(folder.parts.begin(), folder.parts.end(), parts.begin());
  });
  if (hit == cached_.end()) {
    int dir = open_folder(parts, folders, ec);
    if (dir < 0) return -1;
    if (cached_.size() == kCachedFolders) {
      ::close(cached_.back().fd);
      cached_.pop_back();
    }
    cached_.insert(cached_.begin(),
                   CachedFolder{{parts.begin(), parts.begin() + static_cast<long>(folders)}, dir});
  } else if (hit != cached_.begin()) {
    std::rotate(cached_.begin(), hit, hit + 1);
  }
  int fd = ::openat(cached_.front().fd, parts.back().c_str(), flags, mode);
  if (fd < 0) ec = errno_code();
  return fd;
}

std::optional<std::string> UnpackTree::find_folded(const std::vector<std::string>& parts,
                                                   const PathDigest& text) const {
  if (root_fd_ < 0 || parts.empty()) return std::nullopt;
  std::vector<std::string> keys;
  for (const std::string& part : parts) keys.push_back(case_key(part));
  // Depth first over the folders whose names fold as the path's do, each one listed whole and
  // closed before the walk goes on; the folders still to visit wait as paths from the root.
  struct Visit {
    std::string path;  // "" for the root, else "/"-joined below it
    size_t level = 0;
  };
  std::vector<Visit> work = {{"", 0}};
  while (!work.empty()) {
    Visit visit = std::move(work.back());
    work.pop_back();
    // A listing of its own, not a copy of the root's descriptor, whose position it would share.
    int fd = ::openat(root_fd_, visit.path.empty() ? "." : visit.path.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
    if (!listing) {
      ::close(fd);
      continue;
    }
    bool last = visit.level + 1 == parts.size();
    std::vector<std::string> matches;
    while (dirent* e = ::readdir(listing.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || case_key(name) != keys[visit.level]) continue;
      matches.emplace_back(visit.path.empty() ? std::string(name)
                                              : visit.path + "/" + std::string(name));
    }
    listing.reset();
    for (std::string& match : matches) {
      if (last) {
        if (path_digest(match) == text) return match;
      } else {
        work.push_back({std::move(match), visit.level + 1});
      }
    }
  }
  return std::nullopt;
}

}  // namespace quor
