#include "core/folders.h"

#include <optional>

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
  return Folder{id->get<std::string>(), std::filesystem::path(path->get<std::string>()),
                archived && archived->get<bool>()};
}

}  // namespace

FolderList load_folders(const std::filesystem::path& path) {
  FolderList list{path, {}};
  std::optional<json> value = read_json_file(path);
  if (!value || !value->is_array()) return list;
  std::vector<Folder> folders;
  for (const json& element : *value) {
    std::optional<Folder> folder = read_folder(element);
    if (!folder) return list;
    folders.push_back(std::move(*folder));
  }
  list.folders = std::move(folders);
  return list;
}

}  // namespace quor
