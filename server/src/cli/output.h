// What every command of the command line hands back: a flat record of named values with the key
// order it was filled in, or one failure; their JSON line, their text for people, and the quoting
// of paths in the commands they suggest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quor {

// A command's output. Invariant: every key of `keys` has a value in `values` and every value
// has its key once in `keys`, in the order the keys were first set.
struct CliOutput {
  std::vector<std::string> keys;
  nlohmann::json values = nlohmann::json::object();
};

// The failure of a command: a fixed dotted code, one sentence, how to fix it, and complete
// command lines to run next (paths quoted with shell_quote).
struct CliError {
  std::string code;
  std::string message;
  std::optional<std::string> hint;
  std::vector<std::string> next;
  uint32_t exit = 2;
};

// A command's output with its exit status.
struct CliSuccess {
  CliOutput output;
  uint32_t exit = 0;
};

using CliResult = std::variant<CliSuccess, CliError>;

CliError cli_error(std::string code, std::string message, std::optional<std::string> hint,
                   uint32_t exit);
// Replaces the error's hint; appends one command to its next list.
CliError with_hint(CliError error, std::string hint);
CliError with_next(CliError error, std::string command);

// Setters: a new key is appended to `keys`, an existing one keeps its place and gets the value.
CliOutput& set_output_bool(CliOutput& out, std::string_view key, bool value);
CliOutput& set_output_string(CliOutput& out, std::string_view key, std::string_view value);
CliOutput& set_output_list(CliOutput& out, std::string_view key,
                           const std::vector<std::string>& value);
CliOutput& set_output_value(CliOutput& out, std::string_view key, nlohmann::json value);

// The string under `key`; empty when missing or not a string.
std::string get_output_string(const CliOutput& out, std::string_view key);
// The string items of the array under `key`, others skipped; empty when missing or no array.
std::vector<std::string> get_output_list(const CliOutput& out, std::string_view key);
// The value under `key`; null when missing.
nlohmann::json get_output_value(const CliOutput& out, std::string_view key);

// The record as one line of compact JSON in key order, UTF-8 unescaped, no line break.
std::string render_output_json(const CliOutput& out);

// The text as one word for a POSIX shell: unchanged when it is not empty and made only of ASCII
// letters, digits and "/._-+=:,@"; otherwise in single quotes, each ' written as '\''.
std::string shell_quote(std::string_view text);

// Writes the result for `command` to standard output (JSON line or text) and returns its status.
uint32_t print_cli_result(std::string_view command, const CliResult& result, bool json,
                          std::string_view mirror_subcommand);

// The text printer of one command, to a string (for the tests and print_cli_result).
std::string render_output_text(std::string_view command, const CliOutput& out,
                               std::string_view mirror_subcommand);
std::string render_error_text(const CliError& error);
std::string render_error_json(const CliError& error);

}  // namespace quor
