/*
 * Turns texts, paths and byte strings into fixed-width hexadecimal names, and reads file times as
 * milliseconds. The hasher packs incoming bytes into 8-byte blocks, mixes each full block into
 * four state words, and finalizes on a copy of them, so more can be written after a result is
 * taken. Text and path names each start from a fresh hasher and share one 16-digit formatter.
 */
#include "core/hash.h"

#include <cstdio>

#include <sys/stat.h>

#include <openssl/evp.h>

namespace quor {

namespace {

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string hex64(uint64_t value) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(value));
  return std::string(out, 16);
}

void SipHasher13::compress(uint64_t block) {
  v3_ ^= block;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

void SipHasher13::write(std::string_view bytes) {
  // Reading bytes as unsigned keeps values from 0x80 up from sign-extending over the rest of the
  // tail.
  for (unsigned char byte : bytes) {
    tail_ |= static_cast<uint64_t>(byte) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  length_ += bytes.size();
}

void SipHasher13::write_u64(uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  write(std::string_view(bytes, 8));
}

void SipHasher13::write_u32(uint32_t value) {
  char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  write(std::string_view(bytes, 4));
}

uint64_t SipHasher13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The shift keeps the length modulo 256 in the top byte; the tail holds at most 7 bytes, so the
  // two never overlap. After "abc" this is 0x0300000000636261.
  uint64_t last = (length_ << 56) | tail_;
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}


std::string hash_str_hex(std::string_view text) {
  SipHasher13 h;
  h.write(text);
  h.write("\xff");
  return hex64(h.finish());
}

std::string hash_path_hex(const std::filesystem::path& path) {
  std::string_view bytes = path.native();
  SipHasher13 h;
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
    // In "/a/./b/" the slash at index 2 sets start to 3, and skipping the dot moves it to 4, the
    // next slash. That slash then feeds an empty run, so just "a" and "b" are hashed and fed ends
    // at 2.
    if (rest == "." || (rest.size() >= 2 && rest[0] == '.' && rest[1] == '/')) ++start;
  }
  feed(start, bytes.size());
  h.write_u64(fed);
  return hex64(h.finish());
}

std::optional<uint64_t> mtime_ms(const std::filesystem::path& path) {
  struct stat st;
  // Negative seconds are turned away here because the unsigned cast below would wrap them to huge
  // values.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

}  // namespace quor
