// quor-update-install: the fixed helper that replaces the app folder it lives in
// (<app>/libexec/quor-update-install) when only an administrator may write beside it; started
// through pkexec by the updater. Arguments: the package file, the manifest's signature (base64)
// and the announced version. The user can rewrite that file at any moment, so it is read once,
// into a copy in the app's staging folder where only this helper may write; the copy is
// verified with the release key compiled in here (never one handed over) and unpacked. Exit
// status 0 on success; otherwise 1 and the reason on standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/fs_util.h"
#include "update/host.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 4) {
    std::fprintf(stderr, "usage: quor-update-install PACKAGE SIGNATURE VERSION\n");
    return 1;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  fs::path app = exe.parent_path().parent_path();
  if (ec || exe.parent_path().filename() != "libexec" ||
      !fs::is_regular_file(app / "share" / "quor" / "self-update", ec)) {
    std::fprintf(stderr, "Failed to determine updater package extract path.\n");
    return 1;
  }
  std::string pubkey = quor::release_updater_config().pubkey;
  quor::UpdaterLimits limits;
  quor::ReadHook after_reading;  // runs while the package is copied
#ifdef QUOR_UPDATE_INSTALL_TEST
  // The test build of the helper: the tests' throwaway key, and a shell command run once
  // QUOR_TEST_AFTER_READ_BYTES bytes of the package have been read.
  if (const char* test_key = std::getenv("QUOR_TEST_PUBKEY")) pubkey = test_key;
  if (const char* command = std::getenv("QUOR_TEST_AFTER_READ")) {
    const char* bytes = std::getenv("QUOR_TEST_AFTER_READ_BYTES");
    after_reading.bytes = bytes ? std::strtoull(bytes, nullptr, 10) : 0;
    after_reading.run = [command] {
      if (std::system(command) != 0) std::fprintf(stderr, "the test command failed\n");
    };
  }
#endif
  auto key = quor::decode_config_pubkey(pubkey);
  auto sig = quor::decode_manifest_signature(argv[2]);
  if (!key || !sig) {
    std::fprintf(stderr, "%s\n", (key ? sig.fail() : key.fail()).params.value("detail", "").c_str());
    return 1;
  }
  int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "package: %s\n", fd < 0 ? std::strerror(errno) : "not a regular file");
    return 1;
  }
  fs::path staging = quor::staging_folder(app);
  fs::remove_all(staging, ec);
  auto fail = [&](const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return 1;
  };
  if (::mkdir(staging.c_str(), 0700) != 0) return fail("failed to create temporary directory");
  int copy = ::open((staging / "package.tar.gz").c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (copy < 0) return fail(std::strerror(errno));
  std::vector<char> buffer(1 << 20);
  uint64_t copied = 0;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), after_reading.next_read(copied, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    if (copied > quor::kMaxPackageBytes) return fail("the package is too large");
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    if (std::error_code err = quor::write_all_bytes(copy, chunk)) return fail(err.message());
  }
  ::close(fd);
  if (quor::Status verified = quor::verify_minisign_fd(*key, *sig, copy); !verified) {
    return fail(verified.fail().params.value("detail", verified.fail().message));
  }
  // install_package clears the staging folder itself, or keeps it when it holds the old app.
  quor::Status done = quor::install_package(copy, *key, *sig, argv[3], app, limits);
  ::close(copy);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.fail().params.value("detail", done.fail().message).c_str());
    return 1;
  }
  return 0;
}
