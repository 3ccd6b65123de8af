// Tar archives, plain or gzip-compressed: a reader that unpacks a stream of ustar, GNU and pax
// entries into a folder under entry and byte limits, and the primitives of a writer that produces
// a gzip-compressed ustar archive. Our own code over zlib; used by the project import and by the
// snapshots of the managed TeX Live.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>

#include "core/fail.h"
#include "library/unpack.h"

namespace quor {

// Bytes read in order from some source.
class ByteInput {
 public:
  virtual ~ByteInput() = default;
  // Reads up to `size` bytes into `out`: the count read, 0 only at the end of the input, or -1
  // after an error, whose text `error()` then gives. Interrupted reads are repeated inside.
  virtual ssize_t read(char* out, size_t size) = 0;
  virtual std::string error() const = 0;
};

// The bytes of a buffer the caller keeps alive.
class MemoryInput : public ByteInput {
 public:
  explicit MemoryInput(std::string_view bytes) : rest_(bytes) {}
  ssize_t read(char* out, size_t size) override;
  std::string error() const override { return {}; }

 private:
  std::string_view rest_;
};

// The bytes of an open file descriptor, which the caller keeps open and closes.
class FdInput : public ByteInput {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  ssize_t read(char* out, size_t size) override;
  std::string error() const override { return error_; }

 private:
  int fd_;
  std::string error_;
};

// The decompressed content of the gzip members (RFC 1952) of another input, one after the other,
// as `gzip -d` reads them: pigz, bgzip and concatenated .gz parts write several. What follows the
// last member without beginning another one (1F 8B) is ignored. A damaged stream, or one that
// ends inside a member, is a read error.
class GzipInput : public ByteInput {
 public:
  explicit GzipInput(ByteInput& compressed);
  ~GzipInput() override;
  GzipInput(const GzipInput&) = delete;
  GzipInput& operator=(const GzipInput&) = delete;
  ssize_t read(char* out, size_t size) override;
  std::string error() const override { return error_; }

 private:
  // After a member's end: whether another member follows, which is then begun. A read error of
  // the input sets `error_`.
  bool begin_next_member();

  ByteInput& compressed_;
  z_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;
  std::string buffer_;
  std::string error_;
};

// Where written bytes go.
class ByteOutput {
 public:
  virtual ~ByteOutput() = default;
  // Writes all of `bytes`; the error text, empty on success.
  virtual std::string write(std::string_view bytes) = 0;
};

// Appends to a string the caller owns.
class StringOutput : public ByteOutput {
 public:
  explicit StringOutput(std::string& target) : target_(target) {}
  std::string write(std::string_view bytes) override;

 private:
  std::string& target_;
};

// Writes to an open file descriptor the caller keeps open and closes.
class FdOutput : public ByteOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  std::string write(std::string_view bytes) override;

 private:
  int fd_;
};

// A gzip stream into another output: the 10-byte header 1F 8B 08 00, modification time 0, extra
// flags 0 and operating system 255, deflate data at level 6, then the CRC-32 and length trailer
// written by finish().
class GzipOutput : public ByteOutput {
 public:
  explicit GzipOutput(ByteOutput& sink);
  ~GzipOutput() override;
  GzipOutput(const GzipOutput&) = delete;
  GzipOutput& operator=(const GzipOutput&) = delete;
  std::string write(std::string_view bytes) override;
  // Ends the stream; the first error of the stream or of the sink.
  std::string finish();

 private:
  std::string pump(int flush);
  ByteOutput& sink_;
  z_stream stream_{};
  gz_header header_{};  // time 0, no name or comment, operating system 255
  bool ready_ = false;
  std::string error_;
};

// Fills `block` with up to 512 bytes of the input: the count, below 512 only at the end of the
// input, or -1 after a read error.
ssize_t read_tar_block(ByteInput& input, std::array<char, 512>& block);

// A numeric header field: the bytes before the first NUL, trimmed of blanks and NULs, read as an
// unsigned octal number (an optional leading "+"); empty reads as 0; anything else, or a value
// beyond 64 bits, is none.
std::optional<uint64_t> parse_tar_number(std::string_view field);

// Whether a header block's stored checksum matches its bytes (the checksum field read as blanks).
bool tar_checksum_fits(const std::array<char, 512>& block);

// A numeric header field in octal, or in GNU's base-256 form (top bit of the first byte set, the
// value in the last 8 bytes, the bytes between them zero); none when neither.
std::optional<uint64_t> tar_number_field(std::string_view field);

// A header's size field: octal, or GNU's base-256 form for sizes beyond 8 GiB; none when neither.
std::optional<uint64_t> tar_entry_size(const std::array<char, 512>& block);

// Reads exactly `size` bytes into `out`. A read error is tar_read_failed, an early end
// tar_truncated.
Status read_tar_exact(ByteInput& input, char* out, size_t size);

// Reads and drops `count` bytes. A read error is tar_read_failed, an early end tar_truncated.
Status skip_tar_bytes(ByteInput& input, uint64_t count);

// "import.unpackFailed" "解压失败: <text>" with `detail` the text.
Fail tar_read_failed(const std::string& text);
// "import.unpackFailed" "解压失败：压缩包不完整" with `detail` "truncated".
Fail tar_truncated();

// Unpacks `bytes` into the existing folder `destination`: a tar archive, plain or gzip-compressed
// (gzip when the bytes begin 1F 8B; every member is read), or a gzip file that holds no tar
// archive, which is written as main.tex ("import.pdfOnly" when its content begins with "%PDF");
// gzip content of nothing but whole zero blocks is an empty tar archive and writes nothing. Every
// header counts towards `max_entries` ("import.tooMany") and every declared size towards
// `max_bytes` ("import.tooBig"), and so do the bytes a hard link's copy and a sparse file's holes
// add; the work that is not content draws from the work allowance (work_allowance of
// `max_entries`; import_too_much_work past it): a block for each header and each extension
// block of an old GNU sparse header, UnpackBudget::kChunkCost for each chunk of a sparse map and
// UnpackBudget::kFolderCost for each folder made, all from one UnpackBudget; a single gzip
// file is streamed to main.tex and stopped before it passes `max_bytes`. A sparse map costs work
// in proportion to its bytes: a chunk of size 0 writes nothing. Every header with the POSIX magic
// ("ustar" and NUL) has a name prefix, whatever its version; only old GNU ones (magic "ustar" and
// a blank, version a blank and NUL, as GNU's incremental backups write them) hold times in its
// place. Entries whose
// names would leave the folder are skipped; symbolic links, devices and other special entries
// (GNU's dump folders too) are skipped with their data; a hard link is written as a copy of its
// target when that is a regular file unpacked before it from this archive, and skipped
// otherwise; a regular entry whose name ends in "/" is a folder, as old tar formats write
// folders; sparse files (old GNU and GNU pax formats 0.0, 0.1 and 1.0, told by the pax keys of
// those formats alone) are restored with their holes, or refused naming the file.
// Only regular files and folders are created, never through a link; headers' permissions, owners
// and times are not applied. Two file names that differ only in letter case fail with
// "import.caseClash". Other failures are "import.notArchive" (neither gzip nor tar) and
// "import.unpackFailed". Nothing written is removed on failure: the caller discards the folder.
Status read_tar_archive(std::string_view bytes, const std::filesystem::path& destination,
                        uint64_t max_bytes, uint64_t max_entries);

// The same under `limits` (their work allowance and depth limit too), adding what it did to
// `counts` when given.
Status read_tar_archive(std::string_view bytes, const std::filesystem::path& destination,
                        const UnpackLimits& limits, UnpackCounts* counts = nullptr);

// Whether `bytes` (gzip-compressed or not) begin with a valid tar header, the test by which
// read_tar_archive tells an archive from a single compressed file. Decompresses one block only.
bool starts_with_tar_header(std::string_view bytes);

// The same for a stream the caller opened: `gzip` says whether `input` is to be decompressed.
Status read_tar_stream(ByteInput& input, bool gzip, const std::filesystem::path& destination,
                       uint64_t max_bytes, uint64_t max_entries);
Status read_tar_stream(ByteInput& input, bool gzip, const std::filesystem::path& destination,
                       const UnpackLimits& limits, UnpackCounts* counts = nullptr);

// Stricter rules for a caller that unpacks a program rather than documents.
struct TarRules {
  bool keep_exec = false;  // a file whose header mode has the owner's execute bit gets mode 0755
  bool strict = false;     // a link, device or other special entry, or a name that would leave
                           // the folder, fails with "import.unpackFailed" instead of being skipped
};

// Unpacks the entries of a tar stream (gzip-compressed when `gzip`) into the existing folder
// `destination` under `rules`, with the limits and failures of read_tar_archive; input that is
// not a tar archive is "import.notArchive".
Status read_tar_entries(ByteInput& input, bool gzip, const std::filesystem::path& destination,
                        uint64_t max_bytes, uint64_t max_entries, const TarRules& rules);

// The 512-byte ustar header of an entry: the first 100 bytes of `name`, mode 0000644, uid, gid
// and mtime 0, `size` as 11 octal digits, the type byte, magic "ustar" and version "00", and the
// checksum as 6 octal digits, NUL and blank.
std::array<char, 512> write_tar_header(std::string_view name, uint64_t size, char type);

// Writes `data` and NUL bytes up to the next multiple of 512; the first write error, or empty.
std::string write_tar_data(ByteOutput& output, std::string_view data);

// Writes entries of a ustar archive in order: a name longer than 100 bytes is carried by a
// preceding "././@LongLink" entry of type "L". finish() writes the two zero blocks that end the
// archive (no padding to a larger record). Errors are the texts of the output's first failure.
class TarWriter {
 public:
  explicit TarWriter(ByteOutput& output) : output_(output) {}
  std::string add_file(std::string_view name, std::string_view content);
  std::string finish();

 private:
  ByteOutput& output_;
};

}  // namespace quor
