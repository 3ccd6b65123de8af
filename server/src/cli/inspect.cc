// The command "inspect": what build would decide for a project, without compiling.
#include <variant>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/resolve.h"
#include "core/paths.h"
#include "tex/engine.h"

namespace quor {

// Takes at most one positional, the project, and one option, the entry. Every step returns a
// variant whose CliError ends the command at once, so the output is filled only after project,
// entry and engine are all settled.
CliResult cli_inspect(CliContext& ctx, const std::vector<std::string>& args) {
  auto parsed = parse_cli_args("inspect", args, {"entry"}, {}, 1);
  if (CliError* error = std::get_if<CliError>(&parsed)) return *error;
  const ParsedArgs& p = std::get<ParsedArgs>(parsed);
  auto location = resolve_project_arg(
      ctx, p.positionals.empty() ? std::nullopt : std::optional<std::string>(p.positionals[0]));
  if (CliError* error = std::get_if<CliError>(&location)) return *error;
  ProjectLocation& project = std::get<ProjectLocation>(location);
  std::optional<std::string> entry_arg = project.entry;
  // The option wins over an entry that came with the project argument: with a.tex there and b.tex
  // in the option, resolve_entry gets b.tex. With neither it gets nullopt.
  if (std::optional<std::string> entry = p.value("entry")) entry_arg = entry;
  auto entry = resolve_entry(ctx, project.folder, entry_arg);
  if (CliError* error = std::get_if<CliError>(&entry)) return *error;
  const std::string& rel = std::get<std::string>(entry);
  std::string compiler = resolve_compiler("auto");
  auto choice = choose_cli_engine(ctx, project.folder, rel, compiler, "auto");
  if (CliError* error = std::get_if<CliError>(&choice)) return *error;
  const CliEngineChoice& engine = std::get<CliEngineChoice>(choice);

  CliOutput out;
  set_output_bool(out, "ok", true);
  // A file name on Linux may hold bytes that are not valid UTF-8, which a JSON string cannot
  // carry.
  set_output_string(out, "project", lossy_utf8(project.folder.string()));
  set_output_string(out, "entry", rel);
  set_output_string(out, "engine", engine.program);
  set_output_string(out, "why", engine.reason);
  set_output_list(out, "texFiles", list_tex_files(project.folder));
  set_output_list(out, "warnings", engine.warnings);
  return CliSuccess{std::move(out), 0};
}

}  // namespace quor
