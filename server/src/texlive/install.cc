/*
 * Installs TeX Live packages through tlmgr, and in user mode fetches, checks and copies the
 * packages that tlmgr reports as not relocatable. run_case_install calls install_packages once for
 * the request and again for packages that the installed files turn out to load. Within a round,
 * install_packages passes each refused package to install_directly, which ends in
 * place_package_files. The tlmgr runs and downloads of a round share one deadline, and its direct
 * installs share one package database. A string outcome means that the round ended without a
 * report; a report can still say that the install failed.
 */
#include "texlive/install.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>

#include "core/fail.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/toolenv.h"
#include "tex/prescan.h"
#include "texlive/container.h"
#include "texlive/lookup.h"
#include "texlive/progress.h"
#include "texlive/root.h"
#include "texlive/tlmgr.h"
#include "texlive/tltext.h"
#include "texlive/tools.h"
#include "texlive/usertree.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr auto kRoundTime = std::chrono::seconds(600);
constexpr auto kSelfUpdateTime = std::chrono::seconds(60);
constexpr uint64_t kScanLimitBytes = 2 * 1024 * 1024;

// The repository's package database text, fetched once per round for the container checks.
struct RepositoryDatabase {
  std::optional<std::string> repository;
  std::optional<std::string> text;
};

// "a/b//" becomes "a/b", so appended paths get a single slash and two spellings of one repository
// compare equal.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// curl -fsSL … -o target -- url; none on success, else the failure message.
std::optional<std::string> curl_fetch(const fs::path& curl, const std::string& url,
                                      const fs::path& target, uint64_t max_bytes,
                                      Deadline deadline) {
  Result<RunOutput> out = curl_download(curl, url, target, deadline, max_bytes);
  if (!out) return "无法运行 curl：" + start_error_text(out.fail());
  // Size is tested before curl's own result, so an oversized download gets its own message
  // whatever curl reported, and the partial file is removed.
  if (download_too_big(*out, target, max_bytes)) {
    std::error_code ec;
    fs::remove(target, ec);
    return "下载 " + url + " 超过 " + std::to_string(max_bytes) + " 字节，已停止";
  }
  if (!out->success) return "下载 " + url + " 失败：" + tail_lines(out->output, 5);
  return std::nullopt;
}

// Installs one not-relocatable package from its container; the message on failure.
std::optional<std::string> install_directly(const std::string& package, const fs::path& tlmgr,
                                            const std::optional<std::string>& run_archive,
                                            const std::optional<std::string>& round_repository,
                                            Deadline deadline, RepositoryDatabase& database,
                                            uint64_t& copied) {
  with_install_progress([&](InstallProgress& p) {
    p.phase = "download";
    p.package = package;
    p.kb.reset();
    p.phase_clock = Clock::now();
  });
  std::optional<std::string> home = tool_env_var("TEXMFHOME");
  if (!home) return std::string("没有设置 TEXMFHOME，无法安装到用户目录");
  fs::path user_tree = *home;
  // The archive that the tlmgr run reported comes first, so the container is taken from the same
  // source; then the repository given for the round, then the configured one.
  std::string repository = run_archive      ? *run_archive
                           : round_repository ? *round_repository
                                              : read_repository_or_ctan(tlmgr, deadline);
  if (!repository.starts_with("http://") && !repository.starts_with("https://")) {
    return "仓库 " + repository + " 不是网址，无法单独下载宏文件";
  }
  std::optional<std::string> search = tool_search_path();
  std::optional<fs::path> curl = search ? find_in_path(*search, "curl") : std::nullopt;
  if (!curl) return std::string("找不到 curl，无法下载");
  std::optional<fs::path> work = make_private_temp_dir("quor-tl-");
  if (!work) return std::string("无法创建临时目录：") + std::strerror(errno);
  std::error_code ec;
  fs::create_directories(*work / "x", ec);
  // The steps sit in a lambda so that each early return still reaches the removal of the temporary
  // folder. The failure of create_directories above is tested inside for the same reason.
  auto result = [&]() -> std::optional<std::string> {
    if (ec) return "无法创建临时目录：" + ec.message();
    std::string base = without_trailing_slashes(repository);
    // The package database is what the container is checked against before it is unpacked.
    if (database.repository != base || !database.text) {
      // Both fields are replaced before the download. If it fails, text stays none and the next
      // package fetches again instead of being checked against another repository's database.
      database = {base, std::nullopt};
      fs::path tlpdb = *work / "texlive.tlpdb";
      if (auto failed = curl_fetch(*curl, base + "/tlpkg/texlive.tlpdb", tlpdb,
                                    kTlpdbMaxBytes, deadline)) {
        return failed;
      }
      database.text = read_file_bytes(tlpdb);
      if (!database.text) return std::string("读不到软件源的宏包数据库");
    }
    fs::path container = *work / (package + ".tar.xz");
    std::string url = base + "/archive/" + package + ".tar.xz";
    ContainerFacts facts = container_facts(*database.text, package);
    // The download stops at the listed size: a source cannot fill the temporary folder.
    if (!facts.size || !facts.sha512 || facts.sha512->empty()) return check_container(container, facts);
    if (auto failed = curl_fetch(*curl, url, container, *facts.size, deadline)) return failed;
    // The check comes before unpacking, so a refused container never reaches unpack_container or
    // the user tree.
    if (auto refused = check_container(container, facts)) {
      return refused;
    }
    if (auto failed = unpack_container(tlmgr, container, *work / "x", deadline)) return failed;
    return place_package_files(package, *work / "x" / "texmf-dist", user_tree, copied);
  }();
  fs::remove_all(*work, ec);
  if (!result) refresh_ls_r(user_tree, deadline);
  return result;
}

std::string with_note(const std::string& output, const std::string& note) {
  return output + "\n" + note;
}

}  // namespace

// Works in three stages: read who owns what, copy with a pending record written first, then
// complete the record or undo the copy. Success returns from inside the last branch; every other
// result of the copy falls through to the undo steps at the end.
std::optional<std::string> place_package_files(const std::string& package, const fs::path& tree,
                                               const fs::path& user_tree, uint64_t& copied) {
  copied = 0;
  if (std::optional<std::string> in_the_way = package_record_in_the_way(user_tree, package)) {
    return in_the_way;
  }
  const fs::path record_path = package_record_path(user_tree, package);
  struct stat st;
  const bool had_record = ::lstat(record_path.c_str(), &st) == 0;
  // Put back byte for byte should the copy fail.
  const std::optional<std::string> earlier_bytes =
      had_record ? read_file_bytes(record_path) : std::nullopt;
  const std::vector<std::string> earlier =
      read_package_record(user_tree, package).value_or(std::vector<std::string>{});
  // A file that another package names stays that package's: removing this one must not take it.
  const std::set<std::string> others = files_of_other_packages(user_tree, package);
  // Example: the copy creates a.sty, while b.sty and c.sty were there already and another package
  // names b.sty. The record then gets a.sty and c.sty, not b.sty.
  auto mine = [&](const std::string& file, bool created) {
    return created || !others.contains(file);
  };
  // Keeps the order of the record and appends each accepted file once: record {a, b} with files
  // {b, c, c}, all accepted, gives {a, b, c}.
  auto with_files = [&](std::vector<std::string> record, const std::vector<std::string>& files,
                        auto&& take) {
    std::set<std::string> listed(record.begin(), record.end());
    for (const std::string& file : files) {
      if (take(file) && listed.insert(file).second) record.push_back(file);
    }
    return record;
  };
  bool announced = false;
  TreeCopy copy;
  std::error_code failed = copy_texmf_tree(
      tree, tree, user_tree, copy, [&](const std::vector<std::string>& files) -> std::error_code {
        // Nothing has been copied yet, so a file that is absent now counts as one the copy will
        // create.
        std::vector<std::string> ahead = with_files(earlier, files, [&](const std::string& file) {
          struct stat there;
          const bool absent = ::lstat((user_tree / file).c_str(), &there) != 0;
          return mine(file, absent);
        });
        if (std::error_code error = write_pending_package_record(user_tree, package, ahead)) {
          return error;
        }
        // Set as soon as the pending record is written and before the sync, so a failed sync still
        // leads to the earlier record being put back. Without it, an undo would touch a record
        // that this call never changed.
        announced = true;
        return sync_package_records(user_tree);
      });
  copied = copy.copied;
  std::optional<std::string> message;
  if (failed && !copy.blocked.empty()) {
    message = blocked_copy_message(copy.blocked);
  } else if (failed) {
    message = "写入 " + user_tree.string() + " 失败：" + failed.message();
  } else if (copied == 0) {
    // Copying nothing is a failure too, and takes the undo path because the pending record may
    // already be written.
    message = std::string("容器里没有可用的宏文件");
  } else {
    // The final record goes by what the copy really created, not by the absence test made
    // beforehand. The created paths are full ones while copy.files are relative, hence the join
    // with user_tree.
    std::set<fs::path> created(copy.created.begin(), copy.created.end());
    std::vector<std::string> record = with_files(earlier, copy.files, [&](const std::string& file) {
      return mine(file, created.contains(user_tree / file));
    });
    if (std::error_code write = write_package_record(user_tree, package, record)) {
      message = "写入文件清单失败：" + write.message();
    } else {
      return std::nullopt;
    }
  }
  // What this copy created goes again, and the package's record is what it was before.
  std::error_code ec;
  fs::path real_home = fs::weakly_canonical(user_tree, ec);
  if (ec) real_home = user_tree;
  // Files that were there before the copy are not in this list and stay. delete_package_file is
  // given paths relative to the tree.
  for (const fs::path& file : copy.created) {
    (void)delete_package_file(user_tree, real_home, file.lexically_relative(user_tree).generic_string());
  }
  // The record is put back after the files are gone: if the process dies in between, the pending
  // record still describes what is left over.
  if (announced) {
    if (earlier_bytes) {
      (void)write_bytes_atomic(record_path, *earlier_bytes, "json.tmp");
    } else {
      ::unlink(record_path.c_str());
    }
  }
  return message;
}

Reply write_install_reply(const InstallReport& report) {
  ordered_json out = ordered_json::object();
  out["ok"] = report.ok;
  out["cancelled"] = report.cancelled;
  out["admin"] = report.admin;
  out["offline"] = report.offline;
  out["log"] = report.log;
  // An absent value is sent as null, so the key is present in each reply.
  out["archive"] = report.archive ? ordered_json(*report.archive) : ordered_json(nullptr);
  out["repoYear"] = report.repoYear ? ordered_json(*report.repoYear) : ordered_json(nullptr);
  out["also"] = report.also;
  out["tlmgrUpdated"] = report.tlmgrUpdated;
  return json_reply(200, dump_json(out));
}

SelfUpdateState check_tlmgr_self_update(const std::optional<std::string>& repository) {
  std::optional<fs::path> tlmgr = find_tlmgr();
  if (!tlmgr) return std::string("找不到 tlmgr");
  std::vector<std::string> args = {"--machine-readable"};
  if (repository) {
    args.push_back("--repository");
    args.push_back(*repository);
  }
  // With --list tlmgr only reports what it would update and changes nothing. The global options
  // have to stand before the action.
  args.insert(args.end(), {"update", "--self", "--list"});
  Result<RunOutput> out = run_tool(*tlmgr, args, Clock::now() + kSelfUpdateTime);
  if (!out) return "无法运行 tlmgr：" + start_error_text(out.fail());
  if (!out->success) return tail_lines(out->output, 20);
  // Fields are separated by tabs: name, status, local revision, remote revision. A line
  // "texlive.infra", "u", "100", "120" gives SelfUpdate{100, 120}. An empty line yields one empty
  // field and fails the size test.
  for (std::string_view line : text_lines(out->output)) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
      size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (fields.size() < 4 || !fields[0].starts_with("texlive.infra") || fields[1] != "u") continue;
    std::optional<uint64_t> local = parse_unsigned(fields[2]);
    std::optional<uint64_t> remote = parse_unsigned(fields[3]);
    if (local && remote) return SelfUpdate{*local, *remote};
  }
  // No matching line means no update, which is distinct from the string of a failed check.
  return std::monostate{};
}

InstallOutcome install_packages(const std::vector<std::string>& names, bool user_mode,
                                const std::optional<std::string>& repository,
                                bool archive_fallback, bool reinstall) {
  // The names become tlmgr arguments, so one bad name refuses the whole round. The empty list
  // needs its own test because all_of is true for it.
  if (names.empty() || !std::all_of(names.begin(), names.end(),
                                    [](const std::string& n) { return valid_package_name(n); })) {
    return std::string("宏包名不合法");
  }
  std::optional<fs::path> tlmgr = find_tlmgr();
  if (!tlmgr) return std::string("找不到 tlmgr：本机 TeX 不是 TeX Live？");
  // Set once: time used by the first command is missing from a retry and from the direct installs.
  Deadline deadline = Clock::now() + kRoundTime;
  with_install_progress([&](InstallProgress& p) {
    // Names are added and not replaced, so the list also grows over the follow-up rounds.
    for (const std::string& name : names) {
      if (std::find(p.package_list.begin(), p.package_list.end(), name) == p.package_list.end()) {
        p.package_list.push_back(name);
      }
    }
  });
  bool writable = installation_writable(*tlmgr);
  if (user_mode) {
    std::optional<std::string> home = tool_env_var("TEXMFHOME");
    if (!home) return std::string("没有设置 TEXMFHOME，无法安装到用户目录");
    std::error_code ec;
    // The tree's own package database shows that it is initialised; init-usertree runs only where
    // that file is absent.
    if (!fs::is_regular_file(fs::path(*home) / "tlpkg" / "texlive.tlpdb", ec)) {
      fs::create_directories(*home, ec);
      if (ec) return "无法创建 " + *home + "：" + ec.message();
      Result<RunOutput> init = run_tool(*tlmgr, {"--usermode", "init-usertree"}, deadline);
      if (!init) return "无法运行 tlmgr：" + start_error_text(init.fail());
      if (!init->success) return "初始化用户层失败：" + tail_lines(init->output, 20);
      // A new user tree takes over the repository setting of the main installation. Failure here
      // is ignored and the round goes on without it.
      Result<RunOutput> setting = run_tool(*tlmgr, {"option", "repository"}, deadline);
      if (setting) {
        if (std::optional<std::string> value = parse_repository_line(setting->output)) {
          (void)run_tool(*tlmgr, {"--usermode", "option", "repository", *value}, deadline);
        }
      }
    }
  }
  std::vector<std::string> install = {"install"};
  if (reinstall) install.push_back("--reinstall");
  install.insert(install.end(), names.begin(), names.end());
  const std::vector<std::string> self_update = {"update", "--self"};
  std::vector<std::vector<std::string>> commands = {install};
  bool combined = false;
  // Here the install needs elevated rights, so a pending self-update is put in the same command
  // list to need one authorisation and not two. If the check itself fails, the plain install is
  // still tried.
  if (!writable && !user_mode) {
    if (std::holds_alternative<SelfUpdate>(check_tlmgr_self_update(repository))) {
      std::fprintf(stderr, "[case] tlmgr 比软件源旧，和安装放进同一次授权：tlmgr update --self\n");
      commands = {self_update, install};
      combined = true;
    }
  }
  TlmgrOutcome first = run_tlmgr_commands(*tlmgr, commands, user_mode, writable, repository,
                                          archive_fallback, deadline);
  if (auto* message = std::get_if<std::string>(&first)) return *message;
  bool tlmgr_updated = false;
  if (auto* run = std::get_if<TlmgrRun>(&first)) {
    if (combined) {
      tlmgr_updated = run->success;
    } else if (!user_mode && !run->success && !run->cancelled &&
               run->output.find("tlmgr itself needs to be updated") != std::string::npos) {
      std::fprintf(stderr, "[case] tlmgr 比软件源旧，先 tlmgr update --self\n");
      // A writable installation runs the self-update alone and then the install again as a
      // separate run. Otherwise both go into one list, and its result already is the result of the
      // install.
      std::vector<std::vector<std::string>> retry_list =
          writable ? std::vector<std::vector<std::string>>{self_update}
                   : std::vector<std::vector<std::string>>{self_update, install};
      TlmgrOutcome retry = run_tlmgr_commands(*tlmgr, retry_list, user_mode, writable, repository,
                                              archive_fallback, deadline);
      if (auto* message = std::get_if<std::string>(&retry)) return *message;
      if (std::holds_alternative<TlmgrStartError>(retry)) {
        // Handed on to the common start-error return below.
        first = retry;
      } else {
        TlmgrRun& again = std::get<TlmgrRun>(retry);
        if (!again.success) {
          // The failed update replaces the first result, with a line in front saying which step
          // went wrong; tlmgr_updated stays false.
          again.output = "tlmgr 比软件源上的旧，自动更新 tlmgr 没成功：\n" + again.output;
          first = again;
        } else if (writable) {
          TlmgrOutcome rerun = run_tlmgr_commands(*tlmgr, {install}, user_mode, writable,
                                                  repository, archive_fallback, deadline);
          if (auto* message = std::get_if<std::string>(&rerun)) return *message;
          // tlmgr_updated becomes true even if this second install fails, because the self-update
          // before it succeeded.
          first = rerun;
          tlmgr_updated = true;
        } else {
          first = again;
          tlmgr_updated = true;
        }
      }
    }
  }
  if (auto* start = std::get_if<TlmgrStartError>(&first)) {
    return "无法运行 tlmgr：" + start_error_text(start->fail);
  }
  TlmgrRun run = std::get<TlmgrRun>(first);
  InstallReport report;
  report.admin = run.elevated;
  report.archive = run.archive;
  report.tlmgrUpdated = tlmgr_updated;
  // A cancel without elevation ends here with ok still false. With elevation the run's result is
  // looked at first, and the cancel counts below only if the install did not succeed.
  if (run.cancelled && !run.elevated) {
    report.cancelled = true;
    report.log = with_note(tail_lines(run.output, 20), "已取消安装");
    return report;
  }
  std::string output = run.output;
  // An unknown package makes the round fail whatever success tlmgr reported, and no direct
  // installs are tried.
  if (!collect_output_lines(output, "unknown package: ", std::nullopt).empty()) {
    report.ok = false;
  } else {
    report.ok = run.success;
    if (run.success && user_mode) {
      // Declared outside the loop so that several packages from one repository need only one
      // download of the database.
      RepositoryDatabase database;
      // The list is taken from output once, before the loop, so the lines appended in the body add
      // no packages to it.
      for (const std::string& package :
           collect_output_lines(output, "package ", std::string_view(" is not relocatable"))) {
        uint64_t copied = 0;
        std::optional<std::string> failed = install_directly(
            package, *tlmgr, run.archive, repository, deadline, database, copied);
        if (failed) {
          output += "\n" + package + "：" + *failed;
          // One failed package fails the round, but the remaining ones are still tried.
          report.ok = false;
        } else {
          output += "\n" + package + "：已把 " + std::to_string(copied) + " 个宏文件装进用户层";
        }
      }
    }
  }
  report.cancelled = run.elevated && !report.ok && run.cancelled;
  // A known repository year rules out offline, as do success and cancelling. Otherwise a timeout
  // counts as offline, or output that classify_network_failure recognises.
  if (!run.repo_year && !report.cancelled && !report.ok) {
    report.offline = run.timed_out || classify_network_failure(output);
  }
  report.repoYear = run.repo_year;
  report.log = tail_lines(output, 40);
  // Added after the cut to 40 lines, so the note always stays in the log.
  if (run.timed_out) report.log = with_note(report.log, "安装超时，已终止");
  return report;
}

InstallOutcome run_case_install(const std::vector<std::string>& names,
                                const std::vector<std::string>& seed_files, bool user_mode,
                                const std::optional<std::string>& repository,
                                bool archive_fallback) {
  InstallOutcome first = install_packages(names, user_mode, repository, archive_fallback, false);
  if (!std::holds_alternative<InstallReport>(first)) return first;
  InstallReport report = std::get<InstallReport>(first);
  std::vector<std::string> requested = names;
  std::vector<std::string> files = seed_files;
  // ok and admin come from the first round and do not change in this loop. An elevated first round
  // therefore gets no follow-up.
  for (int step = 0; step < 3 && report.ok && !report.admin; ++step) {
    std::optional<fs::path> index = local_file_index_path();
    if (!index) break;
    // Files already queued are kept here, so two files that load each other are scanned once and
    // the search ends.
    std::vector<std::string> seen = files;
    std::vector<std::string> frontier = files;
    std::vector<std::string> next_packages;
    std::vector<std::string> next_files;
    // Searches in waves. Say a.sty loads b.sty of a requested package, and b.sty is found: it
    // joins the frontier. If b.sty then loads c.sty of package bar and c.sty is not found, bar
    // goes to next_packages and c.sty to next_files.
    while (!frontier.empty()) {
      // Tested between waves, so one wave can pass 100. Leaving here ends only the search;
      // packages collected so far are still installed.
      if (seen.size() > 100) break;
      std::vector<std::string> paths = kpsewhich_probe(frontier);
      frontier.clear();
      std::vector<std::string> wanted;
      for (const std::string& path : paths) {
        std::error_code ec;
        uint64_t size = fs::file_size(path, ec);
        // A file over 2 MiB (2097152 bytes), or one whose size cannot be read, is skipped and the
        // scan goes on with the others.
        if (ec || size > kScanLimitBytes) continue;
        std::optional<std::string> text = read_file_bytes(path, kScanLimitBytes);
        if (!text) continue;
        for (std::string& file : prescan_tex(lossy_utf8(*text)).files) {
          if (std::find(wanted.begin(), wanted.end(), file) == wanted.end()) {
            wanted.push_back(std::move(file));
          }
        }
      }
      std::optional<std::map<std::string, IndexHit>> hits = search_local_file_index(*index, wanted);
      if (!hits) break;
      std::vector<std::string> hit_files;
      for (const auto& [name, hit] : *hits) hit_files.push_back(hit.file);
      std::vector<std::string> found = names_found_by_kpsewhich(hit_files);
      auto was_found = [&](const std::string& file) {
        // Case is ignored, so "Foo.sty" counts as found when the index says "foo.sty".
        return std::any_of(found.begin(), found.end(),
                           [&](const std::string& f) { return iequals_ascii(f, file); });
      };
      for (const auto& [name, hit] : *hits) {
        bool is_requested =
            std::find(requested.begin(), requested.end(), hit.package) != requested.end();
        // A file that is found but belongs to a package not requested fits neither branch: it
        // needs no install, and what it loads is not followed.
        if (is_requested) {
          if (was_found(hit.file) && std::find(seen.begin(), seen.end(), hit.file) == seen.end()) {
            seen.push_back(hit.file);
            frontier.push_back(hit.file);
          }
        } else if (!was_found(hit.file) && valid_package_name(hit.package)) {
          if (std::find(next_packages.begin(), next_packages.end(), hit.package) ==
              next_packages.end()) {
            next_packages.push_back(hit.package);
          }
          if (std::find(next_files.begin(), next_files.end(), hit.file) == next_files.end()) {
            next_files.push_back(hit.file);
          }
        }
      }
    }
    if (next_packages.empty()) break;
    // Clears the finished round's figures before the next one starts. package_list is left alone,
    // since install_packages adds to it.
    with_install_progress([](InstallProgress& p) {
      p.phase = "connect";
      p.package.reset();
      p.kb.reset();
      p.tlmgr_spent.reset();
      p.estimate.reset();
      p.index = 0;
      p.total = 0;
      p.followup = true;
      p.cancellable = false;
      p.phase_clock = Clock::now();
    });
    // Follow-up rounds stay with the archive the first round ended up using, if there was one.
    std::optional<std::string> round_repository = report.archive ? report.archive : repository;
    InstallOutcome more =
        install_packages(next_packages, user_mode, round_repository, archive_fallback, false);
    // A failed follow-up goes into the log but leaves ok as it was, because the packages asked for
    // are installed.
    if (auto* message = std::get_if<std::string>(&more)) {
      report.log += "\n" + *message;
      break;
    }
    InstallReport& second = std::get<InstallReport>(more);
    report.log += "\n" + second.log;
    if (!second.ok) break;
    // Reached only after a successful round, so report.also names no package of a failed one.
    // Adding them to requested lets the next search follow their files.
    requested.insert(requested.end(), next_packages.begin(), next_packages.end());
    report.also.insert(report.also.end(), next_packages.begin(), next_packages.end());
    // Only the files that called for the new packages seed the next search; the earlier ones have
    // been followed already.
    files = next_files;
  }
  return report;
}

}  // namespace quor
