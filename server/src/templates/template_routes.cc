/*
 * Maps template requests onto the template tasks and turns their results into JSON replies.
 * Handlers with a JSON body parse it first and return the parser's rejection unchanged; the
 * store's path is derived from the current library on each request. Recategorising and deleting
 * refuse built-in ids before the store is opened, then look the template up through an open
 * descriptor of the store. Deleting also touches the project registry, because a template's
 * preview is registered there as a project.
 */
#include "templates/template_routes.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app_state.h"
#include "core/beneath.h"
#include "core/body.h"
#include "core/bodies.h"
#include "core/hash.h"
#include "core/jsonfile.h"
#include "core/project.h"
#include "library/prefs.h"
#include "templates/builtin.h"
#include "templates/copy.h"
#include "templates/save.h"
#include "templates/scan.h"
#include "templates/store.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

std::string id_of(const Request& request) {
  const std::string* id = request.path_param("id");
  return id ? *id : std::string();
}

Reply ok_reply() { return json_reply(200, R"({"ok":true})"); }

}  // namespace

// The status is settled before the final move, because code is a reference into fail and must not
// be read once fail has been handed over.
Reply respond_template_error(Fail fail) {
  const std::string& code = fail.code;
  int status = 400;
  if (code == "template.copy" || code == "template.store" || code == "import.tempDir" ||
      code == "template.removeFailed") {
    status = 500;
  } else if (code == "template.builtin") {
    status = 403;
  } else if (code == "template.notFound") {
    status = 404;
  } else if (code == "import.busy") {
    status = 409;
  }
  return respond_error(std::move(fail), status);
}

Reply handle_templates(AppState& state, Request&) {
  ordered_json list = ordered_json::array();
  for (const TemplateInfo& info : list_templates(template_store(current_library(state)))) {
    list.push_back(template_info_json(info));
  }
  return json_reply(200, dump_json(list));
}

Reply handle_template_use(AppState& state, Request& request) {
  BodyResult<CreateBody> body = parse_body<CreateBody>(request);
  if (!body) return std::move(body.rejection);
  std::string id = id_of(request);
  fs::path library = current_library(state);
  // The id returned here names the preferences entry below and goes into the reply, so a failed
  // task ends the request before any preferences are written.
  Result<std::string> made = use_template_task(template_store(library), id, library, body.value->name);
  if (!made) return respond_template_error(made.fail());
  // The preferences are written whole: an entry left by a former project of the same folder
  // name must not choose the new project's main file. A built-in names the engine it is written
  // for; a user template may need any engine (pdfLaTeX, upLaTeX, LuaLaTeX), so its project gets
  // none and the engine detection reads the sources as for any other project.
  ProjectPrefs prefs;
  if (const BuiltinTemplate* builtin = find_builtin_template(id)) {
    prefs.engine = std::string(builtin->engine);
  }
  // The project already exists at this point, so a failed write is only logged and the reply stays
  // 201.
  if (auto ec = write_project_prefs(state.projects_path, *made, prefs)) {
    fprintf(stderr, "[engine] 记录项目 %s 的引擎失败：%s\n", made->c_str(), ec.message().c_str());
  }
  return json_reply(201, dump_json(json{{"id", *made}}));
}

Reply handle_template_patch(AppState& state, Request& request) {
  BodyResult<TemplatePatch> body = parse_body<TemplatePatch>(request);
  if (!body) return std::move(body.rejection);
  std::string id = id_of(request);
  // Answered ahead of the store lookup, so a built-in id gets 403 whatever the store holds.
  if (find_builtin_template(id) != nullptr) {
    return respond_template_error(new_fail("template.builtin", "预置模板不能修改"));
  }
  const std::string& category = body.value->category;
  if (!is_template_category(category)) {
    return respond_template_error(
        add_param(new_fail("template.badCategory", "没有这个分类：" + category), "category",
                  category));
  }
  const fs::path store = template_store(current_library(state));
  UniqueFd opened = open_template_store(store);
  OpenTemplate found;
  // A store that can't be opened, an unknown id and a template without an open metadata file all
  // give the same 404. The order matters: opened.get() is used only once the store is known to be
  // open.
  if (!opened || !open_user_template(opened.get(), store, id, found) || !found.meta) {
    return respond_template_error(template_not_found());
  }
  // The metadata is read first and only its category replaced, so the other fields are written
  // back as they were read.
  std::optional<Meta> meta = read_template_meta_at(found.meta.get());
  if (!meta) return respond_template_error(template_not_found());
  meta->category = category;
  if (auto ec = write_bytes_atomic(store / id / "template.json", write_template_meta(*meta), "tmp",
                                   kTemplateMetaMode)) {
    return respond_template_error(
        add_detail(new_fail("template.store", "保存模板失败: " + ec.message()), ec));
  }
  return ok_reply();
}

Reply handle_template_delete(AppState& state, Request& request) {
  std::string id = id_of(request);
  if (find_builtin_template(id) != nullptr) {
    return respond_template_error(new_fail("template.builtin", "预置模板不能删除"));
  }
  const fs::path store = template_store(current_library(state));
  UniqueFd opened = open_template_store(store);
  OpenTemplate found;
  if (!opened || !open_user_template(opened.get(), store, id, found) || !found.meta) {
    return respond_template_error(template_not_found());
  }
  remove_tree_at(opened.get(), id);
  struct stat st;
  // Success is judged by whether the entry is still there, not by the removal call above.
  // AT_SYMLINK_NOFOLLOW makes a link count as an entry itself, even when its target is gone.
  if (::fstatat(opened.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // One last attempt that works only on an empty folder; its errno supplies the reason given in
    // the reply.
    std::error_code ec = ::unlinkat(opened.get(), id.c_str(), AT_REMOVEDIR) == 0
                             ? std::error_code()
                             : std::error_code(errno, std::system_category());
    if (ec) {
      return respond_template_error(
          add_detail(new_fail("template.removeFailed", "删除模板失败: " + ec.message()), ec));
    }
  }
  {
    std::lock_guard lock(state.registry.mutex);
    // Previews are keyed by the template id behind a tilde, so template "a" has its preview under
    // "~a".
    auto it = state.registry.by_id.find("~" + id);
    if (it != state.registry.by_id.end()) {
      // This copy keeps the Project alive after the erase, since its root and build_dir are still
      // needed to clear the folders.
      std::shared_ptr<Project> preview = it->second;
      state.registry.by_id.erase(it);
      remove_tree(preview->root);
      empty_build_folder(preview->build_dir);
    }
  }
  return ok_reply();
}

Reply handle_template_save(AppState& state, Request& request) {
  BodyResult<CreateBody> body = parse_body<CreateBody>(request);
  if (!body) return std::move(body.rejection);
  std::shared_ptr<Project> project = find_project(state, id_of(request));
  if (!project) return respond_error(project_not_found(), 404);
  // Answered through respond_error with an explicit 403, since respond_template_error would give
  // this code its default 400.
  if (project->preview) {
    return respond_error(
        new_fail("preview.readOnly", "模板预览是只读的，要修改请先用这个模板新建项目"), 403);
  }
  Result<TemplateSaved> saved =
      save_template_task(template_store(current_library(state)), body.value->name, project->root);
  if (!saved) return respond_template_error(saved.fail());
  return json_reply(201, template_saved_json(*saved));
}

Reply handle_template_import(AppState& state, Request& request) {
  // The name travels in the query because the body is the archive itself; without one, "template"
  // is passed on.
  const std::string* name = request.query_param("name");
  Result<TemplateSaved> saved = import_template_task(
      template_store(current_library(state)), name ? *name : "template", upload_of(request));
  if (!saved) return respond_template_error(saved.fail());
  return json_reply(201, template_saved_json(*saved));
}

}  // namespace quor
