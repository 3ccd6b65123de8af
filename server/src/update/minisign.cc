/*
 * Parses minisign keys and signature files and checks Ed25519 signatures over a package given as a
 * file descriptor, as bytes in memory, or as an input that is checked while it is consumed. Each
 * of these paths compares key identifiers, brings the content into the form that was signed (its
 * 64-byte BLAKE2b hash, or the raw content for a legacy signature) and hands it to verify_message.
 * Callers decode key and signature first, then verify. check_signed_version does no cryptography
 * itself, so its answer carries weight only for a signature that has passed verification.
 */
#include "update/minisign.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "update/errors.h"
#include "update/version.h"

namespace quor {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure. The static makes the call happen once, also with several threads.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Fail bad(std::string text) { return update_fail(UpdateErrorKind::minisign, std::move(text)); }
Fail bad_base64(std::string_view what) {
  return update_fail(UpdateErrorKind::base64, "invalid base64 in " + std::string(what));
}

// The lines of a file, a final newline not making an empty last line; "\r" before "\n" dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; empty text
  // gives no lines at all.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, values beyond Unicode and surrogates. C0 AF, for instance, decodes
    // to 0x2F, which one byte could hold.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

Status verify_message(const MinisignKey& key, const MinisignSignature& sig,
                      const unsigned char* message, size_t size) {
  // `message` is what was signed: the 64-byte hash for a prehashed signature, the whole content
  // for a legacy one.
  if (crypto_sign_verify_detached(sig.signature.data(), message, size, key.key.data()) != 0) {
    return bad("The signature verification failed");
  }
  // The second signature covers the 64 signature bytes followed directly by the trusted comment.
  // It ties the comment to this signature, so an altered comment fails here although the content
  // still matches.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return bad("The signature verification failed");
  }
  return Ok{};
}

Status check_key(const MinisignKey& key, const MinisignSignature& sig) {
  if (!sodium_ready()) return bad("the signature library could not be initialised");
  // The identifier only selects the key and gives a clearer message on a mismatch; the proof comes
  // from verify_message.
  if (sig.key_id != key.id) {
    return bad("The signature was created with a different key than the one provided");
  }
  return Ok{};
}

}  // namespace

bool decode_base64_strict(std::string_view text, std::string& out) {
  if (!sodium_ready() || text.size() % 4 != 0) return false;
  // libsodium's decoder reads every byte from 0x80 to 0xFF as "/", which would give one key or
  // signature many spellings: only the alphabet itself, then "=" once or twice, is base64 here.
  size_t body = text.size();
  // At most two "=" are taken off, so a third stays in the body and fails the alphabet test.
  for (int pad = 0; pad < 2 && body > 0 && text[body - 1] == '='; ++pad) --body;
  for (size_t i = 0; i < body; ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!alphabet) return false;
  }
  // Room for the unpadded maximum, cut to the real length at the end: 100 characters with one "="
  // reserve 75 bytes and yield 74.
  out.resize(text.size() / 4 * 3);
  size_t len = 0;
  const char* end = nullptr;
  // Success alone is not enough: `end` must also lie at the end of the text, so that no unread
  // remainder is accepted.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  out.resize(len);
  return true;
}

Result<MinisignKey> parse_minisign_key(std::string_view file_text) {
  std::vector<std::string_view> lines = split_lines(file_text);
  if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
    return bad("the public key must be a minisign public-key file of two lines");
  }
  std::string raw;
  if (!decode_base64_strict(lines[1], raw)) return bad_base64("the public key");
  // The 42 bytes are a 2-byte algorithm mark, the 8-byte identifier and the 32-byte key, hence the
  // offsets 2 and 10 below.
  if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0) {
    return bad("the public key is not an Ed25519 minisign key");
  }
  MinisignKey key;
  std::memcpy(key.id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

Result<MinisignKey> decode_config_pubkey(std::string_view pubkey) {
  std::string file;
  // Base64 is nested here: this removes the outer layer around the file, and parse_minisign_key
  // decodes the key line inside it.
  if (!decode_base64_strict(pubkey, file)) return bad_base64("the public key");
  return parse_minisign_key(file);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  std::vector<std::string_view> lines = split_lines(file_text);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return bad("the signature must be a minisign signature file of four lines");
  }
  MinisignSignature sig;
  std::string raw;
  if (!decode_base64_strict(lines[1], raw)) return bad_base64("the signature");
  // A mark of 2 bytes, an identifier of 8 and a signature of 64 make 74. The second letter of the
  // mark alone tells prehashed from legacy.
  if (raw.size() != 74 || (raw.compare(0, 2, "ED") != 0 && raw.compare(0, 2, "Ed") != 0)) {
    return bad("the signature is not an Ed25519 minisign signature");
  }
  sig.prehashed = raw[1] == 'D';
  std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  // `raw` is reused, so the fields of the first signature must have been copied out before this
  // call.
  if (!decode_base64_strict(lines[3], raw)) return bad_base64("the global signature");
  if (raw.size() != 64) return bad("the global signature has the wrong length");
  std::memcpy(sig.global_signature.data(), raw.data(), 64);
  return sig;
}

Result<MinisignSignature> decode_manifest_signature(std::string_view signature) {
  std::string file;
  if (!decode_base64_strict(signature, file)) return bad_base64("the signature");
  // Checked before parsing so that a value which is valid base64 of something other than text gets
  // its own error kind.
  if (!valid_utf8(file)) {
    return update_fail(UpdateErrorKind::signature_not_text,
                       "the signature could not be decoded as UTF-8 text; it must be the "
                       "contents of the signature file");
  }
  return parse_minisign_signature(file);
}

Status verify_minisign_fd(const MinisignKey& key, const MinisignSignature& sig, int fd) {
  if (Status s = check_key(key, sig); !s) return s;
  struct stat st{};
  if (fstat(fd, &st) != 0) return update_fail(UpdateErrorKind::io, std::strerror(errno));
  size_t size = static_cast<size_t>(st.st_size);
  if (!sig.prehashed) {
    // mmap refuses a length of zero, so an empty file is verified as an empty message without a
    // mapping.
    if (size == 0) return verify_message(key, sig, nullptr, 0);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return update_fail(UpdateErrorKind::io, std::strerror(errno));
    Status s = verify_message(key, sig, static_cast<const unsigned char*>(map), size);
    // The mapping is released only after verify_message has read it; its result is already held in
    // `s`.
    munmap(map, size);
    return s;
  }
  crypto_generichash_blake2b_state state;
  crypto_generichash_blake2b_init(&state, nullptr, 0, 64);
  std::vector<unsigned char> buffer(1 << 20);
  off_t offset = 0;
  while (static_cast<size_t>(offset) < size) {
    // pread takes an explicit offset and leaves the descriptor's own offset alone. It may return
    // fewer bytes than asked for, so the loop advances by `n`.
    ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return update_fail(UpdateErrorKind::io, std::strerror(errno));
    // The file ended before the size seen by fstat. The hash then covers the bytes read so far,
    // and the signature check judges those.
    if (n == 0) break;
    crypto_generichash_blake2b_update(&state, buffer.data(), static_cast<size_t>(n));
    offset += n;
  }
  unsigned char hash[64];
  crypto_generichash_blake2b_final(&state, hash, sizeof hash);
  return verify_message(key, sig, hash, sizeof hash);
}

Status verify_minisign_bytes(const MinisignKey& key, const MinisignSignature& sig,
                             std::string_view bytes) {
  if (Status s = check_key(key, sig); !s) return s;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (!sig.prehashed) return verify_message(key, sig, data, bytes.size());
  unsigned char hash[64];
  // The one-shot call gives the same 64-byte hash as the streaming calls in verify_minisign_fd;
  // both use no key.
  crypto_generichash_blake2b(hash, sizeof hash, data, bytes.size(), nullptr, 0);
  return verify_message(key, sig, hash, sizeof hash);
}

// Key and signature are kept by reference and must outlive this object. The descriptor is
// borrowed: nothing here closes it.
VerifyingInput::VerifyingInput(int fd, const MinisignKey& key, const MinisignSignature& sig,
                               uint64_t max_bytes)
    : fd_(fd), key_(key), sig_(sig), max_bytes_(max_bytes) {
  // A constructor cannot return a Fail, so the text is stored; read() then returns -1 and finish()
  // reports it.
  if (!sodium_ready()) error_ = "the signature library could not be initialised";
  crypto_generichash_blake2b_init(&state_, nullptr, 0, 64);
}

ssize_t VerifyingInput::read(char* out, size_t size) {
  // Errors stick: after the first one no more bytes are delivered or added to the check.
  if (!error_.empty()) return -1;
  size = hook_.next_read(read_, size);
  while (true) {
    ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(read_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = std::strerror(errno);
      return -1;
    }
    // `read_` never exceeds `max_bytes_`, so the subtraction cannot wrap. With a limit of 100 and
    // 90 read, a read of 20 fails because only 10 remain.
    if (static_cast<uint64_t>(n) > max_bytes_ - read_) {
      error_ = "the package is larger than " + std::to_string(max_bytes_) + " bytes";
      return -1;
    }
    read_ += static_cast<uint64_t>(n);
    // The bytes enter the check from `out`, the same buffer the caller receives, and not from a
    // second read of the file.
    if (sig_.prehashed) {
      crypto_generichash_blake2b_update(&state_, reinterpret_cast<const unsigned char*>(out),
                                        static_cast<size_t>(n));
    } else {
      bytes_.append(out, static_cast<size_t>(n));
    }
    return n;
  }
}

Status VerifyingInput::finish() {
  // A consumer may stop before the end of the file, but the signature covers all of it. The rest
  // goes through read() too, so the size limit and the hash apply to it as well.
  std::vector<char> buffer(1 << 16);
  while (true) {
    ssize_t n = read(buffer.data(), buffer.size());
    if (n < 0) return update_fail(UpdateErrorKind::io, error_);
    if (n == 0) break;
  }
  if (Status s = check_key(key_, sig_); !s) return s;
  if (!sig_.prehashed) {
    return verify_message(key_, sig_, reinterpret_cast<const unsigned char*>(bytes_.data()),
                          bytes_.size());
  }
  unsigned char hash[64];
  // Finalising uses up the hash state, so no reading may follow.
  crypto_generichash_blake2b_final(&state_, hash, sizeof hash);
  return verify_message(key_, sig_, hash, sizeof hash);
}

Status check_signed_version(const MinisignSignature& sig, std::string_view version) {
  std::string_view rest = sig.trusted_comment;
  while (true) {
    size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    // The first field starting with "version:" decides, and later ones are not looked at. In
    // "timestamp:1\tversion:v1.2.3" the second field yields "1.2.3".
    if (field.substr(0, 8) == "version:") {
      std::string_view signed_text = strip_leading_v(field.substr(8));
      std::string_view announced = strip_leading_v(version);
      auto a = parse_semver(signed_text);
      auto b = parse_semver(announced);
      // Semantic comparison needs both sides to parse; otherwise the stripped texts must be
      // identical.
      bool same = a && b ? compare_semver(*a, *b) == 0 : signed_text == announced;
      if (same) return Ok{};
      return update_fail(UpdateErrorKind::signed_version,
                         "The update was signed for version " + std::string(signed_text) +
                             " but the update endpoint announced version " +
                             std::string(announced) +
                             ". The endpoint response may have been tampered with to force "
                             "installing a different release.");
    }
    // Without a further tab this was the last field. The test precedes remove_prefix because npos
    // + 1 would wrap to 0 and the loop would never end.
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  return update_fail(UpdateErrorKind::signed_version,
                     "The update signature does not specify the version it was signed for, "
                     "which `requireSignedVersion` requires. Re-sign and re-publish this "
                     "release, or disable `requireSignedVersion`.");
}

}  // namespace quor
