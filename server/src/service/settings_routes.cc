/*
 * Answers the settings requests: showing the settings with facts about the machine, patching them,
 * probing mirrors and opening a folder. A patch is applied to a copy under the settings lock,
 * written to disk and only then put into the shared state, so a refused or unsaved patch leaves
 * the settings in use as they were. Reading copies the settings under the same lock and queries
 * the machine and TeX Live after releasing it.
 */
#include "service/settings_routes.h"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <map>
#include <vector>
#include <string>

#include "core/app_state.h"
#include "core/bodies.h"
#include "core/datadir.h"
#include "core/fail.h"
#include "core/paths.h"
#include "library/project_routes.h"
#include "service/server.h"
#include "core/settings.h"
#include "core/toolenv.h"
#include "tex/detect.h"
#include "texlive/probe.h"
#include "texlive/root.h"

namespace quor {

namespace {

// These bounds serve both apply_patch, which enforces them, and handle_settings, which reports
// them, so the range shown to the client is the range checked.
constexpr uint64_t kTimeoutMin = kMinTimeoutSecs, kTimeoutMax = 1800;
constexpr uint64_t kMemoryMin = kMinMemoryMb, kMemoryMax = 65536, kDefaultMemory = 4096;

// Processors online; 1 when the system cannot tell.
uint64_t online_processors() {
  // sysconf answers -1 when it cannot tell; falling back to 1 keeps the parallel range, 1 up to
  // this number, from being empty.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint64_t>(n) : 1;
}

// Physical memory in MiB, or none when the query fails or reports nothing.
std::optional<uint64_t> total_memory_mb() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  // Each factor is widened first, so the product is not computed in a long, which may have 32
  // bits: 1048576 pages of 4096 bytes are 4294967296 bytes, and the shift by 20 turns them into
  // 4096 MiB.
  uint64_t bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  if ((bytes >> 20) == 0) return std::nullopt;
  return bytes >> 20;
}


template <class Json>
Json number_or_null(const std::optional<uint64_t>& n) {
  return n ? Json(*n) : Json(nullptr);
}

// The settings as the replies show them; `Json` chooses sorted keys or declaration order.
template <class Json>
Json settings_json(const Settings& s) {
  Json out = Json::object();
  out["autoInstall"] = s.auto_install;
  out["mirror"] = s.mirror;
  out["customMirror"] = s.custom_mirror;
  // Null stands for the default library, since the library switch stores no path when the default
  // is chosen. The folder actually in use is reported separately, as "library" in "env".
  out["library"] = s.library ? Json(s.library->string()) : Json(nullptr);
  out["timeoutSecs"] = number_or_null<Json>(s.timeout_secs);
  out["memoryMb"] = number_or_null<Json>(s.memory_mb);
  out["parallel"] = number_or_null<Json>(s.parallel);
  out["tex"] = tex_choice_name(s.tex);
  out["updateCheck"] = s.update_check;
  out["updateDownload"] = s.update_download;
  out["updateSource"] = s.update_source;
  return out;
}

Fail range_fail(std::string_view code, std::string message, uint64_t min, uint64_t max) {
  return add_max(add_number_param(new_fail(code, std::move(message)), "min", min), max);
}

// Applies the patch to `s` in the order in which its checks are reported; the first failing
// check is the answer.
std::optional<Fail> apply_patch(Settings& s, const SettingsPatch& p) {
  if (p.auto_install) s.auto_install = *p.auto_install;
  if (p.custom_mirror) s.custom_mirror = std::string(trim_white_space(*p.custom_mirror));
  if (p.mirror) s.mirror = *p.mirror;
  // The outer optional says whether the patch names the field, the inner one whether it carries a
  // value. A named field without a value skips the range check and clears the setting. Both bounds
  // are allowed: 1800 passes and 1801 is refused.
  if (p.timeout_secs) {
    const std::optional<uint64_t>& v = *p.timeout_secs;
    if (v && (*v < kTimeoutMin || *v > kTimeoutMax)) {
      // Earlier fields of the patch are already in `s` when a check fails, so the caller must pass
      // a copy it can drop.
      return range_fail("settings.badTimeout", "超时超出范围", kTimeoutMin, kTimeoutMax);
    }
    s.timeout_secs = v;
  }
  if (p.memory_mb) {
    const std::optional<uint64_t>& v = *p.memory_mb;
    if (v && (*v < kMemoryMin || *v > kMemoryMax)) {
      return range_fail("settings.badMemory", "内存上限超出范围", kMemoryMin, kMemoryMax);
    }
    s.memory_mb = v;
  }
  if (p.parallel) {
    // The upper bound is read anew for each patch: with 8 processors online, 8 passes and 9 is
    // refused.
    uint64_t cpus = online_processors();
    const std::optional<uint64_t>& v = *p.parallel;
    if (v && (*v < 1 || *v > cpus)) {
      return range_fail("settings.badParallel", "并行编译数超出范围", 1, cpus);
    }
    s.parallel = v;
  }
  if (p.tex) s.tex = *p.tex;
  if (p.update_check) s.update_check = *p.update_check;
  if (p.update_download) s.update_download = *p.update_download;
  if (p.update_source) {
    std::string_view source = trim_white_space(*p.update_source);
    // An empty source is accepted and stored as empty. The prefix takes 8 characters, so the
    // minimum of 9 demands at least one after it; the ends are trimmed already, so the last test
    // concerns white space or quotes inside the address.
    if (!source.empty() && (source.size() < 9 || source.size() > 512 ||
                            !source.starts_with("https://") || has_white_space_or_quote(source))) {
      return new_fail("settings.badUpdateSource", "版本清单地址要是 https 网址");
    }
    s.update_source = std::string(source);
  }
  // The merged download source, whether or not the patch touched it.
  if (s.mirror == "tlmgr") return std::nullopt;
  // "tlmgr" and the presets are accepted without looking at the custom address, which may stay
  // stored while unused. With "custom" the merged address is checked on every patch, so even a
  // change of the timeout alone is refused when that address does not pass.
  if (find_mirror_preset(s.mirror)) return std::nullopt;
  if (s.mirror != "custom") return new_fail("settings.badMirror", "安装源地址不可用");
  if (std::optional<std::string_view> code = check_local_tlnet(trim_white_space(s.custom_mirror))) {
    return new_fail(*code, "安装源地址不可用");
  }
  return std::nullopt;
}

}  // namespace

// A fact that is not known stays in the object as null, so the four keys are there whatever was
// found.
json settings_tex_task() {
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? json(lossy_utf8(*text)) : json(nullptr);
  };
  TexLiveFacts known = known_texlive_facts(true);
  json facts = json::object();
  facts["texRoot"] = known.root ? json(lossy_utf8(known.root->string())) : json(nullptr);
  facts["texVersion"] = text_or_null(known.version);
  facts["tlmgrRepository"] = text_or_null(known.repository);
  facts["archive"] = text_or_null(cached_repository());
  return facts;
}

namespace {

// The TeX Live facts, or null when gathering them failed.
json settings_tex_facts() {
  // A failure here costs the reply only its "tex" entry; the settings and the other facts are
  // still shown.
  try {
    return settings_tex_task();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

Reply handle_settings(AppState& state, Request&) {
  Settings settings;
  std::filesystem::path library;
  {
    SettingsGuard guard = lock_settings(state);
    // Copied so that the lock is not held through the processor, memory and TeX Live queries
    // below.
    settings = *guard;
    library = current_library(state);
  }
  uint64_t cpus = online_processors();
  std::optional<uint64_t> memory = total_memory_mb();

  json env = json::object();
  env["bundledTex"] = current_tool_env()->managed;
  env["cpus"] = cpus;
  env["defaultLibrary"] = default_library().string();
  env["defaultMemory"] = kDefaultMemory;
  env["defaultTimeout"] = static_cast<uint64_t>(state.default_timeout.count());
  env["engine"] = state.compiler;
  env["library"] = library.string();
  env["libraryLocked"] = state.library_locked;
  env["memoryRange"] = json::array({kMemoryMin, kMemoryMax});
  env["parallelRange"] = json::array({uint64_t{1}, online_processors()});
  env["quorDir"] = data_dir().string();
  env["tex"] = settings_tex_facts();
  env["timeoutRange"] = json::array({kTimeoutMin, kTimeoutMax});
  env["totalMemory"] = memory ? json(*memory) : json(nullptr);

  json presets = json::array();
  for (const MirrorPreset& p : mirror_presets()) {
    presets.push_back({{"id", p.id}, {"region", p.region}, {"url", p.url}});
  }

  json reply = json::object();
  reply["env"] = std::move(env);
  reply["presets"] = std::move(presets);
  reply["settings"] = settings_json<json>(settings);
  return json_reply(200, dump_json(reply));
}

Reply handle_settings_put(AppState& state, Request& request) {
  BodyResult<SettingsPatch> patch = parse_body<SettingsPatch>(request);
  if (!patch) return std::move(patch.rejection);

  Settings saved;
  {
    // Held from the copy to the cache update, so concurrent updates apply one after the other.
    SettingsGuard guard = lock_settings(state);
    Settings copy = *guard;
    if (std::optional<Fail> fail = apply_patch(copy, *patch.value)) {
      return respond_error(std::move(*fail), 400);
    }
    if (std::error_code ec = save_settings(copy, state.settings_path)) {
      return respond_error(
          add_detail(new_fail("settings.saveFailed", "设置保存失败：" + ec.message()), ec), 500);
    }
    *guard = copy;
    // The reply is built from this copy after the lock is released, so it shows what this request
    // saved even when another update follows at once.
    saved = std::move(copy);
  }
  stamp_settings(state);
  // Reached only once the choice is saved and the settings lock released, so a refused or unsaved
  // patch does not switch the TeX. A patch that names the choice already in use still makes the
  // call.
  if (patch.value->tex) switch_tex_choice(*patch.value->tex);
  return json_reply(200, dump_json(settings_json<ordered_json>(saved)));
}

std::map<std::string, std::optional<uint64_t>> probe_mirrors_task(
    std::vector<ProbeCandidate> candidates) {
  // The repository is read here and not in the route, so that an exception from reading it falls
  // under the caller's catch too. Without a repository there is simply no "tlmgr" candidate.
  if (std::optional<std::string> repository = read_tlmgr_repository()) {
    candidates.push_back({"tlmgr", *repository});
  }
  return probe_candidates(candidates);
}

Reply handle_mirrors_probe(AppState&, Request& request) {
  BodyResult<ProbeBody> body = parse_body<ProbeBody>(request);
  if (!body) return std::move(body.rejection);
  std::vector<ProbeCandidate> candidates;
  for (const MirrorPreset& preset : mirror_presets()) {
    candidates.push_back({std::string(preset.id), std::string(preset.url)});
  }
  if (body.value->custom) {
    std::string_view custom = trim_white_space(*body.value->custom);
    // check_local_tlnet returns a failure code, so none means the address passed. One that does
    // not pass is left out without an error, and the other candidates are still probed.
    if (!custom.empty() && !check_local_tlnet(custom)) {
      candidates.push_back({"custom", std::string(custom)});
    }
  }
  std::map<std::string, std::optional<uint64_t>> results;
  try {
    results = probe_mirrors_task(std::move(candidates));
  } catch (const std::exception&) {
    return respond_error(internal_fail(), 500);
  }
  json reply = json::object();
  // A candidate without a measured value keeps its id in the reply, with null.
  for (const auto& [id, ms] : results) reply[id] = ms ? json(*ms) : json(nullptr);
  return json_reply(200, dump_json(reply));
}

Reply handle_settings_reveal(AppState& state, Request& request) {
  BodyResult<RevealBody> body = parse_body<RevealBody>(request);
  if (!body) return std::move(body.rejection);
  const std::string& what = body.value->what;
  std::filesystem::path folder;
  // The request picks one of three folders by a word and cannot give a path; any other word is
  // answered with 400.
  if (what == "library") {
    folder = current_library(state);
  } else if (what == "appearance") {
    folder = data_dir() / "appearance";
  } else if (what == "quor") {
    folder = data_dir();
  } else {
    return respond_error(add_param(new_fail("request.missingParam", "缺少 what"), "names", "what"),
                         400);
  }
  // A folder that is already there is no error, and a failure to make one is not answered here:
  // the result of reveal_task alone decides between 500 and success.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  Status shown = reveal_task(folder);
  if (!shown) return respond_error(std::move(shown.fail()), 500);
  return json_reply(200, dump_json(json{{"ok", true}}));
}

}  // namespace quor
