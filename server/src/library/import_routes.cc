#include "library/import_routes.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/app_state.h"
#include "core/beneath.h"
#include "library/archive.h"
#include "library/library.h"
#include "library/unpack_child.h"

namespace quor {

namespace {

namespace fs = std::filesystem;

Fail with_error(std::string_view code, std::string prefix, const std::error_code& error) {
  return add_detail(new_fail(code, std::move(prefix) + error.message()), error);
}

// Held while an import chooses its name and moves its project into place.
std::mutex import_mutex;

// Removes the staging folder with what it still holds when the import ends.
struct StagingGuard {
  fs::path path;
  ~StagingGuard() { remove_tree_by_path(path); }
};

}  // namespace

Result<std::string> import_project_task(const fs::path& library, const std::string& name,
                                        Upload bytes) {
  std::error_code ec;
  fs::create_directories(library, ec);
  if (ec) return with_error("library.createHome", "无法创建项目库: ", ec);
  std::string pattern = (library / ".incoming-XXXXXX").string();
  if (std::error_code made = make_temp_folder_no_set_id(pattern)) {
    return with_error("import.tempDir", "创建临时目录失败: ", made);
  }
  fs::path staging = pattern;
  StagingGuard guard{staging};
  fs::path unpacked = staging / "files";
  // The user's alone, whatever the umask, as everything the unpacking makes in it.
  if (std::error_code made = make_folder_no_set_id(unpacked, 0700)) {
    return with_error("import.tempDir", "创建临时目录失败: ", made);
  }
  const uint64_t upload_bytes = bytes.size();
  if (Status done =
          unpack_upload(UnpackKind::kProject, std::move(bytes), staging / "upload", unpacked);
      !done) {
    return done.fail();
  }
  fs::path root = archive_root(unpacked);
  std::string id;
  int moved = 0;
  {
    std::lock_guard lock(import_mutex);
    id = unique_child_name(library, slug_name(name));
    moved = ::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, (library / id).c_str(), RENAME_NOREPLACE);
  }
  const int error = errno;
  // What stays of the tree (the folders above its root, or all of it) goes as the child's work.
  discard_unpacked(UnpackKind::kProject, upload_bytes, unpacked);
  if (moved != 0) {
    return with_error("import.store", "落盘失败: ", std::error_code(error, std::generic_category()));
  }
  return id;
}

std::optional<Reply> refuse_upload_when_line_full() {
  std::optional<Fail> busy = unpack_line_full();
  if (!busy) return std::nullopt;
  const int status = unpack_fail_status(*busy);
  return respond_error(std::move(*busy), status);
}

Reply handle_project_import(AppState& state, Request& request) {
  const std::string* given = request.query_param("name");
  std::string name = given ? *given : std::string("imported");
  Result<std::string> id =
      import_project_task(current_library(state), name, upload_of(request));
  if (!id) return respond_error(id.fail(), unpack_fail_status(id.fail()));
  return json_reply(201, dump_json(json{{"id", *id}}));
}

}  // namespace quor
