#include "core/platform.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/paths.h"
#include "core/runner.h"

namespace quor {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The whole reveal (D-Bus call and fallback) stays within this.
constexpr std::chrono::seconds kRevealDeadline{10};
// xdg-open usually hands over to the desktop and returns at once; one that keeps running past
// this is left running on its own (see launch_xdg_open).
constexpr std::chrono::seconds kLaunchDeadline{5};
// The folder chooser waits this long for the user.
constexpr std::chrono::seconds kPickDeadline{600};

// Whether `name` is an executable file in one of the PATH folders. `setsid -f` reports success
// once it has forked, so a missing xdg-open would otherwise go unnoticed.
bool on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / std::string(name);
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// Starts xdg-open on `target` in a session of its own, so that the application it launches
// survives run_limited's kill of the process group and its keeper. `setsid -f -w` always forks
// (the runner's program is not a group leader, so without -f setsid would exec xdg-open itself,
// which would then die with the keeper through its parent-death signal), moves the child into the
// new session before it executes xdg-open and waits for it; without -w the parent would return
// at once and the group kill could reach the child before it has left the group. A run that ends at
// the deadline only stops the waiting setsid; xdg-open goes on in its own session. Returns the
// error text, empty once xdg-open was started.
std::string launch_xdg_open(const std::string& target, Clock::time_point deadline) {
  if (!on_path("xdg-open")) {
    return "xdg-open: " + std::make_error_code(std::errc::no_such_file_or_directory).message();
  }
  Command command{"setsid", {"-f", "-w", "xdg-open", target}, {}, {}};
  Result<RunOutput> run = run_limited(command, deadline);
  if (!run) return run.fail().params.value("detail", run.fail().message);
  return {};
}

}  // namespace

std::string file_uri(const fs::path& path) {
  return "file://" + percent_encode_path(path.native());
}

Status reveal_path(const fs::path& target) {
  auto failed = [](const std::string& text) {
    return add_detail(new_fail("folder.revealFailed", "无法打开文件管理器: " + text), text);
  };
  if (target.native().find('\0') != std::string::npos || !target.is_absolute()) {
    return failed(std::make_error_code(std::errc::invalid_argument).message());
  }
  Clock::time_point deadline = Clock::now() + kRevealDeadline;
  Command show{"gdbus",
               {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                "/org/freedesktop/FileManager1", "--method",
                "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(target) + "']", ""},
               {},
               {}};
  Result<RunOutput> shown = run_limited(show, deadline);
  if (shown && shown->success) return Ok{};
  // No file manager answers on the session bus: show the containing folder instead. The item
  // itself is never opened, since opening a file could run it.
  fs::path folder = target.has_relative_path() ? target.parent_path() : target;
  std::string error = launch_xdg_open(folder.string(), Clock::now() + kLaunchDeadline);
  if (!error.empty()) return failed(error);
  return Ok{};
}

Status open_with_system(std::string_view target) {
  auto failed = [](const std::string& text) {
    return add_detail(new_fail("system.openFailed", "无法用系统程序打开: " + text), text);
  };
  if (target.empty() || target.front() == '-' || target.find('\0') != std::string_view::npos) {
    return failed(std::make_error_code(std::errc::invalid_argument).message());
  }
  std::string error = launch_xdg_open(std::string(target), Clock::now() + kLaunchDeadline);
  if (!error.empty()) return failed(error);
  return Ok{};
}

Result<std::optional<fs::path>> pick_folder_dialog() {
  auto open_failed = [](const std::string& text) {
    return add_detail(new_fail("folder.pickOpen", "无法打开选择框: " + text), text);
  };
  if (!on_path("zenity")) {
    return open_failed("zenity: " +
                       std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  Command command{"zenity",
                  {"--file-selection", "--directory", "--title=选择一个 LaTeX 项目文件夹"},
                  {},
                  {}};
  Result<RunOutput> run = run_limited(command, Clock::now() + kPickDeadline);
  if (!run) return open_failed(run.fail().params.value("detail", run.fail().message));
  // Standard output comes first: its first line is the path; GTK's warnings may follow it.
  std::string_view first = run->output;
  first = first.substr(0, first.find('\n'));
  std::string trimmed(trim_white_space(run->output));
  if (run->success) {
    std::string path(trim_white_space(first));
    if (path.empty()) return std::optional<fs::path>();
    return std::optional<fs::path>(fs::path(path));
  }
  // A cancel or a closed dialog ends zenity without output.
  if (run->timed_out || trimmed.empty()) return std::optional<fs::path>();
  return add_detail(new_fail("folder.pickFailed", "选择框出错: " + trimmed), trimmed);
}

}  // namespace quor
