#include "texlive/removal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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

// Deletes one recorded file below the tree and then the folders it leaves empty, up to (not
// including) the tree. A file already gone counts as deleted; a file whose folder resolves
// outside the tree is not touched, nor is a folder the path names (a record lists files only).
// Returns the failure message for any other error.
std::optional<std::string> delete_recorded_file(const fs::path& home, const fs::path& real_home,
                                                const std::string& relative) {
  fs::path target = home / relative;
  std::error_code ec;
  fs::path real_parent = fs::weakly_canonical(target.parent_path(), ec);
  if (ec || !path_within(real_home, real_parent)) return std::nullopt;
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    if (errno == EISDIR) return std::nullopt;
    std::error_code error(errno, std::generic_category());
    return "删除失败：" + target.string() + "：" + error.message();
  }
  // What a killed copy of this file left beside it goes with it.
  (void)::unlink((target.parent_path() / copy_temp_name(target.filename().native())).c_str());
  for (fs::path folder = target.parent_path(); path_within(home, folder) && folder != home;
       folder = folder.parent_path()) {
    if (::rmdir(folder.c_str()) != 0) break;
  }
  return std::nullopt;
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

}  // namespace

std::variant<RemovableSet, std::string> check_removable(const fs::path& user_tree,
                                                        const std::vector<std::string>& names) {
  if (names.empty() || !std::all_of(names.begin(), names.end(), [](const std::string& name) {
        return valid_package_name(name);
      })) {
    return std::string("宏包名不合法");
  }
  RemovableSet set{parse_user_tlpdb(user_tree), list_package_records(user_tree)};
  for (const std::string& name : names) {
    bool in_database = std::any_of(set.database.begin(), set.database.end(),
                                   [&](const TlpdbPackage& p) { return p.name == name; });
    if (!in_database && !contains(set.records, name)) return name + " 不是补装进用户层的宏包";
  }
  return set;
}

std::variant<RemovalLog, std::string> remove_user_packages(const std::vector<std::string>& names) {
  std::optional<std::string> home_text = tool_env_var("TEXMFHOME");
  if (!home_text) return std::string("没有设置 TEXMFHOME");
  fs::path home = *home_text;
  auto checked = check_removable(home, names);
  if (auto* failure = std::get_if<std::string>(&checked)) return *failure;
  RemovableSet& set = std::get<RemovableSet>(checked);

  Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  std::string log;
  std::vector<std::string> database_names;
  for (const std::string& name : names) {
    bool in_database = std::any_of(set.database.begin(), set.database.end(),
                                   [&](const TlpdbPackage& p) { return p.name == name; });
    if (in_database && !contains(database_names, name)) database_names.push_back(name);
  }
  std::vector<std::string> removed_maps;
  std::vector<std::string> removed_files;
  for (const TlpdbPackage& package : set.database) {
    if (!contains(database_names, package.name)) continue;
    removed_maps.insert(removed_maps.end(), package.maps.begin(), package.maps.end());
  }

  if (!database_names.empty()) {
    std::optional<fs::path> tlmgr = find_tool("tlmgr");
    if (!tlmgr) return std::string("找不到 tlmgr");
    Command command = tool_command(*tlmgr);
    command.args = {"--usermode", "remove"};
    command.args.insert(command.args.end(), database_names.begin(), database_names.end());
    Result<RunOutput> run = run_limited(command, deadline);
    if (!run) return "无法运行 tlmgr：" + start_error_text(run.fail());
    log += run->output;
    std::vector<TlpdbPackage> after = parse_user_tlpdb(home);
    bool survived = std::any_of(after.begin(), after.end(), [&](const TlpdbPackage& p) {
      return contains(database_names, p.name);
    });
    if (!run->success || survived) return "卸载失败：" + tail_lines(run->output, 20);
    // Whatever tlmgr took out of its database (what the request named, and anything it took
    // with it) may have taken files.
    for (const TlpdbPackage& package : set.database) {
      bool stays = std::any_of(after.begin(), after.end(),
                               [&](const TlpdbPackage& p) { return p.name == package.name; });
      if (!stays) removed_files.insert(removed_files.end(), package.files.begin(), package.files.end());
    }
  }

  std::error_code ec;
  fs::path real_home = fs::weakly_canonical(home, ec);
  if (ec) real_home = home;
  for (const std::string& name : names) {
    if (!contains(set.records, name)) continue;
    std::vector<std::string> files = read_package_record(home, name).value_or(std::vector<std::string>{});
    removed_files.insert(removed_files.end(), files.begin(), files.end());
    // The record reads each path in its one spelling (as every other record does, so a file
    // that another record names under any spelling stays); a path that names no file of the
    // tree that way (".." in it, NUL) could name a file outside the tree: no file is deleted by
    // it, and one line says so.
    auto stray = std::stable_partition(files.begin(), files.end(),
                                [](const std::string& file) { return canonical_relative_path(file); });
    if (stray != files.end()) {
      std::fprintf(stderr, "[case] 宏包 %s 的文件清单里有 %zu 个不规范的路径（%s），不按它们删除文件\n",
                   name.c_str(), static_cast<size_t>(files.end() - stray), json(*stray).dump().c_str());
      files.erase(stray, files.end());
    }
    // A file that another package still in place names (in its record, or in the tree's
    // database; a record package removed later in this request included) stays; the last
    // package to go takes it.
    std::set<std::string> kept = files_of_other_packages(home, name);
    for (const std::string& file : files) {
      if (kept.contains(file)) continue;
      if (auto failure = delete_recorded_file(home, real_home, file)) {
        refresh_tree_ls_r(home, deadline);
        return *failure;
      }
    }
    fs::path record = package_record_path(home, name);
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
      std::error_code error(errno, std::generic_category());
      refresh_tree_ls_r(home, deadline);
      return "删除失败：" + record.string() + "：" + error.message();
    }
  }

  refresh_tree_ls_r(home, deadline);

  std::vector<std::string> remaining_maps;
  for (const TlpdbPackage& package : parse_user_tlpdb(home)) {
    remaining_maps.insert(remaining_maps.end(), package.maps.begin(), package.maps.end());
  }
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
  return RemovalLog{tail_lines(log, kLogTail), std::move(removed_files)};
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
  if (const RemovalLog* removed = std::get_if<RemovalLog>(&outcome)) {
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
