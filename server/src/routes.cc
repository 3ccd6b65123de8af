// The route table of the service: every API path, its handler and its body limit, in one place.
// Patterns: literal segments, ":name" for one segment, "*rest" for the remaining path. A literal
// beats ":name", which beats "*rest", whatever the order below; the order carries no meaning.
#include "service/about.h"
#include "ai/assist.h"
#include "ai/complete.h"
#include "ai/config.h"
#include "ai/keys.h"
#include "ai/servicecheck.h"
#include "ai/verify.h"
#include "ai/vision.h"
#include "compile/build_route.h"
#include "compile/job_routes.h"
#include "compile/synctex_routes.h"
#include "core/appearance.h"
#include "core/events.h"
#include "library/file_routes.h"
#include "library/folder_routes.h"
#include "library/fs_ops.h"
#include "library/import_routes.h"
#include "core/onboarding.h"
#include "library/project_routes.h"
#include "library/symbols.h"
#include "core/router.h"
#include "service/library_switch.h"
#include "service/settings_routes.h"
#include "service/shell_menu.h"
#include "texlive/install_routes.h"
#include "texlive/lookup.h"
#include "texlive/progress.h"
#include "tex/compat.h"
#include "tex/engine.h"
#include "tex/engine_uninstall.h"
#include "tex/engines.h"
#include "tex/miktex.h"
#include "tex/status.h"
#include "tex/engine_install.h"
#include "texlive/fonts_routes.h"
#include "texlive/inventory.h"
#include "texlive/removal.h"
#include "texlive/snapshot.h"
#include "texlive/snapshot_import.h"
#include "service/project_snapshot_route.h"
#include "templates/template_routes.h"
#include "tex/tlmgr_routes.h"
#include "update/routes.h"

namespace quor {
namespace {

// For the routes with a larger body limit: 200 * kMiB and so on.
constexpr uint64_t kMiB = 1024 * 1024;

}  // namespace

// Builds a new table on each call and keeps nothing between calls, so the caller owns the result
// and may change it freely. The method is part of an entry: GET and PUT on "/api/settings" are two
// entries with two handlers. As order cannot settle a tie, each pair of method and pattern appears
// once, and a new route must keep it so. Patterns may share a shape as long as some literal tells
// them apart: POST "/api/engines/import/abc" fits the import pattern alone, because the two POST
// patterns that start with "/api/engines/:id" end in "install" and "uninstall".
std::vector<Route> build_routes() {
  // A limit is given in bytes where an entry needs its own; an entry without one takes the default
  // of Route or of the helper that builds it. 200 * kMiB is 209715200 bytes, 64 * kMiB is 67108864
  // and 16 * kMiB is 16777216, the last being the one limit passed to json_route. The three
  // upload_route entries also pass refuse_upload_when_line_full, so a new upload of that kind has
  // to name it too. The braces form an initializer list, whose elements are const, so the routes
  // are copied into the vector and Route must stay copyable.
  std::vector<Route> routes = {
      {"GET", "/api/health", handle_health},
      {"GET", "/api/update", handle_update},
      {"POST", "/api/update/check", handle_update_check},
      {"POST", "/api/update/download", handle_update_download},
      {"POST", "/api/update/apply", handle_update_apply},
      {"GET", "/api/projects", handle_projects},
      json_route("POST", "/api/projects", handle_project_create),
      upload_route("POST", "/api/projects/import", handle_project_import, 200 * kMiB,
                   refuse_upload_when_line_full),
      json_route("POST", "/api/folders", handle_folder_add),
      {"POST", "/api/folders/pick", handle_folder_pick},
      {"DELETE", "/api/folders/:id", handle_folder_remove},
      {"GET", "/api/p/:id/project", handle_project_info},
      {"GET", "/api/p/:id/symbols", handle_symbols},
      json_route("POST", "/api/p/:id/rename", handle_project_rename),
      {"POST", "/api/p/:id/reveal", handle_project_reveal},
      json_route("POST", "/api/p/:id/archive", handle_project_archive),
      {"GET", "/api/p/:id/file", handle_project_file},
      json_route("PUT", "/api/p/:id/entry", handle_set_entry),
      {"GET", "/api/settings", handle_settings},
      json_route("PUT", "/api/settings", handle_settings_put),
      json_route("POST", "/api/settings/reveal", handle_settings_reveal),
      json_route("POST", "/api/settings/library", handle_settings_library),
      json_route("POST", "/api/settings/mirrors/probe", handle_mirrors_probe),
      {"GET", "/api/appearance", handle_appearance},
      json_route("PUT", "/api/appearance/prefs", handle_appearance_prefs),
      {"PUT", "/api/appearance/:kind/:id", handle_appearance_pack_put},
      {"DELETE", "/api/appearance/:kind/:id", handle_appearance_pack_delete},
      {"GET", "/api/about", handle_about},
      {"GET", "/api/onboarding", handle_onboarding},
      {"POST", "/api/onboarding/done", handle_onboarding_done},
      {"GET", "/api/events", handle_events},
      json_route("PUT", "/api/p/:id/file", handle_file_put),
      json_route("POST", "/api/p/:id/fs/new", handle_fs_new),
      json_route("POST", "/api/p/:id/fs/rename", handle_fs_rename),
      json_route("POST", "/api/p/:id/fs/duplicate", handle_fs_duplicate),
      json_route("POST", "/api/p/:id/fs/delete", handle_fs_delete),
      {"GET", "/api/p/:id/raw", handle_raw},
      {"GET", "/api/p/:id/stat", handle_stat},
      {"GET", "/api/p/:id/history", handle_history_list},
      json_route("POST", "/api/p/:id/history", handle_history_save),
      {"GET", "/api/p/:id/history/:vid", handle_history_get},
      {"GET", "/api/case/queue", handle_case_queue},
      json_route("POST", "/api/case/queue/remove", handle_case_queue_remove),
      {"POST", "/api/case/queue/resolve", handle_case_queue_resolve},
      json_route("POST", "/api/case/install", handle_case_install),
      {"POST", "/api/case/install/cancel", handle_case_install_cancel},
      {"GET", "/api/case/install/progress", handle_case_install_progress},
      {"POST", "/api/p/:id/build", handle_build},
      {"GET", "/api/p/:id/jobs", handle_jobs},
      {"GET", "/api/p/:id/pdf/:job", handle_job_pdf},
      {"GET", "/api/p/:id/log/:job", handle_job_log},
      {"POST", "/api/p/:id/export/:job", handle_job_export},
      {"GET", "/api/p/:id/synctex/:job/edit", handle_synctex_edit},
      {"GET", "/api/p/:id/synctex/:job/view", handle_synctex_view},
      {"GET", "/api/tex", handle_tex},
      {"POST", "/api/tex/refresh", handle_tex_refresh},
      {"GET", "/api/tex/tlmgr", handle_tlmgr_status},
      {"POST", "/api/tex/tlmgr/update", handle_tlmgr_update},
      {"POST", "/api/tex/miktex/update", handle_miktex_update},
      {"POST", "/api/tex/miktex/console", handle_miktex_console},
      {"GET", "/api/engines", handle_engines},
      {"POST", "/api/engines/:id/uninstall", handle_engine_uninstall},
      {"POST", "/api/engines/:id/install", handle_engine_install},
      {"POST", "/api/engines/import/:name", handle_engine_import, 64 * kMiB},
      {"GET", "/api/p/:id/engine", handle_project_engine},
      json_route("PUT", "/api/p/:id/engine", handle_set_project_engine),
      json_route("POST", "/api/p/:id/compat", handle_compat),
      {"GET", "/api/case/fonts", handle_case_fonts},
      {"GET", "/api/case/fonts/file", handle_case_font_file},
      {"GET", "/api/case/packages", handle_case_packages},
      json_route("POST", "/api/case/packages/remove", handle_case_packages_remove),
      json_route("POST", "/api/case/packages/reinstall", handle_case_packages_reinstall),
      {"GET", "/api/case/snapshot", handle_case_snapshot},
      upload_route("POST", "/api/case/snapshot/import", handle_case_snapshot_import,
                   kSnapshotBodyLimit, refuse_upload_when_line_full),
      {"POST", "/api/p/:id/snapshot", handle_project_snapshot},
      {"POST", "/api/p/:id/snapshot/import", handle_project_snapshot_import},
      {"GET", "/api/templates", handle_templates},
      json_route("POST", "/api/templates/:id/use", handle_template_use),
      json_route("PATCH", "/api/templates/:id", handle_template_patch),
      {"DELETE", "/api/templates/:id", handle_template_delete},
      json_route("POST", "/api/p/:id/template", handle_template_save),
      upload_route("POST", "/api/templates/import", handle_template_import, 200 * kMiB,
                   refuse_upload_when_line_full),
      {"GET", "/api/ai", handle_ai_get},
      json_route("PUT", "/api/ai", handle_ai_put),
      json_route("PUT", "/api/ai/services/:id/key", handle_ai_service_key),
      json_route("POST", "/api/ai/services/:id/test", handle_ai_service_test),
      {"POST", "/api/ai/models/:id/vision", handle_ai_model_vision},
      json_route("POST", "/api/ai/complete", handle_ai_complete),
      json_route("POST", "/api/p/:id/ai/assist", handle_ai_assist, 16 * kMiB),
      json_route("POST", "/api/p/:id/ai/verify", handle_ai_verify),
      json_route("POST", "/api/p/:id/ai/diagnose", handle_ai_diagnose),
      json_route("PUT", "/api/shell/menu", handle_shell_menu),
  };
  // Catches paths under "/api/" that no pattern above fits, for whatever method, so that an
  // unknown API path gets its reply from handle_api_missing. "*rest" is the weakest kind of
  // segment, so this entry takes nothing from the others: "/api/health" is still matched by its
  // literal, while "/api/nope" has no other pattern and ends here. Adding it last is a matter of
  // reading, as the match does not depend on position. Paths that do not start with "/api/" are
  // not covered by this table at all, and whoever uses it has to deal with them separately.
  routes.push_back({"*", "/api/*rest", handle_api_missing});
  // The local vector is moved or built in place for the caller, so returning the table by value
  // does not copy the routes a second time. The handlers are named here but none is called:
  // building the table runs no request code and needs no AppState.
  return routes;
}

}  // namespace quor
