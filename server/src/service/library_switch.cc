#include "service/library_switch.h"

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>

#include "core/app_state.h"
#include "core/beneath.h"
#include "core/bodies.h"
#include "core/datadir.h"
#include "core/fail.h"
#include "core/paths.h"
#include "core/settings.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnusable = "这个位置不能用作项目库";

Reply refuse(std::string_view code, int status, std::string message = std::string(kUnusable)) {
  return respond_error(new_fail(code, std::move(message)), status);
}

// Whether a project whose folder lies in `library` is compiling.
bool library_busy(AppState& state, const fs::path& library) {
  std::lock_guard registry(state.registry.mutex);
  for (const auto& [id, project] : state.registry.by_id) {
    if (!path_within(library, project->root)) continue;
    std::lock_guard flags(project->flags_mutex);
    if (project->flags.running) return true;
  }
  return false;
}

// The default library, canonical when it exists.
fs::path canonical_default_library() {
  fs::path library = default_library();
  std::error_code ec;
  fs::path canonical = fs::canonical(library, ec);
  return ec ? library : canonical;
}

// The refusal of `library` because it is the data folder, lies inside it or holds it (with
// `opened`, the folder open there must be the one reached); none when it does not.
std::optional<Reply> refuse_data_folder_overlap(const fs::path& library, int opened = -1) {
  if (library_overlaps_data_folder(library, opened)) return refuse("settings.libraryNested", 400);
  return std::nullopt;
}

// The refusal of `library` (absolute, links resolved, the folder open as `opened`) as the library
// that replaces `current`: the same folder, one inside the other, or the data folder, inside it
// or holding it. A reply none when it may be the library.
std::optional<Reply> refuse_placement(const fs::path& current, const fs::path& library,
                                      int opened) {
  if (library.lexically_normal() == current.lexically_normal()) {
    return refuse("settings.librarySame", 400);
  }
  if (path_within(current, library) || path_within(library, current)) {
    return refuse("settings.libraryNested", 400);
  }
  return refuse_data_folder_overlap(library, opened);
}

}  // namespace

LibraryMove move_library_task(const fs::path& old_library, const fs::path& new_library) {
  LibraryMove result;
  std::error_code ec;
  fs::directory_iterator it(old_library, ec);
  if (ec) return result;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = lossy_utf8(it->path().filename().string());
    if (name.starts_with('.') && name != ".templates") continue;
    std::error_code type_error;
    if (!fs::is_directory(it->path(), type_error)) continue;
    fs::path target = new_library / it->path().filename();
    if (fs::exists(target, type_error)) {
      result.left.push_back(name);
      continue;
    }
    std::error_code rename_error;
    fs::rename(it->path(), target, rename_error);
    if (rename_error) {
      result.left.push_back(name);
    } else {
      ++result.moved;
    }
  }
  return result;
}

Reply handle_settings_library(AppState& state, Request& request) {
  BodyResult<LibraryBody> body = parse_body<LibraryBody>(request);
  if (!body) return std::move(body.rejection);
  if (state.library_locked) {
    return refuse("settings.libraryLocked", 409, "项目库位置由启动参数指定");
  }
  std::string_view wanted = body.value->path ? trim_white_space(*body.value->path) : "";
  fs::path target;
  if (wanted.empty()) {
    target = default_library();
  } else if (wanted.starts_with("~/")) {
    std::optional<fs::path> home = home_dir();
    target = home ? *home / wanted.substr(2) : fs::path(wanted.substr(2));
  } else {
    target = fs::path(wanted);
  }
  fs::path current = current_library(state);
  bool move = body.value->move_projects;
  // Refused whether or not the projects move: the switch drops the registry entries of the
  // library's projects, and a compile under way must keep its own.
  if (library_busy(state, current)) return refuse("settings.libraryBusy", 409, "有项目正在编译");
  if (target.empty() || !target.string().starts_with("/")) return refuse("folder.notAbsolute", 400);
  // The library's rule and the data folder at once, before anything is made: such a refusal
  // changes nothing. A folder the current library holds, or that holds it, is refused once made,
  // as a folder made for the switch is kept.
  fs::path resolved;
  auto refused_folder = [](const DataFolderRefusal& refusal) {
    return respond_error(
        new_fail("server.libraryFolder", refusal.problem + "；" + refusal.advice), 400);
  };
  if (std::optional<DataFolderRefusal> refusal = settle_library_folder(target, false, resolved)) {
    return refused_folder(*refusal);
  }
  if (std::optional<Reply> refused = refuse_data_folder_overlap(resolved)) {
    return std::move(*refused);
  }
  // Then the folder is made, opened and checked once, and from then on named by what was
  // opened: a name swapped meanwhile is never followed.
  fs::path canonical;
  UniqueFd opened;
  if (std::optional<DataFolderRefusal> refusal =
          settle_library_folder(target, true, canonical, &opened)) {
    return refused_folder(*refusal);
  }
  if (!opened) return refuse("settings.libraryCreateFailed", 400);
  if (std::optional<Reply> refused = refuse_placement(current, canonical, opened.get())) {
    return std::move(*refused);
  }

  // The choice is recorded before any folder moves: when settings.json cannot be written the
  // projects stay where the service keeps showing them.
  {
    SettingsGuard guard = lock_settings(state);
    Settings copy = *guard;
    bool is_default = wanted.empty() || canonical.lexically_normal() ==
                                            canonical_default_library().lexically_normal();
    copy.library = is_default ? std::nullopt : std::optional<fs::path>(canonical);
    if (std::error_code save = save_settings(copy, state.settings_path)) {
      return respond_error(
          add_detail(new_fail("settings.saveFailed", "设置保存失败：" + save.message()), save),
          500);
    }
    *guard = std::move(copy);
  }
  stamp_settings(state);

  LibraryMove moved;
  if (move) moved = move_library_task(current, canonical);
  {
    std::unique_lock lock(state.library_mutex);
    state.library = canonical;
  }
  {
    std::lock_guard registry(state.registry.mutex);
    std::erase_if(state.registry.by_id, [](const auto& entry) { return !entry.first.starts_with('@'); });
  }
  json reply = json::object();
  reply["left"] = moved.left;
  reply["library"] = lossy_utf8(canonical.string());
  reply["moved"] = moved.moved;
  return json_reply(200, dump_json(reply));
}

}  // namespace quor
