// The version rule of releases: Semantic Versioning 2.0.0 texts, their order and equality, and
// the RFC 3339 date-time test of a manifest's publication time. Hand-written, no dependencies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// The running version of the application.
inline constexpr std::string_view kAppVersion = "0.0.4";

// A parsed semantic version: MAJOR.MINOR.PATCH[-PRE][+BUILD].
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // dot-separated build metadata identifiers
};

// Parses `text` strictly by SemVer 2.0.0: numbers without leading zeros (and within 64 bits),
// identifiers of [0-9A-Za-z-], never empty, numeric pre-release identifiers without leading
// zeros. Nothing is trimmed. On failure `error` (when given) receives the parser's text.
std::optional<SemVer> parse_semver(std::string_view text, std::string* error = nullptr);

// `text` without its leading "v" characters.
std::string_view strip_leading_v(std::string_view text);

// Negative, zero or positive: SemVer precedence first; between equal precedence, build metadata
// orders the versions (none first, then identifier by identifier as pre-release identifiers
// compare, a shorter list first). Zero only when every part is equal.
int compare_semver(const SemVer& a, const SemVer& b);

// Whether `text` is an RFC 3339 date-time (full-date "T" full-time, "T" and "Z" in either case,
// optional fraction, offset "Z" or ±hh:mm; day checked against month and leap year).
bool is_rfc3339(std::string_view text);

}  // namespace quor
