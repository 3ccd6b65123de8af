// The argument parser every command runs first, the usage texts and the option hints.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/output.h"

namespace quor {

// The program name in usage texts, hints and suggested commands.
inline constexpr std::string_view kProgram = "quor";

// The parser's result: positionals in order, and one entry per option as given (name without
// "--", value for valued options, none for flags); repeated options are all kept.
struct ParsedArgs {
  std::vector<std::string> positionals;
  std::vector<std::pair<std::string, std::optional<std::string>>> options;

  // The value of the first occurrence of a valued option, or none.
  std::optional<std::string> value(std::string_view name) const;
  // Whether the option was given at all.
  bool has(std::string_view name) const;
};

// Parses `args` (the texts after the command word). An argument shorter than two characters or
// not beginning with "--" is positional; "--name=value" and "--name value" give valued options;
// a flag takes no "=". Errors: "cli.missingValue", "cli.unknownFlag", "cli.tooManyArgs" (more
// positionals than `max_positionals`), all with exit 2.
std::variant<ParsedArgs, CliError> parse_cli_args(std::string_view command,
                                                  const std::vector<std::string>& args,
                                                  const std::vector<std::string_view>& valued,
                                                  const std::vector<std::string_view>& flags,
                                                  size_t max_positionals);

// "{command} 能用的选项：--a <值>  --b", or "{command} 没有选项".
std::string describe_options(std::string_view command, const std::vector<std::string_view>& valued,
                             const std::vector<std::string_view>& flags);

// The usage text of a command (the general text for none, "help" or an unknown word), each line
// ending with a line break.
std::string usage_text(std::optional<std::string_view> command);

// Writes usage_text to standard output.
void print_help(std::optional<std::string_view> command);

}  // namespace quor
