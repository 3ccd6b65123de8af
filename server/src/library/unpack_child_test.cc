#include "library/unpack_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "library/archive.h"
#include "library/tar.h"
#include "test_support.h"
#include "unpack_children.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::archive_with_skipped_zeros;
using quor_test::read_text;
using quor_test::write_text;

std::string tar_of(const std::vector<std::pair<std::string, std::string>>& files, bool gzip) {
  std::string tar;
  StringOutput sink(tar);
  TarWriter writer(sink);
  for (const auto& [path, content] : files) writer.add_file(path, content);
  writer.finish();
  return gzip ? quor_test::gzip_member(tar) : tar;
}

// The child answers as the reader does in process: the same files, or the same Fail to the
// last param; a project child also drops the archived marker and wants a .tex file.
TEST(UnpackChild, AnswersAsTheReadersDo) {
  const std::string tex = "\\documentclass{article}";
  struct Case {
    const char* name;
    UnpackKind kind;
    std::string archive;
    const char* want_file;  // a file the child must have written, or none
    const char* want_code;  // the Fail's code when it fails
  } cases[] = {
      {"project", UnpackKind::kProject,
       tar_of({{"paper/main.tex", tex}, {"paper/.quor-archived", ""}}, true), "paper/main.tex",
       nullptr},
      {"project without .tex", UnpackKind::kProject, tar_of({{"notes.txt", "x"}}, true), nullptr,
       "import.noTex"},
      {"template", UnpackKind::kTemplate, tar_of({{"t/main.tex", tex}}, false), "t/main.tex",
       nullptr},
      {"template, not an archive", UnpackKind::kTemplate, "plain words", nullptr,
       "import.notArchive"},
      {"project, too many entries", UnpackKind::kProject,
       [] {
         std::vector<std::pair<std::string, std::string>> files;
         for (int i = 0; i <= 10000; ++i) files.push_back({"f" + std::to_string(i), ""});
         return tar_of(files, true);
       }(),
       nullptr, "import.tooMany"},
      {"project, broken ZIP", UnpackKind::kProject, "PK\x03\x04 no more", nullptr,
       "import.notZip"},
      {"snapshot", UnpackKind::kSnapshot, tar_of({{"quor-case.json", "{}"}}, true),
       "quor-case.json", nullptr},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directory(dir.path / "out");
    Status outcome = unpack_upload(c.kind, c.archive, dir.path / "upload", dir.path / "out");
    EXPECT_FALSE(fs::exists(dir.path / "upload")) << c.name;
    if (c.want_code == nullptr) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.fail().message;
      EXPECT_TRUE(fs::is_regular_file(dir.path / "out" / c.want_file)) << c.name;
      EXPECT_FALSE(fs::exists(dir.path / "out/paper/.quor-archived")) << c.name;
      continue;
    }
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.fail().code, c.want_code) << c.name;
    // The failure is the reader's own, message and params included.
    if (c.kind != UnpackKind::kProject || std::string(c.want_code) != "import.noTex") {
      fs::create_directory(dir.path / "in-process");
      Status direct = unpack_archive(c.archive, dir.path / "in-process");
      ASSERT_FALSE(direct) << c.name;
      EXPECT_EQ(outcome.fail().message, direct.fail().message) << c.name;
      EXPECT_EQ(outcome.fail().params, direct.fail().params) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir.path / "out")) << c.name << ": the destination stays";
  }
}

// A child that spends its processor time ends at its allowance (the kernel's RLIMIT_CPU) with
// the refusal that names it, and its destination is gone. 4,032 MiB of zeros skipped with a
// FIFO entry cost far more than the one second allowed here, but a few MiB of upload.
TEST(UnpackChild, ProcessorTimeAllowanceEndsTheChild) {
  TempDir dir;
  std::string archive = archive_with_skipped_zeros(4032, {{"quor-case.json", "{}"}});
  write_text(dir.path / "upload", archive);
  fs::create_directory(dir.path / "out");
  UnpackChildLimits limits = unpack_child_limits(UnpackKind::kSnapshot, archive.size());
  limits.cpu_seconds = 1;
  Status outcome =
      unpack_in_child(UnpackKind::kSnapshot, dir.path / "upload", dir.path / "out", limits);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.fail().code, "import.cpuLimit");
  EXPECT_EQ(outcome.fail().message, "解压占用处理器时间超过上限 1 秒");
  EXPECT_EQ(outcome.fail().params, (json{{"max", 1}}));
  EXPECT_FALSE(fs::exists(dir.path / "out"));
}

// A child whose address space runs out (the kernel's RLIMIT_AS) ends with the refusal that names
// the allowance. The allowance here is the one of an empty upload; the upload of 1 GiB (a
// sparse file that takes no disk) is mapped by the child, which needs that much more.
TEST(UnpackChild, AddressSpaceAllowanceEndsTheChild) {
  TempDir dir;
  {
    int fd = ::open((dir.path / "upload").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }
  fs::create_directory(dir.path / "out");
  UnpackChildLimits limits = unpack_child_limits(UnpackKind::kProject, 0);
  Status outcome =
      unpack_in_child(UnpackKind::kProject, dir.path / "upload", dir.path / "out", limits);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.fail().code, "import.memoryLimit");
  const uint64_t mb = limits.address_space_bytes >> 20;
  EXPECT_EQ(outcome.fail().message, "解压所需内存超过上限 " + std::to_string(mb) + " MB");
  EXPECT_EQ(outcome.fail().params, (json{{"max", mb}}));
  EXPECT_FALSE(fs::exists(dir.path / "out"));
}

}  // namespace
}  // namespace quor
