#include "hash.h"

#include <cstdio>

#include <sys/stat.h>

namespace quor {

namespace {

// Streaming SipHash-1-3: one compression round per message block, three final rounds. Bytes
// fed in several calls hash like their concatenation.
class SipHash13 {
 public:
  void write(std::string_view bytes) {
    for (unsigned char c : bytes) {
      tail_ |= uint64_t{c} << (8 * (length_ % 8));
      ++length_;
      if (length_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }

  void write_u64_le(uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    write(std::string_view(bytes, 8));
  }

  uint64_t finish() {
    uint64_t last = tail_ | (uint64_t{length_ & 0xFF} << 56);
    compress(last);
    v2_ ^= 0xFF;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }

  void compress(uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  // The initial state for the keys k0 = k1 = 0.
  uint64_t v0_ = 0x736f6d6570736575ULL;
  uint64_t v1_ = 0x646f72616e646f6dULL;
  uint64_t v2_ = 0x6c7967656e657261ULL;
  uint64_t v3_ = 0x7465646279746573ULL;
  uint64_t tail_ = 0;    // bytes of the unfinished block, little-endian
  uint64_t length_ = 0;  // bytes fed so far
};

std::string hex16(uint64_t value) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(value));
  return std::string(out, 16);
}

}  // namespace

std::string hash_str_hex(std::string_view text) {
  SipHash13 h;
  h.write(text);
  h.write("\xff");
  return hex16(h.finish());
}

std::string hash_path_hex(const std::filesystem::path& path) {
  std::string_view bytes = path.native();
  SipHash13 h;
  uint64_t fed = 0;
  auto feed = [&](size_t from, size_t to) {
    if (to <= from) return;
    h.write(bytes.substr(from, to - from));
    fed += to - from;
  };
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '/') continue;
    feed(start, i);
    start = i + 1;
    // A "." component right after a separator names the same folder and is left out.
    std::string_view rest = bytes.substr(start);
    if (rest == "." || (rest.size() >= 2 && rest[0] == '.' && rest[1] == '/')) ++start;
  }
  feed(start, bytes.size());
  h.write_u64_le(fed);
  return hex16(h.finish());
}

std::optional<uint64_t> mtime_ms(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

}  // namespace quor
