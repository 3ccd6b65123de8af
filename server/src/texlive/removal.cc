#include "texlive/removal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "core/app_state.h"
#include "core/bodies.h"
#include "core/body.h"
#include "core/fail.h"
#include "core/paths.h"
#include "core/toolenv.h"
#include "tex/fontmap.h"
#include "texlive/case_guard.h"
#include "texlive/fontmaps.h"
#include "texlive/snapshot.h"
#include "texlive/tools.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

using Deadline = std::chrono::steady_clock::time_point;

constexpr size_t kLogTail = 40;

std::optional<fs::path> find_tool(std::string_view name) {
  std::optional<std::string> search = tool_search_path();
  return search ? find_in_path(*search, name) : std::nullopt;
}

// Runs mktexlsr on the tree when it has an ls-R file; the outcome does not matter.
void refresh_tree_ls_r(const fs::path& tree, Deadline deadline) {
  std::error_code ec;
  if (!fs::is_regular_file(tree / "ls-R", ec)) return;
  std::optional<fs::path> mktexlsr = find_tool("mktexlsr");
  if (!mktexlsr) return;
  Command command = tool_command(*mktexlsr);
  command.args = {tree.string()};
  (void)run_limited(command, deadline);
}

// Withdraws the maps through updmap-user and regenerates the rest: none, or the note for the log.
std::optional<std::string> withdraw_maps(const std::vector<std::string>& maps, Deadline deadline) {
  std::optional<fs::path> updmap = find_tool("updmap-user");
  if (!updmap) return "找不到 updmap-user";
  auto run = [&](std::vector<std::string> args) {
    Command command = tool_command(*updmap);
    command.args = std::move(args);
    return run_limited(command, deadline);
  };
  for (const std::string& map : maps) {
    Result<RunOutput> out = run({"--nomkmap", "--disable", map});
    if (!out) return updmap_failed(out.fail());
    if (!out->success) return "撤销 " + map + " 失败：" + tail_lines(out->output, 10);
  }
  Result<RunOutput> out = run({});
  if (!out) return updmap_failed(out.fail());
  if (!out->success) return "生成字体映射失败：" + tail_lines(out->output, 10);
  return std::nullopt;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool valid_names(const std::vector<std::string>& names) {
  return !names.empty() && std::all_of(names.begin(), names.end(), [](const std::string& name) {
    return valid_package_name(name);
  });
}

// The first of `names` that is neither a package of the database nor a record: the refusal.
std::optional<std::string> not_removable(const std::vector<std::string>& names,
                                         const std::vector<std::string>& database,
                                         const std::vector<std::string>& records) {
  std::set<std::string> in_database(database.begin(), database.end());
  for (const std::string& name : names) {
    if (!in_database.contains(name) && !contains(records, name)) {
      return name + " 不是补装进用户层的宏包";
    }
  }
  return std::nullopt;
}

// The files a record package to remove lists: all of them, and those it may delete.
struct RecordFiles {
  std::string name;
  std::vector<std::string> listed;
  std::vector<std::string> deletable;
};

}  // namespace

std::variant<RemovableSet, std::string> check_removable(const fs::path& user_tree,
                                                        const std::vector<std::string>& names) {
  if (!valid_names(names)) return std::string("宏包名不合法");
  std::variant<TlpdbView, std::string> view = read_tlpdb_view(user_tree, {});
  if (auto* failure = std::get_if<std::string>(&view)) return *failure;
  RemovableSet set{std::move(std::get<TlpdbView>(view).names), list_package_records(user_tree)};
  if (auto refused = not_removable(names, set.database, set.records)) return *refused;
  return set;
}

std::variant<RemovalLog, std::string> remove_user_packages(const std::vector<std::string>& names) {
  std::optional<std::string> home_text = tool_env_var("TEXMFHOME");
  if (!home_text) return std::string("没有设置 TEXMFHOME");
  fs::path home = *home_text;
  if (!valid_names(names)) return std::string("宏包名不合法");
  const std::vector<std::string> records = list_package_records(home);

  // The record packages to remove, each record read once. The record reads each path in its one
  // spelling (as every other record does, so a file that another record names under any
  // spelling stays); a path that an import would not place (one that names no file of the tree
  // that way, or the tree's own bookkeeping: its database, ls-R) deletes nothing, and one line
  // says so.
  std::vector<RecordFiles> to_delete;
  std::set<std::string> candidates;
  for (const std::string& name : names) {
    if (!contains(records, name) ||
        std::any_of(to_delete.begin(), to_delete.end(),
                    [&](const RecordFiles& r) { return r.name == name; })) {
      continue;
    }
    RecordFiles files{name, read_package_record(home, name).value_or(std::vector<std::string>{}), {}};
    size_t refused = 0;
    std::string example;
    for (const std::string& file : files.listed) {
      if (is_snapshot_path_allowed(file)) {
        files.deletable.push_back(file);
        candidates.insert(file);
      } else if (refused++ == 0) {
        example = file;
      }
    }
    if (refused > 0) {
      std::fprintf(stderr, "[case] 宏包 %s 的文件清单里有 %zu 个不该删除的路径（%s），不按它们删除文件\n",
                   name.c_str(), refused, json(example).dump().c_str());
    }
    to_delete.push_back(std::move(files));
  }

  // The database as it was: the check, the packages tlmgr is to remove with their files and
  // maps, and which recorded files it lists.
  std::set<std::string> requested(names.begin(), names.end());
  std::variant<TlpdbView, std::string> read = read_tlpdb_view(home, candidates, requested);
  if (auto* failure = std::get_if<std::string>(&read)) return *failure;
  TlpdbView before = std::move(std::get<TlpdbView>(read));
  if (auto refused = not_removable(names, before.names, records)) return *refused;

  Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  std::string log;
  std::vector<std::string> database_names;
  {
    std::set<std::string> listed(before.names.begin(), before.names.end());
    for (const std::string& name : names) {
      if (listed.contains(name) && !contains(database_names, name)) database_names.push_back(name);
    }
  }
  std::vector<std::string> removed_maps;
  std::vector<std::string> removed_files;
  bool all_files = false;
  for (const auto& [package, map] : before.maps) {
    if (contains(database_names, package)) removed_maps.push_back(map);
  }

  // What stays in the database after tlmgr ran: the keep rule and the remaining maps read it.
  TlpdbView current = std::move(before);
  if (!database_names.empty()) {
    std::optional<fs::path> tlmgr = find_tool("tlmgr");
    if (!tlmgr) return std::string("找不到 tlmgr");
    Command command = tool_command(*tlmgr);
    command.args = {"--usermode", "remove"};
    command.args.insert(command.args.end(), database_names.begin(), database_names.end());
    Result<RunOutput> run = run_limited(command, deadline);
    if (!run) return "无法运行 tlmgr：" + start_error_text(run.fail());
    log += run->output;
    std::variant<TlpdbView, std::string> again = read_tlpdb_view(home, candidates);
    if (auto* failure = std::get_if<std::string>(&again)) return *failure;
    TlpdbView& after = std::get<TlpdbView>(again);
    std::set<std::string> staying(after.names.begin(), after.names.end());
    bool survived = std::any_of(database_names.begin(), database_names.end(),
                                [&](const std::string& name) { return staying.contains(name); });
    if (!run->success || survived) return "卸载失败：" + tail_lines(run->output, 20);
    // Whatever tlmgr took out of its database may have taken files: those the request named are
    // known; anything it took with it may have taken any.
    for (const std::string& name : current.names) {
      if (staying.contains(name)) continue;
      if (!contains(database_names, name)) {
        all_files = true;
        continue;
      }
      auto files = current.files.find(name);
      if (files == current.files.end()) continue;
      removed_files.insert(removed_files.end(), files->second.begin(), files->second.end());
    }
    current = std::move(after);
  }

  std::error_code ec;
  fs::path real_home = fs::weakly_canonical(home, ec);
  if (ec) real_home = home;
  // A file that another package still in place names (in its record, or in the tree's
  // database; a record package removed later in this request included) stays; the last
  // package to go takes it.
  std::map<std::string, std::set<std::string>> claims = record_claims(home, candidates);
  for (const RecordFiles& package : to_delete) {
    removed_files.insert(removed_files.end(), package.listed.begin(), package.listed.end());
    for (const std::string& file : package.deletable) {
      if (current.listed.contains(file)) continue;
      auto owners = claims.find(file);
      if (owners != claims.end() &&
          std::any_of(owners->second.begin(), owners->second.end(),
                      [&](const std::string& owner) { return owner != package.name; })) {
        continue;
      }
      if (auto failure = delete_package_file(home, real_home, file)) {
        refresh_tree_ls_r(home, deadline);
        return *failure;
      }
    }
    fs::path record = package_record_path(home, package.name);
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
      std::error_code error(errno, std::generic_category());
      refresh_tree_ls_r(home, deadline);
      return "删除失败：" + record.string() + "：" + error.message();
    }
    for (auto& [file, owners] : claims) owners.erase(package.name);
  }

  refresh_tree_ls_r(home, deadline);

  std::vector<std::string> remaining_maps;
  for (auto& [package, map] : current.maps) remaining_maps.push_back(std::move(map));
  std::string config;
  for (const std::string& text : read_updmap_cfg({*home_text, tool_env_var("TEXMFCONFIG")})) {
    config += text;
    config += '\n';
  }
  std::vector<std::string> listed = listed_map_words(config);
  std::vector<std::string> to_withdraw;
  for (const std::string& map : removed_maps) {
    if (!contains(remaining_maps, map) && contains(listed, map)) to_withdraw.push_back(map);
  }
  if (!to_withdraw.empty()) {
    if (std::optional<std::string> note = withdraw_maps(to_withdraw, deadline)) {
      log += '\n';
      log += *note;
    }
  }
  return RemovalLog{tail_lines(log, kLogTail), std::move(removed_files), all_files};
}

Reply handle_case_packages_remove(AppState& state, Request& request) {
  BodyResult<PackagesBody> body = parse_body<PackagesBody>(request);
  if (!body) return std::move(body.rejection);
  std::variant<CaseBusy, Reply> admitted = case_guard(state);
  if (auto* refusal = std::get_if<Reply>(&admitted)) return std::move(*refusal);
  CaseBusy busy = std::move(std::get<CaseBusy>(admitted));
  std::variant<RemovalLog, std::string> outcome;
  try {
    outcome = remove_user_packages(body.value->packages);
  } catch (...) {
    refresh_font_map();
    throw;
  }
  // A removal that went through names every file it could have taken; after a failure the whole
  // map is asked again.
  if (const RemovalLog* removed = std::get_if<RemovalLog>(&outcome); removed && !removed->all_files) {
    refresh_font_map(removed->files);
  } else {
    refresh_font_map();
  }
  if (auto* failure = std::get_if<std::string>(&outcome)) {
    return respond_error(add_detail(new_fail("case.removeFailed", *failure), *failure), 400);
  }
  nlohmann::ordered_json reply;
  reply["log"] = std::get<RemovalLog>(outcome).log;
  reply["ok"] = true;
  return json_reply(200, dump_json(reply));
}

}  // namespace quor
