/*
 * Builds the merged package list behind the packages request. The output of tlmgr is split into
 * rows, filtered by category and turned into entries; in managed mode a second, user-mode answer
 * and then the package records are added. The order of these sources matters, because a name
 * already listed is skipped when a later source repeats it. Nothing is kept between requests, so
 * each one runs tlmgr again.
 */
#include "texlive/inventory.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/fail.h"
#include "core/paths.h"
#include "core/toolenv.h"
#include "texlive/usertree.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

bool listed(const std::vector<PackageInfo>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const PackageInfo& info) { return info.name == name; });
}

// The sizes of the files a record lists, below the user tree; none when the record is unreadable.
std::optional<uint64_t> record_bytes(const fs::path& tree, const std::string& name) {
  std::optional<std::vector<std::string>> files = read_package_record(tree, name);
  if (!files) return std::nullopt;
  uint64_t total = 0;
  for (const std::string& file : *files) {
    std::error_code ec;
    uint64_t size = fs::file_size(tree / file, ec);
    // On an error file_size returns the largest value of its type, so it must not be added. A
    // missing file counts as nothing: a record with one 5-byte file and one vanished file gives 5,
    // and an empty record gives 0, not none.
    if (!ec) total += size;
  }
  return total;
}

}  // namespace

std::optional<std::vector<std::string>> split_info_fields(std::string_view line) {
  std::vector<std::string> fields;
  std::string current;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    bool next_is_quote = i + 1 < line.size() && line[i + 1] == '"';
    // This test has to come before the plain quote case, which would otherwise close the field at
    // the first of two quotes. The field "a ""b""" opens, yields a "b" and closes at the last
    // quote. A backslash before anything but a quote is kept as it is.
    if (quoted && (c == '"' || c == '\\') && next_is_quote) {
      current += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // The last field has no comma after it, so it is added here. An empty line thus gives one empty
  // field and fails the count below.
  fields.push_back(std::move(current));
  if (fields.size() != 5) return std::nullopt;
  return fields;
}

bool is_package_category(const std::vector<std::string>& row) {
  return row[0].find('.') == std::string::npos && (row[1] == "Package" || row[1] == "TLCore");
}

PackageInfo parse_info_line(const std::vector<std::string>& row) {
  // The row has the version before the description while PackageInfo has them the other way round,
  // hence index 3 before index 2.
  return PackageInfo{parse_decimal_u64(row[4]), row[0], row[3], row[2], "tex"};
}

std::vector<std::vector<std::string>> tlmgr_info_installed(const fs::path& tlmgr, bool user_mode) {
  Command command = tool_command(tlmgr);
  if (user_mode) command.args.push_back("--usermode");
  for (const char* arg : {"info", "--only-installed", "--data", "name,category,cat-version,shortdesc,size"}) {
    command.args.push_back(arg);
  }
  // The limit holds for each call, so a managed list, which asks twice, can take up to twice as
  // long.
  Result<RunOutput> run =
      run_limited(command, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  std::vector<std::vector<std::string>> rows;
  if (!run || !run->success) return rows;
  for (std::string_view line : text_lines(run->output)) {
    // Warnings and other messages mixed into the output are dropped here, as long as they do not
    // split into five fields.
    if (auto row = split_info_fields(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

void sort_package_list(std::vector<PackageInfo>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const PackageInfo& a, const PackageInfo& b) { return a.name < b.name; });
}

std::optional<std::vector<PackageInfo>> list_packages_task(bool managed) {
  std::optional<std::string> search = tool_search_path();
  if (!search) return std::nullopt;
  std::optional<fs::path> tlmgr = find_in_path(*search, "tlmgr");
  if (!tlmgr) return std::nullopt;
  std::vector<PackageInfo> list;
  for (const auto& row : tlmgr_info_installed(*tlmgr, false)) {
    if (is_package_category(row)) list.push_back(parse_info_line(row));
  }
  if (managed) {
    for (const auto& row : tlmgr_info_installed(*tlmgr, true)) {
      // The list grows as the loop runs, so a name repeated within the user-mode answer is skipped
      // as well as one the installation already has.
      if (!is_package_category(row) || listed(list, row[0])) continue;
      PackageInfo info = parse_info_line(row);
      info.source = "user";
      list.push_back(std::move(info));
    }
    if (std::optional<std::string> home = tool_env_var("TEXMFHOME")) {
      for (const std::string& name : list_package_records(*home)) {
        if (listed(list, name)) continue;
        list.push_back(PackageInfo{record_bytes(*home, name), name, "", "", "user"});
      }
    }
  }
  sort_package_list(list);
  return list;
}

Reply handle_case_packages(AppState&, Request&) {
  bool managed = current_tool_env()->managed;
  std::optional<std::vector<PackageInfo>> list = list_packages_task(managed);
  nlohmann::json packages = nlohmann::json::array();
  if (list) {
    for (const PackageInfo& info : *list) {
      // An unknown size becomes JSON null, which keeps it apart from a real 0.
      packages.push_back({{"bytes", info.bytes ? nlohmann::json(*info.bytes) : nlohmann::json()},
                          {"desc", info.desc},
                          {"name", info.name},
                          {"source", info.source},
                          {"version", info.version}});
    }
  }
  // A missing tlmgr is not an error status: the reply is still 200, with "available" false and an
  // empty array.
  return json_reply(200, dump_json(nlohmann::json{{"available", list.has_value()},
                                                  {"packages", std::move(packages)}}));
}

}  // namespace quor
