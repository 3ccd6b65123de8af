#include "texlive/tlmgr.h"

#include <cstdlib>

#include "core/toolenv.h"
#include "texlive/progress.h"
#include "texlive/tltext.h"
#include "texlive/tools.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAutoflush = "-MIO::Handle;STDOUT->autoflush(1)";

std::string perl5opt() {
  const char* old = std::getenv("PERL5OPT");
  if (old != nullptr && !trim_ascii(old).empty()) return std::string(old) + " " + std::string(kAutoflush);
  return std::string(kAutoflush);
}

// Words pkexec prints when the administrator prompt was dismissed or refused.
bool prompt_dismissed(std::string_view output) {
  return output.find("Request dismissed") != std::string_view::npos ||
         output.find("Not authorized") != std::string_view::npos;
}

}  // namespace

Command tlmgr_command(const fs::path& tlmgr, bool user_mode, const std::vector<std::string>& args,
                      const std::optional<std::string>& repository) {
  Command command = tool_command(tlmgr);
  if (user_mode) command.args.push_back("--usermode");
  command.env.emplace_back("PERL5OPT", perl5opt());
  fs::path temp;
  with_install_progress([&](InstallProgress& p) { temp = p.temp_dir; });
  std::error_code ec;
  if (!temp.empty() && (fs::create_directories(temp, ec), !ec)) {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) command.env.emplace_back(name, temp.string());
  }
  if (repository) {
    command.args.push_back("--repository");
    command.args.push_back(*repository);
  }
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

TlmgrOutcome run_tlmgr_commands(const fs::path& tlmgr,
                                const std::vector<std::vector<std::string>>& commands,
                                bool user_mode, bool writable,
                                const std::optional<std::string>& repository, bool,
                                std::chrono::steady_clock::time_point deadline) {
  if (commands.empty()) return std::string("没有要跑的 tlmgr 命令");
  bool elevated = !user_mode && !writable;
  std::optional<fs::path> pkexec;
  if (elevated) {
    std::optional<std::string> path = tool_search_path();
    if (path) pkexec = find_in_path(*path, "pkexec");
    if (!pkexec) pkexec = find_in_path("/usr/bin:/bin", "pkexec");
    if (!pkexec) return std::string("找不到 pkexec，无法以管理员身份安装；请用本机的 tlmgr 自行安装");
  }
  TlmgrRun run;
  run.elevated = elevated;
  for (const std::vector<std::string>& args : commands) {
    Result<RunOutput> out = [&]() -> Result<RunOutput> {
      if (!elevated) {
        with_install_progress([](InstallProgress& p) {
          p.cancellable = true;
          p.phase_clock = Clock::now();
        });
        return run_limited(tlmgr_command(tlmgr, user_mode, args, repository), deadline,
                           std::nullopt, {}, tlmgr_progress_sink, true);
      }
      // pkexec runs one program with its arguments as given: the package names stay operands
      // of tlmgr and never pass through a shell.
      Command command = tlmgr_command(tlmgr, false, args, repository);
      command.args.insert(command.args.begin(), command.program);
      command.program = pkexec->string();
      return run_limited(command, deadline);
    }();
    if (!out) return TlmgrStartError{out.fail()};
    if (run.output.empty()) {
      run.output = out->output;
    } else {
      run.output += "\n" + out->output;
    }
    run.success = out->success;
    run.timed_out = out->timed_out;
    run.cancelled = out->cancelled || (elevated && !out->success && prompt_dismissed(out->output));
    if (!out->success) break;
  }
  return run;
}

std::vector<std::string> collect_output_lines(std::string_view text, std::string_view marker,
                                              std::optional<std::string_view> suffix) {
  std::vector<std::string> names;
  for (std::string_view line : output_lines(text)) {
    size_t at = line.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view q = line.substr(at + marker.size());
    std::string_view candidate;
    if (suffix) {
      size_t end = q.find(*suffix);
      if (end == std::string_view::npos || end == 0) continue;
      candidate = q.substr(0, end);
    } else {
      candidate = trim_ascii(q);
    }
    if (!valid_package_name(candidate)) continue;
    if (std::find(names.begin(), names.end(), candidate) == names.end()) {
      names.emplace_back(candidate);
    }
  }
  return names;
}

bool classify_network_failure(std::string_view text) {
  static constexpr std::string_view kPhrases[] = {
      "could not get texlive.tlpdb", "cannot contact", "unable to download", "failed to download",
      "could not download", "cannot download", "could not resolve", "couldn't resolve",
      "temporary failure in name resolution", "network is unreachable", "no route to host",
      "connection refused", "connection timed out", "operation timed out",
      "cannot load tex live database", "unable to load remote"};
  std::string lower = ascii_lower(text);
  for (std::string_view phrase : kPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string read_repository_or_ctan(const fs::path& tlmgr,
                                    std::chrono::steady_clock::time_point deadline) {
  Result<RunOutput> out = run_tool(tlmgr, {"option", "repository"}, deadline);
  if (!out) return std::string(kCtanRepository);
  std::optional<std::string> value = repository_line_value(out->output);
  if (!value || *value == "ctan") return std::string(kCtanRepository);
  return *value;
}

}  // namespace quor
