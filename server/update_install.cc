// quor-update-install: the fixed helper that replaces the app folder it lives in
// (<app>/libexec/quor-update-install) when only an administrator may write beside it; started
// through pkexec by the updater. Arguments: the package file, the manifest's signature (base64)
// and the announced version. The package is verified again with the release key compiled in
// here, never one handed over. Exit status 0 on success; otherwise 1 and the reason on
// standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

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
  auto key = quor::decode_config_pubkey(quor::release_updater_config().pubkey);
  auto sig = quor::decode_manifest_signature(argv[2]);
  if (!key || !sig) {
    std::fprintf(stderr, "%s\n", (key ? sig.fail() : key.fail()).params.value("detail", "").c_str());
    return 1;
  }
  int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    std::perror("package");
    return 1;
  }
  quor::Status done = quor::install_package(fd, *key, *sig, argv[3], app);
  ::close(fd);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.fail().params.value("detail", done.fail().message).c_str());
    return 1;
  }
  return 0;
}
