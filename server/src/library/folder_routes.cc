/*
 * Registers outside folders as projects, shows the folder chooser and drops registrations again.
 * The list of folders is shared state under folders_mutex: adding and removing change it in
 * memory, save it, and put it back when the save fails. Removing also holds the registry's lock,
 * because it must know whether the project is compiling and must forget its open entry. The
 * chooser only returns a path; registering that path takes a separate add request.
 */
#include "library/folder_routes.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "core/app_state.h"
#include "core/beneath.h"
#include "core/bodies.h"
#include "core/datadir.h"
#include "core/hash.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/project.h"
#include "library/library.h"

namespace quor {

namespace {

namespace fs = std::filesystem;

Reply folder_refusal(std::string_view code, std::string message) {
  return respond_error(new_fail(code, std::move(message)), 400);
}

// The id for a folder whose canonical path ends in `last`: "@" and its slug, with "-2", "-3", …
// when a registered folder has it already.
std::string free_folder_id(const std::vector<Folder>& folders, std::string_view last) {
  // The caller holds folders_mutex until the new id is in the list, or two adds could settle on
  // the same one. With "@paper" and "@paper-2" taken, the loop ends at "@paper-3".
  std::string base = "@" + slug_name(lossy_utf8(last));
  auto taken = [&](const std::string& id) {
    return std::any_of(folders.begin(), folders.end(), [&](const Folder& f) { return f.id == id; });
  };
  std::string id = base;
  for (uint64_t n = 2; taken(id); ++n) id = base + "-" + std::to_string(n);
  return id;
}

Reply id_reply(int status, const std::string& id) {
  return json_reply(status, dump_json(json{{"id", id}}));
}

}  // namespace

Reply handle_folder_add(AppState& state, Request& request) {
  BodyResult<FolderBody> body = parse_body<FolderBody>(request);
  if (!body) return std::move(body.rejection);
  std::string text(trim_white_space(body.value->path));
  fs::path path(text);
  // Without a home folder "~/papers" becomes the relative "papers", which the check for an
  // absolute path then refuses.
  if (text.starts_with("~/")) {
    std::optional<fs::path> home = home_dir();
    path = home ? *home / text.substr(2) : fs::path(text.substr(2));
  }
  if (path.empty() || !path.native().starts_with('/')) {
    return folder_refusal("folder.notAbsolute", "请填完整路径，如 /Users/你/论文");
  }
  fs::path library = current_library(state);
  std::error_code ec;
  // Both sides of the comparisons below must be canonical, or a link into the library would pass
  // for an outside folder. A library that cannot be resolved keeps its path as given.
  if (fs::path canonical_library = fs::canonical(library, ec); !ec) library = canonical_library;
  // A path that does not resolve is not refused yet; the second canonical call below reports it.
  if (fs::path resolved = fs::canonical(path, ec); !ec) {
    if (resolved == library) {
      return folder_refusal("folder.isLibrary", "这是项目库本身，里面的项目已经在列表里了");
    }
    if (path_within(library, resolved)) {
      // For the library "/lib" and the folder "/lib/paper/figs" the relative path is "paper/figs",
      // and its first component "paper" is the project's id.
      fs::path inside = resolved.lexically_relative(library);
      return id_reply(200, lossy_utf8(inside.begin()->native()));
    }
  }
  // Held until the list is saved, so the duplicate check, the choice of the id and the insertion
  // all see the same list.
  std::lock_guard lock(state.folders_mutex);
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return folder_refusal("folder.notFound", "找不到这个文件夹");
  struct stat st;
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return folder_refusal("folder.notDir", "这不是一个文件夹");
  }
  std::vector<Folder>& folders = state.folders.folders;
  // Canonical paths are compared, so another spelling or a link to a registered folder yields the
  // same id. This comes before the search for .tex files, so a registered folder that has lost
  // them still gets its id.
  for (const Folder& f : folders) {
    if (f.path == canonical) return id_reply(201, f.id);
  }
  if (!has_tex_file(canonical, 3)) {
    return folder_refusal("folder.noTex", "这个文件夹里没有 .tex 文件");
  }
  std::string id = free_folder_id(folders, last_path_component(canonical.native()));
  folders.push_back(Folder{id, canonical, false});
  if (Status saved = save_folders(state.folders); !saved) {
    folders.pop_back();  // the list keeps agreeing with the file
    return respond_error(saved.fail(), 400);
  }
  return id_reply(201, id);
}

Reply handle_folder_pick(AppState& state, Request&) {
  // The outer result tells a chooser that failed (501) from one that ran; the inner optional is
  // empty when nothing was chosen, which is still a 200.
  Result<std::optional<fs::path>> picked =
      state.folder_picker ? state.folder_picker->pick() : pick_folder_dialog();
  if (!picked) return respond_error(picked.fail(), 501);
  json path = *picked ? json(lossy_utf8((*picked)->native())) : json(nullptr);
  return json_reply(200, dump_json(json{{"path", path}}));
}

Reply handle_folder_remove(AppState& state, Request& request) {
  const std::string* param = request.path_param("id");
  std::string id = param ? *param : std::string();
  std::lock_guard registry_lock(state.registry.mutex);
  // Taken before the check (in the registry's lock order): the folder's own build folder tells
  // whether a compile of it runs under any Project, registered under this id or not.
  std::lock_guard folders_lock(state.folders_mutex);
  std::optional<fs::path> build_dir;
  for (const Folder& f : state.folders.folders) {
    std::error_code ec;
    if (f.id != id) continue;
    fs::path root = fs::canonical(f.path, ec);
    // The build folder's name is the hash of the canonical path, not of the id. When the folder no
    // longer resolves, the lookup below has only the id to go by.
    if (!ec) build_dir = state.press_path / hash_path_hex(root);
    break;
  }
  auto [open, running] = registered_project(state.registry, id, build_dir);
  if (running) return respond_error(new_fail("folder.busy", "正在编译，稍后再移出"), 409);
  // The full copy serves twice: its size shows whether the id was registered, and it restores the
  // list, order included, if the save fails.
  std::vector<Folder> before = state.folders.folders;
  std::erase_if(state.folders.folders, [&](const Folder& f) { return f.id == id; });
  if (state.folders.folders.size() == before.size()) {
    return respond_error(project_not_found(), 404);
  }
  if (Status saved = save_folders(state.folders); !saved) {
    state.folders.folders = std::move(before);  // the list keeps agreeing with the file
    return respond_error(saved.fail(), 500);
  }
  // Reached only after the save, so a failed one leaves the open project in place; an id missing
  // from the folder list has already returned 404.
  if (open) {
    state.registry.by_id.erase(id);
    // Not while a compile in another process still uses it.
    empty_build_folder(open->build_dir);
  }
  return json_reply(200, dump_json(json{{"ok", true}}));
}

}  // namespace quor
