#include "library/unpack_child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/landlock.h"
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
using quor_test::write_script;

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
      {"snapshot", UnpackKind::kSnapshot,
       tar_of({{"quor-case.json", R"({"format":"quor-case","version":1,"packages":[]})"}}, true),
       "quor-case.json", nullptr},
      {"snapshot without a manifest", UnpackKind::kSnapshot, tar_of({{"a/b/c", "x"}}, true),
       nullptr, "case.snapshotBad"},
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
    if (c.kind != UnpackKind::kSnapshot &&
        (c.kind != UnpackKind::kProject || std::string(c.want_code) != "import.noTex")) {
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


// A stand-in for the child: a script that the kind "remove" hands to the real program (this test
// program), and that otherwise runs `body` in the destination ($4) and exits with its status.
fs::path stand_in(const fs::path& dir, const std::string& body) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/exe", ec);
  fs::path script = dir / "stand-in";
  write_script(script, "if [ \"$2\" = remove ]; then exec '" + real.string() + "' \"$@\"; fi\n" +
                           "cd \"$4\" || exit 9\n" + body + "\n");
  return script;
}

Status run_stand_in(const fs::path& dir, const std::string& body) {
  UnpackChildOptions options;
  options.program = stand_in(dir, body);
  write_text(dir / "upload", "");
  return unpack_in_child(UnpackKind::kProject, dir / "upload", dir / "out",
                         unpack_child_limits(UnpackKind::kProject, 0), options);
}

// Whatever a child leaves, only folders and regular files of this user with ordinary modes are
// taken: the tree is refused, naming the entry, and removed. An answer counts only from a child
// that exited with status 0. Names the readers allow (a newline among them) pass.
TEST(UnpackChild, TakesOnlyFoldersAndRegularFilesWithOrdinaryModes) {
  TempDir outside;
  write_text(outside.path / "secret", "s");
  struct Case {
    const char* name;
    std::function<void(const fs::path& out)> plant;  // what stands in the tree before the child
    std::string child;                                 // what the stand-in does then
    const char* refused;  // the start of the refusal's detail, or none when taken
  } cases[] = {
      {"plain tree, a newline in a name",
       [](const fs::path& out) { write_text(out / "d" / "a\nb.tex", "x"); },
       "echo '{\"ok\":true}'", nullptr},
      {"link to /", [](const fs::path& out) { fs::create_directory_symlink("/", out / "root"); },
       "echo '{\"ok\":true}'", "root: a symbolic link"},
      {"link to a file outside",
       [](const fs::path& out) {
         fs::create_directories(out / "d");
         fs::create_symlink("/etc/passwd", out / "d" / "passwd");
       },
       "echo '{\"ok\":true}'", "d/passwd: a symbolic link"},
      {"FIFO", [](const fs::path& out) { ASSERT_EQ(::mkfifo((out / "f").c_str(), 0600), 0); },
       "echo '{\"ok\":true}'", "f: a FIFO"},
      {"set-id file",
       [](const fs::path& out) {
         write_text(out / "s", "x");
         fs::permissions(out / "s", static_cast<fs::perms>(06777));
       },
       "echo '{\"ok\":true}'", "s: set-id or sticky bits"},
      {"hard link to a file outside",
       [&](const fs::path& out) {
         ASSERT_EQ(::link((outside.path / "secret").c_str(), (out / "h").c_str()), 0);
       },
       "echo '{\"ok\":true}'", "h: a file with several links"},
      {"another owner",
       [](const fs::path& out) {
         write_text(out / "o", "x");
         ASSERT_EQ(::chown((out / "o").c_str(), 65534, 65534), 0);
       },
       "echo '{\"ok\":true}'", "o: another owner"},
      {"an answer with exit status 7",
       [](const fs::path& out) { write_text(out / "main.tex", "x"); },
       "echo '{\"ok\":true}'; exit 7", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directory(dir.path / "out");
    c.plant(dir.path / "out");
    Status outcome = run_stand_in(dir.path, c.child);
    if (c.refused == nullptr) {
      EXPECT_TRUE(outcome) << c.name << ": " << outcome.fail().message;
      continue;
    }
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.fail().code, "import.unpackFailed") << c.name;
    EXPECT_TRUE(outcome.fail().params.value("detail", "").starts_with(c.refused))
        << c.name << ": " << outcome.fail().params;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "out"))) << c.name;
  }
  EXPECT_EQ(read_text(outside.path / "secret"), "s");
  // A device node, where this machine lets one be made.
  TempDir dir;
  fs::create_directory(dir.path / "out");
  if (::mknod((dir.path / "out" / "loop").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
    Status outcome = run_stand_in(dir.path, "echo '{\"ok\":true}'");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.fail().params.value("detail", ""), "loop: a device node");
    EXPECT_FALSE(fs::exists(dir.path / "out"));
  }
}

// The child itself may make folders and regular files beneath its destination and nothing else:
// links, FIFOs and device nodes are refused by its confinement, not only by the look afterwards.
TEST(UnpackChild, ItsConfinementMakesOnlyFoldersAndRegularFiles) {
  if (landlock_abi() <= 0) GTEST_SKIP() << "the kernel has no Landlock";
  TempDir dir;
  fs::create_directory(dir.path / "out");
  write_text(dir.path / "target", "t");
  std::string target = (dir.path / "target").string();
  Status outcome = run_stand_in(
      dir.path, "mkdir d && echo x > d/f.tex\n"
                "ln -s / root; ln -s d inside; ln '" + target + "' hard; mkfifo fifo;"
                " mknod loop b 7 0; python3 -c 'import socket; socket.socket(socket.AF_UNIX)"
                ".bind(\"sock\")'\n"
                "echo '{\"ok\":true}'");
  ASSERT_TRUE(outcome) << outcome.fail().message << " " << outcome.fail().params;
  std::set<std::string> made;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path / "out")) {
    made.insert(fs::relative(entry.path(), dir.path / "out").string());
  }
  EXPECT_EQ(made, (std::set<std::string>{"d", "d/f.tex"}));
}

// At most kUnpackChildSlots children run at once; the others wait in line, and one whose wall
// time passes while it waits is told so. Stand-ins hold their slots until a file appears.
TEST(UnpackChild, ChildrenShareTwoSlotsAndTheRestWaitTheirTurn) {
  TempDir dir;
  const fs::path go = dir.path / "go";
  UnpackChildOptions options;
  options.program = stand_in(dir.path, "while [ ! -e '" + go.string() +
                                           "' ]; do sleep 0.02; done\necho '{\"ok\":true}'");
  write_text(dir.path / "upload", "");
  const UnpackChildCounts before = unpack_child_counts();
  // The stand-ins end however the test ends.
  struct Go {
    fs::path file;
    ~Go() { write_text(file, ""); }
  } release{go};
  std::vector<std::future<Status>> imports;
  for (int i = 0; i < 4; ++i) {
    fs::path out = dir.path / ("out" + std::to_string(i));
    fs::create_directory(out);
    imports.push_back(std::async(std::launch::async, [&, out] {
      return unpack_in_child(UnpackKind::kProject, dir.path / "upload", out,
                             unpack_child_limits(UnpackKind::kProject, 0), options);
    }));
  }
  ASSERT_TRUE(quor_test::eventually([] {
    UnpackChildCounts now = unpack_child_counts();
    return now.running == 2 && now.waiting == 2;
  }));
  // One more, whose wall time ends while it waits.
  fs::create_directory(dir.path / "late");
  UnpackChildLimits short_wall = unpack_child_limits(UnpackKind::kProject, 0);
  short_wall.wall = std::chrono::seconds(1);
  Status late = unpack_in_child(UnpackKind::kProject, dir.path / "upload", dir.path / "late",
                                short_wall, options);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.fail().code, "import.timeLimit");
  EXPECT_EQ(late.fail().message, "等待解压超过时限 1 秒");
  EXPECT_FALSE(fs::exists(dir.path / "late"));

  write_text(go, "");
  for (auto& done : imports) {
    Status outcome = done.get();
    EXPECT_TRUE(outcome) << outcome.fail().message;
  }
  const UnpackChildCounts after = unpack_child_counts();
  EXPECT_EQ(after.started - before.started, 4u);
  EXPECT_LE(after.peak, 2u);
  EXPECT_EQ(after.running, 0u);
}

// What a child that failed, or died, left is removed by a child that only removes, under the
// same limits: this process removes nothing itself.
TEST(UnpackChild, WhatAFailedChildMadeIsRemovedByChildren) {
  const uint64_t removed_before = folders_removed_here();
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"the reader failed", ""},
      {"a child that died", "kill -KILL $$"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directory(dir.path / "out");
    for (int i = 0; i < 50; ++i) {
      write_text(dir.path / "out" / ("a" + std::to_string(i)) / "b" / "c" / "f.tex", "x");
    }
    // The real child, given no upload it can read, fails as a reader.
    Status outcome = c.body.empty()
                         ? unpack_in_child(UnpackKind::kProject, dir.path / "missing",
                                           dir.path / "out",
                                           unpack_child_limits(UnpackKind::kProject, 0))
                         : run_stand_in(dir.path, c.body);
    EXPECT_FALSE(outcome) << c.name;
    EXPECT_FALSE(fs::exists(dir.path / "out")) << c.name;
  }
  EXPECT_EQ(folders_removed_here(), removed_before);
  EXPECT_EQ(unpack_child_counts().service_removals, 0u);
}

}  // namespace
}  // namespace quor
