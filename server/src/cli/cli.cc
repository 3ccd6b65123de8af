#include "cli/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <system_error>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/context.h"
#include "cli/interrupt.h"
#include "cli/own_files.h"
#include "core/beneath.h"
#include "core/datadir.h"
#include "core/file_index.h"
#include "core/toolenv.h"
#include "tex/detect.h"
#include "tex/engine_formats.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// Above this size stderr.log is emptied before a JSON-mode run writes to it.
constexpr uintmax_t kStderrLogMax = 1048576;

// JSON mode: standard error goes to "<data dir>/cli/stderr.log" for the rest of the process.
void redirect_stderr() {
  fs::path dir = data_dir() / "cli";
  std::error_code ec;
  // Never written through a link or into another user's folder there (the build says what is
  // wrong with the folder).
  UniqueFd folder;
  if (make_private_folder(dir, folder)) return;
  fs::path log = dir / "stderr.log";
  struct stat info;
  int mode = O_CREAT;
  if (::stat(log.c_str(), &info) == 0 && static_cast<uintmax_t>(info.st_size) > kStderrLogMax) {
    mode |= O_TRUNC;
  } else {
    mode |= O_APPEND;
  }
  // Anything but a regular file there (a FIFO would hang the open) leaves standard error as it is.
  int fd = open_own_file(log, mode, ec);
  if (fd < 0) return;
  ::dup2(fd, 2);
  ::close(fd);
}

// The subcommand the mirror printer follows: the first positional as the mirror command's
// parser finds it.
std::string mirror_subcommand(const std::vector<std::string>& args) {
  auto parsed = parse_cli_args("mirror", args, {"custom"}, {"fastest"}, 2);
  if (const ParsedArgs* p = std::get_if<ParsedArgs>(&parsed); p && !p->positionals.empty()) {
    return p->positionals[0];
  }
  return "";
}

}  // namespace

fs::path cli_settings_path() { return data_dir() / "settings.json"; }

fs::path cli_library_dir(const CliContext& ctx) {
  if (ctx.settings.library) {
    std::error_code ec;
    if (fs::is_directory(*ctx.settings.library, ec)) return *ctx.settings.library;
  }
  return default_library();
}

uint32_t run_cli(std::vector<std::string> args) {
  bool json = false;
  std::vector<std::string> rest;
  for (std::string& arg : args) {
    if (arg == "--json") {
      json = true;
    } else {
      rest.push_back(std::move(arg));
    }
  }
  if (rest.empty()) {
    print_help(std::nullopt);
    return 2;
  }
  if (rest[0] == "help") {
    print_help(rest.size() > 1 ? std::optional<std::string_view>(rest[1]) : std::nullopt);
    return 0;
  }
  for (size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == "--help" || rest[i] == "-h") {
      print_help(rest[0]);
      return 0;
    }
  }
  if (std::optional<DataFolderRefusal> refusal = make_data_folder()) {
    return print_cli_result(
        rest[0], cli_error("cli.dataFolder", refusal->problem, refusal->advice, 3), json, "");
  }
  // The TeX set-up reads the settings and keeps a cache: only once the data folder has passed.
  const bool builtin = init_tex(find_builtin_tex_root());
  if (json) redirect_stderr();
  watch_interrupts();

  if (!tool_env_installed()) adopt_process_tool_env(builtin);
  if (current_tool_env()->managed) rebuild_engine_formats(stale_engines());

  CliContext ctx;
  ctx.settings = load_settings(cli_settings_path());
  ctx.file_index = load_file_index_cache(file_index_cache_path());
  ctx.json = json;
  fs::path library;
  if (std::optional<DataFolderRefusal> refusal = settle_library_folder(cli_library_dir(ctx), false,
                                                                       library)) {
    return print_cli_result(
        rest[0], cli_error("cli.libraryFolder", refusal->problem, refusal->advice, 3), json, "");
  }

  const std::string& command = rest[0];
  std::vector<std::string> command_args(rest.begin() + 1, rest.end());
  CliResult result = cli_error(
      "cli.unknownCommand", "没有 " + command + " 这个命令",
      "可用的命令：build、install、doctor、inspect、mirror、templates、new、help", 2);
  if (command == "build") {
    result = cli_build(ctx, command_args);
  } else if (command == "install") {
    result = cli_install(ctx, command_args);
  } else if (command == "doctor") {
    result = cli_doctor(ctx, command_args);
  } else if (command == "inspect") {
    result = cli_inspect(ctx, command_args);
  } else if (command == "mirror") {
    result = cli_mirror(ctx, command_args);
  } else if (command == "templates") {
    result = cli_templates(ctx, command_args);
  } else if (command == "new") {
    result = cli_new(ctx, command_args);
  }
  // An interrupted command reports nothing: not the failure its killed programs made.
  claim_outcome_or_await_interrupt();
  return print_cli_result(command, result, json,
                          command == "mirror" ? mirror_subcommand(command_args) : "");
}

}  // namespace quor
