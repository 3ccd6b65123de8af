#include "library/unpack_child.h"

#include <fcntl.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "core/datadir.h"
#include "core/landlock.h"
#include "library/archive.h"
#include "library/tar.h"
#include "made_archives.h"
#include "stand_in_reader.h"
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


// Writes the file `go`, which the stand-ins wait for, however the test ends.
struct ReleaseAtEnd {
  fs::path go;
  ~ReleaseAtEnd() { write_text(go, ""); }
};

// Waits until every tree set aside is removed, and checks that removal children removed them:
// the discard folder is empty, a removal child ran since `before`, and this process removed no
// folder since `removed_before`.
void expect_removed_by_children(const UnpackChildCounts& before, uint64_t removed_before) {
  ASSERT_TRUE(quor_test::eventually([] { return unpack_child_counts().discards_pending == 0; }));
  EXPECT_TRUE(fs::is_empty(data_dir() / "discard"));
  EXPECT_GE(unpack_child_counts().removals - before.removals, 1u);
  EXPECT_EQ(folders_removed_here(), removed_before);
}

// A new script of the text `body` in a folder that lasts as long as the test program: the
// removal children of a refused tree run their program after the test that made the tree.
fs::path lasting_script(const std::string& body) {
  static TempDir scripts;
  static std::atomic<int> made{0};
  fs::path script = scripts.path / ("stand-in-" + std::to_string(made++));
  write_script(script, body);
  return script;
}

// A stand-in for the child: a script that the kind "remove" hands to the real program (this test
// program), and that otherwise runs `body` in the destination ($4) and exits with its status.
fs::path stand_in(const fs::path&, const std::string& body) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/exe", ec);
  return lasting_script("if [ \"$2\" = remove ]; then exec '" + real.string() + "' \"$@\"; fi\n" +
                        "cd \"$4\" || exit 9\n" + body + "\n");
}

// A program in `dir` that runs the real child (this test program) with the stand-in reader
// `reader` (stand_in_reader.h).
fs::path with_stand_in_reader(const fs::path& dir, const std::string& reader) {
  std::error_code ec;
  const fs::path real = fs::read_symlink("/proc/self/exe", ec);
  const fs::path program = dir / ("with-" + reader);
  write_script(program, std::string(quor_test::kStandInReaderVariable) + "=" + reader + " exec '" +
                            real.string() + "' \"$@\"\n");
  return program;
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
      // Landlock does not restrict chmod: the child plants the modes itself, on the folder that a
      // flat archive makes the project too.
      {"the destination set-id and writable by all", [](const fs::path&) {},
       "echo x > main.tex; chmod 6777 .; echo '{\"ok\":true}'", ".: set-id or sticky bits"},
      {"the destination writable by all", [](const fs::path&) {},
       "echo x > main.tex; chmod 0777 .; echo '{\"ok\":true}'", ".: writable by every user"},
      {"a file writable by all", [](const fs::path&) {},
       "echo x > main.tex; chmod 0777 main.tex; echo '{\"ok\":true}'",
       "main.tex: writable by every user"},
      {"a folder writable by all", [](const fs::path&) {},
       "mkdir -p d/e; echo x > d/e/main.tex; chmod 0757 d/e; echo '{\"ok\":true}'",
       "d/e: writable by every user"},
      {"a file writable by its group", [](const fs::path&) {},
       "echo x > main.tex; chmod 0660 main.tex; echo '{\"ok\":true}'",
       "main.tex: writable by its group"},
      {"a folder writable by its group", [](const fs::path&) {},
       "mkdir d; echo x > d/main.tex; chmod 0770 d; echo '{\"ok\":true}'",
       "d: writable by its group"},
      {"a sticky folder", [](const fs::path&) {},
       "mkdir d; echo x > d/main.tex; chmod 1700 d; echo '{\"ok\":true}'",
       "d: set-id or sticky bits"},
      {"a set-group-id folder", [](const fs::path&) {},
       "mkdir d; echo x > d/main.tex; chmod 2755 d; echo '{\"ok\":true}'",
       "d: set-id or sticky bits"},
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
  ASSERT_TRUE(quor_test::eventually([] { return unpack_child_counts().discards_pending == 0; }));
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
// links (a hard link to a file outside too), FIFOs, device nodes and sockets are refused by its
// walls (a stand-in reader in the real child tries each), not only by the look afterwards.
TEST(UnpackChild, ItsConfinementMakesOnlyFoldersAndRegularFiles) {
  TempDir dir;
  fs::create_directory(dir.path / "out");
  write_text(dir.path / "target", "t");
  UnpackChildOptions options;
  options.program = with_stand_in_reader(dir.path, "make");
  write_text(dir.path / "upload", (dir.path / "target").string());
  Status outcome = unpack_in_child(UnpackKind::kProject, dir.path / "upload", dir.path / "out",
                                   unpack_child_limits(UnpackKind::kProject, 0), options);
  ASSERT_TRUE(outcome) << outcome.fail().message << " " << outcome.fail().params;
  std::set<std::string> made;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path / "out")) {
    made.insert(fs::relative(entry.path(), dir.path / "out").string());
  }
  EXPECT_EQ(made, (std::set<std::string>{"d", "d/f.tex"}));
}

// Whether `running` children come to hold slots with `waiting` callers in line, as uploads that
// hold their slots until the test lets them on settle. More children running than that is never
// right: the wait ends there at once, instead of at the bound that only turns a hang into a
// failure.
bool slots_settle_at(uint64_t running, uint64_t waiting) {
  UnpackChildCounts now;
  quor_test::eventually([&] {
    now = unpack_child_counts();
    return (now.running == running && now.waiting == waiting) || now.running > running;
  });
  EXPECT_EQ(now.running, running) << "children running";
  EXPECT_EQ(now.waiting, waiting) << "callers in line";
  return now.running == running && now.waiting == waiting;
}

// At most kUnpackChildSlots children of uploads that are not small run at once; the others wait
// in line, and one whose wall time passes while it waits is told so. Stand-ins hold their slots
// until a file appears.
TEST(UnpackChild, ChildrenShareTwoSlotsAndTheRestWaitTheirTurn) {
  TempDir dir;
  const fs::path go = dir.path / "go";
  UnpackChildOptions options;
  options.program = stand_in(dir.path, "while [ ! -e '" + go.string() +
                                           "' ]; do sleep 0.02; done\necho '{\"ok\":true}'");
  write_text(dir.path / "upload", std::string(kSmallUploadBytes + 1, 'x'));
  const UnpackChildCounts before = unpack_child_counts();
  std::vector<std::future<Status>> imports;
  // The stand-ins end however the test ends, before the imports that wait for them are waited for.
  const ReleaseAtEnd release{go};
  for (int i = 0; i < 4; ++i) {
    fs::path out = dir.path / ("out" + std::to_string(i));
    fs::create_directory(out);
    imports.push_back(std::async(std::launch::async, [&, out] {
      return unpack_in_child(UnpackKind::kProject, dir.path / "upload", out,
                             unpack_child_limits(UnpackKind::kProject, 0), options);
    }));
  }
  ASSERT_TRUE(slots_settle_at(2, 2));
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

// A small upload never waits behind large ones: while two large uploads hold the slots for
// uploads of any size and a third waits, each small upload (a stand-in answers at once) passes
// them in the small uploads' own slot, as a ZIP, a tar or a gzip-compressed tar of a small
// project, or a snapshot's tar, whatever the reader. An upload that is not small by what is
// known before it is unpacked waits in line behind the large one: more than kSmallUploadBytes,
// or more than kSmallUploadEntries entries declared by a ZIP's end record or by the size a tar
// takes, also when it is gzip-compressed into a few kilobytes, as a snapshot of many files is.
// A small upload sent after it still passes it, so it stands in line, not in the small slot.
TEST(UnpackChild, ASmallUploadPassesLargeOnesInASlotOfItsOwn) {
  TempDir dir;
  const fs::path go = dir.path / "go";
  // Waited for by their destructors once the stand-ins are released, however the test ends.
  std::vector<std::future<Status>> large;
  std::vector<std::future<Status>> waiting;
  std::vector<std::future<Status>> passing;
  const ReleaseAtEnd release{go};
  UnpackChildOptions held;
  held.program = stand_in(dir.path, "while [ ! -e '" + go.string() +
                                        "' ]; do sleep 0.02; done\necho '{\"ok\":true}'");
  UnpackChildOptions at_once;
  at_once.program = stand_in(dir.path, "echo '{\"ok\":true}'");
  write_text(dir.path / "large", std::string(kSmallUploadBytes + 1, 'x'));
  const UnpackChildCounts before = unpack_child_counts();
  for (int i = 0; i < kUnpackChildSlots + 1; ++i) {
    const fs::path out = dir.path / ("large" + std::to_string(i));
    fs::create_directory(out);
    large.push_back(std::async(std::launch::async, [&, out] {
      return unpack_in_child(UnpackKind::kProject, dir.path / "large", out,
                             unpack_child_limits(UnpackKind::kProject, 0), held);
    }));
  }
  ASSERT_TRUE(slots_settle_at(static_cast<uint64_t>(kUnpackChildSlots), 1));

  std::vector<std::pair<std::string, std::string>> many;
  for (uint64_t i = 0; i <= kSmallUploadEntries; ++i) many.push_back({"f" + std::to_string(i), ""});
  auto zip_end_record = [](uint16_t entries) {
    std::string record("PK\5\6\0\0\0\0", 8);
    for (int twice = 0; twice < 2; ++twice) record += {char(entries & 0xFF), char(entries >> 8)};
    return record + std::string(10, '\0');
  };
  const std::string tex = "\\documentclass{article}";
  struct Case {
    const char* name;
    UnpackKind kind;
    std::string upload;
    bool small;
  };
  const Case cases[] = {
      {"a small project's ZIP", UnpackKind::kProject,
       read_text(quor_test::made_archives() / "zip.zip"), true},
      {"a small project's tar.gz", UnpackKind::kProject, tar_of({{"p/main.tex", tex}}, true), true},
      {"a small template's tar", UnpackKind::kTemplate, tar_of({{"t/main.tex", tex}}, false), true},
      {"a small snapshot", UnpackKind::kSnapshot,
       tar_of({{"quor-case.json", R"({"format":"quor-case","version":1,"packages":[]})"}}, true),
       true},
      {"more bytes than a small upload has", UnpackKind::kProject,
       std::string(kSmallUploadBytes + 1, 'x'), false},
      {"a ZIP that declares too many entries", UnpackKind::kProject,
       zip_end_record(static_cast<uint16_t>(kSmallUploadEntries + 1)), false},
      {"a tar of too many entries", UnpackKind::kProject, tar_of(many, false), false},
      {"a snapshot of too many entries, gzip-compressed", UnpackKind::kSnapshot,
       tar_of(many, true), false},
  };
  // The answer to a small upload, which comes while the large ones hold their slots; none when it
  // did not come in a bound that only turns a wait behind them into a failure.
  auto passes = [&](UnpackKind kind, const std::string& bytes, const fs::path& upload,
                    const fs::path& out) -> std::optional<Status> {
    passing.push_back(std::async(std::launch::async, [=, &at_once] {
      return unpack_upload(kind, bytes, upload, out, at_once);
    }));
    if (passing.back().wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      return std::nullopt;
    }
    return passing.back().get();
  };
  int in_small_slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.upload.size(), kSmallUploadBytes + 1);
    const fs::path out = dir.path / ("out" + std::to_string(&c - cases));
    const fs::path upload = dir.path / ("upload" + std::to_string(&c - cases));
    fs::create_directory(out);
    if (c.small) {
      std::optional<Status> outcome = passes(c.kind, c.upload, upload, out);
      ASSERT_TRUE(outcome) << "it waits behind the large ones";
      EXPECT_TRUE(*outcome) << outcome->fail().message;
      EXPECT_EQ(unpack_child_counts().small_slot - before.small_slot,
                static_cast<uint64_t>(++in_small_slot));
      continue;
    }
    const uint64_t in_line = unpack_child_counts().waiting;
    waiting.push_back(std::async(std::launch::async, [&, out, upload] {
      return unpack_upload(c.kind, c.upload, upload, out, at_once);
    }));
    auto ran = [&] {
      return waiting.back().wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    ASSERT_TRUE(quor_test::eventually(
        [&] { return unpack_child_counts().waiting == in_line + 1 || ran(); }));
    ASSERT_FALSE(ran()) << "it ran beside the large ones";
    // A small upload after it takes the small slot only once no small upload is before it.
    fs::create_directory(out / "after");
    std::optional<Status> after = passes(UnpackKind::kProject, tar_of({{"p/main.tex", tex}}, true),
                                         dir.path / "after-upload", out / "after");
    ASSERT_TRUE(after) << "a small upload after it waits";
    EXPECT_TRUE(*after) << after->fail().message;
    ++in_small_slot;
    EXPECT_EQ(unpack_child_counts().waiting, in_line + 1);
    EXPECT_FALSE(ran()) << "it ran beside the large ones";
  }
  for (auto& done : large) {
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }

  write_text(go, "");
  for (auto& done : large) EXPECT_TRUE(done.get());
  for (auto& done : waiting) EXPECT_TRUE(done.get());
  const UnpackChildCounts after = unpack_child_counts();
  EXPECT_EQ(after.small_slot - before.small_slot, static_cast<uint64_t>(in_small_slot));
  EXPECT_LE(after.peak, static_cast<uint64_t>(kUnpackChildSlots + kSmallUploadSlots));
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
  ASSERT_TRUE(quor_test::eventually([] { return unpack_child_counts().discards_pending == 0; }));
  EXPECT_TRUE(fs::is_empty(data_dir() / "discard"));
  EXPECT_EQ(folders_removed_here(), removed_before);
}

// A child that a reader's fault has taken over (a stand-in reader in the real child) starts no
// process and no program, whatever way it asks: a process that left the child's session could
// otherwise still write into the tree once the service took it.
TEST(UnpackChild, ATakenOverChildStartsNoProcess) {
  TempDir dir;
  fs::create_directory(dir.path / "out");
  UnpackChildOptions options;
  options.program = with_stand_in_reader(dir.path, "spawn");
  write_text(dir.path / "upload", "");
  Status outcome = unpack_in_child(UnpackKind::kProject, dir.path / "upload", dir.path / "out",
                                   unpack_child_limits(UnpackKind::kProject, 0), options);
  ASSERT_TRUE(outcome) << outcome.fail().message << " " << outcome.fail().params;
  EXPECT_EQ(read_text(dir.path / "out" / "report"),
            "fork EPERM\nfork call EPERM\nvfork EPERM\nclone EPERM\nclone3 ENOSYS\n"
            "execveat EPERM\nexecve EPERM\n");
  EXPECT_FALSE(fs::exists(dir.path / "out" / "exec-ran"));
  // A process that fork started would write as soon as this file appears; the report says
  // whether one started, and then it is waited for.
  write_text(dir.path / "out" / "go", "");
  if (read_text(dir.path / "out" / "report").starts_with("fork ok")) {
    EXPECT_FALSE(quor_test::eventually([&] { return fs::exists(dir.path / "out" / "escaped"); }))
        << "a process the child started wrote into the tree after it was taken";
  }
}

// A removal child that a fault took over (a stand-in in the real child, in place of the removal)
// writes nothing outside the tree it removes, Landlock or not: appending, overwriting,
// truncating, creating, unlinking, making a folder, renaming, a relative path up from the tree,
// openat2 and this process's memory all fail. The tree is removed all the same.
TEST(UnpackChild, ATakenOverRemovalChildWritesNothingOutsideItsTree) {
  TempDir dir;
  const fs::path outside = dir.path / "outside";
  write_text(outside / "appended.tex", "appended");
  write_text(outside / "overwritten.tex", "overwritten");
  write_text(outside / "truncated.tex", "truncated");
  write_text(outside / "kept.tex", "kept");
  write_text(outside / "moved.tex", "moved");
  const fs::path tree = dir.path / "tree";
  write_text(tree / "write.json",
             nlohmann::json{{"append", (outside / "appended.tex").string()},
                            {"overwrite", (outside / "overwritten.tex").string()},
                            {"truncate", (outside / "truncated.tex").string()},
                            {"create", (outside / "created.tex").string()},
                            {"unlink", (outside / "kept.tex").string()},
                            {"mkdir", (outside / "made").string()},
                            {"rename", (outside / "moved.tex").string()},
                            {"renamed", (outside / "renamed.tex").string()},
                            {"memory", "/proc/" + std::to_string(::getpid()) + "/mem"}}
                 .dump());
  write_text(tree / "a" / "b.tex", "b");
  const UnpackChildCounts before = unpack_child_counts();
  const uint64_t removed_before = folders_removed_here();
  ::setenv(quor_test::kStandInReaderVariable, "write", 1);
  discard_unpacked(UnpackKind::kProject, 0, tree);
  expect_removed_by_children(before, removed_before);
  ::unsetenv(quor_test::kStandInReaderVariable);
  EXPECT_EQ(read_text(outside / "appended.tex"), "appended");
  EXPECT_EQ(read_text(outside / "overwritten.tex"), "overwritten");
  EXPECT_EQ(read_text(outside / "truncated.tex"), "truncated");
  EXPECT_EQ(read_text(outside / "kept.tex"), "kept");
  EXPECT_EQ(read_text(outside / "moved.tex"), "moved");
  EXPECT_FALSE(fs::exists(outside / "created.tex"));
  EXPECT_FALSE(fs::exists(outside / "made"));
  EXPECT_FALSE(fs::exists(outside / "renamed.tex"));
}

// A stand-in whose removal children wait until the file `go` appears before they remove.
fs::path stand_in_with_held_removal(const fs::path& go, const std::string& body) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/exe", ec);
  return lasting_script("if [ \"$2\" = remove ]; then\n"
                        "  while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n"
                        "  exec '" + real.string() + "' \"$@\"\nfi\n" +
                        "cd \"$4\" || exit 9\n" + body + "\n");
}

// A refused tree costs its caller nothing: the answer comes while the tree's removal has not
// even begun, the slot is free again, and the tree is out of the caller's folder; it is removed
// afterwards by a removal child, never by this process.
TEST(UnpackChild, ARefusedTreeIsRemovedAfterTheAnswer) {
  TempDir dir;
  const fs::path go = dir.path / "go";
  const ReleaseAtEnd release{go};
  UnpackChildOptions options;
  options.program = stand_in_with_held_removal(
      go, "for i in 1 2 3 4 5; do mkdir -p a$i/b/c; echo x > a$i/b/c/f.tex; done\n"
          "chmod 0777 a1; echo '{\"ok\":true}'");
  write_text(dir.path / "upload", "");
  fs::create_directory(dir.path / "out");
  const UnpackChildCounts before = unpack_child_counts();
  const uint64_t removed_before = folders_removed_here();
  auto answer = std::async(std::launch::async, [&] {
    return unpack_in_child(UnpackKind::kProject, dir.path / "upload", dir.path / "out",
                           unpack_child_limits(UnpackKind::kProject, 0), options);
  });
  ASSERT_TRUE(quor_test::eventually([&] {
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "the answer waited for the removal";
  Status outcome = answer.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.fail().params.value("detail", ""), "a1: writable by every user");
  EXPECT_FALSE(fs::exists(dir.path / "out"));
  UnpackChildCounts held = unpack_child_counts();
  EXPECT_EQ(held.running, 0u);
  EXPECT_EQ(held.discarded - before.discarded, 1u);
  EXPECT_GE(held.discards_pending, 1u);
  EXPECT_FALSE(fs::is_empty(data_dir() / "discard"));

  write_text(go, "");
  expect_removed_by_children(before, removed_before);
}

// The removal children of the process that run `program` (a stand-in script), as /proc shows
// them: the program is the child of a keeper that this process started.
std::vector<pid_t> removal_children(const fs::path& program) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    std::optional<std::vector<std::string>> args = quor_test::process_arguments(pid);
    if (!args || std::find(args->begin(), args->end(), program.string()) == args->end() ||
        std::find(args->begin(), args->end(), "remove") == args->end()) {
      continue;
    }
    pid_t keeper = quor_test::parent_of(pid);
    if (keeper > 0 && quor_test::parent_of(keeper) == ::getpid()) found.push_back(pid);
  }
  return found;
}

// The fields of /proc/<pid>/stat after the command, numbered as proc(5) numbers them (from 3).
std::vector<std::string> stat_fields(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields(3);
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Trees set aside are removed several at once, never more than kRemovalChildSlots, the others
// waiting their turn; each removal child runs at idle priority, as the kernel tells of it: the
// nice 19 and the ordinary scheduling policy (/proc/<pid>/stat: the idle policy would leave
// them next to nothing behind other lowered work) and the idle I/O class (ioprio_get).
TEST(UnpackChild, RemovalChildrenRunSeveralAtOnceAtIdlePriority) {
  TempDir dir;
  const fs::path go = dir.path / "go";
  const ReleaseAtEnd release{go};
  UnpackChildOptions options;
  options.program = stand_in_with_held_removal(
      go, "mkdir -p a/b; echo x > a/b/f.tex\n"
          "echo '{\"code\":\"import.noTex\",\"message\":\"m\",\"params\":{}}'");
  write_text(dir.path / "upload", "");
  const UnpackChildCounts before = unpack_child_counts();
  const uint64_t removed_before = folders_removed_here();
  const int trees = kRemovalChildSlots + 2;
  for (int i = 0; i < trees; ++i) {
    const fs::path out = dir.path / ("out" + std::to_string(i));
    fs::create_directory(out);
    Status outcome = unpack_in_child(UnpackKind::kProject, dir.path / "upload", out,
                                     unpack_child_limits(UnpackKind::kProject, 0), options);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.fail().code, "import.noTex");
  }
  EXPECT_EQ(unpack_child_counts().discarded - before.discarded, static_cast<uint64_t>(trees));

  std::vector<pid_t> removing;
  ASSERT_TRUE(quor_test::eventually([&] {
    removing = removal_children(options.program);
    return removing.size() == static_cast<size_t>(kRemovalChildSlots);
  })) << removing.size() << " removal children";
  const UnpackChildCounts held = unpack_child_counts();
  EXPECT_EQ(held.removing, static_cast<uint64_t>(kRemovalChildSlots));
  EXPECT_EQ(held.removals - before.removals, static_cast<uint64_t>(kRemovalChildSlots));
  EXPECT_EQ(held.discards_pending, static_cast<uint64_t>(trees));
  for (pid_t pid : removing) {
    const std::vector<std::string> fields = stat_fields(pid);
    ASSERT_GT(fields.size(), 41u);
    EXPECT_EQ(fields[19], "19") << "nice of " << pid;
    EXPECT_EQ(std::stoi(fields[41]), SCHED_OTHER) << "policy of " << pid;
    const long io = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, pid);
    EXPECT_EQ(IOPRIO_PRIO_CLASS(io), IOPRIO_CLASS_IDLE) << "I/O class of " << pid;
  }

  write_text(go, "");
  expect_removed_by_children(before, removed_before);
  EXPECT_EQ(unpack_child_counts().removals - before.removals, static_cast<uint64_t>(trees));
  EXPECT_EQ(unpack_child_counts().removing_peak, static_cast<uint64_t>(kRemovalChildSlots));
  EXPECT_EQ(unpack_child_counts().removing, 0u);
}

// While an import's child holds a slot, the removals of trees set aside give way: at most
// kRemovalChildrenBesideImport removal children run (the others give way once they have worked
// a little, and wait), and once the import has ended they run several at once again until every tree is
// gone. The removal children here wait for a file before they remove anything, so they are at
// work for as long as the test needs them.
TEST(UnpackChild, RemovalsGiveWayToAnImport) {
  TempDir dir;
  const fs::path go = dir.path / "go";
  const fs::path hold = dir.path / "hold";
  const ReleaseAtEnd release{go};
  const ReleaseAtEnd unhold{hold};
  UnpackChildOptions options;
  // An unpacking child makes a tree, waits while `hold` is missing, and is refused.
  options.program = stand_in_with_held_removal(
      go, "mkdir -p a/b; echo x > a/b/f.tex\n"
          "while [ ! -e '" + hold.string() + "' ]; do sleep 0.02; done\n"
          "echo '{\"code\":\"import.noTex\",\"message\":\"m\",\"params\":{}}'");
  write_text(dir.path / "upload", "");
  write_text(hold, "");
  const UnpackChildCounts before = unpack_child_counts();
  const uint64_t removed_before = folders_removed_here();
  const int trees = kRemovalChildSlots + 1;
  for (int i = 0; i < trees; ++i) {
    const fs::path out = dir.path / ("out" + std::to_string(i));
    fs::create_directory(out);
    ASSERT_FALSE(unpack_in_child(UnpackKind::kProject, dir.path / "upload", out,
                                 unpack_child_limits(UnpackKind::kProject, 0), options));
  }
  auto running = [&] { return removal_children(options.program).size(); };
  ASSERT_TRUE(quor_test::eventually([&] { return running() == size_t{kRemovalChildSlots}; }));

  // An import whose child holds its slot until `hold` is there again.
  const uint64_t gave_way_before = unpack_child_counts().removals_gave_way;
  fs::remove(hold);
  fs::create_directory(dir.path / "import");
  auto import = std::async(std::launch::async, [&] {
    return unpack_in_child(UnpackKind::kProject, dir.path / "upload", dir.path / "import",
                           unpack_child_limits(UnpackKind::kProject, 0), options);
  });
  ASSERT_TRUE(quor_test::eventually([] { return unpack_child_counts().running == 1; }));
  // A child stopped is gone from /proc a moment before its turn ends: both are waited for. The
  // children held before the import gave way to it; none ran into its own limit.
  EXPECT_TRUE(quor_test::eventually([&] {
    return running() <= size_t{kRemovalChildrenBesideImport} &&
           unpack_child_counts().removal_children <= kRemovalChildrenBesideImport;
  })) << running() << " removal children beside the import, "
      << unpack_child_counts().removal_children << " turns";
  EXPECT_GE(unpack_child_counts().removals_gave_way - gave_way_before,
            static_cast<uint64_t>(kRemovalChildSlots - kRemovalChildrenBesideImport));
  write_text(hold, "");
  EXPECT_FALSE(import.get());
  EXPECT_LE(unpack_child_counts().removal_children_beside_import_peak,
            static_cast<uint64_t>(kRemovalChildrenBesideImport));
  // The import over, they run several at once again, and every tree goes.
  EXPECT_TRUE(quor_test::eventually([&] { return running() == size_t{kRemovalChildSlots}; }));
  write_text(go, "");
  expect_removed_by_children(before, removed_before);
}

// What a project or template import leaves of its tree goes the same way: discard_unpacked
// returns at once, and removal children remove it.
TEST(UnpackChild, DiscardingATreeWaitsForNothing) {
  TempDir dir;
  for (int i = 0; i < 20; ++i) write_text(dir.path / "tree" / std::to_string(i) / "x" / "f", "f");
  const UnpackChildCounts before = unpack_child_counts();
  const uint64_t removed_before = folders_removed_here();
  discard_unpacked(UnpackKind::kProject, 0, dir.path / "tree");
  EXPECT_FALSE(fs::exists(dir.path / "tree"));
  EXPECT_EQ(unpack_child_counts().discarded - before.discarded, 1u);
  expect_removed_by_children(before, removed_before);
}

// Trees that an ended process left set aside (a removal cut short) are removed by removal
// children at the next start; those of a process that still runs are its own.
TEST(UnpackChild, TreesLeftSetAsideAreRemovedAtTheNextStart) {
  TempDir dir;
  const fs::path discard = data_dir() / "discard";
  const fs::path beside = dir.path / "library" / ".quor-discard";
  // An ended process's trees (id 1 runs, but not since that start), and one of a running one.
  const std::string ended = "1-999999999999-0";
  const std::string running =
      std::to_string(::getppid()) + "-" + [] {
        std::string stat = read_text("/proc/" + std::to_string(::getppid()) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 22; ++i) fields >> field;
        return field;
      }() + "-0";
  for (const fs::path& tree : {discard / ended, beside / ended, discard / running}) {
    for (int i = 0; i < 20; ++i) write_text(tree / std::to_string(i) / "x" / "f", "f");
  }
  const UnpackChildCounts before = unpack_child_counts();
  const uint64_t removed_before = folders_removed_here();
  resume_discards({dir.path / "library"});
  ASSERT_TRUE(quor_test::eventually([] { return unpack_child_counts().discards_pending == 0; }));
  EXPECT_FALSE(fs::exists(discard / ended));
  EXPECT_FALSE(fs::exists(beside / ended));
  EXPECT_TRUE(fs::exists(discard / running / "0" / "x" / "f"));
  EXPECT_GE(unpack_child_counts().removals - before.removals, 2u);
  EXPECT_EQ(folders_removed_here(), removed_before);
  fs::remove_all(discard / running);
}

// Waiting is bounded: beside the two children that run, kUnpackChildWaiting uploads wait, each
// holding its file (written before it waits), not its bytes; the next is answered "import.busy"
// at once, its upload never written.
TEST(UnpackChild, AFullLineIsAnsweredBusyAtOnce) {
  TempDir dir;
  const fs::path go = dir.path / "go";
  UnpackChildOptions options;
  options.program = stand_in(dir.path, "while [ ! -e '" + go.string() +
                                           "' ]; do sleep 0.02; done\necho '{\"ok\":true}'");
  write_text(dir.path / "upload", "");
  const UnpackChildCounts before = unpack_child_counts();
  const std::string bytes(1 << 20, 'x');
  std::vector<std::future<Status>> running;
  std::vector<std::future<Status>> waiting;
  // The stand-ins end however the test ends, before the uploads that wait for them are waited for.
  const ReleaseAtEnd release{go};
  for (int i = 0; i < 2; ++i) {
    fs::path out = dir.path / ("run" + std::to_string(i));
    fs::create_directory(out);
    running.push_back(std::async(std::launch::async, [&, out] {
      return unpack_in_child(UnpackKind::kProject, dir.path / "upload", out,
                             unpack_child_limits(UnpackKind::kProject, 0), options);
    }));
  }
  ASSERT_TRUE(quor_test::eventually([] { return unpack_child_counts().running == 2; }));
  for (int i = 0; i < kUnpackChildWaiting; ++i) {
    fs::path out = dir.path / ("wait" + std::to_string(i));
    fs::create_directory(out);
    waiting.push_back(std::async(std::launch::async, [&, out, i] {
      std::string body = bytes;
      return unpack_upload(UnpackKind::kProject, std::move(body),
                           dir.path / ("upload" + std::to_string(i)), out);
    }));
  }
  ASSERT_TRUE(slots_settle_at(2, static_cast<uint64_t>(kUnpackChildWaiting)));
  for (int i = 0; i < kUnpackChildWaiting; ++i) {
    EXPECT_TRUE(quor_test::eventually([&] {
      return fs::exists(dir.path / ("upload" + std::to_string(i))) &&
             fs::file_size(dir.path / ("upload" + std::to_string(i))) == bytes.size();
    })) << i;
  }
  fs::create_directory(dir.path / "late");
  Status late = unpack_upload(UnpackKind::kProject, std::string(bytes), dir.path / "late-upload",
                              dir.path / "late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.fail().code, "import.busy");
  EXPECT_EQ(late.fail().message, "已有 8 个导入在排队等待解压，请稍后再试");
  EXPECT_EQ(late.fail().params, (json{{"max", kUnpackChildWaiting}}));
  EXPECT_EQ(unpack_fail_status(late.fail()), 409);
  EXPECT_FALSE(fs::exists(dir.path / "late-upload"));
  EXPECT_FALSE(fs::exists(dir.path / "late"));
  EXPECT_EQ(unpack_child_counts().busy - before.busy, 1u);

  write_text(go, "");
  for (auto& done : running) EXPECT_TRUE(done.get());
  // The waiting ones had their turn: the real child refuses their bytes as no archive.
  for (auto& done : waiting) {
    Status outcome = done.get();
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.fail().code, "import.busy");
  }
  EXPECT_EQ(unpack_child_counts().busy - before.busy, 1u);
  EXPECT_TRUE(quor_test::eventually([] { return unpack_child_counts().discards_pending == 0; }));
}

}  // namespace
}  // namespace quor
