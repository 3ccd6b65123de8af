#include "library/import_routes.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

#include "core/app_state.h"
#include "core/beneath.h"
#include "library/archive.h"
#include "library/library.h"

namespace quor {

namespace {

namespace fs = std::filesystem;

Fail with_error(std::string_view code, std::string prefix, const std::error_code& error) {
  return add_detail(new_fail(code, std::move(prefix) + error.message()), error);
}

// Held for the whole of an import.
std::mutex import_mutex;

// Nanoseconds since the Unix epoch, 0 before it.
uint64_t now_ns() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// Removes the staging folder with what it still holds when the import ends.
struct StagingGuard {
  fs::path path;
  ~StagingGuard() { remove_tree_by_path(path); }
};

}  // namespace

Result<std::string> import_project_task(const fs::path& library, const std::string& name,
                                        std::string_view bytes) {
  std::lock_guard lock(import_mutex);
  std::error_code ec;
  fs::create_directories(library, ec);
  if (ec) return with_error("library.createHome", "无法创建项目库: ", ec);
  fs::path staging = library / (".incoming-" + std::to_string(now_ns()));
  if (::mkdir(staging.c_str(), 0777) != 0) {
    return with_error("import.tempDir",
                      "创建临时目录失败: ", std::error_code(errno, std::generic_category()));
  }
  StagingGuard guard{staging};
  if (Status unpacked = unpack_archive(bytes, staging); !unpacked) return unpacked.fail();
  fs::path root = archive_root(staging);
  ::unlink((root / ".quor-archived").c_str());
  if (!has_tex_deep(root)) return new_fail("import.noTex", "压缩包里没有 .tex 文件");
  std::string id = unique_child_name(library, slug_name(name));
  if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, (library / id).c_str(), RENAME_NOREPLACE) !=
      0) {
    return with_error("import.store",
                      "落盘失败: ", std::error_code(errno, std::generic_category()));
  }
  return id;
}

Reply handle_project_import(AppState& state, Request& request) {
  const std::string* given = request.query_param("name");
  std::string name = given ? *given : std::string("imported");
  Result<std::string> id = import_project_task(current_library(state), name, request.body);
  if (!id) return respond_error(id.fail(), 400);
  return json_reply(201, dump_json(json{{"id", *id}}));
}

}  // namespace quor
