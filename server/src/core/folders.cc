/*
 * Reads and rewrites the list of registered folders and searches a folder tree for TeX files.
 * Loading accepts the list as a whole or not at all and records in unreadable_file whether
 * something else lies at the path. Saving acts on that mark: it creates the parent folder, moves
 * the unreadable file aside, and only then writes the new list.
 */
#include "core/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "core/fs_util.h"
#include "core/jsonfile.h"
#include "core/storeread.h"

namespace quor {

using json = nlohmann::json;

namespace {

std::optional<Folder> read_folder(const json& value) {
  if (!is_record(value, 3)) return std::nullopt;
  const json* id = record_field(value, "id", 0);
  const json* path = record_field(value, "path", 1);
  const json* archived = record_field(value, "archived", 2);
  if (!id || !id->is_string() || !path || !path->is_string()) return std::nullopt;
  if (archived && !archived->is_boolean()) return std::nullopt;
  // A missing "archived" counts as false.
  return Folder{id->get<std::string>(), std::filesystem::path(path->get<std::string>()),
                archived && archived->get<bool>()};
}

}  // namespace

FolderList load_folders(const std::filesystem::path& path) {
  // The mark starts as "something exists here", so each early return below already reports the
  // right state; only a complete read clears it.
  FolderList list{path, {}, exists_no_follow(path)};
  std::optional<json> value = read_json_file(path);
  if (!value || !value->is_array()) return list;
  std::vector<Folder> folders;
  for (const json& element : *value) {
    std::optional<Folder> folder = read_folder(element);
    if (!folder) return list;
    folders.push_back(std::move(*folder));
  }
  list.folders = std::move(folders);
  list.unreadable_file = false;
  return list;
}

Status save_folders(FolderList& list) {
  auto save_failed = [](const std::error_code& error) {
    return add_detail(new_fail("folder.saveList", "保存文件夹清单失败: " + error.message()), error);
  };
  std::error_code ec;
  if (list.path.has_parent_path()) {
    std::filesystem::create_directories(list.path.parent_path(), ec);
    if (ec) {
      return add_detail(new_fail("folder.configDir", "无法创建配置目录: " + ec.message()), ec);
    }
  }
  if (list.unreadable_file) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::filesystem::path aside = list.path;
    aside += ".bad-" + std::to_string(ms);
    std::filesystem::rename(list.path, aside, ec);
    // If the file vanished in the meantime there is nothing left to keep, and the save goes on.
    if (ec && exists_no_follow(list.path)) return save_failed(ec);
    // Cleared before the write: should that fail, the old content is already aside.
    list.unreadable_file = false;
  }
  ordered_json array = ordered_json::array();
  for (const Folder& folder : list.folders) {
    // ordered_json keeps "id", "path", "archived" in this order.
    ordered_json item = {{"id", folder.id}, {"path", folder.path.string()}};
    if (folder.archived) item["archived"] = true;
    array.push_back(std::move(item));
  }
  // The list of the user's folders is theirs alone.
  if (auto err = write_bytes_atomic(list.path, dump_json(array, 2), "json.tmp", 0600)) {
    return save_failed(err);
  }
  return Ok{};
}

bool has_tex_file(const std::filesystem::path& folder, unsigned levels) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> folders;
  bool found = false;
  while (dirent* item = ::readdir(dir)) {
    std::string_view name = item->d_name;
    // The dot test also drops "." and "..", which would otherwise send the search round in
    // circles.
    if (name.starts_with('.') || name == "node_modules") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && name.size() > 4 && name.ends_with(".tex")) {
      found = true;
      break;
    }
    // Only remembered here; the descent waits until this directory is closed, so one directory
    // stream is open at a time.
    if (S_ISDIR(st.st_mode)) folders.emplace_back(name);
  }
  ::closedir(dir);
  if (found) return true;
  if (levels == 0) return false;
  for (const std::string& name : folders) {
    if (has_tex_file(folder / name, levels - 1)) return true;
  }
  return false;
}

}  // namespace quor
