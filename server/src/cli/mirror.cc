// The command "mirror": list, probe and choose the package download source.
#include <thread>
#include <variant>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/run_settings.h"
#include "core/paths.h"
#include "texlive/probe.h"
#include "texlive/root.h"
#include "texlive/sources.h"

namespace quor {

namespace {

// The most seconds one source's speed probe takes.
constexpr uint64_t kProbeSecs = 8;

// Brings spellings of one address together for comparison: "tlnet//" and "tlnet" both give
// "tlnet", and text made only of slashes gives an empty string.
std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Keeps a custom source that repeats a preset from being measured a second time.
bool is_preset_address(std::string_view address) {
  for (const MirrorPreset& preset : mirror_presets()) {
    if (without_trailing_slashes(preset.url) == without_trailing_slashes(address)) return true;
  }
  return false;
}

// The address in force for `settings`: its source's address, else TeX Live's own repository,
// else empty. `repository` is read once by the caller when it has it.
std::string address_in_force(const Settings& settings,
                             const std::optional<std::string>& repository) {
  if (std::optional<std::string> url = mirror_url(settings)) return *url;
  return repository.value_or("");
}

// When probe_all_mirrors returns one, `results` is not empty and its first entry has a response
// time, as anything else becomes an error there. Callers rely on this when they take front()
// unchecked.
struct ProbeOutcome {
  std::vector<ProbeResult> results;  // best first
  std::string current;               // the loaded settings' mirror
};

// Every preset, the custom source and TeX Live's own repository, measured in parallel.
std::variant<ProbeOutcome, CliError> probe_all_mirrors(CliContext& ctx,
                                                       const std::optional<std::string>& custom) {
  // The presets go in first, then the custom source, then the repository. The latter two are left
  // out when their address is already listed, so a shared address keeps the id it got first.
  std::vector<ProbeCandidate> candidates;
  for (const MirrorPreset& preset : mirror_presets()) {
    candidates.push_back({std::string(preset.id), std::string(preset.url)});
  }
  // A custom address from the command line replaces the saved one for this probe, and a blank one
  // counts as none. The trimmed view is copied within the same expression because value_or returns
  // a temporary that ends with it.
  std::string source = std::string(trim_white_space(custom.value_or(ctx.settings.custom_mirror)));
  if (!source.empty() && !is_preset_address(source)) {
    // A source that this check rejects ends the command before anything is measured, so the user
    // learns the cause instead of seeing it listed as down.
    if (std::optional<std::string_view> code = check_local_tlnet(source)) {
      return validate_mirror(ctx.program, *code, source);
    }
    candidates.push_back({"custom", source});
  }
  if (std::optional<std::string> repository = read_tlmgr_repository()) {
    bool listed = false;
    for (const ProbeCandidate& candidate : candidates) {
      listed |= without_trailing_slashes(candidate.url) == without_trailing_slashes(*repository);
    }
    if (!listed) candidates.push_back({"tlmgr", *repository});
  }
  if (!ctx.json) {
    std::string line = "== 测速 " + std::to_string(candidates.size()) + " 个下载源（每个最多 " +
                       std::to_string(kProbeSecs) + " 秒）\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // Sized before the threads start and not resized while they run. Each thread writes its own
  // element only, so no mutex is needed, and the results are read after every join.
  std::vector<ProbeResult> results(candidates.size());
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < candidates.size(); ++i) {
      results[i] = ProbeResult{std::nullopt, std::nullopt, candidates[i].id, candidates[i].url};
      // The index is captured by value because the loop changes it while the thread runs; the
      // vectors can be captured by reference because the joins below come before either goes away.
      threads.emplace_back([&, i] { results[i] = measure_mirror_speed(candidates[i]); });
    }
    for (std::thread& thread : threads) thread.join();
  }
  sort_probe_results(results);
  // The best result is first after the sort, so a first entry without a time means that no source
  // answered.
  if (results.empty() || !results.front().ms) {
    return cli_error("mirror.allDown",
                     "测了 " + std::to_string(candidates.size()) + " 个下载源，一个都连不上",
                     "检查网络；内网环境用 " + ctx.program + " mirror use <内网镜像地址或本机 tlnet 目录>", 3);
  }
  return ProbeOutcome{std::move(results), ctx.settings.mirror};
}

// A missing number becomes JSON null and not 0, which would read as a measured value.
nlohmann::json optional_number(const std::optional<uint64_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

CliResult mirror_list(CliContext& ctx, const ParsedArgs& p) {
  // The parser accepts these options for the whole mirror command, so each subcommand has to
  // refuse those it does not use.
  if (p.has("fastest") || p.value("custom")) {
    return cli_error("cli.unknownFlag", "mirror list 没有选项",
                     "测速用 " + ctx.program + " mirror probe，选源用 " + ctx.program + " mirror use",
                     2);
  }
  std::vector<std::string> lines;
  for (const MirrorPreset& preset : mirror_presets()) {
    lines.push_back(std::string(preset.id) + "：" + std::string(preset.url));
  }
  // Read once for two uses, the tlmgr line and the address in force.
  std::optional<std::string> repository = read_tlmgr_repository();
  lines.push_back("tlmgr：" + repository.value_or("跟随 TeX Live 自己的设置"));
  std::string_view custom = trim_white_space(ctx.settings.custom_mirror);
  if (!custom.empty()) lines.push_back("custom：" + std::string(custom));
  CliOutput o;
  set_output_bool(o, "ok", true);
  set_output_string(o, "mirror", ctx.settings.mirror);
  set_output_string(o, "url", address_in_force(ctx.settings, repository));
  set_output_list(o, "mirrors", lines);
  return CliSuccess{std::move(o), 0};
}

// Measures and reports but saves nothing; a change of source is only suggested, as a command in
// `next`.
CliResult mirror_probe(CliContext& ctx, const ParsedArgs& p) {
  if (p.has("fastest")) {
    return cli_error("cli.unknownFlag", "mirror probe 不认识 --fastest",
                     "测完直接换用 " + ctx.program + " mirror use --fastest", 2);
  }
  auto probed = probe_all_mirrors(ctx, p.value("custom"));
  if (CliError* error = std::get_if<CliError>(&probed)) return *error;
  const ProbeOutcome& outcome = std::get<ProbeOutcome>(probed);
  std::string url = address_in_force(ctx.settings, read_tlmgr_repository());
  const ProbeResult& best = outcome.results.front();
  std::vector<std::string> lines;
  for (const ProbeResult& result : outcome.results) {
    lines.push_back(format_probe_line(outcome.current, url, result));
  }
  std::vector<std::string> next;
  // Nothing is suggested when the fastest source is already in use, and `next` is then an empty
  // list. The value is quoted since it may be an address or a folder path and not just a preset
  // id.
  if (!probe_matches(outcome.current, url, best)) {
    next.push_back(ctx.program + " mirror use " + shell_quote(probe_result_value(best)));
  }
  CliOutput o;
  set_output_bool(o, "ok", true);
  set_output_string(o, "current", outcome.current);
  set_output_string(o, "fastest", best.id);
  set_output_string(o, "fastestUrl", best.url);
  set_output_value(o, "fastestKBps", optional_number(best.kbps));
  set_output_value(o, "fastestMs", optional_number(best.ms));
  set_output_list(o, "results", lines);
  set_output_list(o, "next", next);
  return CliSuccess{std::move(o), 0};
}

// The fastest source and a named one take separate ways to a MirrorChoice, but both pass
// resolve_mirror. The settings file is opened only after that, so a bad choice leaves it
// untouched.
CliResult mirror_use(CliContext& ctx, const ParsedArgs& p) {
  MirrorChoice choice;
  std::optional<ProbeResult> chosen;
  if (p.has("fastest")) {
    // The first positional is the word "use" itself, so a second one means that a source was named
    // as well.
    if (p.positionals.size() > 1) {
      return cli_error("cli.tooManyArgs", "mirror use 给了源又给了 --fastest，只能二选一",
                       std::nullopt, 2);
    }
    auto probed = probe_all_mirrors(ctx, p.value("custom"));
    if (CliError* error = std::get_if<CliError>(&probed)) return *error;
    // Copied out, as `probed` ends with this block, while the speeds are still needed for the
    // output.
    chosen = std::get<ProbeOutcome>(probed).results.front();
    std::string value = probe_result_value(*chosen);
    auto resolved = resolve_mirror(value);
    if (const std::string_view* code = std::get_if<std::string_view>(&resolved)) {
      return validate_mirror(ctx.program, *code, value);
    }
    choice = std::get<MirrorChoice>(resolved);
  } else {
    if (p.positionals.size() < 2) {
      return cli_error("cli.missingArg", "没说换成哪个下载源",
                       "给预置 id、地址，或 --fastest 测速后用最快的；可选的看 " + ctx.program +
                           " mirror",
                       2);
    }
    const std::string& value = p.positionals[1];
    auto resolved = resolve_mirror(value);
    if (const std::string_view* code = std::get_if<std::string_view>(&resolved)) {
      return validate_mirror(ctx.program, *code, value);
    }
    // A custom address only adds a candidate to a probe, and this branch runs none.
    if (p.value("custom")) {
      return cli_error("cli.unknownFlag", "--custom 只和 --fastest 一起用",
                       "要用某个地址就直接 " + ctx.program + " mirror use <地址>", 2);
    }
    choice = std::get<MirrorChoice>(resolved);
  }
  std::filesystem::path path = cli_settings_path();
  // The change is made to what the file holds and not to ctx.settings. Only the two mirror fields
  // are replaced, so the other settings are saved with the values that were read.
  auto read = read_settings_for_update(path);
  if (std::string* failed = std::get_if<std::string>(&read)) {
    return settings_save_failed(path, *failed);
  }
  Settings settings = std::get<Settings>(read);
  settings.mirror = choice.mirror;
  settings.custom_mirror = choice.custom_mirror;
  if (std::error_code ec = save_settings(settings, path)) {
    return settings_save_failed(path, ec.message());
  }
  CliOutput o;
  set_output_bool(o, "ok", true);
  set_output_string(o, "mirror", settings.mirror);
  // The repository is read only when the new settings give no address of their own, the one case
  // in which address_in_force uses it.
  set_output_string(o, "url", address_in_force(settings, mirror_url(settings)
                                                             ? std::nullopt
                                                             : read_tlmgr_repository()));
  // Only a probe yields these numbers, so a source named by hand is reported without the two
  // fields.
  if (chosen) {
    set_output_value(o, "kbps", optional_number(chosen->kbps));
    set_output_value(o, "ms", optional_number(chosen->ms));
  }
  return CliSuccess{std::move(o), 0};
}

}  // namespace

// Allows two positionals, the subcommand and, for "use", its source. With none the command lists
// the sources.
CliResult cli_mirror(CliContext& ctx, const std::vector<std::string>& args) {
  auto parsed = parse_cli_args("mirror", args, {"custom"}, {"fastest"}, 2);
  if (CliError* error = std::get_if<CliError>(&parsed)) return *error;
  const ParsedArgs& p = std::get<ParsedArgs>(parsed);
  std::string sub = p.positionals.empty() ? "list" : p.positionals[0];
  if (sub == "list") return mirror_list(ctx, p);
  if (sub == "probe") return mirror_probe(ctx, p);
  if (sub == "use") return mirror_use(ctx, p);
  return cli_error("cli.unknownCommand", "mirror 没有 " + sub + " 这个子命令",
                   "可用的：list（默认）、probe、use", 2);
}

}  // namespace quor
