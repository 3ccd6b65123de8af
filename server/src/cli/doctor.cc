// The command "doctor": what the machine has for compiling and installing; changes nothing.
#include <variant>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/run_settings.h"
#include "core/datadir.h"
#include "core/paths.h"
#include "core/toolenv.h"
#include "tex/engine.h"
#include "tex/engines.h"
#include "texlive/probe.h"
#include "texlive/requirements.h"
#include "texlive/root.h"
#include "texlive/sources.h"
#include "texlive/tools.h"

namespace quor {

namespace {

// Reports the TeX setup as one set of output fields, with a hint and commands to run next. The
// arguments are parsed and the mirror override applied first, since the settings read later depend
// on it. The resolved compiler alone decides the exit status, while the missing programs feed the
// hint and the suggested installs. The mirror is contacted only when the net flag is given.
constexpr std::string_view kChecked[] = {"pdflatex", "xelatex", "lualatex", "biber",
                                         "bibtex",   "makeindex", "tlmgr"};

}  // namespace

// The next program of `names`, from `index` on, that the tool search path lacks; none at the end.
std::optional<std::string_view> next_missing_tool(const std::vector<std::string_view>& names,
                                                  size_t& index) {
  // Looked up again on each call; without a search path, every remaining name counts as missing.
  std::optional<std::string> list = tool_search_path();
  while (index < names.size()) {
    // The index moves past the name before the return, so the next call resumes after a missing
    // program instead of reporting it forever.
    std::string_view name = names[index++];
    if (!list || !find_in_path(*list, name)) return name;
  }
  return std::nullopt;
}

CliResult cli_doctor(CliContext& ctx, const std::vector<std::string>& args) {
  auto parsed = parse_cli_args("doctor", args, {"mirror"}, {"net"}, 0);
  if (CliError* error = std::get_if<CliError>(&parsed)) return *error;
  const ParsedArgs& p = std::get<ParsedArgs>(parsed);
  if (auto error = apply_mirror_override(ctx, p.value("mirror"))) return *error;

  std::string compiler = resolve_compiler("auto");
  bool ok = compiler == "xelatex" || compiler == "tectonic";
  std::vector<std::string> lacking;
  std::vector<std::string_view> names(std::begin(kChecked), std::end(kChecked));
  size_t index = 0;
  while (std::optional<std::string_view> name = next_missing_tool(names, index)) {
    lacking.emplace_back(*name);
  }
  bool lacks_tlmgr = std::find(lacking.begin(), lacking.end(), "tlmgr") != lacking.end();
  bool managed = current_tool_env()->managed;
  bool needs_admin = tex_needs_admin(managed);
  std::optional<std::filesystem::path> root = find_texlive_root();
  std::string tex;
  if (root) {
    std::optional<std::string> version = read_texlive_version();
    tex = "TeX Live " + version.value_or("?") + "（" + (managed ? "澄笺内置" : "本机") + "，" +
          lossy_utf8(root->string()) + "）";
  } else if (compiler == "tectonic") {
    tex = "tectonic";
  } else {
    tex = "没有";
  }
  std::optional<std::string> hint;
  // The first matching case wins, so a missing compiler hides the tlmgr and administrator hints.
  if (!ok) {
    hint = tex_not_found_error().hint;
  } else if (lacks_tlmgr) {
    hint = "没有 tlmgr：缺宏包时装不了，只能手动处理";
  } else if (needs_admin) {
    hint = "装宏包要管理员权限：缺包时请用户跑 sudo tlmgr install <包>";
  }
  std::vector<std::string> next;
  // Install commands are suggested only for a managed TeX. Programs with no engine spec or a
  // builtin one are skipped, and two programs that lead to the same command list it once.
  if (managed) {
    for (const std::string& program : lacking) {
      const EngineSpec* spec = engine_spec_for_program(program);
      if (!spec || spec->builtin) continue;
      std::string command = ctx.program + " install --engine " + spec->id;
      if (std::find(next.begin(), next.end(), command) == next.end()) next.push_back(command);
    }
  }
  Settings settings = cli_settings(ctx);
  std::optional<std::string> address = mirror_url(settings);
  // The repository tlmgr is set to stands in when the settings yield no mirror address.
  if (!address) address = read_tlmgr_repository();
  std::string url = address.value_or("");

  // Both stay null without the net flag, which keeps "not tried" apart from false; a failed probe
  // leaves only the time null.
  nlohmann::json reachable, ms;
  if (p.has("net")) {
    std::optional<uint64_t> answered = probe_mirror(url, 8);
    reachable = answered.has_value();
    if (answered) {
      ms = *answered;
    } else {
      // An earlier hint is kept, but the probe command is added either way.
      if (!hint) hint = "下载源 " + url + " 连不上：缺宏包时装不了";
      next.push_back(ctx.program + " mirror probe");
    }
  }

  CliOutput o;
  set_output_bool(o, "ok", ok);
  if (hint) set_output_string(o, "hint", *hint);
  set_output_string(o, "tex", tex);
  set_output_string(o, "engine", compiler);
  set_output_list(o, "lacking", lacking);
  set_output_bool(o, "installNeedsAdmin", needs_admin);
  set_output_bool(o, "ghostscript", find_ghostscript());
  set_output_string(o, "mirror", settings.mirror);
  set_output_string(o, "mirrorUrl", url);
  set_output_value(o, "mirrorReachable", reachable);
  set_output_value(o, "mirrorMs", ms);
  set_output_string(o, "library", lossy_utf8(cli_library_dir(ctx).string()));
  set_output_string(o, "quorDir", lossy_utf8(data_dir().string()));
  set_output_list(o, "next", next);
  // A missing compiler still returns the full report, with status 3; missing tools or an
  // unreachable mirror leave it at 0.
  return CliSuccess{std::move(o), ok ? 0u : 3u};
}

}  // namespace quor
