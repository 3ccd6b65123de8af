// minisign signatures over release packages, verified with libsodium: Ed25519 over the BLAKE2b-512
// hash of the file ("ED", prehashed, the default of current minisign) or over the file itself
// ("Ed", legacy), then the global signature over signature and trusted comment. All base64 is
// strict: the standard alphabet, padding required, no white space, no stray bits.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <sodium.h>

#include "core/fail.h"
#include "library/tar.h"

namespace quor {

struct MinisignKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for legacy "Ed"
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// Strict base64 decoding (see above); false when `text` is not such base64.
bool decode_base64_strict(std::string_view text, std::string& out);

// The key of a public-key file as `minisign -G` writes it (an untrusted comment line, then the
// base64 key line). Failures are "update.badSignature".
Result<MinisignKey> parse_minisign_key(std::string_view file_text);

// The key of the application configuration's "pubkey": base64 of the whole public-key file.
Result<MinisignKey> decode_config_pubkey(std::string_view pubkey);

// A signature file as `minisign -S` writes it (four lines). Failures are "update.badSignature".
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// The manifest's "signature": base64 of the whole signature file, which must be UTF-8 text.
Result<MinisignSignature> decode_manifest_signature(std::string_view signature);

// Verifies the content of the open file `fd` (read from offset 0 to its current size, the file
// offset untouched) against `key`: matching key identifier, the signature, the global signature.
// Streams prehashed signatures; a legacy one maps the file. Fails with "update.badSignature".
Status verify_minisign_fd(const MinisignKey& key, const MinisignSignature& sig, int fd);

// The same over bytes in memory.
Status verify_minisign_bytes(const MinisignKey& key, const MinisignSignature& sig,
                             std::string_view bytes);

// Tests only: `run` runs once, as soon as a reader of a package has read `bytes` bytes and
// before it reads more; until then its reads stop at that byte. Tests rewrite the package file
// there.
struct ReadHook {
  uint64_t bytes = 0;
  std::function<void()> run;

  // How much of `size` bytes a reader that has read `done` may read next; runs `run` when due.
  size_t next_read(uint64_t done, size_t size) {
    if (run && done >= bytes) std::exchange(run, nullptr)();
    return run ? static_cast<size_t>(std::min<uint64_t>(size, bytes - done)) : size;
  }
};

// The bytes of an open file, read in order from its start and each fed to the signature check,
// so that a reader of this input consumed exactly the bytes that finish() verifies, whatever
// happens to the file meanwhile. finish() reads what is left up to the end of the file, then
// checks the signature over every byte read; more than `max_bytes` in all is a read error. A
// prehashed signature keeps only its hash state; a legacy one keeps the bytes read in memory.
class VerifyingInput : public ByteInput {
 public:
  VerifyingInput(int fd, const MinisignKey& key, const MinisignSignature& sig, uint64_t max_bytes);
  ssize_t read(char* out, size_t size) override;
  std::string error() const override { return error_; }
  Status finish();
  // Tests only: every byte read before the hook runs has been taken into the check.
  void after_reading(ReadHook hook) { hook_ = std::move(hook); }

 private:
  int fd_;
  const MinisignKey& key_;
  const MinisignSignature& sig_;
  uint64_t max_bytes_;
  uint64_t read_ = 0;
  crypto_generichash_blake2b_state state_{};
  std::string bytes_;  // legacy signatures only
  std::string error_;
  ReadHook hook_;
};

// The signed-version rule: the trusted comment, split at tabs, holds a field "version:<v>" whose
// value without leading "v" equals `version` as semantic versions (all parts), or as identical
// texts when either does not parse. Fails with "update.badSignature".
Status check_signed_version(const MinisignSignature& sig, std::string_view version);

}  // namespace quor
