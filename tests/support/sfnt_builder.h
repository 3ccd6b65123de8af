// Small sfnt font files made byte by byte, for tests of the font readers: a name table, an OS/2
// table and the font that holds them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor_test::sfnt {

struct NameRecord {
  uint16_t platform, encoding, language, id;
  std::string bytes;  // already encoded
};

inline std::string be16s(uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}
inline std::string be32s(uint32_t v) {
  return be16s(static_cast<uint16_t>(v >> 16)) + be16s(v & 0xFFFF);
}

inline std::string utf16be(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out += be16s(c);
  return out;
}

inline std::string name_table(const std::vector<NameRecord>& records) {
  std::string head = be16s(0) + be16s(static_cast<uint16_t>(records.size())) +
                     be16s(static_cast<uint16_t>(6 + 12 * records.size()));
  std::string strings;
  for (const NameRecord& r : records) {
    head += be16s(r.platform) + be16s(r.encoding) + be16s(r.language) + be16s(r.id) +
            be16s(static_cast<uint16_t>(r.bytes.size())) +
            be16s(static_cast<uint16_t>(strings.size()));
    strings += r.bytes;
  }
  return head + strings;
}

// An OS/2 table of `length` bytes with the weight class and the selection flags set.
inline std::string os2_table(uint16_t weight, uint16_t selection, size_t length = 96) {
  std::string table(length, '\0');
  if (length >= 6) table.replace(4, 2, be16s(weight));
  if (length >= 64) table.replace(62, 2, be16s(selection));
  return table;
}

// A minimal sfnt font with the given tables (tag, bytes), tables laid out after the directory;
// `base` is where the font will begin in its file (table offsets count from the file's start).
inline std::string sfnt(const std::vector<std::pair<std::string, std::string>>& tables,
                        std::string_view version = std::string_view("\0\1\0\0", 4),
                        uint32_t base = 0) {
  std::string out(version);
  out += be16s(static_cast<uint16_t>(tables.size())) + be16s(0) + be16s(0) + be16s(0);
  uint32_t offset = base + static_cast<uint32_t>(12 + 16 * tables.size());
  std::string data;
  for (const auto& [tag, bytes] : tables) {
    out += tag + be32s(0) + be32s(offset + static_cast<uint32_t>(data.size())) +
           be32s(static_cast<uint32_t>(bytes.size()));
    data += bytes;
  }
  return out + data;
}

inline NameRecord win(uint16_t id, std::u16string_view text, uint16_t language = 0x0409) {
  return {3, 1, language, id, utf16be(text)};
}
inline NameRecord mac(uint16_t id, std::string text) { return {1, 0, 0, id, std::move(text)}; }


// A TrueType font whose family (name 1) and style (name 2) are given in the Windows names, with
// an OS/2 table holding the weight class and the selection flags.
inline std::string simple_font(std::u16string_view family, std::u16string_view style,
                               uint16_t weight = 400, uint16_t selection = 0) {
  return sfnt({{"name", name_table({win(1, family), win(2, style)})},
               {"OS/2", os2_table(weight, selection)}});
}

}  // namespace quor_test::sfnt
