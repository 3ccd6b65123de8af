// The settings in force for a run (a command's --mirror overrides the download source for this
// run only, never on disk), the download-source errors and texts of the command line, and the
// error for a machine without TeX.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/context.h"
#include "cli/output.h"
#include "core/settings.h"

namespace quor {

// Puts the loaded settings with the download source `value` as the run's override. No value:
// nothing. A bad value: the validate_mirror error (exit 2); the override stays as it was.
std::optional<CliError> apply_mirror_override(CliContext& ctx,
                                              const std::optional<std::string>& value);

// A copy of the settings in force: the override when there is one, else the loaded settings.
Settings cli_settings(CliContext& ctx);
// The tlnet address of the download source in force; none means TeX Live's own setting.
std::optional<std::string> cli_mirror_url(CliContext& ctx);
// Whether the source in force is not "custom" (the historic-archive fallback is allowed).
bool cli_mirror_is_preset(CliContext& ctx);

// The error of a resolve_mirror failure code for `value` (exit 2).
CliError validate_mirror(std::string_view program, std::string_view code, std::string_view value);

// The download source in force for people: TeX Live's own, "id（address）" or the address.
std::string describe_mirror(CliContext& ctx);

// The last `n` non-empty lines of `text`, each trimmed, joined with " / ".
std::string join_output_lines(std::string_view text, size_t n);

// "tex.notFound" (exit 3): no xelatex and no tectonic on the tool search path.
CliError tex_not_found_error();

// "settings.saveFailed" (exit 3) for `path`.
CliError settings_save_failed(const std::filesystem::path& path, std::string_view detail);

}  // namespace quor
