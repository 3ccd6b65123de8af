/*
 * Tests the formats an update passes through: version texts, dates, minisign keys and signatures,
 * and the release manifest. Signatures come from the real minisign program, which has to be
 * installed; a helper keeps its keys and files in one temporary folder and encodes the results in
 * base64 as the configuration and the manifest hold them. Most checks are tables of inputs with an
 * expected verdict, where failures are compared by their code and often by the start of their
 * detail.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/runner.h"
#include "test_support.h"
#include "update/host.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/version.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::read_text;
using quor_test::TempDir;
using quor_test::write_text;

// libsodium's length counts the closing NUL that sodium_bin2base64 writes: 3 bytes give 5, of
// which the last is cut off to leave 4 characters.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

TEST(SemVer, ParsesStrictlyAndOrdersByPrecedenceThenBuild) {
  // Leading zeros are allowed in build metadata ("007"), and a hyphen may occur inside a
  // pre-release identifier.
  for (const char* good : {"0.0.4", "1.2.3-beta.1", "1.0.0+build.007", "1.0.0-x-y.0+a", "10.20.30"}) {
    EXPECT_TRUE(parse_semver(good)) << good;
  }
  // A numeric pre-release identifier may not start with zero ("1.2.3-01"), and the last entry has
  // a number too large for 64 bits.
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                          " 1.2.3", "1.2.3 ", "v1.2.3", "1.2.3-é", "99999999999999999999.0.0"}) {
    std::string why;
    EXPECT_FALSE(parse_semver(bad, &why)) << bad;
  }
  // Numeric identifiers compare as numbers, so beta.2 comes before beta.11, and they rank below
  // words. Build metadata breaks ties here: "0.0.5" < "0.0.5+b1" < "0.0.5+b2".
  const char* ascending[] = {"0.0.4",          "0.0.5-alpha",   "0.0.5-alpha.1", "0.0.5-alpha.beta",
                             "0.0.5-beta",     "0.0.5-beta.2",  "0.0.5-beta.11", "0.0.5-rc.1",
                             "0.0.5",          "0.0.5+b1",      "0.0.5+b2",      "0.1.0",
                             "1.0.0"};
  // Compares neighbours in both directions, so a comparison that is not antisymmetric shows up as
  // well.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(compare_semver(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_semver(*b, *a), 0);
  }
  EXPECT_EQ(compare_semver(*parse_semver("1.0.0+x"), *parse_semver("1.0.0+x")), 0);
  // Strips repeated letters, not just the first.
  EXPECT_EQ(strip_leading_v("vv0.0.5"), "0.0.5");
}

TEST(Rfc3339, AcceptsDateTimesOnly) {
  // Covers a leap day in a leap year, second 60, lower-case "t" and "z", fractions and a negative
  // offset.
  for (const char* good : {"2025-03-01T08:00:00+08:00", "2024-02-29T23:59:60Z",
                           "2025-01-01t00:00:00.123456z", "2025-12-31T00:00:00-00:30"}) {
    EXPECT_TRUE(is_rfc3339(good)) << good;
  }
  // Near misses: a space for the "T", 29 February in a common year, hour 24, no offset, a point
  // without digits, an offset without its colon and a trailing space.
  for (const char* bad : {"2025-03-01", "2025-03-01 08:00:00Z", "2023-02-29T00:00:00Z",
                          "2025-13-01T00:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T08:00:00",
                          "2025-03-01T08:00:00.Z", "2025-03-01T08:00:00+0800",
                          "2025-03-01T08:00:00Z ", "yesterday"}) {
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
  }
}

// The deadline of 30 seconds keeps a minisign that hangs from blocking the tests.
Result<RunOutput> run(std::vector<std::string> args) {
  Command c{"minisign", std::move(args)};
  return run_limited(c, std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

// Key pairs and signatures made by the real minisign.
struct Signer {
  TempDir dir{"quor-minisign-"};
  fs::path key(const std::string& name) {
    fs::path pub = dir.path / (name + ".pub");
    // Made on first use and then reused, so within one Signer a name stands for one key pair. -W
    // leaves the secret key without a password, so that signing does not prompt.
    if (!fs::exists(pub)) {
      auto r = run({"-G", "-W", "-p", pub.string(), "-s", (dir.path / (name + ".key")).string()});
      EXPECT_TRUE(r && r->success) << (r ? r->output : r.fail().message);
    }
    return pub;
  }
  // The signature file text of `content` by key `name`.
  std::string sign(const std::string& name, std::string_view content, const std::string& comment,
                   bool legacy = false) {
    // Makes sure the secret key exists before it is used.
    key(name);
    // Each call overwrites the same two files. The signature lives on as the returned text, but
    // the package file holds the content of the latest call.
    fs::path file = dir.path / "package";
    write_text(file, content);
    fs::path sig = dir.path / "package.minisig";
    std::vector<std::string> args = {"-S", "-s", (dir.path / (name + ".key")).string(), "-m",
                                     file.string(), "-x", sig.string()};
    // Without -t minisign writes a default trusted comment of its own, which one case below relies
    // on.
    if (!comment.empty()) args.insert(args.end(), {"-t", comment});
    // Signs the content itself and not its hash, the older of minisign's two forms.
    if (legacy) args.push_back("-l");
    auto r = run(args);
    EXPECT_TRUE(r && r->success) << (r ? r->output : r.fail().message);
    return read_text(sig);
  }
  MinisignKey public_key(const std::string& name) {
    // Goes through base64 of the whole file, because that is the form the configuration decoder
    // takes.
    auto k = decode_config_pubkey(b64(read_text(key(name))));
    EXPECT_TRUE(k) << (k ? "" : k.fail().params.dump());
    return *k;
  }
};

// Runs decoding, signature check and version check in that order and reports the first failure as
// "code detail". The version is read last because it comes from the trusted comment, which means
// nothing until the signature over it has been verified.
std::string verify(const MinisignKey& key, const std::string& sig_file, std::string_view content,
                   std::string_view version = "0.0.5") {
  auto sig = decode_manifest_signature(b64(sig_file));
  if (!sig) return sig.fail().code + " " + sig.fail().params.value("detail", "");
  Status s = verify_minisign_bytes(key, *sig, content);
  if (s) s = check_signed_version(*sig, version);
  if (!s) return s.fail().code + " " + s.fail().params.value("detail", "");
  return "ok";
}

TEST(Minisign, VerifiesRealSignaturesAndTheSignedVersion) {
  Signer signer;
  MinisignKey key = signer.public_key("release");
  std::string pkg = "package bytes\n";
  // The configuration holds the whole public key file in base64. Its comment line names the key
  // id in hex without leading zeros, so one key in 16 gives a shorter line; the key line itself
  // is always 56 characters.
  const std::string pub = read_text(signer.key("release"));
  const size_t line_end = pub.find('\n');
  ASSERT_NE(line_end, std::string::npos) << pub;
  EXPECT_TRUE(pub.starts_with("untrusted comment: minisign public key ")) << pub;
  // Equal only if the key line and its newline end the file. The 56 characters encode 42 bytes: 2
  // for the algorithm, 8 for the key id and 32 for the key.
  EXPECT_EQ(pub.substr(line_end + 1), pub.substr(line_end + 1, 56) + "\n") << pub;
  EXPECT_EQ(pub.size() - line_end - 1, 57u) << pub;

  struct Case {
    const char* what;
    std::string sig;
    std::string content;
    std::string version;
    std::string expect;  // "ok" or the start of "code detail"
  };
  // The signatures are made in the order of the entries, each stored as text before the next call
  // overwrites the files. "v0.0.5+b" matches "0.0.5+b" because a leading "v" does not count,
  // whereas differing build metadata ("+a" and "+b") makes another version.
  const Case cases[] = {
      {"prehashed", signer.sign("release", pkg, "timestamp:1\tversion:0.0.5"), pkg, "0.0.5", "ok"},
      {"legacy", signer.sign("release", pkg, "version:v0.0.5", true), pkg, "0.0.5", "ok"},
      {"same version, other spelling", signer.sign("release", pkg, "version:0.0.5+b"), pkg,
       "v0.0.5+b", "ok"},
      {"other key", signer.sign("other", pkg, "version:0.0.5"), pkg, "0.0.5",
       "update.badSignature The signature was created with a different key"},
      {"changed package", signer.sign("release", pkg, "version:0.0.5"), pkg + "x", "0.0.5",
       "update.badSignature The signature verification failed"},
      {"legacy, changed package", signer.sign("release", pkg, "version:0.0.5", true), "x", "0.0.5",
       "update.badSignature The signature verification failed"},
      {"no version field", signer.sign("release", pkg, "timestamp:1\tfile:package"), pkg, "0.0.5",
       "update.badSignature The update signature does not specify the version"},
      {"default trusted comment", signer.sign("release", pkg, ""), pkg, "0.0.5",
       "update.badSignature The update signature does not specify the version"},
      {"another version", signer.sign("release", pkg, "version:0.0.6"), pkg, "0.0.5",
       "update.badSignature The update was signed for version 0.0.6 but the update endpoint "
       "announced version 0.0.5"},
      {"build metadata differs", signer.sign("release", pkg, "version:0.0.5+a"), pkg, "0.0.5+b",
       "update.badSignature The update was signed"},
  };
  for (const Case& c : cases) {
    std::string got = verify(key, c.sig, c.content, c.version);
    // Compares only as many characters as expected, so an entry may stop in the middle of the
    // detail.
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.what << ": " << got;
  }

  // A changed trusted comment breaks the global signature.
  std::string sig = signer.sign("release", pkg, "version:0.0.4");
  size_t at = sig.find("version:0.0.4");
  // "version:0.0.4" is 13 characters long. The new text names the very version that verify asks
  // for, so the version check would pass and the refusal has to come from the signature.
  sig.replace(at, 13, "version:0.0.5");
  EXPECT_EQ(verify(key, sig, pkg), "update.badSignature The signature verification failed");

  // The file form streams the same verdict as the bytes.
  std::string good = signer.sign("release", pkg, "version:0.0.5");
  fs::path file = signer.dir.path / "package";
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto parsed = decode_manifest_signature(b64(good));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(verify_minisign_fd(key, *parsed, fd));
  // The descriptor is still the test's to close after the check.
  close(fd);
}

TEST(Minisign, TheReleaseConfigurationHoldsAValidKey) {
  UpdaterConfig release = release_updater_config();
  // 152 base64 characters hold 112 to 114 bytes. A comment line of 55 characters, its newline and
  // the 57 bytes of the key line make 113.
  EXPECT_EQ(release.pubkey.size(), 152u);
  EXPECT_TRUE(decode_config_pubkey(release.pubkey));
  EXPECT_TRUE(release.require_signed_version);
  EXPECT_FALSE(release.ca_file);
  EXPECT_EQ(update_url_scheme(release.default_endpoint), "https");
  EXPECT_TRUE(release.default_endpoint.ends_with("/latest.json"));
}

TEST(Minisign, RefusesNonStrictBase64AndNonText) {
  Signer signer;
  std::string sig = signer.sign("release", "x", "version:0.0.5");
  std::string encoded = b64(sig);
  std::string out;
  // The unchanged text must decode, so that each refusal below is due to the change made to it.
  EXPECT_TRUE(decode_base64_strict(encoded, out));
  // "QQ==" is the one spelling of the byte 0x41. "QR==" differs in bits that belong to no byte,
  // and "QQ=" lacks a pad. The last entry puts in "-", which belongs to the URL alphabet of
  // base64.
  const std::string bad[] = {
      encoded + "\n", " " + encoded, encoded.substr(0, encoded.size() - 1),  // padding cut
      "QQ=", "QR==",  // stray bits in the last character
      "QUJD*A==", std::string(encoded).replace(4, 1, "-")};
  for (const std::string& text : bad) {
    auto r = decode_manifest_signature(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.fail().code, "update.badSignature");
  }
  // Correct base64 this time, but the decoded bytes are not UTF-8.
  auto not_text = decode_manifest_signature(b64("\xff\xfe"));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.fail().code, "update.badSignature");
  // The outer base64 is fine; the key line inside it is not.
  EXPECT_FALSE(decode_config_pubkey(b64("untrusted comment: x\nnot base64!\n")));
}

// libsodium reads any byte from 0x80 to 0xFF as "/": each such byte in place of a "/" gave one
// key or signature another accepted spelling.
TEST(Minisign, Base64HasOneSpellingOnly) {
  Signer signer;
  // An untrusted comment of "xx???" puts "???" on a three-byte boundary of the file, which
  // encodes as "Pz8/": a "/" at a known place of the manifest's signature and of the key.
  fs::path pub = signer.key("release");
  std::string key_lines = read_text(pub);
  std::string key_file = "untrusted comment: xx???\n" + key_lines.substr(key_lines.find('\n') + 1);
  std::string sig_file = signer.sign("release", "x", "version:0.0.5");
  // The untrusted comment is not signed, so replacing it leaves the signature valid, as the verify
  // call below confirms.
  sig_file = "untrusted comment: xx???\n" + sig_file.substr(sig_file.find('\n') + 1);
  std::string key_text = b64(key_file);
  std::string sig_text = b64(sig_file);
  ASSERT_EQ(key_text.substr(28, 4), "Pz8/");
  ASSERT_EQ(sig_text.substr(28, 4), "Pz8/");
  auto key = decode_config_pubkey(key_text);
  ASSERT_TRUE(key);
  ASSERT_EQ(verify(*key, sig_file, "x"), "ok");

  // Takes the text by value, so the originals stay unchanged from case to case.
  auto spelled = [](std::string text, size_t at, char byte) {
    text[at] = byte;
    return text;
  };
  struct Case {
    std::string what;
    std::string text;
  };
  std::vector<Case> cases;
  // The ends of the range and values between them.
  for (unsigned char byte : {0x80, 0xAF, 0xBF, 0xC0, 0xFF}) {
    char c = static_cast<char>(byte);
    // The label shows the byte in decimal: 0x80 gives "bare 128".
    std::string hex = std::to_string(byte);
    // The remainder picks the place in the group of four: 0x80 and 0xC0 go to the first character,
    // 0xAF, 0xBF and 0xFF to the last.
    cases.push_back({"bare " + hex, spelled("////", byte % 4, c)});
    cases.push_back({"key " + hex, spelled(key_text, 31, c)});
    cases.push_back({"signature " + hex, spelled(sig_text, 31, c)});
  }
  // The NUL is part of the std::string's length, so it reaches the decoder and does not end the
  // text.
  cases.push_back({"NUL", spelled("////", 1, '\0')});
  cases.push_back({"padding inside", "QQ==QUJD"});
  cases.push_back({"three pads", "Q==="});
  std::string out;
  // Shows that plain slashes are accepted, so the "bare" cases fail because of the replaced byte
  // alone.
  ASSERT_TRUE(decode_base64_strict("////", out));
  EXPECT_EQ(out, "\xff\xff\xff");
  for (const Case& c : cases) {
    EXPECT_FALSE(decode_base64_strict(c.text, out)) << c.what;
    // The start of the label decides which decoder gets the text as well; the bare cases stop at
    // the base64 step.
    if (c.what.starts_with("key")) {
      auto r = decode_config_pubkey(c.text);
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.fail().code, "update.badSignature");
    }
    if (c.what.starts_with("signature")) {
      auto r = decode_manifest_signature(c.text);
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.fail().code, "update.badSignature");
    }
  }
}

struct ManifestCase {
  const char* what;
  std::string body;
  std::string expect;  // "ok" / "none" / a code
};

TEST(UpdateManifest, FollowsTheFormatAndTheVersionRule) {
  // In order of preference, the more specific key first.
  std::vector<std::string> keys = {"linux-x86_64-app", "linux-x86_64"};
  // Members without braces, to be spliced into the bodies below as a static manifest without
  // "platforms".
  std::string pkg = R"("url":"https://h.example/p.tar.gz","signature":"c2ln")";
  // The installed version is 0.0.4 throughout, so "none" marks a manifest that parses but offers
  // nothing newer. A body that is not JSON counts as a network failure, while JSON of the wrong
  // shape is a bad manifest. In the last entry the notes alone take 1,048,576 bytes.
  const ManifestCase cases[] = {
      {"newer", "{\"version\":\"0.0.5\"," + pkg + "}", "ok"},
      {"equal", "{\"version\":\"0.0.4\"," + pkg + "}", "none"},
      {"lower", "{\"version\":\"0.0.3\"," + pkg + "}", "none"},
      {"pre-release of a higher", "{\"version\":\"0.0.5-beta.1\"," + pkg + "}", "ok"},
      {"name for version", "{\"name\":\"v0.0.5\"," + pkg + "}", "ok"},
      {"both version and name", "{\"name\":\"0.0.5\",\"version\":\"0.0.5\"," + pkg + "}",
       "update.badManifest"},
      {"missing version", "{" + pkg + "}", "update.badManifest"},
      {"bad version", "{\"version\":\"5\"," + pkg + "}", "update.badManifest"},
      {"version not a string", "{\"version\":5," + pkg + "}", "update.badManifest"},
      {"duplicate member", "{\"version\":\"0.0.5\",\"notes\":\"a\",\"notes\":\"b\"," + pkg + "}",
       "update.badManifest"},
      {"not an object", "[1]", "update.badManifest"},
      {"not JSON", "<html>hello</html>", "update.network"},
      {"no signature", R"({"version":"0.0.5","url":"https://h.example/p"})", "update.badManifest"},
      {"no url", R"({"version":"0.0.5","signature":"c2ln"})", "update.badManifest"},
      {"http package", R"({"version":"0.0.5","url":"http://h.example/p","signature":"c2ln"})",
       "update.badManifest"},
      {"file package", R"({"version":"0.0.5","url":"file:///dev/zero","signature":"c2ln"})",
       "update.badManifest"},
      {"relative package", R"({"version":"0.0.5","url":"p.tar.gz","signature":"c2ln"})",
       "update.badManifest"},
      {"bad date", "{\"version\":\"0.0.5\",\"pub_date\":\"2025-03-01\"," + pkg + "}",
       "update.badManifest"},
      {"null optional members", "{\"version\":\"0.0.5\",\"notes\":null,\"pub_date\":null," + pkg + "}",
       "ok"},
      {"platforms without this one",
       R"({"version":"0.0.5","platforms":{"darwin-x86_64":{"url":"https://a/b","signature":"s"}}})",
       "update.noPackage"},
      {"platform entry without signature",
       R"({"version":"0.0.5","platforms":{"linux-x86_64":{"url":"https://a/b"}}})",
       "update.badManifest"},
      {"too large", "{\"version\":\"0.0.5\",\"notes\":\"" + std::string(1 << 20, 'a') + "\"," + pkg + "}",
       "update.badManifest"},
  };
  for (const ManifestCase& c : cases) {
    auto m = parse_manifest(c.body, keys);
    // A parse failure gives its code; the version rule is asked only of a manifest that parsed.
    std::string got = !m ? m.fail().code : offers_release(*m, "0.0.4") ? "ok" : "none";
    EXPECT_EQ(got, c.expect) << c.what << (m ? "" : " " + m.fail().params.dump());
  }

  auto missing = parse_manifest("{" + pkg + "}", keys);
  // The detail has to name the missing member, not merely report a failure.
  EXPECT_NE(missing.fail().params["detail"].get<std::string>().find("version"), std::string::npos);

  // The -app key wins over the plain one; the plain one is used alone.
  auto both = parse_manifest(
      R"({"version":"v0.0.5","platforms":{"linux-x86_64":{"url":"https://a/plain","signature":"p"},
         "linux-x86_64-app":{"url":"https://a/app","signature":"a"}}})", keys);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->url, "https://a/app");
  EXPECT_EQ(both->version, "0.0.5");
  auto plain = parse_manifest(
      R"({"version":"0.0.5","platforms":{"linux-x86_64":{"url":"https://a/plain","signature":"p"}}})",
      keys);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->url, "https://a/plain");

  // Notes: blank is none, surrounding spaces kept; the date as written.
  auto r = parse_manifest("{\"version\":\"0.0.5\",\"notes\":\" \\u3000 \",\"pub_date\":"
                          "\"2025-03-01T08:00:00+08:00\"," + pkg + "}", keys);
  ASSERT_TRUE(r);
  Release rel = release_of(*r);
  EXPECT_FALSE(rel.notes);
  EXPECT_EQ(rel.date, "2025-03-01T08:00:00+08:00");
  r = parse_manifest("{\"version\":\"0.0.5\",\"notes\":\"  fixes \"," + pkg + "}", keys);
  // Spaces around real text stay, so the blank test must not trim what it keeps.
  EXPECT_EQ(release_of(*r).notes, "  fixes ");
  EXPECT_FALSE(release_of(*r).date);
}

TEST(UpdateManifest, PlaceholdersAndUrls) {
  // Taken from the machine, so the expected texts hold on any architecture.
  std::string arch = machine_arch();
  // The arch placeholder has its opening and closing braces percent-encoded, as a URL library may
  // write them, and must still be filled in.
  EXPECT_EQ(fill_placeholders("https://u/{{target}}/%7B%7Barch%7D%7D/{{current_version}}/"
                              "{{bundle_type}}/latest.json"),
            "https://u/linux/" + arch + "/0.0.4/app/latest.json");
  // The "-app" key has to come first, since the manifest parser prefers the earlier key.
  EXPECT_EQ(platform_keys(), (std::vector<std::string>{"linux-" + arch + "-app", "linux-" + arch}));
  std::string why;
  EXPECT_FALSE(is_absolute_url("latest.json", &why));
  EXPECT_FALSE(why.empty());
  // The scheme comes back in lower case, so it can be compared with "https" directly.
  EXPECT_EQ(update_url_scheme("HTTPS://a.example/x"), "https");
}

}  // namespace
}  // namespace quor
