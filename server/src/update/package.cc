/*
 * Turns a stream of 512-byte tar blocks into files, folders and links beneath one root descriptor.
 * The main loop holds one header at a time: an extended header only leaves a pending name, link
 * target or size, which the next ordinary entry consumes and clears. Names are split and vetted
 * before the Tree opens their parent folder, and the leaf is then created relative to that
 * descriptor. Every branch has to consume exactly the entry's data and padding, because the next
 * block read is taken for a header. The first failure ends the run and leaves in place what was
 * already written.
 */
#include "update/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <sodium.h>
#include <utf8proc.h>

#include "core/fs_util.h"
#include "core/paths.h"

namespace quor {

namespace {

namespace fs = std::filesystem;

constexpr size_t kBlock = 512;
constexpr uint64_t kMaxHeaderData = 1048576;  // the data of an "L", "K" or "x" entry
constexpr size_t kMaxPath = 4095;             // PATH_MAX without its NUL
// Upper bound of the copy buffer, so a large file passes through in pieces instead of being held
// whole.
constexpr size_t kChunk = 65536;

using Block = std::array<char, kBlock>;

Fail refuse(const std::string& text) { return tar_read_failed(text); }

std::string errno_text(int err) { return std::strerror(err); }

// Size on the tape with padding: 0 stays 0, 1 and 512 give 512, 513 gives 1024. The addition would
// wrap near the top of the 64-bit range, so sizes are held against max_bytes before they come
// here.
uint64_t round_up(uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// The view points into the block and goes stale with the next header read, so anything kept longer
// has to be copied.
std::string_view field(const Block& block, size_t offset, size_t length) {
  return std::string_view(block.data() + offset, length);
}

// Without a NUL, find gives npos and the whole field is taken; a name that fills all 100 bytes has
// no terminator.
std::string_view before_nul(std::string_view bytes) { return bytes.substr(0, bytes.find('\0')); }

bool all_zero(const Block& block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == 0; });
}

// What a pax extended header says about the next entry.
struct PaxRecords {
  std::optional<std::string> path;
  std::optional<std::string> linkpath;
  std::optional<uint64_t> size;
};

// Records "<length> <key>=<value>\n", one after another; none when they do not follow that form.
std::optional<PaxRecords> parse_pax(std::string_view data) {
  PaxRecords records;
  while (!data.empty()) {
    size_t space = data.find(' ');
    // At most 19 digits, so the sum below cannot overflow: nineteen nines still fit in 64 bits.
    if (space == std::string_view::npos || space == 0 || space > 19) return std::nullopt;
    uint64_t length = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9') return std::nullopt;
      length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    // The length counts its own digits, the space and the newline. In "13 path=a/bc\n" the space
    // is at 2 and the length is 13, so the record is the 9 bytes "path=a/bc". The lower bound
    // keeps that subtraction from wrapping, and the upper one comes before the byte at length - 1
    // is read.
    if (length < space + 3 || length > data.size() || data[length - 1] != '\n') return std::nullopt;
    std::string_view record = data.substr(space + 1, length - space - 2);
    // Only the first equals sign separates, so a value may hold more of them.
    size_t eq = record.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = record.substr(0, eq);
    std::string_view value = record.substr(eq + 1);
    // A repeated key overwrites the earlier value, and keys other than these three are passed
    // over.
    if (key == "path") {
      records.path = std::string(value);
    } else if (key == "linkpath") {
      records.linkpath = std::string(value);
    } else if (key == "size") {
      std::optional<uint64_t> size = parse_decimal_u64(value);
      if (!size || value.starts_with('+')) return std::nullopt;
      records.size = size;
    }
    data.remove_prefix(length);
  }
  return records;
}

// The components of an entry name ("." and empty ones dropped), or none with `why` set when the
// name is absolute, climbs out with "..", holds NUL or is longer than a path may be.
std::optional<std::vector<std::string>> name_parts(std::string_view name, std::string& why) {
  // Only the first 200 bytes are quoted, which keeps the failure text short for huge names. The
  // cut may fall inside a character, so the conversion comes after it.
  std::string shown = lossy_utf8(name.substr(0, 200));
  if (name.size() > kMaxPath) {
    why = "a name longer than " + std::to_string(kMaxPath) + " bytes: " + shown;
    return std::nullopt;
  }
  if (name.find('\0') != std::string_view::npos) {
    why = "a name holding NUL: " + shown;
    return std::nullopt;
  }
  if (name.starts_with('/')) {
    why = "the absolute name " + shown;
    return std::nullopt;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound is inclusive so that the last component is handled like the others. "a//./b/" yields
  // a and b: the empty pieces and the dot are dropped, and the start then passes the end. An empty
  // name yields an empty list, which callers must check before using back().
  while (start <= name.size()) {
    size_t slash = std::min(name.find('/', start), name.size());
    std::string_view part = name.substr(start, slash - start);
    // Refused wherever it stands, even in "a/../b", whose end would still lie inside.
    if (part == "..") {
      why = "the name " + shown + " leaves the folder";
      return std::nullopt;
    }
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

// Rebuilds the path from its cleaned components, so "./a//b" and "a/b" become the same text and
// therefore the same digest.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// 16 bytes of BLAKE2b over the path after Unicode composition and case folding: two paths that
// one case-insensitive or normalising file system would take for one get the same digest.
using Digest = std::array<unsigned char, 16>;

// The digest's bytes are already well spread, so the first ones serve as the hash; the set still
// compares all 16 for equality.
struct DigestHash {
  size_t operator()(const Digest& d) const noexcept {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// "Docs/A.txt" and "docs/a.txt" come out equal here, which is how the main loop notices that one
// would land on the other.
Digest folded_digest(std::string_view path) {
  std::string text = lossy_utf8(path);
  utf8proc_uint8_t* folded = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &folded,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                  UTF8PROC_CASEFOLD));
  // When the mapping fails, the unfolded text is hashed instead, so exact repeats are still
  // noticed. The key may point into the folded buffer, which therefore must outlive the hashing;
  // after a failure that pointer is null and freeing it does nothing.
  std::string_view key = n >= 0 ? std::string_view(reinterpret_cast<const char*>(folded),
                                                   static_cast<size_t>(n))
                                : std::string_view(text);
  Digest digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(key.data()),
                     key.size(), nullptr, 0);
  std::free(folded);
  return digest;
}

// The folder being filled, reached one component at a time through descriptors, never through
// a link. Nothing in it is ever removed or replaced while it is filled, so an open folder stays
// the folder of its path.
class Tree {
 public:
  // Takes ownership of the descriptor, so every return after the construction closes it.
  explicit Tree(int root) : root_(root) {}
  ~Tree() {
    if (cached_ >= 0) ::close(cached_);
    ::close(root_);
  }
  // A copy would close the same descriptors a second time.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // The folder of the first `count` components, made (mode 0755) where missing; -1 with `why`
  // when one of them is a link or not a folder. The descriptor stays owned by the tree.
  int folder(const std::vector<std::string>& parts, size_t count, std::string& why) {
    // Consecutive entries of one folder reuse its descriptor. The sizes are compared first so that
    // std::equal stays within the first count components. An empty list with an open descriptor
    // means the root itself is cached.
    if (cached_ >= 0 && cached_parts_.size() == count &&
        std::equal(cached_parts_.begin(), cached_parts_.end(), parts.begin())) {
      return cached_;
    }
    // The old descriptor is closed here, so one returned by an earlier call is valid only until a
    // different folder is asked for. The list is filled again only after success; a failed walk
    // leaves nothing cached.
    if (cached_ >= 0) ::close(cached_);
    cached_parts_.clear();
    cached_ = walk(parts, count, true, why);
    if (cached_ >= 0) cached_parts_.assign(parts.begin(), parts.begin() + static_cast<long>(count));
    return cached_;
  }

  // The existing folder of the first `count` components, which the caller closes; -1 with `why`.
  int existing_folder(const std::vector<std::string>& parts, size_t count, std::string& why) {
    return walk(parts, count, false, why);
  }

 private:
  int walk(const std::vector<std::string>& parts, size_t count, bool make, std::string& why) {
    // Works on a duplicate because the loop closes each folder once the next is open, and root_
    // has to survive that.
    int dir = ::dup(root_);
    if (dir < 0) {
      why = errno_text(errno);
      return -1;
    }
    for (size_t i = 0; i < count; ++i) {
      const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      int next = ::openat(dir, parts[i].c_str(), flags);
      if (next < 0 && errno == ENOENT && make) {
        if (::mkdirat(dir, parts[i].c_str(), 0755) == 0) {
          next = ::openat(dir, parts[i].c_str(), flags);
          // mkdirat's mode is cut by the umask; under 077 the folder would otherwise end up as
          // 0700.
          if (next >= 0) ::fchmod(next, 0755);
        } else if (errno == EEXIST) {
          // Something appeared between the two calls; opening it with the same flags still turns
          // down a link.
          next = ::openat(dir, parts[i].c_str(), flags);
        }
      }
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(dir);
      if (next < 0) {
        std::string path = lossy_utf8(
            joined(std::vector<std::string>(parts.begin(), parts.begin() + static_cast<long>(i) + 1)));
        // With both flags set, a link can be reported by either value, so the two share one text.
        why = err == ELOOP || err == ENOTDIR
                  ? "an entry beneath " + path + ", which is a link or not a folder"
                  : path + ": " + errno_text(err);
        return -1;
      }
      dir = next;
    }
    return dir;
  }

  int root_;
  std::vector<std::string> cached_parts_;
  int cached_ = -1;
};

// Copies exactly size bytes and leaves the padding to the caller. Reads may come back short, so
// the remainder shrinks by what arrived: 150000 bytes take at least three reads, of 65536, 65536
// and 18928. Size 0 reads nothing and leaves the file empty.
Status copy_into(ByteInput& input, int fd, uint64_t size) {
  std::string buffer(static_cast<size_t>(std::min<uint64_t>(size, kChunk)), '\0');
  while (size > 0) {
    ssize_t n = input.read(buffer.data(), static_cast<size_t>(std::min<uint64_t>(size, kChunk)));
    if (n < 0) return tar_read_failed(input.error());
    if (n == 0) return tar_truncated();
    if (auto err = write_all_bytes(fd, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      return refuse(err.message());
    }
    size -= static_cast<uint64_t>(n);
  }
  return Ok{};
}

}  // namespace

Status unpack_release_tar(ByteInput& input, const fs::path& destination, uint64_t max_bytes,
                          uint64_t max_entries) {
  // A positive result means the library was already initialised, so only a negative one is a
  // failure.
  if (sodium_init() < 0) return refuse("the digest library could not be initialised");
  int root = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return refuse(destination.string() + ": " + errno_text(errno));
  Tree tree(root);

  Block block{};
  ssize_t n = read_tar_block(input, block);
  if (n < 0) return tar_read_failed(input.error());
  // The first block is judged apart from the loop: zeros here mean there is no archive, while
  // later they mark its normal end.
  if (n != static_cast<ssize_t>(kBlock) || all_zero(block) || !tar_checksum_fits(block)) {
    return refuse("the package holds no tar archive");
  }
  uint64_t entries = 0;
  uint64_t total = 0;
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  std::optional<uint64_t> pax_size;
  std::unordered_set<Digest, DigestHash> seen;
  while (!all_zero(block)) {
    if (!tar_checksum_fits(block)) return refuse("a damaged tar header");
    // Extended headers count as entries too.
    if (++entries > max_entries) {
      return refuse("more than " + std::to_string(max_entries) + " entries");
    }
    char type = block[156];
    bool extended = type == 'L' || type == 'K' || type == 'x';
    // A pax "size" stands for the size field of the entry it precedes, never of another header.
    std::optional<uint64_t> size = pax_size && !extended ? pax_size : tar_entry_size(block);
    if (!size) return refuse("a tar header with a bad size");
    // Compares with what is left instead of adding first, since a huge size could wrap the sum.
    // With a limit of 1000 and 900 used, 100 passes and 101 is refused. The data of extended
    // headers and links counts as well.
    if (*size > max_bytes - std::min(total, max_bytes)) {
      return refuse("more than " + std::to_string(max_bytes) + " bytes once unpacked");
    }
    total += *size;

    if (extended) {
      // Has to come before the buffer below is allocated from the declared size.
      if (*size > kMaxHeaderData) return refuse("an oversized extended header");
      std::string data(static_cast<size_t>(*size), '\0');
      if (Status read = read_tar_exact(input, data.data(), data.size()); !read) return read;
      if (Status skip = skip_tar_bytes(input, round_up(*size) - *size); !skip) return skip;
      if (type == 'L') {
        long_name = std::string(before_nul(data));
      } else if (type == 'K') {
        long_link = std::string(before_nul(data));
      } else {
        std::optional<PaxRecords> records = parse_pax(data);
        if (!records) return refuse("a damaged pax header");
        // Pax values are not cut at a NUL as "L" and "K" data are, so one inside a path reaches
        // name_parts and is refused there.
        if (records->path) long_name = std::move(records->path);
        if (records->linkpath) long_link = std::move(records->linkpath);
        if (records->size) pax_size = records->size;
      }
    } else {
      bool file = type == '0' || type == '\0' || type == '7';
      if (!file && type != '5' && type != '2' && type != '1') {
        return refuse("an entry of the unsupported type " + std::string(1, type));
      }
      std::string name;
      if (long_name) {
        name = std::move(*long_name);
      } else {
        name = std::string(before_nul(field(block, 0, 100)));
        std::string_view prefix = before_nul(field(block, 345, 155));
        // The six bytes include the NUL. GNU tar writes a space there and uses the prefix area for
        // other things, so its headers must not be joined. Prefix "a/b" with name "c" gives
        // "a/b/c".
        if (field(block, 257, 6) == std::string_view("ustar\0", 6) && !prefix.empty()) {
          name = std::string(prefix) + "/" + name;
        }
      }
      std::string link = long_link ? std::move(*long_link)
                                   : std::string(before_nul(field(block, 157, 100)));
      // Moving out of an optional leaves it engaged; without these resets the next entry would
      // inherit an emptied name, or the check at the end would refuse the package.
      long_name.reset();
      long_link.reset();
      pax_size.reset();

      std::string why;
      std::optional<std::vector<std::string>> parts = name_parts(name, why);
      if (!parts) return refuse(why);
      if (parts->empty()) {
        // "./", the archive's own top, as `tar -C folder .` writes it.
        if (type != '5') return refuse("an entry without a name");
      } else if (type == '5') {
        // Folders are not entered in the digest set, so naming one again simply opens it.
        if (tree.folder(*parts, parts->size(), why) < 0) return refuse(why);
      } else {
        std::string path = joined(*parts);
        if (!seen.insert(folded_digest(path)).second) {
          return refuse(lossy_utf8(path) +
                        " is given twice, or differs from another entry only in letter case");
        }
        // Missing parents are made on the way, so the archive need not list a folder before its
        // files.
        int dir = tree.folder(*parts, parts->size() - 1, why);
        if (dir < 0) return refuse(why);
        const char* leaf = parts->back().c_str();
        if (file) {
          // O_EXCL fails if anything stands at the name, a link included. The file stays private
          // at 0600 until its content is complete.
          int fd = ::openat(dir, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
          if (fd < 0) return refuse(lossy_utf8(path) + ": " + errno_text(errno));
          std::optional<uint64_t> mode = parse_tar_number(field(block, 100, 8));
          Status copied = copy_into(input, fd, *size);
          // Only the owner's execute bit is taken from the archive: 0755 gives 0755, 0640 gives
          // 0644, and an unreadable mode gives 0644.
          if (copied && ::fchmod(fd, mode && (*mode & 0100) ? 0755 : 0644) != 0) {
            copied = refuse(lossy_utf8(path) + ": " + errno_text(errno));
          }
          // The close runs whatever happened before, and its error counts only if nothing failed
          // earlier, so the first reason is kept.
          if (::close(fd) != 0 && copied) copied = refuse(lossy_utf8(path) + ": " + errno_text(errno));
          if (!copied) return copied;
          // The content is already consumed, so only the padding remains: 324 bytes after a file
          // of 700.
          if (Status skip = skip_tar_bytes(input, round_up(*size) - *size); !skip) return skip;
        } else if (type == '2') {
          // symlinkat takes a C string, so a NUL inside would silently shorten the target.
          if (link.empty() || link.size() > kMaxPath || link.find('\0') != std::string::npos) {
            return refuse("the link " + lossy_utf8(path) + " has no usable target");
          }
          if (::symlinkat(link.c_str(), dir, leaf) != 0) {
            return refuse(lossy_utf8(path) + ": " + errno_text(errno));
          }
          if (Status skip = skip_tar_bytes(input, round_up(*size)); !skip) return skip;
        } else {
          // A hard link names an earlier entry of the archive, which must be a regular file.
          std::optional<std::vector<std::string>> target = name_parts(link, why);
          if (!target) return refuse("the hard link " + lossy_utf8(path) + ": " + why);
          if (target->empty()) return refuse("the hard link " + lossy_utf8(path) + " names nothing");
          // A descriptor of its own is needed, as asking for another folder through the cache
          // would close dir, which linkat still uses.
          int from = tree.existing_folder(*target, target->size() - 1, why);
          if (from < 0) return refuse("the hard link " + lossy_utf8(path) + ": " + why);
          struct stat st{};
          // Looks at the entry itself, so a symbolic link is not taken for the file it points to.
          bool regular = ::fstatat(from, target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(st.st_mode);
          int rc = regular ? ::linkat(from, target->back().c_str(), dir, leaf, 0) : -1;
          int err = errno;
          ::close(from);
          if (!regular) {
            return refuse("the hard link " + lossy_utf8(path) + " names no file of the package");
          }
          if (rc != 0) return refuse(lossy_utf8(path) + ": " + errno_text(err));
          if (Status skip = skip_tar_bytes(input, round_up(*size)); !skip) return skip;
        }
      }
      // Placed outside the branches above so that the archive's top folder, which has no
      // components, is skipped over too.
      if (type == '5') {
        if (Status skip = skip_tar_bytes(input, round_up(*size)); !skip) return skip;
      }
    }
    n = read_tar_block(input, block);
    if (n < 0) return tar_read_failed(input.error());
    // An input that ends exactly between blocks is accepted without the closing zero block; a
    // partial block is not.
    if (n == 0) break;
    if (n < static_cast<ssize_t>(kBlock)) return tar_truncated();
  }
  if (long_name || long_link || pax_size) return refuse("an extended header without its entry");
  return Ok{};
}

}  // namespace quor
