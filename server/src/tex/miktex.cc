/*
 * Updates MiKTeX by running its tools in sequence, and launches its console, each behind an HTTP
 * handler. The update handler holds the busy claim while the task runs; the task passes one search
 * path, one growing log and one deadline through all its steps. Either the single miktex program
 * does the work, or mpm and initexmf do when it is absent or does not know the commands. What
 * comes out is a log tail or a classified failure, which the handler turns into the reply.
 */
#include "tex/miktex.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "core/app_state.h"
#include "core/fail.h"
#include "core/settings.h"
#include "core/toolenv.h"
#include "core/workfolder.h"
#include "tex/detect.h"
#include "tex/status.h"
#include "texlive/case_guard.h"
#include "texlive/tlmgr.h"
#include "texlive/tltext.h"
#include "texlive/tools.h"

// POSIX leaves this declaration to the program that uses it.
extern char** environ;

namespace quor {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kMaintenanceTime = std::chrono::seconds(1800);
constexpr size_t kLogLines = 60;

// A case-sensitive substring search: callers pass text already in lower case, so a phrase with a
// capital letter would not match.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view phrase : phrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

// An unset PATH becomes the empty string, because building a std::string from a null pointer is
// undefined.
std::string process_path() {
  const char* path = std::getenv("PATH");
  return path == nullptr ? std::string() : std::string(path);
}

// The class of a failed package update, "offline" when it ran past the deadline.
MiktexFailure update_failure(const RunOutput& out, const std::string& log) {
  // The deadline outranks the text: a run cut off after printing "upgrade" is "offline", not
  // "tooOld".
  return {tail_lines(log, kLogLines), out.timed_out ? "offline" : classify_miktex_failure(out.output)};
}

// The steps after the package database: the package update, then (when it succeeded and the
// tools are there) the file name database and the formats, whose statuses do not matter.
std::optional<MiktexFailure> update_then_refresh(
    const std::string& search_path, std::string& log, Clock::time_point deadline,
    const fs::path& updater, const std::vector<std::string>& update_args,
    const std::optional<fs::path>& refresher,
    const std::vector<std::vector<std::string>>& refresh_steps) {
  auto update = run_miktex_step(search_path, log, deadline, updater, update_args);
  // This alternative means the program did not start. A run that started and went wrong arrives as
  // RunOutput and is judged by its success flag below.
  if (auto* failure = std::get_if<MiktexFailure>(&update)) return *failure;
  const RunOutput& out = std::get<RunOutput>(update);
  if (!out.success) return update_failure(out, log);
  if (!refresher) return std::nullopt;
  for (const std::vector<std::string>& args : refresh_steps) {
    auto step = run_miktex_step(search_path, log, deadline, *refresher, args);
    // A refresh step that runs and reports an error is passed over, but one that cannot be started
    // ends the maintenance as failed, even though the packages are already updated.
    if (auto* failure = std::get_if<MiktexFailure>(&step)) return *failure;
  }
  return std::nullopt;
}

}  // namespace

std::string classify_miktex_failure(std::string_view output) {
  std::string lower = ascii_lower(output);
  // Phrases are matched anywhere in the text, so the stem "elevat" covers both "elevated" and
  // "elevation".
  if (contains_any(lower, {"administrator", "admin mode", "--admin", "access is denied",
                           "access denied", "permission denied", "elevat"})) {
    return "admin";
  }
  if (contains_any(lower, {"upgrade", "too old", "out of date", "out-of-date", "unsupported",
                           "not supported", "incompatible", "newer version"})) {
    return "tooOld";
  }
  if (classify_network_failure(lower) ||
      contains_any(lower, {"timed out", "timeout", "could not connect", "no internet", "proxy"})) {
    return "offline";
  }
  return "failed";
}

std::variant<RunOutput, MiktexFailure> run_miktex_step(const std::string& search_path,
                                                       std::string& log,
                                                       Clock::time_point deadline,
                                                       const fs::path& program,
                                                       const std::vector<std::string>& args) {
  log += "> " + program.stem().string();
  for (const std::string& arg : args) log += " " + arg;
  log += "\n";
  Command command;
  command.program = program.string();
  command.args = args;
  command.env = {{"PATH", search_path}};
  Result<RunOutput> out = run_limited(command, deadline);
  // The command line is already in the log here, so the message ends with, say, "> mpm
  // --update-db" and then the reason it did not start.
  if (!out) return MiktexFailure{log + start_error_text(out.fail()), "failed"};
  // Trimming works on a copy, since callers still classify the untouched output of the returned
  // RunOutput. The cast matters for bytes above 0x7F, such as UTF-8 text: isspace is undefined for
  // negative values.
  std::string text = out->output;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  log += text + "\n";
  return std::move(*out);
}

std::variant<std::string, MiktexFailure> miktex_update_task() {
  // Fixed once, before the first step: if the early steps take 1700 s, at most 100 s remain for
  // the rest.
  Clock::time_point deadline = Clock::now() + kMaintenanceTime;
  std::string search_path = process_path();
  std::optional<fs::path> miktex = find_in_path(search_path, "miktex");
  std::optional<fs::path> mpm = find_in_path(search_path, "mpm");
  std::optional<fs::path> initexmf = find_in_path(search_path, "initexmf");
  std::string log;
  bool one_tool = false;
  if (miktex) {
    // The exit status of this step is not consulted; its text alone chooses between the one-tool
    // commands and the older programs.
    auto first = run_miktex_step(search_path, log, deadline, *miktex,
                                 {"packages", "update-package-database"});
    if (auto* failure = std::get_if<MiktexFailure>(&first)) return *failure;
    // An older MiKTeX answers the one-tool commands with a usage complaint.
    one_tool = !contains_any(ascii_lower(std::get<RunOutput>(first).output),
                             {"unknown topic", "bad usage", "unknown option", "unrecognized"});
  }
  std::optional<MiktexFailure> failure;
  if (one_tool) {
    // miktex is both updater and refresher here, so the refresh steps follow whenever the package
    // update succeeds.
    failure = update_then_refresh(search_path, log, deadline, *miktex, {"packages", "update"},
                                  miktex, {{"fndb", "refresh"}, {"formats", "build"}});
  } else {
    // Also reached when miktex exists but rejected its commands; the log then shows that attempt,
    // while without miktex it is empty.
    if (!mpm) return MiktexFailure{tail_lines(log, kLogLines), "noTool"};
    auto database = run_miktex_step(search_path, log, deadline, *mpm, {"--update-db"});
    if (auto* start = std::get_if<MiktexFailure>(&database)) return *start;
    // initexmf may be absent: a successful package update then counts as the whole maintenance.
    failure = update_then_refresh(search_path, log, deadline, *mpm, {"--update"}, initexmf,
                                  {{"--update-fndb"}, {"--dump"}});
  }
  if (failure) return *failure;
  refresh_own_tex();
  return tail_lines(log, kLogLines);
}

std::optional<std::string> miktex_console_task() {
  std::optional<fs::path> console = find_in_path(process_path(), "miktex-console");
  if (!console) return std::string("找不到 MiKTeX Console");
  std::string program = console->string();
  // The array points into `program`, which must stay alive and unchanged until the spawn, and ends
  // with the null pointer that posix_spawn requires.
  char* argv[] = {program.data(), nullptr};
  // It works in a folder of its own, which goes once it has ended.
  auto work = std::make_shared<RunFolder>();
  if (std::error_code made = RunFolder::make(*work)) return made.message();
  posix_spawn_file_actions_t actions;
  if (int error = posix_spawn_file_actions_init(&actions)) return std::string(std::strerror(error));
  // Only the child changes folder; a chdir here would move every thread of the server. From this
  // call on, errors are kept in `error`, so that the file actions are destroyed on success and
  // failure alike.
  int error = posix_spawn_file_actions_addfchdir_np(&actions, work->fd());
  pid_t pid = 0;
  if (error == 0) error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::string(std::strerror(error));
  // Nobody waits for the console; a detached reaper keeps it from lingering as a zombie.
  std::thread([pid, work] { waitpid(pid, nullptr, 0); }).detach();
  return std::nullopt;
}

Reply handle_miktex_update(AppState& state, Request&) {
  // Held for the whole task, so a second request meanwhile gets the 409 and does not run the tools
  // alongside.
  std::optional<CaseBusy> busy = claim_case_busy(state);
  if (!busy) return respond_error(new_fail("case.busy", "已有一次安装在进行"), 409);
  std::variant<std::string, MiktexFailure> outcome;
  try {
    outcome = miktex_update_task();
  } catch (const std::exception&) {
    busy.reset();
    return respond_error(internal_fail(), 500);
  }
  busy.reset();
  TexChoice choice;
  {
    // The choice is copied within this block so that the settings lock is released before the TeX
    // status is worked out.
    SettingsGuard settings = lock_settings(state);
    choice = settings->tex;
  }
  if (auto* failure = std::get_if<MiktexFailure>(&outcome)) {
    // Only a kind listed here enters the error code, as in "tex.miktex.admin"; any other becomes
    // "failed".
    static constexpr std::string_view kKinds[] = {"admin", "tooOld", "offline", "noTool"};
    std::string kind = "failed";
    for (std::string_view known : kKinds) {
      if (failure->kind == known) kind = known;
    }
    return respond_error(
        add_param(new_fail("tex.miktex." + kind, "MiKTeX 更新失败"), "log", failure->message), 502);
  }
  switch_tex_choice(choice);
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["ok"] = true;
  // The failure alternative has returned above, so this get cannot throw.
  reply["log"] = std::get<std::string>(outcome);
  reply["tex"] = tex_status_json(tex_status(choice));
  return json_reply(200, dump_json(reply));
}

Reply handle_miktex_console(AppState&, Request&) {
  std::optional<std::string> failure;
  try {
    failure = miktex_console_task();
  } catch (const std::exception&) {
    return respond_error(internal_fail(), 500);
  }
  if (!failure) return json_reply(200, R"({"ok":true})");
  // A missing program, a folder that could not be made and a failed spawn share this code;
  // "detail" tells them apart.
  return respond_error(
      add_param(new_fail("tex.miktex.noConsole", "找不到 MiKTeX Console"), "detail", *failure),
      404);
}

}  // namespace quor
