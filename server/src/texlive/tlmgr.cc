/*
 * Builds tlmgr command lines, runs them directly or through pkexec, and reads facts out of their
 * output. run_tlmgr_commands picks the route and wraps each attempt in run_with_archive_fallback,
 * which may repeat it against a historic archive when the repository is a newer release than the
 * local one. The archive that worked is kept in a shared cache, so later runs for the same
 * repository start there. The install progress, also shared, supplies the temporary folder and is
 * updated by direct runs.
 */
#include "texlive/tlmgr.h"

#include <cstdio>
#include <cstdlib>

#include "core/toolenv.h"
#include "texlive/progress.h"
#include "texlive/root.h"
#include "texlive/sources.h"
#include "texlive/tltext.h"
#include "texlive/tools.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAutoflush = "-MIO::Handle;STDOUT->autoflush(1)";

// Keeps the caller's own options and appends ours: "-w" becomes "-w
// -MIO::Handle;STDOUT->autoflush(1)". A blank value counts as unset.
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
  // create_directories returns false for a folder that already exists, so the error code decides.
  // If the folder cannot be made, the three variables are not added and the command still runs.
  if (!temp.empty() && (fs::create_directories(temp, ec), !ec)) {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) command.env.emplace_back(name, temp.string());
  }
  if (repository) {
    command.args.push_back("--repository");
    command.args.push_back(*repository);
  }
  // The caller's words go last, so --usermode and --repository stand ahead of the tlmgr action.
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

FallbackRun run_with_archive_fallback(const std::optional<std::string>& repository, bool fallback,
                                      const RepositoryAttempt& attempt) {
  // Folds a start failure and a finished run into one record, so the code below checks start_error
  // before trusting run.
  auto once = [&](const std::optional<std::string>& target) {
    FallbackRun out;
    Result<RunOutput> run = attempt(target);
    if (run) {
      out.run = std::move(*run);
    } else {
      out.start_error = run.fail();
    }
    return out;
  };
  if (fallback) {
    std::optional<std::string> remembered;
    {
      // The inner block ends the cache handle's life before the attempt starts, so it is not held
      // during a long tlmgr run.
      LockedRepositoryCache cache = lock_repository_cache();
      if (cache->pair && cache->pair->first == repository) remembered = cache->pair->second;
    }
    if (remembered) {
      // This result is final: if the remembered archive fails, neither the requested repository
      // nor another archive is tried.
      FallbackRun out = once(remembered);
      out.archive = remembered;
      return out;
    }
  }
  FallbackRun first = once(repository);
  // A cancelled run must not start another download from an archive. Without fallback nothing is
  // retried, so its output is still read for the year.
  if (first.start_error || (fallback && first.run.cancelled)) return first;
  std::optional<uint32_t> local = local_texlive_year();
  // With the local year unknown no mismatch can be established, and the first result goes back as
  // it is.
  std::optional<uint32_t> remote =
      local ? parse_repository_mismatch(first.run.output, *local) : std::nullopt;
  if (!remote) return first;
  if (!fallback) {
    first.repo_year = remote;
    return first;
  }
  // When no repository was passed, tlmgr's own setting decides which archive list is asked for.
  std::optional<std::string> chooser = repository ? repository : read_tlmgr_repository();
  bool cn = chooser && is_cn_preset_mirror(*chooser);
  // Starting from the first run means an empty archive list still returns a real result.
  FallbackRun last = std::move(first);
  for (const std::string& archive : archive_repositories(*local, cn)) {
    std::fprintf(stderr, "[case] 软件源已是 TeX Live %u，本机是 %u：改用归档源 %s\n", *remote, *local,
                 archive.c_str());
    last = once(archive);
    if (last.start_error) return last;
    if (last.run.success) {
      // Keyed by the requested repository, even when none, and not by chooser, because the lookup
      // above compares with the request.
      lock_repository_cache()->pair = std::make_pair(repository, archive);
      last.archive = archive;
      return last;
    }
    // An ordinary failure moves on to the next archive; a timeout or a cancel ends the search.
    if (last.run.timed_out || last.run.cancelled) break;
  }
  last.repo_year = remote;
  return last;
}

TlmgrOutcome run_tlmgr_commands(const fs::path& tlmgr,
                                const std::vector<std::vector<std::string>>& commands,
                                bool user_mode, bool writable,
                                const std::optional<std::string>& repository,
                                bool archive_fallback,
                                std::chrono::steady_clock::time_point deadline) {
  if (commands.empty()) return std::string("没有要跑的 tlmgr 命令");
  bool elevated = !user_mode && !writable;
  std::optional<fs::path> pkexec;
  if (elevated) {
    std::optional<std::string> path = tool_search_path();
    if (path) pkexec = find_in_path(*path, "pkexec");
    // Second chance when the tool search path is unavailable or does not contain pkexec.
    if (!pkexec) pkexec = find_in_path("/usr/bin:/bin", "pkexec");
    if (!pkexec) return std::string("找不到 pkexec，无法以管理员身份安装；请用本机的 tlmgr 自行安装");
  }
  // One elevated attempt runs every command, each through pkexec, until one fails; pkexec runs
  // one program with its arguments as given, so the package names stay operands of tlmgr and
  // never pass through a shell.
  auto elevated_attempt = [&](const std::optional<std::string>& target) -> Result<RunOutput> {
    RunOutput joined;
    for (const std::vector<std::string>& args : commands) {
      Command command = tlmgr_command(tlmgr, false, args, target);
      // The program must be moved into the arguments before it is replaced: tlmgr with [install,
      // x] becomes pkexec with [tlmgr, install, x].
      command.args.insert(command.args.begin(), command.program);
      command.program = pkexec->string();
      Result<RunOutput> out = run_limited(command, deadline);
      if (!out) return out;
      joined.output = joined.output.empty() ? out->output : joined.output + "\n" + out->output;
      // The flags are those of the latest command. As the loop stops at the first failure, a final
      // success means that all succeeded.
      joined.success = out->success;
      joined.timed_out = out->timed_out;
      joined.cancelled = out->cancelled;
      if (!out->success) break;
    }
    return joined;
  };
  TlmgrRun run;
  run.elevated = elevated;
  if (elevated) {
    // The whole list is one attempt here, so switching to an archive runs it again from the first
    // command. Direct runs below retry only the command at hand.
    FallbackRun out = run_with_archive_fallback(repository, archive_fallback, elevated_attempt);
    if (out.start_error) return TlmgrStartError{*out.start_error};
    run.output = std::move(out.run.output);
    run.success = out.run.success;
    run.timed_out = out.run.timed_out;
    // Cancelling is read from pkexec's words, and only after a failure, so a successful run that
    // happens to print them is not marked cancelled.
    run.cancelled = !out.run.success && prompt_dismissed(run.output);
    run.archive = std::move(out.archive);
    run.repo_year = out.repo_year;
    return run;
  }
  for (const std::vector<std::string>& args : commands) {
    // Done before each command, so the phase clock restarts with every one.
    with_install_progress([](InstallProgress& p) {
      p.cancellable = true;
      p.phase_clock = Clock::now();
    });
    FallbackRun out = run_with_archive_fallback(
        repository, archive_fallback, [&](const std::optional<std::string>& target) {
          return run_limited(tlmgr_command(tlmgr, user_mode, args, target), deadline, std::nullopt,
                             {}, tlmgr_progress_sink, true);
        });
    if (out.start_error) return TlmgrStartError{*out.start_error};
    run.output = run.output.empty() ? out.run.output : run.output + "\n" + out.run.output;
    run.success = out.run.success;
    run.timed_out = out.run.timed_out;
    run.cancelled = out.run.cancelled;
    // Output accumulates over the commands, while archive and repo_year describe only the last one
    // run.
    run.archive = std::move(out.archive);
    run.repo_year = out.repo_year;
    if (!run.success) break;
  }
  return run;
}

std::vector<std::string> collect_output_lines(std::string_view text, std::string_view marker,
                                              std::optional<std::string_view> suffix) {
  std::vector<std::string> names;
  for (std::string_view line : text_lines(text)) {
    size_t at = line.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view q = line.substr(at + marker.size());
    std::string_view candidate;
    if (suffix) {
      size_t end = q.find(*suffix);
      // With marker "get: " and suffix " [", the line "get: foo [1k]" yields "foo". A missing
      // suffix, or one right after the marker, drops the line.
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
  // Phrases must be lower case, since they are searched for in lowered text.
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
  // The redirector's tlnet folder, the repository tlmgr calls "ctan".
  std::string ctan(find_mirror_preset("ctan")->url);
  // Only a call that returns no output record ends here; otherwise the output is parsed without
  // looking at the success flag.
  if (!out) return ctan;
  std::optional<std::string> value = parse_repository_line(out->output);
  if (!value || *value == "ctan") return ctan;
  return *value;
}

}  // namespace quor
