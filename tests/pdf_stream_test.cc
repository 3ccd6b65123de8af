// GET /api/p/:id/pdf/:job sends the job's PDF from the file as the client reads it: a large PDF
// arrives byte for byte, and concurrent downloads do not grow the service's memory by the
// file's size.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "build_fixture.h"

namespace quor_test {
namespace {

TEST(PdfRoute, LargePdfStreamedFromTheFile) {
  BuildLibrary lib({{"p", {{"main.tex", "\\documentclass{article}\n"}}}});
  json built = lib.build_and_wait("p");
  ASSERT_EQ(built.value("ok", false), true) << built.dump();
  fs::path pdf;
  for (const auto& item : fs::recursive_directory_iterator(lib.home.data / "press")) {
    if (item.path().extension() == ".pdf") pdf = item.path();
  }
  ASSERT_FALSE(pdf.empty());

  // The job's PDF grown to 256 MiB: its own bytes first, then mostly holes, with marks spread
  // through it so that a misplaced piece shows.
  constexpr uint64_t kSize = uint64_t{256} << 20;
  {
    int fd = ::open(pdf.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    for (uint64_t at = 1 << 20; at < kSize; at += (uint64_t{37} << 20) + 4093) {
      std::string mark = "mark at " + std::to_string(at) + "\n";
      ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(at)),
                static_cast<ssize_t>(mark.size()));
    }
    ::close(fd);
  }
  const int file = ::open(pdf.c_str(), O_RDONLY);
  ASSERT_GE(file, 0);

  const uint64_t before = peak_memory(lib.server->pid());
  ASSERT_GT(before, 0u);
  std::atomic<int> identical{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      auto client = lib.server->client();
      client.set_read_timeout(120, 0);
      uint64_t offset = 0;
      bool same = true;
      std::string expected;
      auto res = client.Get("/api/p/p/pdf/latest", [&](const char* data, size_t size) {
        expected.resize(size);
        same = same && ::pread(file, expected.data(), size, static_cast<off_t>(offset)) ==
                           static_cast<ssize_t>(size) &&
               std::memcmp(expected.data(), data, size) == 0;
        offset += size;
        return true;
      });
      if (res && res->status == 200 && same && offset == kSize &&
          res->get_header_value("Content-Type") == "application/pdf" &&
          res->get_header_value("Content-Length") == std::to_string(kSize)) {
        ++identical;
      }
    });
  }
  for (auto& t : readers) t.join();
  const uint64_t after = peak_memory(lib.server->pid());
  EXPECT_EQ(identical.load(), 3);
  // Three whole copies would add 768 MiB.
  EXPECT_LT(after - before, uint64_t{64} << 20) << "peak " << before << " -> " << after;

  ::close(file);
}

}  // namespace
}  // namespace quor_test
