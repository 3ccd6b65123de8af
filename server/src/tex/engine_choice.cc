// The engine a project is compiled with, its routes and the service compiler.
#include <memory>
#include <string>
#include <system_error>

#include "core/app_state.h"
#include "core/bodies.h"
#include "core/fail.h"
#include "core/project.h"
#include "core/toolenv.h"
#include "library/entry.h"
#include "library/prefs.h"
#include "tex/engine.h"

namespace quor {

namespace {

constexpr std::string_view kPreviewReadOnly = "模板预览是只读的，要修改请先用这个模板新建项目";

std::string_view source_name(EngineSource source) {
  switch (source) {
    case EngineSource::user: return "user";
    case EngineSource::detected: return "detected";
    case EngineSource::default_: return "default";
    case EngineSource::missing: return "missing";
  }
  // Placed after the switch instead of in a default case, so compilers that check switches over
  // enums can still point out an enumerator left unhandled.
  return "default";
}

std::string_view id_of(const Request& request) {
  const std::string* id = request.path_param("id");
  // The view borrows the parameter's string and must not outlive it; a missing parameter becomes
  // an empty id.
  return id ? std::string_view(*id) : std::string_view();
}

}  // namespace

std::optional<EngineChoice> choose_engine(AppState& state, const Project& project,
                                          std::string_view entry) {
  if (state.compiler != "xelatex") return std::nullopt;
  EngineChoice choice;
  ProjectPrefs prefs = read_project_prefs(state.projects_path, project.id);
  // Saved text that parse_engine_name does not know counts as nothing saved, so detection still
  // gets its turn.
  std::optional<Engine> saved = prefs.engine ? parse_engine_name(*prefs.engine) : std::nullopt;
  if (saved) {
    choice.engine = *saved;
    choice.source = EngineSource::user;
  } else if (std::optional<Detection> detection = detect_engine(project.root, entry)) {
    choice.engine = detection->engine;
    choice.source = EngineSource::detected;
    choice.detection = std::move(detection);
  } else {
    choice.engine = project.preview ? Engine::xelatex : Engine::pdflatex;
    choice.source = EngineSource::default_;
  }
  if (choice.engine == Engine::xelatex) return choice;
  std::optional<std::string> search = tool_search_path();
  // With lualatex detected but not on the path, this falls through: engine xelatex, source
  // missing, wanted lualatex, with the detection carried over. Having no search path at all counts
  // as not found.
  if (search && find_in_path(*search, engine_name(choice.engine))) return choice;
  EngineChoice missing;
  missing.engine = Engine::xelatex;
  missing.source = EngineSource::missing;
  missing.detection = std::move(choice.detection);
  missing.wanted = choice.engine;
  return missing;
}

Reply engine_choice_json(AppState& state, std::string_view id) {
  std::shared_ptr<Project> project = find_project(state, id);
  if (!project) return respond_error(project_not_found(), 404);
  ProjectPrefs prefs = read_project_prefs(state.projects_path, project->id);
  // This is the saved text, while "program" below is what would run; the two differ when the saved
  // engine is not installed.
  std::string mode = prefs.engine ? *prefs.engine : "auto";
  std::optional<std::string> entry = project_entry(state, *project);
  std::optional<EngineChoice> choice;
  // The choice stays empty both for a project without a main file and for a service compiler other
  // than xelatex; either way the reply below is "fixed".
  if (entry) choice = choose_engine(state, *project, *entry);
  json out = json::object();
  out["mode"] = mode;
  if (!choice) {
    out["program"] = state.compiler;
    out["source"] = "fixed";
    out["switchable"] = false;
    return json_reply(200, dump_json(out));
  }
  out["program"] = engine_name(choice->engine);
  // A preference or the default leaves no detection, so the reason is null even when the source is
  // "missing".
  out["reason"] = choice->detection && (choice->source == EngineSource::detected ||
                                        choice->source == EngineSource::missing)
                      ? write_engine_reason(*choice->detection)
                      : json(nullptr);
  out["source"] = source_name(choice->source);
  out["switchable"] = !project->preview && !is_archived(state, *project);
  out["wanted"] = choice->wanted ? json(engine_name(*choice->wanted)) : json(nullptr);
  return json_reply(200, dump_json(out));
}

Reply handle_project_engine(AppState& state, Request& request) {
  return engine_choice_json(state, id_of(request));
}

Reply handle_set_project_engine(AppState& state, Request& request) {
  BodyResult<EngineBody> body = parse_body<EngineBody>(request);
  if (!body) return std::move(body.rejection);
  std::string_view id = id_of(request);
  // Tested before the lookup, so an id beginning with "~" gets 403 whether or not such a project
  // exists.
  if (id.starts_with('~')) {
    return respond_error(new_fail("preview.readOnly", std::string(kPreviewReadOnly)), 403);
  }
  std::shared_ptr<Project> project = find_project(state, id);
  if (!project) return respond_error(project_not_found(), 404);
  if (std::optional<Reply> refused = ensure_writable(state, *project)) return std::move(*refused);
  const std::string& mode = body.value->mode;
  std::optional<std::string> saved;
  if (mode != "auto") {
    std::optional<Engine> engine = parse_engine_name(mode);
    // parse_engine_name also takes aliases and capitals. "XeTeX" parses to xelatex but is not
    // equal to that name, so it is refused, and only the canonical spelling is ever saved here.
    if (!engine || engine_name(*engine) != mode) {
      return respond_error(add_param(new_fail("engine.unknown", "不认识的引擎"), "engine", mode),
                           400);
    }
    saved = mode;
  }
  // For "auto" `saved` is still empty, so the assignment clears the engine; the callback touches
  // no other preference.
  std::error_code ec = update_project_prefs(state.projects_path, project->id,
                                            [&](ProjectPrefs& prefs) { prefs.engine = saved; });
  if (ec) return respond_error(new_fail("engine.save", "保存失败：" + ec.message()), 500);
  // Builds the answer by reading the preferences again, so it reflects what was stored and the
  // engine that now runs.
  return engine_choice_json(state, id);
}

std::string resolve_compiler(std::string_view name) {
  // A compiler asked for by name is not looked up, so "tectonic" is returned even where it is not
  // installed.
  if (name == "mock" || name == "xelatex" || name == "tectonic") return std::string(name);
  std::optional<std::string> search = tool_search_path();
  if (search && find_in_path(*search, "xelatex")) return "xelatex";
  if (search && find_in_path(*search, "tectonic")) return "tectonic";
  return "mock";
}

}  // namespace quor
