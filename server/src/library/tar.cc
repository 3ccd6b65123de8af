#include "library/tar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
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

Fail too_many(uint64_t count, uint64_t max) {
  return add_max(
      add_number_param(new_fail("import.tooMany", "文件超过上限 " + std::to_string(max) + " 个"),
                       "count", count),
      max);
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

// The pending name of a pax header: the rest of the first record whose text after its first blank
// begins with "path=".
std::optional<std::string> pax_path(std::string_view data) {
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t blank = line.find(' ');
    if (blank != std::string_view::npos) {
      std::string_view record = line.substr(blank + 1);
      if (record.starts_with("path=")) return std::string(record.substr(5));
    }
    start = end + 1;
  }
  return std::nullopt;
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

// A gzip file that holds no tar archive: its content, `head` and what follows, becomes main.tex,
// streamed so that memory stays bounded whatever the content's size.
Status write_single_file(ByteInput& input, std::string_view head, UnpackTree& tree,
                         uint64_t max_bytes) {
  bool pdf = head.starts_with("%PDF");
  uint64_t cap = max_bytes + 1;  // read one byte more than allowed to know it is too much
  uint64_t total = std::min<uint64_t>(head.size(), cap);
  int fd = -1;
  if (!pdf) {
    std::error_code ec;
    fd = tree.create_file({"main.tex"}, ec);
    if (fd < 0) return tar_read_failed(ec.message());
  }
  auto done = [&](Status status) {
    if (fd >= 0 && ::close(fd) != 0 && status.ok()) return Status(tar_read_failed(errno_text()));
    return status;
  };
  if (fd >= 0) {
    if (auto err = write_all_bytes(fd, head.substr(0, total)))
      return done(tar_read_failed(err.message()));
  }
  char buffer[kChunk];
  while (total < cap) {
    ssize_t n = input.read(buffer, static_cast<size_t>(std::min<uint64_t>(cap - total, kChunk)));
    if (n < 0) return done(tar_read_failed(input.error()));
    if (n == 0) break;
    if (total + static_cast<uint64_t>(n) <= max_bytes && fd >= 0) {
      if (auto err = write_all_bytes(fd, std::string_view(buffer, static_cast<size_t>(n)))) {
        return done(tar_read_failed(err.message()));
      }
    }
    total += static_cast<uint64_t>(n);
  }
  if (total > max_bytes) return done(import_too_big(total, max_bytes));
  if (pdf) return done(new_fail("import.pdfOnly", "压缩包里只有 PDF，没有 LaTeX 源码"));
  return done(Ok{});
}

Status read_entries(ByteInput& input, std::array<char, 512>& block, UnpackTree& tree,
                    uint64_t max_bytes, uint64_t max_entries, const TarRules& rules = {}) {
  uint64_t count = 0;
  uint64_t total = 0;
  std::optional<std::string> pending;
  CaseSeen seen;
  while (true) {
    if (all_zero(block)) return Ok{};
    if (!tar_checksum_fits(block)) return bad_header("bad header");
    if (++count > max_entries) return too_many(count, max_entries);
    std::optional<uint64_t> size = tar_entry_size(block);
    if (!size) return bad_header("bad size");
    if (*size > max_bytes - std::min(total, max_bytes)) {
      return import_too_big(total + std::min(*size, UINT64_MAX - total), max_bytes);
    }
    total += *size;
    char type = block[156];
    if (type == 'L' || type == 'x') {
      if (*size > kMaxHeaderData) return bad_header("oversized header");
      std::string data(static_cast<size_t>(*size), '\0');
      if (Status read = read_tar_exact(input, data.data(), data.size()); !read) return read;
      if (Status skip = skip_tar_bytes(input, round_up(*size) - *size); !skip) return skip;
      if (type == 'L') {
        pending = lossy_utf8(before_nul(data));
      } else if (std::optional<std::string> path = pax_path(lossy_utf8(data))) {
        pending = std::move(path);
      }
    } else if (type != '0' && type != '7' && type != '\0' && type != '5') {
      if (rules.strict) return tar_read_failed("unsupported entry type " + std::string(1, type));
      pending.reset();
      if (Status skip = skip_tar_bytes(input, round_up(*size)); !skip) return skip;
    } else {
      std::string name;
      if (pending) {
        name = std::move(*pending);
        pending.reset();
      } else {
        name = lossy_utf8(before_nul(field(block, 0, 100)));
        std::string_view prefix = before_nul(field(block, 345, 155));
        if (field(block, 257, 5) == "ustar" && !prefix.empty()) {
          name = lossy_utf8(prefix) + "/" + name;
        }
      }
      std::string_view rest = name;
      while (rest.starts_with('/')) rest.remove_prefix(1);
      std::optional<std::vector<std::string>> parts = safe_parts(rest);
      if (rules.strict && !parts && !rest.empty() && rest != "." && rest != "./") {
        return tar_read_failed("unsafe entry name " + name);
      }
      // A NUL cannot come through the name fields, but a pax record may carry one; no file or
      // folder can be given such a name.
      if (parts && name.find('\0') != std::string::npos) {
        return tar_read_failed("entry name holds a NUL byte");
      }
      if (type == '5') {
        if (parts) {
          if (auto err = tree.make_folder(*parts)) return tar_read_failed(err.message());
        }
      } else if (!parts) {
        if (Status skip = skip_tar_bytes(input, round_up(*size)); !skip) return skip;
      } else {
        if (Status clash = check_case_clash(seen, join_parts(*parts)); !clash) return clash;
        std::error_code ec;
        int fd = tree.create_file(*parts, ec);
        if (fd < 0) return tar_read_failed(ec.message());
        std::optional<uint64_t> mode = parse_tar_number(field(block, 100, 8));
        if (rules.keep_exec && mode && (*mode & 0100) && fchmod(fd, 0755) != 0) {
          int err = errno;
          ::close(fd);
          return tar_read_failed(std::strerror(err));
        }
        Status copied = copy_to_file(input, fd, *size);
        if (::close(fd) != 0 && copied.ok()) copied = tar_read_failed(errno_text());
        if (!copied) return copied;
        if (Status skip = skip_tar_bytes(input, round_up(*size) - *size); !skip) return skip;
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

std::optional<uint64_t> tar_entry_size(const std::array<char, 512>& block) {
  std::string_view size = field(block, 124, 12);
  if ((static_cast<unsigned char>(size[0]) & 0x80) == 0) return parse_tar_number(size);
  if (size[1] != 0 || size[2] != 0 || size[3] != 0) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = 4; i < 12; ++i) value = (value << 8) | static_cast<unsigned char>(size[i]);
  return value;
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
  MemoryInput input(bytes);
  return read_tar_stream(input, is_gzip(bytes), destination, max_bytes, max_entries);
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
  return read_entries(input, block, tree, max_bytes, max_entries, rules);
}

Status read_tar_stream(ByteInput& raw, bool gzip, const fs::path& destination, uint64_t max_bytes,
                       uint64_t max_entries) {
  std::optional<GzipInput> unzipped;
  if (gzip) unzipped.emplace(raw);
  ByteInput& input = gzip ? static_cast<ByteInput&>(*unzipped) : raw;
  UnpackTree tree(destination);
  if (tree.error()) return tar_read_failed(tree.error().message());
  std::array<char, 512> block{};
  ssize_t n = read_tar_block(input, block);
  if (n < 0) return tar_read_failed(input.error());
  if (n == static_cast<ssize_t>(kBlock) && !all_zero(block) && tar_checksum_fits(block)) {
    return read_entries(input, block, tree, max_bytes, max_entries);
  }
  if (!gzip) return new_fail("import.notArchive", "不认识的压缩包：支持 zip、tar.gz");
  return write_single_file(input, std::string_view(block.data(), static_cast<size_t>(n)), tree,
                           max_bytes);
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
