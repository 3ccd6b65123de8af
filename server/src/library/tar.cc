#include "library/tar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fs_util.h"
#include "core/paths.h"

namespace quor {

namespace {

namespace fs = std::filesystem;

constexpr size_t kBlock = 512;
constexpr size_t kChunk = 8192;
constexpr uint64_t kMaxHeaderData = 1048576;  // the data of an "L" or "x" entry

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

bool is_gzip(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
         static_cast<unsigned char>(bytes[1]) == 0x8B;
}

uint64_t round_up(uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

std::string_view field(const std::array<char, 512>& block, size_t offset, size_t length) {
  return std::string_view(block.data() + offset, length);
}

// The bytes of a field before its first NUL.
std::string_view before_nul(std::string_view bytes) { return bytes.substr(0, bytes.find('\0')); }

uint64_t header_checksum(const std::array<char, 512>& block) {
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? 0x20u : static_cast<unsigned char>(block[i]);
  }
  return sum;
}


bool all_zero(const std::array<char, 512>& block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == 0; });
}

Fail bad_header(std::string_view detail) {
  return add_detail(new_fail("import.unpackFailed", "解压失败：tar 头损坏"), detail);
}

// The components of an entry name below the destination, or none when the name is unsafe: a
// ".." component, or no name left after leading "/" and "." components are dropped.
std::optional<std::vector<std::string>> safe_parts(std::string_view name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(start, slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Whether the header is a POSIX ustar one (magic "ustar" and NUL, whatever its version), the only
// kind with a name prefix at offset 345. An old GNU header (magic "ustar" and a blank, version a
// blank and NUL) holds the access and change times there, as GNU's incremental backups write
// them, and the sparse map after them.
bool has_name_prefix(const std::array<char, 512>& block) {
  return field(block, 257, 6) == std::string_view("ustar\0", 6);
}

bool is_regular_type(char type) { return type == '0' || type == '7' || type == '\0'; }

// What the "L", "K" and "x" entries before an entry say about it; used up by that entry.
struct PendingHeader {
  std::optional<std::string> name;  // an "L" entry's name or a pax path record
  std::optional<std::string> link;  // a "K" entry's link target or a pax linkpath record
  // The sparse-format records of the last pax header that held any, in order.
  std::vector<std::pair<std::string, std::string>> sparse;
};

// Whether `key` is one of the pax keys of GNU's sparse formats (0.0, 0.1 and 1.0): only these make
// an entry sparse.
bool is_sparse_key(std::string_view key) {
  static constexpr std::string_view kKeys[] = {
      "GNU.sparse.major",  "GNU.sparse.minor",    "GNU.sparse.name",
      "GNU.sparse.size",   "GNU.sparse.realsize", "GNU.sparse.numblocks",
      "GNU.sparse.offset", "GNU.sparse.numbytes", "GNU.sparse.map"};
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

// Reads the records of a pax header into `pending`. In each line (ended by a line feed, or a
// carriage return and line feed) the text after the first blank is a record "key=value": the
// first path and the first linkpath record give the name and the link target, and the records of
// the sparse formats are kept for the entry. A header that holds sparse records replaces those of
// an earlier header before the same entry, so what is kept never outgrows one header, however
// many come before the entry.
void read_pax_records(std::string_view data, PendingHeader& pending) {
  bool path_seen = false;
  bool link_seen = false;
  std::vector<std::pair<std::string, std::string>> sparse;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t blank = line.find(' ');
    size_t equals = blank == std::string_view::npos ? blank : line.find('=', blank);
    if (equals != std::string_view::npos) {
      std::string_view key = line.substr(blank + 1, equals - blank - 1);
      std::string value(line.substr(equals + 1));
      if (key == "path" && !path_seen) {
        pending.name = std::move(value);
        path_seen = true;
      } else if (key == "linkpath" && !link_seen) {
        pending.link = std::move(value);
        link_seen = true;
      } else if (is_sparse_key(key)) {
        sparse.emplace_back(key, std::move(value));
      }
    }
    start = end + 1;
  }
  if (!sparse.empty()) pending.sparse = std::move(sparse);
}

// Copies exactly `size` bytes of the input into `fd`.
Status copy_to_file(ByteInput& input, int fd, uint64_t size) {
  char buffer[kChunk];
  while (size > 0) {
    ssize_t n = input.read(buffer, static_cast<size_t>(std::min<uint64_t>(size, kChunk)));
    if (n < 0) return tar_read_failed(input.error());
    if (n == 0) return tar_truncated();
    if (auto err = write_all_bytes(fd, std::string_view(buffer, static_cast<size_t>(n)))) {
      return tar_read_failed(err.message());
    }
    size -= static_cast<uint64_t>(n);
  }
  return Ok{};
}

// Writes `count` zero bytes into `fd`.
Status write_zeros(int fd, uint64_t count) {
  static const char kZeros[kChunk] = {};
  while (count > 0) {
    size_t part = static_cast<size_t>(std::min<uint64_t>(count, kChunk));
    if (auto err = write_all_bytes(fd, std::string_view(kZeros, part))) {
      return tar_read_failed(err.message());
    }
    count -= part;
  }
  return Ok{};
}

// A gzip file that holds no tar archive: its content, `head` and what follows, becomes main.tex,
// streamed so that memory stays bounded whatever the content's size. Each piece read is drawn from
// `budget` before it is written, so the file never grows past the byte limit. Content of nothing
// but whole zero blocks is a tar archive without entries (GNU tar writes an empty archive so), not
// a file: zero bytes at the start are held back, and main.tex is made once other content follows
// them.
Status write_single_file(ByteInput& input, std::string_view head, UnpackTree& tree,
                         UnpackBudget& budget) {
  bool pdf = head.starts_with("%PDF");
  uint64_t zeros = 0;  // zero bytes at the start, not written yet
  int fd = -1;
  auto done = [&](Status status) {
    if (fd >= 0 && ::close(fd) != 0 && status.ok()) return Status(tar_read_failed(errno_text()));
    return status;
  };
  auto open_main = [&]() -> Status {
    std::error_code ec;
    fd = tree.create_file({"main.tex"}, ec);
    if (fd < 0) return tar_read_failed(ec.message());
    return write_zeros(fd, zeros);
  };
  // Draws bytes from the budget, then writes them.
  auto put = [&](std::string_view bytes) -> Status {
    if (Status drawn = budget.draw(UnpackBudget::Work::kBytes, bytes.size()); !drawn) {
      return drawn;
    }
    if (pdf) return Ok{};
    if (fd < 0 && bytes.find_first_not_of('\0') == std::string_view::npos) {
      zeros += bytes.size();
      return Ok{};
    }
    if (fd < 0) {
      if (Status opened = open_main(); !opened) return opened;
    }
    if (auto err = write_all_bytes(fd, bytes)) return tar_read_failed(err.message());
    return Ok{};
  };
  if (Status written = put(head); !written) return done(written);
  char buffer[kChunk];
  while (true) {
    ssize_t n = input.read(buffer, kChunk);
    if (n < 0) return done(tar_read_failed(input.error()));
    if (n == 0) break;
    if (Status written = put(std::string_view(buffer, static_cast<size_t>(n))); !written) {
      return done(written);
    }
  }
  if (pdf) return done(new_fail("import.pdfOnly", "压缩包里只有 PDF，没有 LaTeX 源码"));
  if (fd < 0 && !(zeros > 0 && zeros % kBlock == 0)) return done(open_main());
  return done(Ok{});
}

// The state of reading one archive's entries.
struct TarReading {
  ByteInput& input;
  UnpackTree& tree;
  // What every header, byte, hole, map chunk and folder of the archive draws from.
  UnpackBudget& budget;
  TarRules rules;
  CaseSeen seen;
  // The depth limit, checked before each entry's folders are made.
  DepthCheck depth;
  // The regular files written so far, by the digest of their path, with their sizes: what a hard
  // link may copy.
  std::unordered_map<PathDigest, uint64_t, PathDigestHash> unpacked;

  // Draws `count` of `work` from the budget.
  Status draw(UnpackBudget::Work work, uint64_t count = 1) { return budget.draw(work, count); }

  // Draws the folders the tree has made since the last call.
  Status draw_folders() { return draw(UnpackBudget::Work::kFolder, tree.take_folders_made()); }

  // The failure of a step of the tree: the folder bound's when the tree refused a folder past it.
  Fail tree_failed(const std::error_code& ec) const {
    if (tree.folders_refused() && budget.limits().too_many_folders) {
      return budget.limits().too_many_folders();
    }
    return tar_read_failed(ec.message());
  }
};

// One data chunk of a sparse file.
struct SparseChunk {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// How a sparse file is stored: its real size and its data chunks in order, or (`map_in_data`,
// GNU's pax format 1.0) the chunks to be read from the start of the entry's data. Chunks are
// taken one at a time by add_sparse_chunk, which checks them as they come and keeps only those
// that hold data.
struct SparseLayout {
  std::optional<uint64_t> real_size;
  std::vector<SparseChunk> chunks;  // the chunks that hold data
  bool map_in_data = false;
  uint64_t count = 0;         // every chunk taken, empty ones too
  uint64_t end = 0;           // where the last chunk ends
  uint64_t stored = 0;        // the bytes of data the chunks hold
  std::string_view problem;   // why the chunks do not fit, the first reason found; empty if they do
};

// "import.unpackFailed" for the sparse file `name`, saying why it cannot be restored.
Fail sparse_failed(std::string_view name, std::string_view why) {
  return tar_read_failed("稀疏文件 " + std::string(name) + " 无法还原：" + std::string(why));
}

constexpr std::string_view kSparseMapBroken = "稀疏表损坏";

// Takes the next chunk of a sparse file's map: draws it from the work allowance
// (UnpackBudget::kChunkCost), checks that it lies inside the real size and after the chunk before
// it, and keeps it when it holds data. A chunk of size 0 writes nothing and is not kept.
Status add_sparse_chunk(TarReading& r, SparseLayout& layout, SparseChunk chunk) {
  ++layout.count;
  if (Status drawn = r.draw(UnpackBudget::Work::kChunk); !drawn) return drawn;
  if (layout.problem.empty() && layout.real_size) {
    uint64_t real = *layout.real_size;
    if (chunk.size > real || chunk.offset > real - chunk.size) {
      layout.problem = "稀疏表超出文件的大小";
    } else if (chunk.offset < layout.end) {
      layout.problem = "稀疏表的块次序不对";
    } else {
      layout.end = chunk.offset + chunk.size;
    }
  }
  layout.stored += std::min(chunk.size, UINT64_MAX - layout.stored);
  if (chunk.size > 0) layout.chunks.push_back(chunk);
  return Ok{};
}

// The layout of an old GNU sparse entry (type "S"): up to four chunks in the header, 21 more in
// each extension block that follows the header while the byte after the chunks is set, and the
// real size at offset 483. Reads the extension blocks, at most 1 MiB of them, each drawn from the
// work allowance as a header is.
Result<SparseLayout> gnu_sparse_layout(TarReading& r, const std::array<char, 512>& header,
                                       const std::string& name) {
  SparseLayout layout;
  layout.real_size = tar_number_field(field(header, 483, 12));
  bool readable = true;
  auto add_chunks = [&](const std::array<char, 512>& block, size_t at, size_t count) -> Status {
    for (size_t i = 0; i < count && readable && block[at + 24 * i] != '\0'; ++i) {
      std::optional<uint64_t> offset = tar_number_field(field(block, at + 24 * i, 12));
      std::optional<uint64_t> length = tar_number_field(field(block, at + 24 * i + 12, 12));
      readable = offset && length;
      if (readable) {
        if (Status added = add_sparse_chunk(r, layout, {*offset, *length}); !added) {
          return added;
        }
      }
    }
    return Ok{};
  };
  if (Status added = add_chunks(header, 386, 4); !added) return added.fail();
  std::array<char, 512> block{};
  bool extended = header[482] != '\0';
  for (uint64_t read = 0; extended; read += kBlock) {
    if (read >= kMaxHeaderData) return bad_header("oversized header");
    if (Status counted = r.draw(UnpackBudget::Work::kRecord, kBlock); !counted) {
      return counted.fail();
    }
    if (Status got = read_tar_exact(r.input, block.data(), kBlock); !got) return got.fail();
    if (Status added = add_chunks(block, 0, 21); !added) return added.fail();
    extended = block[504] != '\0';
  }
  if (!readable || !layout.real_size) return sparse_failed(name, kSparseMapBroken);
  return layout;
}

// The layout that the GNU.sparse records of a pax header give: version 1.0 (GNU.sparse.major and
// .minor, the real size in GNU.sparse.realsize, the map in the data), or the versions before it
// with the real size in GNU.sparse.size and the map in GNU.sparse.map (0.1, offsets and sizes
// separated by commas) or in GNU.sparse.offset and GNU.sparse.numbytes records taking turns
// (0.0). The map is read once the real size is known, one chunk at a time.
Result<SparseLayout> pax_sparse_layout(TarReading& r,
                                       const std::vector<std::pair<std::string, std::string>>& records,
                                       const std::string& name) {
  std::optional<std::string_view> major, minor, map;
  bool readable = true;
  SparseLayout layout;
  for (const auto& [key, value] : records) {
    if (key == "GNU.sparse.major") {
      major = value;
    } else if (key == "GNU.sparse.minor") {
      minor = value;
    } else if (key == "GNU.sparse.realsize" || key == "GNU.sparse.size") {
      layout.real_size = parse_decimal_u64(value);
      readable = readable && layout.real_size;
    } else if (key == "GNU.sparse.map") {
      map = value;
    }
  }
  if (major || minor) {
    if (major != "1" || minor != "0") {
      return sparse_failed(name, "不认识的稀疏格式 " + std::string(major.value_or("")) + "." +
                                     std::string(minor.value_or("")));
    }
    layout.map_in_data = true;
  }
  // Offsets and sizes in turn, taken in pairs.
  uint64_t offset = 0;
  bool offset_read = false;  // whether `offset` waits for its size
  auto add = [&](std::string_view text) -> Status {
    std::optional<uint64_t> value = parse_decimal_u64(text);
    readable = readable && value;
    if (!readable) return Ok{};
    if (!offset_read) {
      offset = *value;
      offset_read = true;
      return Ok{};
    }
    offset_read = false;
    return add_sparse_chunk(r, layout, {offset, *value});
  };
  if (map && !layout.map_in_data) {
    for (size_t start = 0; start <= map->size() && readable;) {
      size_t comma = std::min(map->find(',', start), map->size());
      if (Status added = add(map->substr(start, comma - start)); !added) return added.fail();
      start = comma + 1;
    }
  } else {
    bool numbers_even = true;  // whether an offset record comes next
    for (const auto& [key, value] : records) {
      if (key != "GNU.sparse.offset" && key != "GNU.sparse.numbytes") continue;
      readable = readable && numbers_even == (key == "GNU.sparse.offset");
      numbers_even = !numbers_even;
      if (Status added = add(value); !added) return added.fail();
      if (!readable) break;
    }
  }
  if (!readable || !layout.real_size || offset_read) return sparse_failed(name, kSparseMapBroken);
  return layout;
}

// Reads the map at the start of a version 1.0 entry's data into `layout`, one chunk at a time:
// decimal numbers, one a line (the count of chunks, then the offset and the size of each), padded
// with NUL bytes to a whole block; at most the entry's `size` and 1 MiB. `used` becomes the bytes
// the map took.
Status read_data_map(TarReading& r, uint64_t size, const std::string& name, SparseLayout& layout,
                     uint64_t& used) {
  std::optional<uint64_t> count;
  uint64_t offset = 0;
  bool offset_read = false;  // whether `offset` waits for its size
  uint64_t taken = 0;
  std::string line;
  std::array<char, 512> block{};
  used = 0;
  auto complete = [&] { return count && taken == *count; };
  while (!complete()) {
    if (size - used < kBlock || used >= kMaxHeaderData) return sparse_failed(name, kSparseMapBroken);
    if (Status got = read_tar_exact(r.input, block.data(), kBlock); !got) return got;
    used += kBlock;
    for (size_t i = 0; i < kBlock && !complete(); ++i) {
      if (block[i] != '\n') {
        line += block[i];
        if (line.size() > 20) return sparse_failed(name, kSparseMapBroken);
        continue;
      }
      std::optional<uint64_t> value = parse_decimal_u64(line);
      if (!value || (!count && *value > kMaxHeaderData)) return sparse_failed(name, kSparseMapBroken);
      line.clear();
      if (!count) {
        count = value;
      } else if (!offset_read) {
        offset = *value;
        offset_read = true;
      } else {
        ++taken;
        offset_read = false;
        if (Status added = add_sparse_chunk(r, layout, {offset, *value}); !added) return added;
      }
    }
  }
  return Ok{};
}

// Writes the `size` bytes of a sparse entry's data into `fd`: each chunk that holds data at its
// offset, the holes left unwritten, the file cut to the real size. The chunks must lie in order
// inside the real size and, with the map read from the data, fill the data exactly.
Status write_sparse_file(TarReading& r, int fd, SparseLayout& layout, uint64_t size,
                         const std::string& name) {
  uint64_t data = size;
  if (layout.map_in_data) {
    uint64_t used = 0;
    if (Status map = read_data_map(r, size, name, layout, used); !map) return map;
    data -= used;
  }
  if (!layout.problem.empty()) return sparse_failed(name, layout.problem);
  if (layout.stored != data) return sparse_failed(name, "稀疏表与数据的大小不符");
  for (const SparseChunk& chunk : layout.chunks) {
    if (::lseek(fd, static_cast<off_t>(chunk.offset), SEEK_SET) < 0) {
      return tar_read_failed(errno_text());
    }
    if (Status copied = copy_to_file(r.input, fd, chunk.size); !copied) return copied;
  }
  if (::ftruncate(fd, static_cast<off_t>(*layout.real_size)) != 0) {
    return tar_read_failed(errno_text());
  }
  return Ok{};
}

// Writes the file `to` as a copy of the `size` bytes of the file `from`, both in `tree`.
Status copy_unpacked_file(UnpackTree& tree, const std::vector<std::string>& from,
                          const std::vector<std::string>& to, uint64_t size) {
  std::error_code ec;
  int source = tree.open_file(from, ec);
  if (source < 0) return tar_read_failed(ec.message());
  int target = tree.create_file(to, ec);
  if (target < 0) {
    ::close(source);
    return tar_read_failed(ec.message());
  }
  FdInput input(source);
  Status copied = copy_to_file(input, target, size);
  ::close(source);
  if (::close(target) != 0 && copied.ok()) copied = tar_read_failed(errno_text());
  return copied;
}

// A hard link (`parts` its own path, none when unsafe): a copy of its target when that is a
// regular file unpacked before it from this archive, skipped otherwise as other links are. The
// copy's bytes count towards the limit.
Status read_hard_link(TarReading& r, const std::array<char, 512>& block,
                      const PendingHeader& header,
                      const std::optional<std::vector<std::string>>& parts, uint64_t size) {
  if (Status skip = skip_tar_bytes(r.input, round_up(size)); !skip) return skip;
  std::string target = header.link ? *header.link : lossy_utf8(before_nul(field(block, 157, 100)));
  std::string_view rest = target;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::optional<std::vector<std::string>> from = safe_parts(rest);
  if (!parts || !from || *from == *parts) return Ok{};
  auto found = r.unpacked.find(path_digest(join_parts(*from)));
  if (found == r.unpacked.end()) return Ok{};
  uint64_t bytes = found->second;
  std::string path = join_parts(*parts);
  if (Status deep = r.depth.check(*parts, false); !deep) return deep;
  if (Status clash = r.seen.check(path, r.tree); !clash) return clash;
  if (Status counted = r.draw(UnpackBudget::Work::kBytes, bytes); !counted) return counted;
  Status copied = copy_unpacked_file(r.tree, *from, *parts, bytes);
  if (!copied && r.tree.folders_refused()) copied = r.tree_failed({});
  if (Status folders = r.draw_folders(); !folders && copied.ok()) copied = folders;
  if (!copied) return copied;
  r.unpacked[path_digest(path)] = bytes;
  return Ok{};
}

// A file, folder, sparse file or hard link entry whose header is `block` and whose data holds
// `size` bytes.
Status read_entry(TarReading& r, const std::array<char, 512>& block, const PendingHeader& header,
                  uint64_t size) {
  char type = block[156];
  std::string name;
  if (header.name) {
    name = *header.name;
  } else {
    name = lossy_utf8(before_nul(field(block, 0, 100)));
    std::string_view prefix = before_nul(field(block, 345, 155));
    if (type != 'S' && has_name_prefix(block) && !prefix.empty()) {
      name = lossy_utf8(prefix) + "/" + name;
    }
  }
  for (const auto& [key, value] : header.sparse) {
    if (key == "GNU.sparse.name") name = value;
  }
  std::string_view rest = name;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::optional<std::vector<std::string>> parts = safe_parts(rest);
  if (r.rules.strict && !parts && !rest.empty() && rest != "." && rest != "./") {
    return tar_read_failed("unsafe entry name " + name);
  }
  // A NUL cannot come through the name fields, but a pax record may carry one; no file or
  // folder can be given such a name.
  if (parts && name.find('\0') != std::string::npos) {
    return tar_read_failed("entry name holds a NUL byte");
  }
  if (type == '1') return read_hard_link(r, block, header, parts, size);
  std::optional<SparseLayout> layout;
  if (type == 'S') {
    Result<SparseLayout> read = gnu_sparse_layout(r, block, name);
    if (!read) return read.fail();
    layout = std::move(*read);
  }
  // Old tar formats write a folder as a regular entry whose name ends in "/".
  if (type == '5' || (type != 'S' && name.ends_with('/'))) {
    if (parts) {
      if (Status deep = r.depth.check(*parts, true); !deep) return deep;
      if (auto err = r.tree.make_folder(*parts)) return r.tree_failed(err);
      if (Status folders = r.draw_folders(); !folders) return folders;
    }
    // The size of a folder entry is no data of its own; a regular entry's data follows it.
    return type == '5' ? Status(Ok{}) : skip_tar_bytes(r.input, round_up(size));
  }
  if (!parts) return skip_tar_bytes(r.input, round_up(size));
  if (Status deep = r.depth.check(*parts, false); !deep) return deep;
  if (!layout && !header.sparse.empty()) {
    Result<SparseLayout> read = pax_sparse_layout(r, header.sparse, name);
    if (!read) return read.fail();
    layout = std::move(*read);
  }
  uint64_t real_size = layout ? *layout->real_size : size;
  if (layout && real_size > size) {
    // The holes are content as much as the data is.
    if (Status counted = r.draw(UnpackBudget::Work::kBytes, real_size - size); !counted) {
      return counted;
    }
  }
  std::string path = join_parts(*parts);
  if (Status clash = r.seen.check(path, r.tree); !clash) return clash;
  std::error_code ec;
  int fd = r.tree.create_file(*parts, ec);
  if (fd < 0) return r.tree_failed(ec);
  if (Status folders = r.draw_folders(); !folders) {
    ::close(fd);
    return folders;
  }
  std::optional<uint64_t> mode = parse_tar_number(field(block, 100, 8));
  if (r.rules.keep_exec && mode && (*mode & 0100) && fchmod(fd, 0755) != 0) {
    int err = errno;
    ::close(fd);
    return tar_read_failed(std::strerror(err));
  }
  Status copied = layout ? write_sparse_file(r, fd, *layout, size, name)
                         : copy_to_file(r.input, fd, size);
  if (::close(fd) != 0 && copied.ok()) copied = tar_read_failed(errno_text());
  if (!copied) return copied;
  r.unpacked[path_digest(path)] = real_size;
  return skip_tar_bytes(r.input, round_up(size) - size);
}

Status read_entries(ByteInput& input, std::array<char, 512>& block, UnpackTree& tree,
                    UnpackBudget& budget, const TarRules& rules = {}) {
  TarReading r{.input = input,
               .tree = tree,
               .budget = budget,
               .rules = rules,
               .depth = DepthCheck(budget.limits())};
  PendingHeader pending;
  while (true) {
    if (all_zero(block)) return Ok{};
    if (!tar_checksum_fits(block)) return bad_header("bad header");
    if (Status counted = r.draw(UnpackBudget::Work::kEntry); !counted) return counted;
    if (Status counted = r.draw(UnpackBudget::Work::kRecord, kBlock); !counted) return counted;
    std::optional<uint64_t> size = tar_entry_size(block);
    if (!size) return bad_header("bad size");
    if (Status counted = r.draw(UnpackBudget::Work::kBytes, *size); !counted) return counted;
    char type = block[156];
    if (type == 'L' || type == 'K' || type == 'x') {
      if (*size > kMaxHeaderData) return bad_header("oversized header");
      std::string data(static_cast<size_t>(*size), '\0');
      if (Status read = read_tar_exact(input, data.data(), data.size()); !read) return read;
      if (Status skip = skip_tar_bytes(input, round_up(*size) - *size); !skip) return skip;
      if (type == 'L') {
        pending.name = lossy_utf8(before_nul(data));
      } else if (type == 'K') {
        pending.link = lossy_utf8(before_nul(data));
      } else {
        read_pax_records(lossy_utf8(data), pending);
      }
    } else if (!is_regular_type(type) && type != '5' &&
               (rules.strict || (type != 'S' && type != '1'))) {
      if (rules.strict) return tar_read_failed("unsupported entry type " + std::string(1, type));
      pending = {};
      if (Status skip = skip_tar_bytes(input, round_up(*size)); !skip) return skip;
    } else {
      if (Status entry = read_entry(r, block, std::exchange(pending, {}), *size); !entry) {
        return entry;
      }
    }
    ssize_t n = read_tar_block(input, block);
    if (n < 0) return tar_read_failed(input.error());
    if (n == 0) return Ok{};
    if (n < static_cast<ssize_t>(kBlock)) return tar_truncated();
  }
}

}  // namespace

ssize_t MemoryInput::read(char* out, size_t size) {
  size_t n = std::min(size, rest_.size());
  std::memcpy(out, rest_.data(), n);
  rest_.remove_prefix(n);
  return static_cast<ssize_t>(n);
}

ssize_t FdInput::read(char* out, size_t size) {
  while (true) {
    ssize_t n = ::read(fd_, out, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    error_ = errno_text();
    return -1;
  }
}

GzipInput::GzipInput(ByteInput& compressed) : compressed_(compressed), buffer_(65536, '\0') {
  ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
  if (!ready_) error_ = "cannot start the gzip decompressor";
}

GzipInput::~GzipInput() {
  if (ready_) inflateEnd(&stream_);
}

ssize_t GzipInput::read(char* out, size_t size) {
  if (!ready_ || !error_.empty()) return -1;
  if (ended_ || size == 0) return 0;
  stream_.next_out = reinterpret_cast<Bytef*>(out);
  stream_.avail_out = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
  while (stream_.next_out == reinterpret_cast<Bytef*>(out)) {
    if (stream_.avail_in == 0) {
      ssize_t n = compressed_.read(buffer_.data(), buffer_.size());
      if (n < 0) {
        error_ = compressed_.error();
        return -1;
      }
      if (n == 0) {
        error_ = "unexpected end of the gzip stream";
        return -1;
      }
      stream_.next_in = reinterpret_cast<Bytef*>(buffer_.data());
      stream_.avail_in = static_cast<uInt>(n);
    }
    int rc = inflate(&stream_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      if (begin_next_member()) continue;
      if (!error_.empty()) return -1;
      ended_ = true;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error_ =
          std::string("corrupt gzip stream: ") + (stream_.msg ? stream_.msg : "inflate failed");
      return -1;
    }
  }
  return reinterpret_cast<char*>(stream_.next_out) - out;
}

bool GzipInput::begin_next_member() {
  while (stream_.avail_in < 2) {
    if (stream_.avail_in > 0) std::memmove(buffer_.data(), stream_.next_in, stream_.avail_in);
    stream_.next_in = reinterpret_cast<Bytef*>(buffer_.data());
    ssize_t n = compressed_.read(buffer_.data() + stream_.avail_in,
                                 buffer_.size() - stream_.avail_in);
    if (n < 0) {
      error_ = compressed_.error();
      return false;
    }
    if (n == 0) return false;
    stream_.avail_in += static_cast<uInt>(n);
  }
  if (stream_.next_in[0] != 0x1F || stream_.next_in[1] != 0x8B) return false;
  if (inflateReset(&stream_) != Z_OK) {
    error_ = "cannot restart the gzip decompressor";
    return false;
  }
  return true;
}

std::string StringOutput::write(std::string_view bytes) {
  target_.append(bytes);
  return {};
}

std::string FdOutput::write(std::string_view bytes) {
  if (auto err = write_all_bytes(fd_, bytes)) return err.message();
  return {};
}

GzipOutput::GzipOutput(ByteOutput& sink) : sink_(sink) {
  ready_ = deflateInit2(&stream_, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  if (ready_) {
    header_.os = 255;
    ready_ = deflateSetHeader(&stream_, &header_) == Z_OK;
  }
  if (!ready_) error_ = "cannot start the gzip compressor";
}

GzipOutput::~GzipOutput() {
  if (ready_) deflateEnd(&stream_);
}

std::string GzipOutput::pump(int flush) {
  char buffer[65536];
  while (true) {
    stream_.next_out = reinterpret_cast<Bytef*>(buffer);
    stream_.avail_out = sizeof(buffer);
    int rc = deflate(&stream_, flush);
    if (rc == Z_STREAM_ERROR) return "gzip compression failed";
    size_t produced = sizeof(buffer) - stream_.avail_out;
    if (produced > 0) {
      if (std::string err = sink_.write(std::string_view(buffer, produced)); !err.empty()) {
        return err;
      }
    }
    if (flush == Z_FINISH ? rc == Z_STREAM_END : stream_.avail_out != 0) return {};
  }
}

std::string GzipOutput::write(std::string_view bytes) {
  if (!error_.empty()) return error_;
  while (!bytes.empty()) {
    size_t part = std::min<size_t>(bytes.size(), 1u << 30);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_.avail_in = static_cast<uInt>(part);
    error_ = pump(Z_NO_FLUSH);
    if (!error_.empty()) return error_;
    bytes.remove_prefix(part);
  }
  return {};
}

std::string GzipOutput::finish() {
  if (!error_.empty()) return error_;
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  error_ = pump(Z_FINISH);
  return error_;
}

ssize_t read_tar_block(ByteInput& input, std::array<char, 512>& block) {
  size_t filled = 0;
  while (filled < kBlock) {
    ssize_t n = input.read(block.data() + filled, kBlock - filled);
    if (n < 0) return -1;
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(filled);
}

std::optional<uint64_t> parse_tar_number(std::string_view bytes) {
  std::string text = lossy_utf8(before_nul(bytes));
  std::string_view value = text;
  auto blank = [](char c) { return c == ' ' || c == '\0'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (value.empty()) return 0;
  if (value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t result = 0;
  for (char c : value) {
    if (c < '0' || c > '7') return std::nullopt;
    if (result > (UINT64_MAX >> 3)) return std::nullopt;
    result = (result << 3) | static_cast<uint64_t>(c - '0');
  }
  return result;
}

bool tar_checksum_fits(const std::array<char, 512>& block) {
  std::optional<uint64_t> stored = parse_tar_number(field(block, 148, 8));
  return stored && *stored == header_checksum(block);
}

std::optional<uint64_t> tar_number_field(std::string_view field) {
  if (field.empty() || (static_cast<unsigned char>(field[0]) & 0x80) == 0) {
    return parse_tar_number(field);
  }
  if (field.size() < 9) return std::nullopt;
  size_t low = field.size() - 8;
  for (size_t i = 1; i < low; ++i) {
    if (field[i] != 0) return std::nullopt;
  }
  uint64_t value = 0;
  for (size_t i = low; i < field.size(); ++i) {
    value = (value << 8) | static_cast<unsigned char>(field[i]);
  }
  return value;
}

std::optional<uint64_t> tar_entry_size(const std::array<char, 512>& block) {
  return tar_number_field(field(block, 124, 12));
}

Status read_tar_exact(ByteInput& input, char* out, size_t size) {
  while (size > 0) {
    ssize_t n = input.read(out, size);
    if (n < 0) return tar_read_failed(input.error());
    if (n == 0) return tar_truncated();
    out += n;
    size -= static_cast<size_t>(n);
  }
  return Ok{};
}

Status skip_tar_bytes(ByteInput& input, uint64_t count) {
  char buffer[kChunk];
  while (count > 0) {
    ssize_t n = input.read(buffer, static_cast<size_t>(std::min<uint64_t>(count, kChunk)));
    if (n < 0) return tar_read_failed(input.error());
    if (n == 0) return tar_truncated();
    count -= static_cast<uint64_t>(n);
  }
  return Ok{};
}

Fail tar_read_failed(const std::string& text) {
  return add_detail(new_fail("import.unpackFailed", "解压失败: " + text), text);
}

Fail tar_truncated() {
  return add_detail(new_fail("import.unpackFailed", "解压失败：压缩包不完整"), "truncated");
}

Status read_tar_archive(std::string_view bytes, const fs::path& destination, uint64_t max_bytes,
                        uint64_t max_entries) {
  return read_tar_archive(bytes, destination, {.max_bytes = max_bytes, .max_entries = max_entries});
}

Status read_tar_archive(std::string_view bytes, const fs::path& destination,
                        const UnpackLimits& limits, UnpackCounts* counts) {
  MemoryInput input(bytes);
  return read_tar_stream(input, is_gzip(bytes), destination, limits, counts);
}

bool starts_with_tar_header(std::string_view bytes) {
  MemoryInput raw(bytes);
  std::optional<GzipInput> unzipped;
  if (is_gzip(bytes)) unzipped.emplace(raw);
  ByteInput& input = unzipped ? static_cast<ByteInput&>(*unzipped) : raw;
  std::array<char, 512> block{};
  return read_tar_block(input, block) == static_cast<ssize_t>(kBlock) && !all_zero(block) &&
         tar_checksum_fits(block);
}

Status read_tar_entries(ByteInput& raw, bool gzip, const fs::path& destination,
                        uint64_t max_bytes, uint64_t max_entries, const TarRules& rules) {
  std::optional<GzipInput> unzipped;
  if (gzip) unzipped.emplace(raw);
  ByteInput& input = gzip ? static_cast<ByteInput&>(*unzipped) : raw;
  UnpackTree tree(destination);
  if (tree.error()) return tar_read_failed(tree.error().message());
  std::array<char, 512> block{};
  ssize_t n = read_tar_block(input, block);
  if (n < 0) return tar_read_failed(input.error());
  if (n != static_cast<ssize_t>(kBlock) || all_zero(block) || !tar_checksum_fits(block)) {
    return new_fail("import.notArchive", "不认识的压缩包：支持 zip、tar.gz");
  }
  const UnpackLimits limits{.max_bytes = max_bytes, .max_entries = max_entries};
  UnpackBudget budget(limits);
  return read_entries(input, block, tree, budget, rules);
}

Status read_tar_stream(ByteInput& raw, bool gzip, const fs::path& destination, uint64_t max_bytes,
                       uint64_t max_entries) {
  return read_tar_stream(raw, gzip, destination,
                         {.max_bytes = max_bytes, .max_entries = max_entries});
}

Status read_tar_stream(ByteInput& raw, bool gzip, const fs::path& destination,
                       const UnpackLimits& limits, UnpackCounts* counts) {
  std::optional<GzipInput> unzipped;
  if (gzip) unzipped.emplace(raw);
  ByteInput& input = gzip ? static_cast<ByteInput&>(*unzipped) : raw;
  UnpackTree tree(destination, counts);
  if (tree.error()) return tar_read_failed(tree.error().message());
  tree.limit_folders(limits.max_folders);
  std::array<char, 512> block{};
  ssize_t n = read_tar_block(input, block);
  if (n < 0) return tar_read_failed(input.error());
  UnpackBudget budget(limits, counts);
  if (n == static_cast<ssize_t>(kBlock) && !all_zero(block) && tar_checksum_fits(block)) {
    return read_entries(input, block, tree, budget);
  }
  if (!gzip) return new_fail("import.notArchive", "不认识的压缩包：支持 zip、tar.gz");
  return write_single_file(input, std::string_view(block.data(), static_cast<size_t>(n)), tree,
                           budget);
}

std::array<char, 512> write_tar_header(std::string_view name, uint64_t size, char type) {
  std::array<char, 512> block{};
  auto put = [&](size_t offset, std::string_view text) {
    std::memcpy(block.data() + offset, text.data(), text.size());
  };
  put(0, name.substr(0, 100));
  put(100, std::string_view("0000644", 8));
  put(108, std::string_view("0000000", 8));
  put(116, std::string_view("0000000", 8));
  char number[13];
  std::snprintf(number, sizeof(number), "%011llo", static_cast<unsigned long long>(size));
  put(124, std::string_view(number, 12));
  put(136, std::string_view("00000000000", 12));
  block[156] = type;
  put(257, std::string_view("ustar", 6));
  put(263, "00");
  put(148, "        ");
  char sum[8];
  std::snprintf(sum, sizeof(sum), "%06llo",
                static_cast<unsigned long long>(header_checksum(block)));
  put(148, std::string_view(sum, 7));
  return block;
}

std::string write_tar_data(ByteOutput& output, std::string_view data) {
  if (std::string err = output.write(data); !err.empty()) return err;
  size_t padding = static_cast<size_t>(round_up(data.size()) - data.size());
  static const char kZeros[kBlock] = {};
  return padding > 0 ? output.write(std::string_view(kZeros, padding)) : std::string();
}

std::string TarWriter::add_file(std::string_view name, std::string_view content) {
  if (name.size() > 100) {
    std::array<char, 512> link = write_tar_header("././@LongLink", name.size() + 1, 'L');
    if (std::string err = output_.write(std::string_view(link.data(), link.size())); !err.empty()) {
      return err;
    }
    std::string with_nul(name);
    with_nul.push_back('\0');
    if (std::string err = write_tar_data(output_, with_nul); !err.empty()) return err;
  }
  std::array<char, 512> header = write_tar_header(name, content.size(), '0');
  if (std::string err = output_.write(std::string_view(header.data(), header.size()));
      !err.empty()) {
    return err;
  }
  return write_tar_data(output_, content);
}

std::string TarWriter::finish() {
  static const char kEnd[2 * kBlock] = {};
  return output_.write(std::string_view(kEnd, sizeof(kEnd)));
}

}  // namespace quor
