#include "library/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <iconv.h>
#include <zip.h>
#include <zlib.h>

#include "core/beneath.h"
#include "core/fs_util.h"
#include "core/paths.h"
#include "library/tar.h"

namespace quor {

namespace {

namespace fs = std::filesystem;

constexpr size_t kChunk = 8192;

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

Fail too_many(uint64_t count, uint64_t max) {
  return add_max(
      add_number_param(new_fail("import.tooMany",
                                std::to_string(count) + " 个文件，超过上限 " + std::to_string(max)),
                       "count", count),
      max);
}

bool is_drive(std::string_view text) {
  return text.size() >= 2 &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
         text[1] == ':';
}

// The safe relative path of a ZIP entry name, or none. Both "/" and "\" separate components, as
// archives made by some Windows tools use "\"; drive designations at the start of a component are
// dropped, except in a name that uses "\", where one makes the name unsafe (C:\x is a Windows
// path, not a folder named "C:"); ".." removes the component before it and makes the name unsafe
// when there is none. A name holding NUL is unsafe.
std::optional<std::vector<std::string>> zip_safe_parts(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  bool backslashes = name.find('\\') != std::string_view::npos;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (backslashes && is_drive(part)) return std::nullopt;
    while (is_drive(part)) part.remove_prefix(2);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

uint16_t le16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               static_cast<unsigned char>(bytes[at + 1]) << 8);
}
uint32_t le32(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(le16(bytes, at)) | static_cast<uint32_t>(le16(bytes, at + 2)) << 16;
}
uint64_t le64(std::string_view bytes, size_t at) {
  return static_cast<uint64_t>(le32(bytes, at)) | static_cast<uint64_t>(le32(bytes, at + 4)) << 32;
}

// One central-directory record as the archive holds it.
struct RawEntry {
  size_t record = 0;        // offset of the record's signature in the archive
  uint16_t flags = 0;       // general-purpose bit flags
  uint32_t crc = 0;         // the CRC-32 of the entry's content
  uint32_t local = 0;       // offset of the local header (0xFFFFFFFF: in the Zip64 extra field)
  uint32_t compressed = 0;  // the compressed size (0xFFFFFFFF: in the Zip64 extra field)
  std::string_view name;    // the name's bytes exactly, NUL bytes included
  std::string_view extra;   // the extra field of the central record
  size_t comment = 0;       // the length of the entry's comment
};

// The central directory an archive is read by, and where its end record stands.
struct RawDirectory {
  std::vector<RawEntry> entries;
  size_t end = 0;  // offset of the chosen end record
  // The end-record signatures in the last 64 KiB other than the chosen one, each with the bytes
  // of directory records it led the search to read (0 for one that failed before any).
  std::vector<std::pair<size_t, uint64_t>> others;
};

// Why no central directory was taken.
enum class DirectoryProblem {
  kNone,       // no end record leads to a directory that reads
  kTwoWays,    // two directories with entries read
  kTooCostly,  // the end records lead to reading directory records over and over: together more
               // than twice the archive's size
};

constexpr size_t kEndRecord = 22;
constexpr size_t kZip64Locator = 20;
constexpr size_t kZip64End = 56;
constexpr size_t kCentralRecord = 46;

// The central directory that the end record at `end` describes, read in full, or none when it
// does not read: the same checks as libzip makes of each end record it finds (both disk
// numbers zero, the two entry counts equal, the directory before the end record, the comment
// inside the file, the Zip64 end record where its locator says), and every record present and
// together exactly the directory's size. Adds each record tried to `records` and the bytes of
// each record read whole to `walked`.
std::optional<std::vector<RawEntry>> central_directory_at(std::string_view bytes, size_t end,
                                                          uint64_t& walked, uint64_t& records) {
  if (bytes.size() - end - kEndRecord < le16(bytes, end + 20)) return std::nullopt;
  uint64_t count = 0, size = 0, offset = 0;
  size_t before = end;  // where the directory must end at the latest
  if (end >= kZip64Locator && bytes.compare(end - kZip64Locator, 4, "PK\6\7") == 0) {
    size_t locator = end - kZip64Locator;
    uint64_t zip64 = le64(bytes, locator + 8);
    if (zip64 > locator || locator - zip64 < kZip64End) return std::nullopt;
    auto at = static_cast<size_t>(zip64);
    if (bytes.compare(at, 4, "PK\6\6") != 0) return std::nullopt;
    count = le64(bytes, at + 24);
    if (count != le64(bytes, at + 32)) return std::nullopt;
    size = le64(bytes, at + 40);
    offset = le64(bytes, at + 48);
    before = at;
  } else {
    if (le32(bytes, end + 4) != 0 || le16(bytes, end + 8) != le16(bytes, end + 10)) {
      return std::nullopt;
    }
    count = le16(bytes, end + 10);
    size = le32(bytes, end + 12);
    offset = le32(bytes, end + 16);
  }
  if (offset > before || before - offset < size || count > size / kCentralRecord) {
    return std::nullopt;
  }
  std::string_view directory =
      bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(size));
  std::vector<RawEntry> entries;
  size_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    ++records;
    if (directory.size() - at < kCentralRecord || directory.compare(at, 4, "PK\1\2") != 0) {
      return std::nullopt;
    }
    size_t name_size = le16(directory, at + 28);
    size_t extra_size = le16(directory, at + 30);
    size_t comment_size = le16(directory, at + 32);
    size_t rest = name_size + extra_size + comment_size;
    if (directory.size() - at - kCentralRecord < rest) return std::nullopt;
    walked += kCentralRecord + rest;
    size_t record = static_cast<size_t>(offset) + at;
    entries.push_back(RawEntry{.record = record,
                               .flags = le16(bytes, record + 8),
                               .crc = le32(bytes, record + 16),
                               .local = le32(bytes, record + 42),
                               .compressed = le32(bytes, record + 20),
                               .name = bytes.substr(record + 46, name_size),
                               .extra = bytes.substr(record + 46 + name_size, extra_size),
                               .comment = comment_size});
    at += kCentralRecord + rest;
  }
  if (at != directory.size()) return std::nullopt;
  return entries;
}

// The central directory read from the archive's bytes, in order: libzip hands names over with
// NUL bytes turned into blanks and keeps no offset of a local header to be asked for, so the
// raw records come from here. Like libzip, it tries every end-record signature in the last
// 64 KiB and takes the one whose directory reads (a decoy signature in the archive comment
// does not read); when two directories with entries read, the archive reads two ways and there
// is none. None also when no directory reads. End records that point at a directory already
// tried with the same size and count are not read again, and the directory records read for
// all of them together may be at most twice the archive's size: so the search costs work in
// proportion to the archive, however many end records its last 64 KiB holds.
std::variant<RawDirectory, DirectoryProblem> raw_central_directory(std::string_view bytes,
                                                                    UnpackCounts& counts) {
  if (bytes.size() < kEndRecord) return DirectoryProblem::kNone;
  size_t lowest = bytes.size() > kEndRecord + 0xFFFF ? bytes.size() - kEndRecord - 0xFFFF : 0;
  const uint64_t allowance = 2 * static_cast<uint64_t>(bytes.size());
  uint64_t walked_total = 0;
  // The directories tried: offset, size and count, and the bytes of records reading them cost.
  struct Tried {
    uint64_t offset, size, count, walked;
    int read;  // 0: it failed, 1: it read empty, 2: it read with entries
    bool operator==(const Tried& o) const {
      return offset == o.offset && size == o.size && count == o.count;
    }
  };
  std::vector<Tried> tried;
  std::optional<RawDirectory> found;
  std::vector<std::pair<size_t, uint64_t>> candidates;
  for (size_t at = bytes.size() - kEndRecord + 1; at-- > lowest;) {
    if (bytes.compare(at, 4, "PK\5\6") != 0) continue;
    ++counts.end_records;
    Tried key{le32(bytes, at + 16), le32(bytes, at + 12), le16(bytes, at + 10), 0, 0};
    bool zip64 = at >= kZip64Locator && bytes.compare(at - kZip64Locator, 4, "PK\6\7") == 0;
    if (!zip64 && std::find(tried.begin(), tried.end(), key) != tried.end()) {
      // The same directory read again the same way: what it was before, without reading it.
      auto same = std::find(tried.begin(), tried.end(), key);
      candidates.emplace_back(at, same->walked);
      // A directory with entries that read before is the one found: now it reads twice.
      if (same->read == 2) return DirectoryProblem::kTwoWays;
      if (same->read == 1 && !found) found = RawDirectory{.end = at};
      continue;
    }
    uint64_t walked = 0;
    std::optional<std::vector<RawEntry>> entries =
        central_directory_at(bytes, at, walked, counts.directory_records);
    walked_total += walked;
    if (walked_total > allowance) return DirectoryProblem::kTooCostly;
    key.walked = walked;
    key.read = !entries ? 0 : entries->empty() ? 1 : 2;
    if (!zip64) tried.push_back(key);
    candidates.emplace_back(at, walked);
    if (!entries) continue;
    if (!found || found->entries.empty()) {
      found = RawDirectory{.entries = std::move(*entries), .end = at};
    } else if (!entries->empty()) {
      return DirectoryProblem::kTwoWays;
    }
  }
  if (!found) return DirectoryProblem::kNone;
  for (const auto& candidate : candidates) {
    if (candidate.first != found->end) found->others.push_back(candidate);
  }
  return std::move(*found);
}

// The byte a name that is not valid UTF-8 shows libzip in place of each byte above 7F.
constexpr char kMaskedByte = '_';

// The ranges of bytes (start and end offsets, in order, apart) that hold the names that are not
// valid UTF-8, in their central records and their local headers. libzip keeps a converted copy of
// every such name from the moment it opens the archive, as large as three times the name, and
// refuses to open the archive at all when such a name carries the UTF-8 flag (bit 11); the names
// are read from the archive's own bytes here, so libzip is shown them masked: plain ASCII, of the
// same length.
std::vector<std::pair<size_t, size_t>> masked_name_ranges(std::string_view bytes,
                                                          const std::vector<RawEntry>& entries) {
  std::vector<std::pair<size_t, size_t>> ranges;
  for (const RawEntry& entry : entries) {
    if (is_valid_utf8(entry.name)) continue;
    ranges.emplace_back(entry.record + 46, entry.record + 46 + entry.name.size());
    if (entry.local != 0xFFFFFFFF && bytes.size() >= 30 && entry.local <= bytes.size() - 30 &&
        bytes.compare(entry.local, 4, "PK\3\4") == 0) {
      size_t start = size_t{entry.local} + 30;
      ranges.emplace_back(start, std::min(bytes.size(), start + le16(bytes, entry.local + 26)));
    }
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

// A name as libzip hands it over: NUL bytes turned into blanks, and every byte above 7F of a name
// that is not valid UTF-8 masked (see masked_name_ranges).
std::string libzip_view(std::string_view name) {
  std::string view(name);
  bool masked = !is_valid_utf8(name);
  for (char& c : view) {
    if (c == '\0') c = ' ';
    if (masked && static_cast<unsigned char>(c) >= 0x80) c = kMaskedByte;
  }
  return view;
}

// Bytes shown to libzip in place of the archive's own at `at`.
struct Patch {
  size_t at = 0;
  std::string bytes;
};

// The bytes of an archive as libzip reads them through a source function: the caller's buffer,
// never copied, with the bytes above 7F of the `masked` ranges masked as they are read, then
// the extra fields of the central records folded (`extras`, see folded_extra), then the
// end-record signatures other than the chosen one hidden (`hidden`).
struct MaskedBytes {
  std::string_view bytes;
  std::vector<std::pair<size_t, size_t>> masked;  // in order, apart
  std::vector<Patch> extras;                      // in order, apart
  std::vector<size_t> hidden;                     // in order, apart
  uint64_t offset = 0;
  uint64_t* read = nullptr;                       // counts the bytes libzip reads
  zip_error_t error{};
};

// What an end-record signature is shown as where it is hidden.
constexpr std::string_view kHiddenSignature("PK\0\0", 4);

// Copies the bytes of `patch` that fall inside [from, from + size) into `data`.
void apply_patch(char* data, uint64_t from, uint64_t size, size_t at, std::string_view patch) {
  uint64_t start = std::max<uint64_t>(at, from);
  uint64_t end = std::min<uint64_t>(at + patch.size(), from + size);
  for (uint64_t i = start; i < end; ++i) data[i - from] = patch[i - at];
}

// The extra-field ids that libzip or this reader reads: Zip64 sizes and offsets, the Unicode
// path and comment, and WinZip's AES encryption (which tells an encrypted entry).
bool extra_field_used(uint16_t id) {
  return id == 0x0001 || id == 0x7075 || id == 0x6375 || id == 0x9901;
}

// The id of the one field that stands, in what libzip is shown, for every field nothing reads.
constexpr uint16_t kFolderField = 0x5151;

// The beginning of a central record's extra field as libzip is shown it, or none when it stays
// as it is: the fields that are read, in order, then one field of an id nothing reads that
// covers the other well-formed fields (bytes past the last whole field stay where they are).
// libzip parses every field of every record into an allocation of its own when it opens the
// archive: a record of 16,383 empty fields would cost 16,383 of them, and now costs one.
std::optional<std::string> folded_extra(std::string_view extra) {
  std::string kept;
  size_t at = 0;
  bool dropped = false;
  while (extra.size() - at >= 4) {
    size_t size = le16(extra, at + 2);
    if (extra.size() - at - 4 < size) break;
    if (extra_field_used(le16(extra, at))) {
      kept.append(extra.substr(at, 4 + size));
    } else {
      dropped = true;
    }
    at += 4 + size;
  }
  if (!dropped) return std::nullopt;
  size_t filler = at - kept.size() - 4;  // at least 4 bytes were dropped
  kept += static_cast<char>(kFolderField & 0xFF);
  kept += static_cast<char>(kFolderField >> 8);
  kept += static_cast<char>(filler & 0xFF);
  kept += static_cast<char>(filler >> 8);
  return kept;
}

// How many well-formed fields (id, size, data) an extra-field block holds: what libzip parses
// each into an allocation of its own.
uint64_t extra_field_count(std::string_view extra) {
  uint64_t fields = 0;
  size_t at = 0;
  while (extra.size() - at >= 4) {
    size_t size = le16(extra, at + 2);
    if (extra.size() - at - 4 < size) break;
    ++fields;
    at += 4 + size;
  }
  return fields;
}

// The libzip source callback over a MaskedBytes: a read-only, seekable source.
zip_int64_t masked_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& source = *static_cast<MaskedBytes*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      source.offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      uint64_t n = std::min<uint64_t>(length, source.bytes.size() - source.offset);
      std::memcpy(data, source.bytes.data() + source.offset, static_cast<size_t>(n));
      uint64_t end = source.offset + n;
      auto range = std::upper_bound(source.masked.begin(), source.masked.end(),
                                    std::pair<size_t, size_t>(source.offset, SIZE_MAX));
      if (range != source.masked.begin()) --range;
      for (; range != source.masked.end() && range->first < end; ++range) {
        for (uint64_t at = std::max<uint64_t>(range->first, source.offset);
             at < std::min<uint64_t>(range->second, end); ++at) {
          char& c = static_cast<char*>(data)[at - source.offset];
          if (static_cast<unsigned char>(c) >= 0x80) c = kMaskedByte;
        }
      }
      auto* out = static_cast<char*>(data);
      auto patch = std::upper_bound(source.extras.begin(), source.extras.end(), source.offset,
                                    [](uint64_t at, const Patch& p) { return at < p.at; });
      if (patch != source.extras.begin()) --patch;
      for (; patch != source.extras.end() && patch->at < end; ++patch) {
        apply_patch(out, source.offset, n, patch->at, patch->bytes);
      }
      auto hidden = std::lower_bound(source.hidden.begin(), source.hidden.end(),
                                     source.offset > 3 ? source.offset - 3 : 0);
      for (; hidden != source.hidden.end() && *hidden < end; ++hidden) {
        apply_patch(out, source.offset, n, *hidden, kHiddenSignature);
      }
      source.offset += n;
      *source.read += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_STAT: {
      zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source.error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = source.bytes.size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source.error, data, length);
    case ZIP_SOURCE_SEEK: {
      zip_int64_t at = zip_source_seek_compute_offset(source.offset, source.bytes.size(), data,
                                                      length, &source.error);
      if (at < 0) return -1;
      source.offset = static_cast<uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(source.offset);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                            -1);
    default:
      zip_error_set(&source.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string archive_error(zip_t* archive) { return zip_strerror(archive); }

// The data of the first field `id` in an extra-field block; none without one.
std::optional<std::string_view> extra_field(std::string_view extra, uint16_t id) {
  size_t at = 0;
  while (extra.size() - at >= 4) {
    size_t size = le16(extra, at + 2);
    if (extra.size() - at - 4 < size) break;
    if (le16(extra, at) == id) return extra.substr(at + 4, size);
    at += 4 + size;
  }
  return std::nullopt;
}

// `raw` read in a code page through the converter `cd` (glibc's iconv), as UTF-8 into `out`;
// false when some bytes of it are no character there. The output grows in pieces as it is
// written, so it never holds more than the name takes.
bool decode_code_page(iconv_t cd, std::string_view raw, std::string& out) {
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  out.clear();
  char* in = const_cast<char*>(raw.data());
  size_t in_left = raw.size();
  char buffer[4096];
  while (in_left > 0) {
    char* to = buffer;
    size_t out_left = sizeof buffer;
    size_t converted = ::iconv(cd, &in, &in_left, &to, &out_left);
    out.append(buffer, static_cast<size_t>(to - buffer));
    if (converted == static_cast<size_t>(-1) && errno != E2BIG) return false;
  }
  return true;
}

// The name a valid Unicode path extra field (0x7075, version 1) gives an entry: its UTF-8 name,
// when the CRC-32 it holds is that of the entry's raw name (a tool that renamed the entry
// without the field leaves a stale one).
std::optional<std::string_view> unicode_path_name(const RawEntry& entry) {
  std::optional<std::string_view> field = extra_field(entry.extra, 0x7075);
  if (!field || field->size() < 6 || (*field)[0] != 1) return std::nullopt;
  uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(entry.name.data()),
                      static_cast<uInt>(entry.name.size()));
  std::string_view name = field->substr(5);
  if (le32(*field, 1) != crc || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

// Whether names that are not UTF-8 look like code page 936 rather than 437: at least half of
// their two-byte characters, read as code page 936, are GB2312's hanzi (lead byte B0 to F7, trail
// byte A1 to FE). Chinese tools write names almost wholly in hanzi, while nearly any code page 437
// letter followed by another letter is some code page 936 character, but hardly ever a hanzi:
// the pairs of accented letters (ñ and í are A4 A1) fall in GB2312's rows of symbols, kana, Greek
// and Cyrillic (lead byte A1 to A9), and a letter followed by an ASCII byte is outside GB2312.
// Names without any two-byte character are not.
bool mostly_hanzi(const std::vector<std::string_view>& raws) {
  size_t pairs = 0;
  size_t hanzi = 0;
  for (std::string_view raw : raws) {
    for (size_t i = 0; i + 1 < raw.size(); ++i) {
      auto lead = static_cast<unsigned char>(raw[i]);
      if (lead < 0x81 || lead == 0xFF) continue;  // ASCII, the euro sign 80, or no character
      auto trail = static_cast<unsigned char>(raw[++i]);
      ++pairs;
      hanzi += lead >= 0xB0 && lead <= 0xF7 && trail >= 0xA1 && trail <= 0xFE;
    }
  }
  return pairs > 0 && 2 * hanzi >= pairs;
}

// The names of an archive's entries as text, decided once for the whole archive, so that the
// entries of one folder never part ways, and read one at a time when asked: a name flagged UTF-8
// (bit 11) that is valid UTF-8 is read so; a name with a valid Unicode path field is that field's
// name; the other names are read as UTF-8 when all of them are valid UTF-8, else as code page 936
// (GBK, as Chinese-locale Windows tools write them) when all of them are valid there and
// mostly_hanzi holds, else as code page 437 (as western Windows tools write them).
class ZipNames {
 public:
  explicit ZipNames(const std::vector<RawEntry>& entries) {
    std::vector<std::string_view> raws;
    bool all_utf8 = true;
    for (const RawEntry& entry : entries) {
      if (own_text(entry)) continue;
      raws.push_back(entry.name);
      all_utf8 = all_utf8 && is_valid_utf8(entry.name);
    }
    if (all_utf8) return;
    if (mostly_hanzi(raws)) {
      cd_ = ::iconv_open("UTF-8", "CP936");
      std::string decoded;
      bool all_decode = cd_ != kNoConverter;
      for (size_t i = 0; all_decode && i < raws.size(); ++i) {
        all_decode = decode_code_page(cd_, raws[i], decoded);
      }
      if (all_decode) return;
      if (cd_ != kNoConverter) ::iconv_close(cd_);
    }
    cd_ = ::iconv_open("UTF-8", "CP437");
    // Code page 437 has a character for every byte; should iconv lack it, no name is lost.
    lossy_ = cd_ == kNoConverter;
  }
  ~ZipNames() {
    if (cd_ != kNoConverter) ::iconv_close(cd_);
  }
  ZipNames(const ZipNames&) = delete;
  ZipNames& operator=(const ZipNames&) = delete;

  // The text of the name of `entry`.
  std::string text(const RawEntry& entry) {
    if (std::optional<std::string_view> own = own_text(entry)) return std::string(*own);
    if (lossy_) return lossy_utf8(entry.name);
    if (cd_ == kNoConverter) return std::string(entry.name);
    std::string out;
    if (!decode_code_page(cd_, entry.name, out)) return lossy_utf8(entry.name);
    return out;
  }

 private:
  static inline const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

  // The entry's name when it is given as UTF-8 by its flag or its Unicode path field.
  static std::optional<std::string_view> own_text(const RawEntry& entry) {
    constexpr uint16_t kUtf8Flag = 1u << 11;
    if ((entry.flags & kUtf8Flag) && is_valid_utf8(entry.name)) return entry.name;
    return unicode_path_name(entry);
  }

  iconv_t cd_ = kNoConverter;  // the code page of the other names; none when they are UTF-8
  bool lossy_ = false;
};

// The 64-bit values of the Zip64 extra field (id 1) in an extra-field block, in order.
std::vector<uint64_t> zip64_values(std::string_view extra) {
  std::vector<uint64_t> values;
  if (std::optional<std::string_view> data = extra_field(extra, 1)) {
    for (size_t v = 0; v + 8 <= data->size(); v += 8) values.push_back(le64(*data, v));
  }
  return values;
}

// Why the central directory read here is not the one libzip unpacks by, or empty when they
// agree in the number of entries and in each entry's name and CRC-32. libzip turns NUL bytes of
// a name into blanks, is shown the names that are not UTF-8 masked (masked_name_ranges), and
// takes the name of a Unicode path field (0x7075, version 1) when that field is there.
std::string reading_mismatch(zip_t* archive, const std::vector<RawEntry>& raw, uint64_t count) {
  if (raw.size() != count) return "the central directory reads two ways";
  for (zip_uint64_t i = 0; i < count; ++i) {
    const RawEntry& entry = raw[i];
    const char* name = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
    zip_stat_t st;
    if (name == nullptr || zip_stat_index(archive, i, ZIP_FL_ENC_RAW, &st) != 0) {
      return archive_error(archive);
    }
    std::string blanked = libzip_view(entry.name);
    std::optional<std::string_view> unicode = extra_field(entry.extra, 0x7075);
    bool same_name = name == blanked || (unicode && unicode->size() >= 5 && (*unicode)[0] == 1 &&
                                         name == unicode->substr(5));
    if (!same_name || ((st.valid & ZIP_STAT_CRC) && st.crc != entry.crc)) {
      return "the central directory reads two ways";
    }
  }
  return {};
}

// Why the local header of `entry` cannot be taken for the entry its central record describes
// (`size` and `compressed` are the central record's sizes), or empty when it agrees. Readers
// unpack an entry by its local header and list it by its central record: an archive whose two
// disagree shows one thing and unpacks another, so it is refused, not guessed at. With a data
// descriptor (flag bit 3) either local size may also be left zero.
std::string local_header_mismatch(std::string_view bytes, const RawEntry& entry, uint64_t size,
                                  uint64_t compressed) {
  constexpr uint32_t kInZip64 = 0xFFFFFFFF;
  uint64_t offset = entry.local;
  if (entry.local == kInZip64) {
    // The central Zip64 field holds, in order, only the values whose 32-bit field is full.
    std::string_view record = bytes.substr(entry.record);
    std::vector<uint64_t> values = zip64_values(entry.extra);
    size_t index = (le32(record, 24) == kInZip64) + (le32(record, 20) == kInZip64);
    if (index >= values.size()) return "local header offset missing";
    offset = values[index];
  }
  if (offset > bytes.size() || bytes.size() - offset < 30 ||
      bytes.compare(static_cast<size_t>(offset), 4, "PK\3\4") != 0) {
    return "local header not found";
  }
  std::string_view local = bytes.substr(static_cast<size_t>(offset));
  size_t name_size = le16(local, 26);
  size_t extra_size = le16(local, 28);
  if (local.size() - 30 < name_size + extra_size) return "local header truncated";
  if (local.substr(30, name_size) != entry.name) {
    return "local header name differs from the central directory";
  }
  uint64_t local_compressed = le32(local, 18);
  uint64_t local_size = le32(local, 22);
  if (local_size == kInZip64 || local_compressed == kInZip64) {
    std::vector<uint64_t> values = zip64_values(local.substr(30 + name_size, extra_size));
    if (values.size() >= 2) {
      local_size = values[0];
      local_compressed = values[1];
    } else if (values.size() == 1) {
      (local_size == kInZip64 ? local_size : local_compressed) = values[0];
    }
  }
  // A writer that streams (bsdtar, zip to a pipe, Python's zipfile to a sink that cannot seek)
  // knows neither size or only the uncompressed one when it writes the local header: each
  // local size of such an entry is either left zero or the central record's.
  bool descriptor = le16(local, 6) & (1u << 3);
  auto agrees = [descriptor](uint64_t local_value, uint64_t central_value) {
    return local_value == central_value || (descriptor && local_value == 0);
  };
  if (agrees(local_size, size) && agrees(local_compressed, compressed)) return {};
  return "local header sizes differ from the central directory";
}

// The name of a ZIP compression method as the tools that write it call it.
std::string compression_method_name(uint16_t method) {
  switch (method) {
    case ZIP_CM_SHRINK:
      return "Shrink";
    case ZIP_CM_REDUCE_1:
    case ZIP_CM_REDUCE_2:
    case ZIP_CM_REDUCE_3:
    case ZIP_CM_REDUCE_4:
      return "Reduce";
    case ZIP_CM_IMPLODE:
    case ZIP_CM_PKWARE_IMPLODE:
      return "Implode";
    case ZIP_CM_DEFLATE64:
      return "Deflate64";
    case ZIP_CM_BZIP2:
      return "BZip2";
    case ZIP_CM_LZMA:
      return "LZMA";
    case ZIP_CM_TERSE:
      return "IBM TERSE";
    case ZIP_CM_LZ77:
      return "IBM LZ77";
    case ZIP_CM_LZMA2:
      return "LZMA2";
    case 20:  // the number Zstandard had before APPNOTE 6.3.8 gave it 93
    case 93:
      return "Zstandard";
    case 94:
      return "MP3";
    case ZIP_CM_XZ:
      return "XZ";
    case ZIP_CM_JPEG:
      return "JPEG";
    case ZIP_CM_WAVPACK:
      return "WavPack";
    case ZIP_CM_PPMD:
      return "PPMd";
    default:
      return "编号 " + std::to_string(method);
  }
}

bool is_link_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// Writes one file entry, drawing each piece it reads from `budget` before writing it.
Status write_entry(zip_t* archive, zip_uint64_t index, UnpackTree& tree,
                   const std::vector<std::string>& parts, UnpackBudget& budget) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return unzip_failed(archive_error(archive));
  std::error_code ec;
  int fd = tree.create_file(parts, ec);
  if (fd < 0) return unzip_io_failed(ec);
  Status result = budget.draw(UnpackBudget::Work::kFolder, tree.take_folders_made());
  char buffer[kChunk];
  while (result.ok()) {
    zip_int64_t n = zip_fread(file.get(), buffer, kChunk);
    if (n < 0) {
      result = unzip_failed(zip_file_strerror(file.get()));
      break;
    }
    if (n == 0) break;
    result = budget.draw(UnpackBudget::Work::kBytes, static_cast<uint64_t>(n));
    if (!result) break;
    if (auto err = write_all_bytes(fd, std::string_view(buffer, static_cast<size_t>(n)))) {
      result = unzip_io_failed(err);
    }
  }
  if (::close(fd) != 0 && result.ok())
    result = unzip_io_failed(std::error_code(errno, std::generic_category()));
  return result;
}

// The spans of the archive that libzip must be shown as they are: each entry's local header, data
// and data descriptor, and each name of the central directory, in order, merged.
std::vector<std::pair<size_t, size_t>> kept_spans(std::string_view bytes,
                                                  const std::vector<RawEntry>& entries) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (const RawEntry& entry : entries) {
    spans.emplace_back(entry.record + 46, entry.record + 46 + entry.name.size());
    if (entry.local == 0xFFFFFFFF || entry.local >= bytes.size()) continue;
    size_t end = bytes.size();
    if (entry.compressed != 0xFFFFFFFF && bytes.size() - entry.local >= 30) {
      uint64_t length = uint64_t{30} + le16(bytes, entry.local + 26) +
                        le16(bytes, entry.local + 28) + entry.compressed + 24;
      end = static_cast<size_t>(std::min<uint64_t>(bytes.size(), entry.local + length));
    } else if (entry.compressed == 0xFFFFFFFF) {
      end = entry.record;  // a Zip64 size: all up to the directory is kept
    }
    spans.emplace_back(entry.local, end);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}

// Whether [at, at + 4) meets one of the `spans` (in order, apart).
bool meets_span(const std::vector<std::pair<size_t, size_t>>& spans, size_t at) {
  auto next = std::upper_bound(spans.begin(), spans.end(), std::pair<size_t, size_t>(at, SIZE_MAX));
  if (next != spans.end() && next->first < at + 4) return true;
  return next != spans.begin() && std::prev(next)->second > at;
}

Status unpack_zip(std::string_view bytes, const fs::path& target, const UnpackLimits& limits,
                  UnpackCounts& counts) {
  std::variant<RawDirectory, DirectoryProblem> searched = raw_central_directory(bytes, counts);
  if (const auto* problem = std::get_if<DirectoryProblem>(&searched)) {
    if (*problem == DirectoryProblem::kNone) {
      return new_fail("import.notZip", "不是有效的 zip 文件");
    }
    if (*problem == DirectoryProblem::kTooCostly) {
      return unzip_failed("the end records lead to reading the directory over and over");
    }
    return unzip_failed("the central directory cannot be read, or reads two ways");
  }
  const RawDirectory& directory = std::get<RawDirectory>(searched);
  const std::vector<RawEntry>* raw = &directory.entries;
  uint64_t count = raw->size();
  if (count > limits.max_entries) return too_many(count, limits.max_entries);
  // What libzip reads when it opens the archive, and what the reading here read, is work: each
  // central record with its name, extra field and comment, and the local header it points at.
  UnpackBudget budget(limits, &counts);
  for (const RawEntry& entry : *raw) {
    uint64_t record = kCentralRecord + entry.name.size() + entry.extra.size() + entry.comment + 30;
    if (Status drawn = budget.draw(UnpackBudget::Work::kRecord, record); !drawn) return drawn;
  }
  // libzip reads the caller's bytes in place, shown the names that are not UTF-8 masked, the
  // extra fields that nothing reads folded into one each, and no end record but the one chosen
  // here, so that its own search and parsing cost no more than what was read and counted here.
  // End records that cannot be hidden (inside an entry's data or a name) are tried by libzip
  // too: the directory records they lead to may be at most twice the archive's size.
  MaskedBytes masked{.bytes = bytes, .read = &counts.libzip_bytes};
  masked.masked = masked_name_ranges(bytes, *raw);
  for (const RawEntry& entry : *raw) {
    std::optional<std::string> folded = folded_extra(entry.extra);
    // A folded block: the fields kept, then the header of the one field that covers the rest.
    counts.libzip_fields +=
        folded ? extra_field_count(std::string_view(*folded).substr(0, folded->size() - 4)) + 1
               : extra_field_count(entry.extra);
    if (entry.local != 0xFFFFFFFF && bytes.size() >= 30 && entry.local <= bytes.size() - 30 &&
        bytes.compare(entry.local, 4, "PK\3\4") == 0) {
      size_t start = size_t{entry.local} + 30 + le16(bytes, entry.local + 26);
      size_t size = le16(bytes, entry.local + 28);
      if (start <= bytes.size()) {
        counts.libzip_fields += extra_field_count(bytes.substr(start, size));
      }
    }
    if (folded) {
      masked.extras.push_back({static_cast<size_t>(entry.extra.data() - bytes.data()),
                               std::move(*folded)});
    }
  }
  std::vector<std::pair<size_t, size_t>> spans = kept_spans(bytes, *raw);
  uint64_t shown = 0;
  for (const auto& [at, walked] : directory.others) {
    if (meets_span(spans, at)) {
      shown += walked;
    } else {
      masked.hidden.push_back(at);
    }
  }
  if (shown > 2 * static_cast<uint64_t>(bytes.size())) {
    return unzip_failed("the end records lead to reading the directory over and over");
  }
  std::sort(masked.hidden.begin(), masked.hidden.end());
  zip_error_t error;
  zip_error_init(&error);
  zip_error_init(&masked.error);  // only codes are set in it, nothing to free
  // Always through the source function, which counts what libzip reads.
  zip_source_t* source = zip_source_function_create(masked_source, &masked, &error);
  std::unique_ptr<zip_t, ZipCloser> archive;
  if (source != nullptr) {
    archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) zip_source_free(source);
  }
  zip_error_fini(&error);
  if (!archive) return new_fail("import.notZip", "不是有效的 zip 文件");
  zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  if (entries < 0) return new_fail("import.notZip", "不是有效的 zip 文件");
  // The local headers are checked against the central directory read here, so an archive that
  // reads otherwise here than in libzip would go unchecked: it is refused.
  if (std::string why = reading_mismatch(archive.get(), *raw, static_cast<uint64_t>(entries));
      !why.empty()) {
    return unzip_failed(why);
  }
  ZipNames names(*raw);
  // A depth limit needs no content: every entry's path is checked before anything is written.
  if (limits.max_depth > 0) {
    DepthCheck depth(limits);
    for (zip_uint64_t i = 0; i < count; ++i) {
      const std::string name = names.text((*raw)[i]);
      std::optional<std::vector<std::string>> parts = zip_safe_parts(name);
      if (!parts || parts->empty() || is_link_entry(archive.get(), i)) continue;
      bool folder = name.ends_with('/') || name.ends_with('\\');
      if (Status deep = depth.check(*parts, folder); !deep) return deep;
    }
  }
  // Entries are stated with their raw names: asked for text, libzip would keep a converted copy
  // of each name.
  uint64_t declared = 0;
  for (zip_uint64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive.get(), i, ZIP_FL_ENC_RAW, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE)) {
      continue;
    }
    declared = st.size > UINT64_MAX - declared ? UINT64_MAX : declared + st.size;
  }
  if (declared > limits.max_bytes) return import_too_big(declared, limits.max_bytes);

  UnpackTree tree(target, &counts);
  if (tree.error()) return unzip_io_failed(tree.error());
  CaseSeen seen;
  for (zip_uint64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive.get(), i, ZIP_FL_ENC_RAW, &st) != 0)
      return unzip_failed(archive_error(archive.get()));
    if (Status drawn = budget.draw(UnpackBudget::Work::kEntry); !drawn) return drawn;
    const RawEntry& entry = (*raw)[i];
    const std::string name = names.text(entry);
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return unzip_failed("压缩包里的 " + name +
                          " 设了密码，无法解开：请不设密码重新打包后再导入");
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
        st.comp_method != ZIP_CM_DEFLATE) {
      return unzip_failed("压缩包里的 " + name + " 用了 " +
                          compression_method_name(st.comp_method) +
                          " 压缩方式，无法解开：请重新打包成标准 zip 或 tar.gz 后再导入");
    }
    uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    if (std::string why = local_header_mismatch(bytes, entry, size, compressed); !why.empty()) {
      return unzip_failed(why);
    }
    std::optional<std::vector<std::string>> parts = zip_safe_parts(name);
    if (!parts || parts->empty()) continue;
    if (is_link_entry(archive.get(), i)) continue;
    if (name.ends_with('/') || name.ends_with('\\')) {
      if (auto err = tree.make_folder(*parts)) return unzip_io_failed(err);
      if (Status drawn = budget.draw(UnpackBudget::Work::kFolder, tree.take_folders_made());
          !drawn) {
        return drawn;
      }
      continue;
    }
    if (Status clash = seen.check(join_parts(*parts), tree); !clash) return clash;
    if (Status wrote = write_entry(archive.get(), i, tree, *parts, budget); !wrote) return wrote;
  }
  return Ok{};
}

// Whether the file `name` in the open folder `dir` begins with the AppleDouble signature
// 00 05 16 07: the "._" files beside every file that the macOS archiver writes for its metadata.
bool is_apple_double(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  char head[4];
  size_t got = 0;
  while (fd && got < sizeof head) {
    ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof head &&
         std::string_view(head, sizeof head) == std::string_view("\0\5\26\7", 4);
}

std::error_code errno_code() { return {errno, std::generic_category()}; }

// One entry of a folder: its name and its type as the listing gives it (a DT_ value), asked of
// the file system when the listing does not say.
struct ListedEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of the open folder `dir`, read whole and the listing closed again, so that a walk
// that goes on below holds no listing open.
std::error_code list_folder(int dir, std::vector<ListedEntry>& entries) {
  int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return errno_code();
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), ::closedir);
  if (!listing) {
    std::error_code ec = errno_code();
    ::close(listing_fd);
    return ec;
  }
  while (true) {
    errno = 0;
    dirent* e = ::readdir(listing.get());
    if (e == nullptr) {
      if (errno != 0) return errno_code();
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ListedEntry entry{std::string(name), e->d_type};
    if (entry.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_code();
      entry.type = S_ISDIR(st.st_mode)   ? DT_DIR
                   : S_ISLNK(st.st_mode) ? DT_LNK
                   : S_ISREG(st.st_mode) ? DT_REG
                                         : DT_UNKNOWN;
    }
    entries.push_back(std::move(entry));
  }
  return {};
}

// Walks the folders below `folder` depth first without recursion, never through a link: each
// folder is listed whole and closed before the walk goes on, and the folders still to visit wait
// as paths below `folder`, so a deep tree costs the same memory at every level. A folder is
// opened from the one visited just before when it lies right below it (the next folder of a
// depth-first walk mostly does), else by its path, so going down a deep chain of folders costs
// one short open a level instead of a walk of the whole path. `visit(dir, entries, below)` gets each folder's open descriptor and its entries, puts the
// names of the subfolders to enter into `below`, and returns an error that ends the walk, or none. A folder that cannot be opened or listed is
// `unreadable(error)`'s to judge: an error it returns ends the walk.
std::atomic<uint64_t> g_walk_steps{0};

template <typename Visit, typename Unreadable>
std::error_code walk_folders(const fs::path& folder, Visit visit, Unreadable unreadable) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  std::vector<std::string> work = {""};
  UniqueFd last;          // the folder visited last, while its subfolders may come next
  std::string last_rel;   // its path below `folder`
  while (!work.empty()) {
    std::string rel = std::move(work.back());
    work.pop_back();
    UniqueFd dir;
    const size_t name_at = last_rel.empty() ? 0 : last_rel.size() + 1;
    if (last && rel.size() > name_at && rel.starts_with(last_rel) &&
        (last_rel.empty() || rel[last_rel.size()] == '/') &&
        rel.find('/', name_at) == std::string::npos) {
      dir = UniqueFd(::openat(last.get(), rel.c_str() + name_at, kFlags));
      g_walk_steps.fetch_add(1, std::memory_order_relaxed);
    } else {
      std::string path = rel.empty() ? folder.native() : folder.native() + "/" + rel;
      dir = UniqueFd(::open(path.c_str(), kFlags));
      g_walk_steps.fetch_add(1 + std::count(rel.begin(), rel.end(), '/') + !rel.empty(),
                             std::memory_order_relaxed);
    }
    last = UniqueFd();
    std::vector<ListedEntry> entries;
    std::error_code listed = dir ? list_folder(dir.get(), entries) : errno_code();
    if (listed) {
      if (std::error_code err = unreadable(listed)) return err;
      continue;
    }
    std::vector<std::string> below;
    if (std::error_code err = visit(dir.get(), entries, below)) return err;
    for (std::string& name : below) work.push_back(rel.empty() ? name : rel + "/" + name);
    if (!below.empty()) {
      last = std::move(dir);
      last_rel = std::move(rel);
    }
  }
  return {};
}

// The single entry of `folder` when it is a real folder (a link does not count) and the only
// entry; none otherwise, also when the folder cannot be listed.
std::optional<fs::path> only_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec || it == fs::directory_iterator()) return std::nullopt;
  fs::path only = it->path();
  bool folder_entry = fs::is_directory(it->symlink_status(ec)) && !ec;
  it.increment(ec);
  if (ec || it != fs::directory_iterator() || !folder_entry) return std::nullopt;
  return only;
}

}  // namespace

uint64_t walk_steps_here() { return g_walk_steps.load(); }

Fail unzip_failed(const std::string& text) {
  return add_detail(new_fail("import.unzipFailed", "解压失败: " + text), text);
}

Fail unzip_io_failed(const std::error_code& error) { return unzip_failed(error.message()); }

Status unpack_archive(std::string_view bytes, const fs::path& target, const UnpackLimits& limits,
                      UnpackCounts* counts) {
  UnpackCounts own;
  UnpackCounts& counted = counts ? *counts : own;
  Status unpacked = (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == 'K')
                        ? unpack_zip(bytes, target, limits, counted)
                        : read_tar_archive(bytes, target, limits, &counted);
  if (!unpacked) return unpacked;
  if (auto err = clean_unpacked(target)) {
    return add_detail(new_fail("import.sanitize", "整理解压结果失败: " + err.message()), err);
  }
  return Ok{};
}

std::error_code clean_unpacked(const fs::path& folder) {
  auto visit = [](int dir, const std::vector<ListedEntry>& entries,
                  std::vector<std::string>& below) -> std::error_code {
    for (const ListedEntry& entry : entries) {
      const std::string& name = entry.name;
      bool folder_entry = entry.type == DT_DIR;
      if (entry.type == DT_LNK || (name == ".DS_Store" && !folder_entry) ||
          (name.size() > 2 && name.starts_with("._") && entry.type == DT_REG &&
           is_apple_double(dir, name))) {
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return errno_code();
      } else if (name == ".DS_Store" || (name == "__MACOSX" && folder_entry)) {
        remove_tree_at(dir, name);
        if (struct stat st; ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          return std::make_error_code(std::errc::directory_not_empty);
        }
      } else if (folder_entry) {
        below.push_back(name);
      }
    }
    return {};
  };
  return walk_folders(folder, visit, [](const std::error_code& listed) { return listed; });
}

fs::path archive_root(const fs::path& folder) {
  fs::path root = folder;
  while (std::optional<fs::path> only = only_folder(root)) root = std::move(*only);
  return root;
}

Status check_unpacked_tree(const fs::path& folder, uint64_t* entries) {
  const uid_t owner = ::geteuid();
  std::string refused;
  std::string rel;  // the folder being listed, below `folder`
  auto what_is_wrong = [owner](const struct stat& st) -> const char* {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device node";
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return "neither a file nor a folder";
    if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) return "set-id or sticky bits";
    // Landlock does not restrict chmod: a child could open the tree to every local user.
    if (st.st_mode & S_IWOTH) return "writable by every user";
    // The readers make folders 0700 and files 0600: the tree is the user's alone.
    if (st.st_mode & S_IWGRP) return "writable by its group";
    if (st.st_uid != owner) return "another owner";
    if (S_ISREG(st.st_mode) && st.st_nlink != 1) return "a file with several links";
    return nullptr;
  };
  // The folder itself first: a flat archive makes it the project, modes and all.
  {
    struct stat st;
    const char* wrong = ::lstat(folder.c_str(), &st) != 0 ? "an entry that cannot be looked at"
                                                          : what_is_wrong(st);
    if (entries) ++*entries;
    if (wrong != nullptr) {
      return add_detail(new_fail("import.unpackFailed", "解压失败：解压结果里有不该有的东西"),
                        std::string(".: ") + wrong);
    }
  }
  // The walk hands each folder's descriptor without its path, so the paths are kept beside it
  // in the order the walk takes them.
  std::vector<std::string> paths = {""};
  auto visit = [&](int dir, const std::vector<ListedEntry>& listed,
                   std::vector<std::string>& below) -> std::error_code {
    rel = std::move(paths.back());
    paths.pop_back();
    for (const ListedEntry& entry : listed) {
      if (entries) ++*entries;
      struct stat st;
      const char* wrong = nullptr;
      if (::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        wrong = "an entry that cannot be looked at";
      } else {
        wrong = what_is_wrong(st);
      }
      if (wrong != nullptr) {
        refused = (rel.empty() ? entry.name : rel + "/" + entry.name) + ": " + wrong;
        return std::make_error_code(std::errc::operation_not_permitted);
      }
      if (S_ISDIR(st.st_mode)) below.push_back(entry.name);
    }
    for (const std::string& name : below) paths.push_back(rel.empty() ? name : rel + "/" + name);
    return {};
  };
  std::error_code walked = walk_folders(folder, visit, [&](const std::error_code& listed) {
    refused = (paths.empty() ? std::string(".") : paths.back()) + ": " + listed.message();
    return listed;
  });
  if (!walked) return Ok{};
  return add_detail(new_fail("import.unpackFailed", "解压失败：解压结果里有不该有的东西"), refused);
}

bool has_tex_deep(const fs::path& folder) {
  bool found = false;
  auto visit = [&found](int, const std::vector<ListedEntry>& entries,
                        std::vector<std::string>& below) -> std::error_code {
    for (const ListedEntry& entry : entries) {
      if (entry.type == DT_DIR) {
        below.push_back(entry.name);
        continue;
      }
      size_t dot = entry.name.rfind('.');
      if (dot != std::string::npos && dot > 0 &&
          entry.name.compare(dot, std::string::npos, ".tex") == 0) {
        found = true;
        return std::make_error_code(std::errc::interrupted);  // enough: the walk ends
      }
    }
    return {};
  };
  walk_folders(folder, visit, [](const std::error_code&) { return std::error_code(); });
  return found;
}

}  // namespace quor
