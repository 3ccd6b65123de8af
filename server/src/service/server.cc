#include "service/server.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "compile/confine.h"
#include "core/beneath.h"
#include "core/datadir.h"
#include "core/refused_write.h"
#include "library/library.h"
#include "library/unpack_child.h"
#include "core/onboarding.h"
#include "core/settings.h"
#include "core/toolenv.h"
#include "tex/detect.h"
#include "tex/engine.h"
#include "tex/engine_formats.h"
#include "tex/fontmap.h"
#include "templates/copy.h"
#include "templates/store.h"
#include "texlive/fontmaps.h"
#include "texlive/snapshot_place.h"
#include "texlive/tools.h"
#include "update/routes.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

Fail library_refused(const DataFolderRefusal& refusal) {
  return new_fail("server.libraryFolder", refusal.problem + "；" + refusal.advice);
}

// The default library, taking over the folder quires of the data directory where earlier
// versions kept the projects, when the default does not exist yet, adding a line to `facts` when
// it moved. A failed move is ignored.
fs::path default_library_moving_old(const fs::path& data, std::vector<std::string>& facts) {
  fs::path library = default_library();
  fs::path old = data / "quires";
  std::error_code ec;
  if (old == library || !fs::is_directory(old, ec) || fs::exists(library, ec)) return library;
  if (library.has_parent_path()) {
    fs::create_directories(library.parent_path(), ec);
    if (ec) return library;
  }
  fs::rename(old, library, ec);
  if (!ec) facts.push_back("  项目库已从 " + old.string() + " 搬到 " + library.string());
  return library;
}

void start_housekeeping() {
  // Nothing at start depends on the housekeeping having run, so a refused thread is let go.
  // Pruning the project trees has a thread of its own: it examines the project folders, and one
  // that does not answer (on a network or FUSE mount) must hold up nothing else.
  for (void (*work)() : {startup_cleanup, prune_project_var_trees}) {
    try {
      std::thread(work).detach();
    } catch (const std::system_error&) {
    }
  }
}

}  // namespace

void set_aside_trial_leftovers(const fs::path& data) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(data / "ai-verify", ec))) return;
  UniqueFd old;
  if (make_private_folder(data / "ai-verify.old", old)) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  // A name no earlier start used: what an interrupted removal left there is removed with it.
  fs::rename(data / "ai-verify",
             data / "ai-verify.old" / (std::to_string(::getpid()) + "-" + std::to_string(now)), ec);
}

void startup_cleanup() {
  // Trial folders a killed service left: as deep as a compile made them, links left in place.
  // Only the folder they were set aside in: the trials of this run are in ai-verify already.
  remove_tree_by_path(data_dir() / "ai-verify.old");
  remove_install_leftovers(system_temp_dir(), data_dir() / "case");
  prepare_managed_tex();
  // Compiles read these caches but cannot write them; the first LuaLaTeX build would otherwise
  // wait for the fill.
  fill_shared_tex_caches();
  // What the start-up work read and let go goes back to the system: an idle service keeps only
  // what it uses.
  ::malloc_trim(0);
}

void prepare_managed_tex() {
  // While the built-in TeX is in use: the formats of extra engines built against an earlier
  // built-in TeX Live are rebuilt, then the user tree's font maps are registered.
  if (current_tool_env()->managed) {
    rebuild_engine_formats(stale_engines());
    FontMapsOutcome outcome = setup_case_font_maps();
    if (const std::string* failure = std::get_if<std::string>(&outcome)) {
      std::fprintf(stderr, "[case] 登记用户层字体映射失败：%s\n", failure->c_str());
    }
  }
  refresh_font_map();
}

Status run_server(Listener listener, ServerOptions options) {
  // The service is idle most of its life: what its work freed goes back to the system. glibc
  // raises the threshold for that after large blocks are freed (a compile's log, the font name
  // map's build), and a worker thread's arena then keeps its freed top for good.
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  if (std::optional<DataFolderRefusal> refusal = make_data_folder(true)) {
    std::string message = refusal->problem + "；" + refusal->advice;
    // Without its data folder no library can be made either: the start-up's own words for that
    // come first, with the system's text, then the folder and the advice.
    if (refusal->unmade != 0) {
      const fs::path library = options.library ? *options.library : default_library();
      message = "无法创建项目库目录 " + lossy_utf8(library.string()) + ": " +
                std::error_code(refusal->unmade, std::generic_category()).message() + "；" +
                message;
    }
    return new_fail("server.dataFolder", message);
  }
  // Named only now: the check names it absolutely for the rest of the run.
  const fs::path data = data_dir();
  const fs::path settings_path = data / "settings.json";
  Settings settings = load_settings(settings_path);

  // The library passes the data folder's rule before anything is made for it. The facts of the
  // start-up go out once it has passed, after the host's `serving` hook.
  std::vector<std::string> facts;
  fs::path library;
  fs::path settled;
  UniqueFd opened;       // the library as the check made and opened it
  bool checked = false;  // the library chosen has passed and is made
  if (options.library) {
    library = *options.library;
  } else if (settings.library && library_overlaps_data_folder(*settings.library)) {
    // The data folder (or a folder holding it) is never the library: its own folders would be
    // listed as projects, and a switch away would move them out.
    facts.push_back("  设置里的项目库位置不可用，本次用默认位置");
  } else if (settings.library) {
    if (std::optional<DataFolderRefusal> refusal =
            settle_library_folder(*settings.library, true, settled, &opened)) {
      return library_refused(*refusal);
    }
    if (opened) {
      library = *settings.library;
      checked = true;
    } else {
      facts.push_back("  设置里的项目库位置不可用，本次用默认位置");
    }
  }
  if (library.empty()) {
    if (std::optional<DataFolderRefusal> refusal =
            settle_library_folder(default_library(), false, settled)) {
      return library_refused(*refusal);
    }
    library = default_library_moving_old(data, facts);
  }
  if (!checked) {
    if (std::optional<DataFolderRefusal> refusal =
            settle_library_folder(library, true, settled, &opened)) {
      return library_refused(*refusal);
    }
  }
  std::error_code ec;
  if (opened) {
    // The folder the check made and opened, named as the system names it: no name of it is
    // resolved again.
    library = settled;
  } else {
    // The folder the check reached: a path through ".." makes nothing the check did not.
    if (settled.is_absolute()) library = settled;
    fs::create_directories(library, ec);
    if (ec) {
      // On a full or read-only disk: the uppermost folder that could not be made, and what to do.
      const int refused = refused_write_error(ec);
      const std::string why =
          refused != 0 ? unmade_folder_cause(library, refused) + "；" +
                             refused_write_advice(unmade_folder_disk(library), refused, "，然后再启动")
                       : ec.message();
      return add_detail(
          new_fail("server.libraryDir",
                   "无法创建项目库目录 " + lossy_utf8(library.string()) + ": " + why),
          ec);
    }
    if (fs::path canonical = fs::canonical(library, ec); !ec) library = canonical;
  }

  std::optional<std::string> seen = read_onboarding_seen(data / "onboarding.json");
  uint8_t kind = onboarding_kind(seen, list_library_projects(library).size(), data);

  // A host that chose no TeX itself gets the TeX detection here: the built-in TeX Live of the
  // application's resources, the user's own TeX on the PATH and the saved choice. A host that
  // says the built-in TeX is in use without installing an environment gets it from the process.
  if (!tool_env_installed()) {
    if (options.bundled_tex) {
      adopt_process_tool_env(true);
    } else {
      init_tex(find_builtin_tex_root());
    }
  }
  set_managed_tex_preparer(prepare_managed_tex);
  std::string compiler = resolve_compiler(options.compiler);
  set_aside_trial_leftovers(data);
  // What a killed import left in the user tree goes before any request can look at the tree.
  settle_unfinished_imports();
  start_housekeeping();
  // The trees of refused imports that an ended process left set aside go now, in the background.
  resume_discards({library, template_store(library)});

  uint64_t timeout_secs = settings.timeout_secs
                              ? *settings.timeout_secs
                              : static_cast<uint64_t>(options.default_timeout.count());
  Banner banner{library, compiler, timeout_secs};

  auto state = std::make_shared<AppState>();
  state->settings = std::move(settings);
  state->settings_path = settings_path;
  stamp_settings(*state);
  state->folders = load_folders(data / "folders.json");
  state->press_path = data / "press";
  state->preview_path = data / "preview";
  state->template_materializer = materialize_template;
  state->project_moved = move_project_var_tree;
  state->projects_path = data / "projects";
  state->history_path = data / "history";
  fs::remove_all(state->preview_path, ec);
  state->compiler = compiler;
  state->file_index = load_file_index_cache(file_index_cache_path());
  state->queue = load_queue(fs::path(state->file_index.path).replace_filename("queue.json"));
  state->folder_picker = options.folder_picker;
  state->menu_setter = options.menu_setter;
  state->onboarding = OnboardingState{data / "onboarding.json", seen, kind};
  state->ai_path = data / "ai.json";
  state->ai_config = load_ai_config(data);
  state->updater = options.updater;
  state->default_timeout = options.default_timeout;
  state->library = library;
  state->library_locked = options.library.has_value();
  // Only a desktop host lends an updater; the background check then runs for the process's life.
  if (state->updater) std::thread([state] { update_task(*state); }).detach();

  if (options.serving) options.serving(listener.port);
  for (const std::string& fact : facts) print_line(fact);
  return serve(listener, state, options.web_ui_dir, banner);
}

}  // namespace quor
