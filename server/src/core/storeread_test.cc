#include "core/storeread.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/aiconfig.h"
#include "core/file_index.h"
#include "core/folders.h"
#include "core/jsonfile.h"
#include "core/onboarding.h"
#include "core/queue.h"
#include "core/settings.h"
#include "test_support.h"

namespace quor {
namespace {

using quor_test::TempDir;
using quor_test::write_text;

// Runs `load` in a child process with a bounded address space; true when it ended normally
// within five seconds (a reader that blocks or reads without end is killed and fails).
bool finishes_quickly(const std::function<void()>& load) {
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit limit = {size_t{1} << 30, size_t{1} << 30};
    setrlimit(RLIMIT_AS, &limit);
    alarm(5);
    load();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A FIFO, a link to a device that never ends, or a file beyond the limit in a store's place reads
// as no file at all (the store's empty value), at once: the service starts with defaults
// instead of hanging or filling its memory.
TEST(StoreRead, FilesThatAreNotRegularReadAsMissing) {
  TempDir dir;
  struct Store {
    const char* name;
    std::function<void(const std::filesystem::path&)> load;
  };
  const Store stores[] = {
      {"settings.json", [](const auto& p) { EXPECT_EQ(load_settings(p).library, std::nullopt); }},
      {"onboarding.json", [](const auto& p) { EXPECT_EQ(read_onboarding_seen(p), std::nullopt); }},
      {"folders.json", [](const auto& p) { EXPECT_TRUE(load_folders(p).folders.empty()); }},
      {"queue.json", [](const auto& p) { load_queue(p); }},
      {"file-index-v1.json", [](const auto& p) { EXPECT_TRUE(load_file_index_cache(p).entries.empty()); }},
      {"ai.json", [](const auto& p) { load_ai_config(p.parent_path()); }},
  };
  struct Kind {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Kind kinds[] = {
      {"fifo", [](const auto& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const Kind& kind : kinds) {
    for (const Store& store : stores) {
      SCOPED_TRACE(std::string(kind.what) + " as " + store.name);
      std::filesystem::path folder = dir.path / kind.what / store.name;
      std::filesystem::create_directories(folder);
      std::filesystem::path file = folder / store.name;
      kind.make(file);
      EXPECT_TRUE(finishes_quickly([&] { store.load(file); }));
    }
  }
}

// The shared reader takes a regular file up to its limit and nothing else.
TEST(StoreRead, RegularFileReaderKeepsItsLimit) {
  TempDir dir;
  write_text(dir.path / "small.json", "{}");
  write_text(dir.path / "big.json", std::string(2048, ' '));
  std::string out;
  EXPECT_FALSE(read_regular_file(dir.path / "small.json", out, 2));
  EXPECT_EQ(out, "{}");
  EXPECT_EQ(read_regular_file(dir.path / "big.json", out, 2047), std::errc::file_too_large);
  EXPECT_EQ(read_regular_file(dir.path, out, 100), std::errc::is_a_directory);
  ASSERT_EQ(mkfifo((dir.path / "pipe").c_str(), 0644), 0);
  EXPECT_EQ(read_regular_file(dir.path / "pipe", out, 100), not_regular_file_error());
  EXPECT_EQ(read_file_bytes(dir.path / "big.json", 100), std::nullopt);
}

// A key repeated inside a value the record ignores is harmless; a record's own key given twice
// makes the record unusable, at the top level and in nested records alike.
TEST(StoreRead, OnlyTheRecordsOwnKeysMustNotRepeat) {
  TempDir dir;
  const std::filesystem::path onboarding = dir.path / "onboarding.json";
  struct Case {
    std::string text;
    std::optional<std::string> seen;
  };
  const std::vector<Case> cases = {
      {R"({"seen":"0.0.4","other":[1,{"a":1,"a":2}]})", "0.0.4"},
      {R"({"other":1,"other":2,"seen":"0.0.4"})", "0.0.4"},
      {R"({"seen":"0.0.4","seen":"0.0.4"})", std::nullopt},
      {R"({"seen":null,"seen":"0.0.4"})", std::nullopt},
      {R"({"seen":"0.0.4","other":[1,{"a":1,"a":2}]} x)", std::nullopt},
      {R"({"seen":"0.0.4","other":[1,{"a":1,"a":}]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(onboarding, c.text);
    EXPECT_EQ(read_onboarding_seen(onboarding), c.seen);
  }

  const std::filesystem::path folders = dir.path / "folders.json";
  struct FolderCase {
    std::string text;
    size_t count;
  };
  const std::vector<FolderCase> folder_cases = {
      {R"([{"id":"@a","path":"/x","note":{"k":1,"k":2}},{"id":"@b","path":"/y"}])", 2},
      {R"([{"id":"@a","path":"/x"},{"id":"@b","path":"/y","path":"/z"}])", 0},
      {R"([{"id":"@a","path":"/x","archived":false,"archived":true}])", 0},
  };
  for (const FolderCase& c : folder_cases) {
    SCOPED_TRACE(c.text);
    write_text(folders, c.text);
    EXPECT_EQ(load_folders(folders).folders.size(), c.count);
  }

  // Two levels down: a service record inside ai.json.
  write_text(dir.path / "ai.json",
             R"({"services":[{"id":"s","name":"S","baseUrl":"http://h","x":{"y":1,"y":1}}],)"
             R"("verify":false})");
  Config kept = load_ai_config(dir.path);
  ASSERT_EQ(kept.services.size(), 1u);
  EXPECT_EQ(kept.services[0].name, "S");
  EXPECT_FALSE(kept.verify);
  write_text(dir.path / "ai.json",
             R"({"services":[{"id":"s","name":"S","name":"T","baseUrl":"http://h"}],)"
             R"("verify":false})");
  Config refused = load_ai_config(dir.path);
  EXPECT_TRUE(refused.services.empty());
  EXPECT_TRUE(refused.verify);
}

}  // namespace
}  // namespace quor
