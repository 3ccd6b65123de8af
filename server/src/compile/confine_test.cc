#include "compile/confine.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/hash.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::eventually;
using quor_test::HungMount;
using quor_test::make_deep;
using quor_test::read_text;
using quor_test::ScopedEnv;
using quor_test::TempDir;
using quor_test::with_descriptor_limit;
using quor_test::write_text;

// Different paths never share a tree, however their separators fall; spellings of one path do.
TEST(ProjectVarTree, NamedByTheWholePath) {
  TempDir data;
  ScopedEnv data_variable{"QUOR_HOME", data.path.string()};
  struct Case {
    fs::path a, b;
    bool same;
  } cases[] = {
      {"/x/work/ab", "/x/worka/b", false},
      {"/x/work/ab", "/x/wor/kab", false},
      {"/x/a b", "/x/a/b", false},
      {"/x/work/ab", "/x/work/ab/", true},
      {"/x/./work//ab", "/x/work/ab", true},
  };
  for (const Case& c : cases) {
    fs::path a = project_var_tree(c.a);
    fs::path b = project_var_tree(c.b);
    EXPECT_EQ(a == b, c.same) << c.a << " " << c.b;
    EXPECT_EQ(a.parent_path(), data.path / "texmf-projects");
    EXPECT_EQ(a.filename().native().size(), 64u) << a;
  }
}

// The tree a compile of the folder at `project` gets (the second folder of its write list), let go
// at once.
fs::path tree_of(const fs::path& out, const fs::path& project) {
  UniqueFd folder = open_project_folder(project);
  return compile_confinement(out, folder.get(), project).confinement.write_beneath.at(1);
}

// A tree is handed only to the folder it was made for: a folder made anew at the same path, or
// a tree whose record is missing or of another kind, starts empty; the same folder keeps it.
TEST(ProjectVarTree, BoundToTheFolderNotThePath) {
  TempDir dir;
  ScopedEnv data_variable{"QUOR_HOME", (dir.path / "data").string()};
  const fs::path project = dir.path / "p";
  const fs::path out = dir.path / "out";
  struct Case {
    const char* name;
    std::function<void(const fs::path& tree)> between;
    bool kept;
  } cases[] = {
      {"same folder", [](const fs::path&) {}, true},
      {"folder made anew",
       [&](const fs::path&) {
         fs::remove_all(project);
         fs::create_directories(project);
       },
       false},
      {"no record", [](const fs::path& tree) { fs::remove(tree.native() + ".project"); }, false},
      {"record of the former kind",
       [&](const fs::path& tree) { write_text(tree.native() + ".project", project.native()); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(project);
    fs::path tree = tree_of(out, project);
    ASSERT_TRUE(fs::is_directory(tree));
    write_text(tree / "tex/latex/base/size10.clo", "planted");
    c.between(tree);
    EXPECT_EQ(tree_of(out, project), tree);
    EXPECT_TRUE(fs::is_directory(tree));
    EXPECT_EQ(fs::exists(tree / "tex/latex/base/size10.clo"), c.kept);
    fs::remove_all(project);
  }
}

// Start-up pruning removes the trees of folders that are gone, however deep, with few
// descriptors and without following the links inside; the tree of a folder still there stays.
TEST(ProjectVarTree, PruneRemovesDeepTreesOfGoneFolders) {
  TempDir dir;
  ScopedEnv data_variable{"QUOR_HOME", (dir.path / "data").string()};
  const fs::path out = dir.path / "out";
  write_text(dir.path / "outside/keep.txt", "kept");
  fs::create_directories(dir.path / "gone");
  fs::create_directories(dir.path / "stays");
  const fs::path gone = tree_of(out, dir.path / "gone");
  const fs::path stays = tree_of(out, dir.path / "stays");
  write_text(stays / "fonts/kept.pk", "x");
  {
    UniqueFd tree(::open(gone.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd bottom = make_deep(tree.get(), "deep", 3000);
    ASSERT_TRUE(bottom);
    ASSERT_EQ(::symlinkat((dir.path / "outside").c_str(), bottom.get(), "out"), 0);
  }
  fs::create_directory_symlink(dir.path / "outside", gone / "luatex-cache");
  fs::remove_all(dir.path / "gone");

  UniqueFd base(::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(with_descriptor_limit(base.get(), 256, [](int) { prune_project_var_trees(); }), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(gone)));
  EXPECT_FALSE(fs::exists(gone.native() + ".project"));
  EXPECT_EQ(read_text(dir.path / "outside/keep.txt"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "outside"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(stays / "fonts/kept.pk"));
  EXPECT_TRUE(fs::exists(stays.native() + ".project"));
}

// Pruning examines each tree's folder with the trees' folder unlocked. While one folder does not
// answer (on a FUSE mount whose server reads nothing), the pruning waits on it and another
// folder's tree is made, and a tree the pruning had listed is made anew for a new folder at its
// path; once the mount's server ends, the pruning finishes: it keeps the tree whose folder could
// not be examined and the one made anew, and removes the tree of a folder that is gone.
TEST(ProjectVarTree, AFolderThatDoesNotAnswerHoldsUpNoOtherTree) {
  if (!quor_test::enter_private_mount_namespace()) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  ScopedEnv data_variable{"QUOR_HOME", (dir.path / "data").string()};
  const fs::path out = dir.path / "out";
  fs::create_directories(dir.path / "mnt");
  HungMount mount(dir.path / "mnt");
  if (!mount.mounted()) GTEST_SKIP() << "no FUSE here (/dev/fuse or the mount is refused)";
  // The tree of a folder on the mount, with the record a compile there once wrote.
  const fs::path hung = dir.path / "mnt" / "project";
  const fs::path hung_tree = dir.path / "data" / "texmf-projects" / sha256_hex(hung.native());
  write_text(hung_tree / "fonts/kept.pk", "x");
  write_text(hung_tree.native() + ".project",
             R"({"path":")" + hung.native() + R"(","dev":1,"ino":1,"birth":null,"generation":null})");
  for (const char* name : {"gone", "remade", "other"}) fs::create_directories(dir.path / name);
  const fs::path gone = tree_of(out, dir.path / "gone");
  const fs::path remade = tree_of(out, dir.path / "remade");
  fs::remove_all(dir.path / "gone");
  fs::remove_all(dir.path / "remade");

  std::atomic<bool> pruned{false};
  std::thread pruning([&] {
    prune_project_var_trees();
    pruned = true;
  });
  EXPECT_TRUE(eventually([] { return quor_test::threads_waiting_on_fuse(::getpid()) == 1; }));
  // Meanwhile: a compile of another folder, and one of a folder made anew where "remade" was.
  // Without a hang each takes milliseconds; the bound only turns a hang into a failure.
  auto others = std::async(std::launch::async, [&] {
    fs::path other = tree_of(out, dir.path / "other");
    fs::create_directories(dir.path / "remade");
    write_text(tree_of(out, dir.path / "remade") / "fonts/new.pk", "x");
    return other;
  });
  EXPECT_EQ(others.wait_for(std::chrono::minutes(2)), std::future_status::ready)
      << "another folder's tree waited for the folder that does not answer";
  EXPECT_FALSE(pruned);

  mount.end_server();
  pruning.join();
  fs::path other = others.get();
  EXPECT_TRUE(fs::is_directory(other));
  EXPECT_TRUE(fs::exists(other.native() + ".project"));
  EXPECT_TRUE(fs::exists(hung_tree / "fonts/kept.pk"));
  EXPECT_TRUE(fs::exists(hung_tree.native() + ".project"));
  EXPECT_TRUE(fs::exists(remade / "fonts/new.pk"));
  EXPECT_TRUE(fs::exists(remade.native() + ".project"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(gone)));
  EXPECT_FALSE(fs::exists(gone.native() + ".project"));
  // Nothing set aside is left.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.path / "data" / "texmf-projects")) {
    EXPECT_EQ(entry.path().native().find(".gone-"), std::string::npos) << entry.path();
  }
}


// A compile beside another process's hold on the trees' folder runs in a tree of its own and reads
// the caches of the project's own tree only while that tree's record names this very folder at
// this path: not the tree of a folder that had the path before, nor one whose record names
// another path.
TEST(ProjectVarTree, APrivateTreeReadsOnlyTheTreeRecordedForItsFolder) {
  TempDir dir;
  ScopedEnv data_variable{"QUOR_HOME", (dir.path / "data").string()};
  const fs::path project = dir.path / "p";
  const fs::path out = dir.path / "out";
  // Held here through a descriptor of its own, as another process holds it; noted as waited for
  // in vain, so that no compile below waits for it.
  HeldLock held;
  std::optional<FolderTrouble> trouble;
  ASSERT_EQ(lock_data_lock("texmf-projects", LOCK_EX, std::nullopt, held, trouble),
            LockTake::Held);
  const std::vector<LockHolder> holders = data_lock_holders("texmf-projects");
  ASSERT_FALSE(holders.empty());
  note_holders_waited_for("texmf-projects", holders);
  struct Case {
    const char* name;
    // Run once the project's own tree and record are made.
    std::function<void(const fs::path& tree)> between;
    bool reads;
  } cases[] = {
      {"its own folder", [](const fs::path&) {}, true},
      {"a folder made anew at the path",
       [&](const fs::path&) {
         // Made before the old one goes, so that it cannot get the old one's inode.
         fs::create_directories(dir.path / "p-new");
         fs::remove_all(project);
         fs::rename(dir.path / "p-new", project);
       },
       false},
      {"a record of this folder at another path",
       [&](const fs::path& tree) {
         UniqueFd folder = open_project_folder(project);
         write_text(tree.native() + ".project",
                    folder_record_text(dir.path / "elsewhere", *folder_identity(folder.get())));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(project);
    // The project's own tree, made while the trees' folder was free.
    held.release();
    const fs::path tree = tree_of(out, project);
    ASSERT_EQ(lock_data_lock("texmf-projects", LOCK_EX, std::nullopt, held, trouble),
              LockTake::Held);
    ASSERT_EQ(data_lock_holders("texmf-projects"), holders);
    c.between(tree);
    UniqueFd folder = open_project_folder(project);
    const auto began = std::chrono::steady_clock::now();
    CompileConfinement confined = compile_confinement(out, folder.get(), project);
    EXPECT_LT(std::chrono::steady_clock::now() - began, kBuildLockWait);
    ASSERT_FALSE(confined.failure) << confined.failure->message;
    ASSERT_TRUE(confined.warning);
    EXPECT_NE(confined.warning->find(kNotAwaitedAgain), std::string::npos) << *confined.warning;
    const fs::path own = confined.tree.path();
    EXPECT_NE(own.parent_path(), tree.parent_path()) << own;
    EXPECT_EQ(private_tree_reads(own), c.reads ? std::optional<fs::path>(tree) : std::nullopt);
    fs::remove_all(project);
  }
}

// Whether the thread `tid` of the process `pid` is in the system call `number`.
bool in_system_call(pid_t pid, pid_t tid, long number) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/task/" +
                                     std::to_string(tid) + "/syscall");
  return text.starts_with(std::to_string(number) + " ");
}

// The string at `address` in the stopped thread `tid`, read through ptrace, at most 4096 bytes.
std::string traced_string(pid_t tid, unsigned long long address) {
  std::string text;
  while (text.size() < 4096) {
    errno = 0;
    const long word = ::ptrace(PTRACE_PEEKDATA, tid, address + text.size(), nullptr);
    if (errno != 0) break;
    const char* bytes = reinterpret_cast<const char*>(&word);
    for (size_t i = 0; i < sizeof word; ++i) {
      if (bytes[i] == '\0') return text;
      text += bytes[i];
    }
  }
  return text;
}

// Makes every rename of the calling thread stop it for its tracer (and fail without one).
bool stop_at_renames() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
#ifdef __NR_renameat
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 2, 0),
#else
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 2, 0),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
  };
  struct sock_fprog program {
    .len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]), .filter = filter
  };
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// An interrupted build discards its own trees (discard_own_trees) while a compile of it may be
// letting one go. The compile's thread is stopped by the test right at its renaming of the tree
// aside (ptrace, on a rename that seccomp hands to the tracer), in a process of the test's: the
// discard then waits until that tree is let go, and no tree is left once it returns.
TEST(ProjectVarTree, ADiscardWaitsForAnOwnTreeBeingLetGo) {
  TempDir dir;
  ScopedEnv data_variable{"QUOR_HOME", (dir.path / "data").string()};
  const fs::path root = project_var_tree("/project").parent_path();
  fs::create_directories(root);
  fs::permissions(dir.path / "data", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
  int to_letting[2];
  int to_discard[2];
  int from_letting[2];
  int from_discard[2];
  ASSERT_EQ(::pipe2(to_letting, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_discard, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_letting, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_discard, O_CLOEXEC), 0);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    quor_test::die_with_parent(parent);
    // A tree of this process for one compile, as own_tree names it.
    const std::string name = std::string(64, 'a') + ".own-" + std::to_string(::getpid()) + "-0";
    fs::create_directories(root / name / "fonts");
    write_text(root / name / "fonts/made.pk", "x");
    std::optional<HeldTree> tree;
    tree.emplace(root / name, FolderLock(), true);
    std::thread letting_go([&] {
      const pid_t tid = ::gettid();
      const char stops = stop_at_renames() ? 'y' : 'n';
      if (::write(from_letting[1], &tid, sizeof tid) != sizeof tid ||
          ::write(from_letting[1], &stops, 1) != 1 || stops != 'y') {
        ::_exit(2);
      }
      char go = 0;
      if (::read(to_letting[0], &go, 1) != 1) ::_exit(2);
      tree.reset();
      const char done = 'l';
      (void)!::write(from_letting[1], &done, 1);
    });
    char go = 0;
    if (::read(to_discard[0], &go, 1) != 1) ::_exit(2);
    discard_own_trees();
    const char done = 'd';
    (void)!::write(from_discard[1], &done, 1);
    letting_go.join();
    ::_exit(0);
  }
  ::close(to_letting[0]);
  ::close(to_discard[0]);
  ::close(from_letting[1]);
  ::close(from_discard[1]);
  struct Ended {
    pid_t pid;
    std::vector<int> fds;
    ~Ended() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      for (int fd : fds) ::close(fd);
    }
  } ended{child, {to_letting[1], to_discard[1], from_letting[0], from_discard[0]}};
  pid_t tid = 0;
  char stops = 0;
  ASSERT_EQ(::read(from_letting[0], &tid, sizeof tid), static_cast<ssize_t>(sizeof tid));
  ASSERT_EQ(::read(from_letting[0], &stops, 1), 1);
  if (stops != 'y') GTEST_SKIP() << "seccomp filters are refused here";
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, PTRACE_O_TRACESECCOMP) != 0) {
    GTEST_SKIP() << "ptrace is refused here: " << std::strerror(errno);
  }
  const char go = 'g';
  ASSERT_EQ(::write(to_letting[1], &go, 1), 1);  // the compile lets its tree go
  // Until it stops at renaming the tree aside.
  const std::string name = std::string(64, 'a') + ".own-" + std::to_string(child) + "-0";
  for (;;) {
    int status = 0;
    ASSERT_EQ(::waitpid(tid, &status, __WALL), tid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
      struct __ptrace_syscall_info info {};
      ASSERT_GT(::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info), 0);
      ASSERT_EQ(info.op, PTRACE_SYSCALL_INFO_SECCOMP);
      if (traced_string(tid, info.seccomp.args[1]) == name) break;
      ASSERT_EQ(::ptrace(PTRACE_CONT, tid, nullptr, 0), 0);
    } else {
      const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      ASSERT_EQ(::ptrace(PTRACE_CONT, tid, nullptr, signal), 0);
    }
  }
  ASSERT_TRUE(fs::is_directory(root / name));
  // The interruption, while the tree is being let go: it is to wait (on the lock that letting go
  // holds), not to return.
  ASSERT_EQ(::write(to_discard[1], &go, 1), 1);
  struct pollfd discarded {.fd = from_discard[0], .events = POLLIN, .revents = 0};
  bool waits = false;
  EXPECT_TRUE(eventually([&] {
    if (::poll(&discarded, 1, 0) == 1) return true;
    waits = in_system_call(child, child, SYS_futex);
    return waits;
  })) << "the discard neither returned nor waited";
  EXPECT_TRUE(waits) << "the discard returned while a tree was being let go";
  // The compile goes on: it renames the tree aside and removes it; then the discard returns.
  ASSERT_EQ(::ptrace(PTRACE_DETACH, tid, nullptr, 0), 0);
  char done = 0;
  ASSERT_EQ(::read(from_letting[0], &done, 1), 1);
  ASSERT_EQ(::read(from_discard[0], &done, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ended.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    EXPECT_EQ(entry.path().filename().native().find(".own-"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace quor
