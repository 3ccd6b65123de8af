#include "texlive/usertree.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/toolenv.h"

namespace quor {

namespace fs = std::filesystem;

std::optional<std::pair<std::string, std::string>> execute_add_map(std::string_view line) {
  constexpr std::string_view kPrefix = "execute add";
  if (line.size() < kPrefix.size() || !line.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = line.substr(kPrefix.size());
  size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view kind = rest.substr(0, space);
  if (kind != "Map" && kind != "MixedMap") return std::nullopt;
  return std::make_pair(std::string(kind), std::string(trim_white_space(rest.substr(space + 1))));
}

std::vector<TlpdbPackage> parse_user_tlpdb(const fs::path& user_tree) {
  std::string text = read_file_bytes(user_tree / "tlpkg" / "texlive.tlpdb").value_or("");
  if (!is_valid_utf8(text)) text.clear();
  std::vector<TlpdbPackage> packages;
  bool runfiles = false;
  for (std::string_view line : text_lines(text)) {
    if (line.starts_with("name ")) {
      packages.push_back(TlpdbPackage{std::string(trim_white_space(line.substr(5))), {}, {}});
      runfiles = false;
      continue;
    }
    if (packages.empty()) continue;
    TlpdbPackage& current = packages.back();
    if (line.starts_with("runfiles")) {
      runfiles = true;
    } else if (line.empty()) {
      runfiles = false;
    } else if (line.starts_with(' ') && runfiles) {
      std::vector<std::string_view> words = split_white_space(line.substr(1));
      if (words.empty()) continue;
      std::string_view file = words.front();
      while (file.starts_with("RELOC/")) file.remove_prefix(6);
      std::optional<std::string> form = canonical_relative_form(file);
      current.files.push_back(form ? std::move(*form) : std::string(file));
    } else {
      runfiles = false;
      if (auto map = execute_add_map(line)) current.maps.push_back(std::move(map->second));
    }
  }
  std::erase_if(packages, [](const TlpdbPackage& p) { return p.name.starts_with("00texlive"); });
  return packages;
}

fs::path package_record_dir(const fs::path& user_tree) {
  std::string text = user_tree.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty() || text == "/") return user_tree / "packages";
  return fs::path(text).parent_path() / "packages";
}

std::vector<std::string> list_package_records(const fs::path& user_tree) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator listing(package_record_dir(user_tree), ec);
  if (ec) return names;
  for (auto it = listing; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string file = it->path().filename().native();
    if (!is_valid_utf8(file) || file.size() < 5 || !file.ends_with(".json")) continue;
    std::string name = file.substr(0, file.size() - 5);
    if (valid_package_name(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::set<std::string> files_of_other_packages(const fs::path& user_tree, std::string_view package) {
  std::set<std::string> files;
  for (const TlpdbPackage& listed : parse_user_tlpdb(user_tree)) {
    if (listed.name != package) files.insert(listed.files.begin(), listed.files.end());
  }
  for (const std::string& name : list_package_records(user_tree)) {
    if (name == package) continue;
    std::optional<std::vector<std::string>> listed = read_package_record(user_tree, name);
    if (listed) files.insert(listed->begin(), listed->end());
  }
  return files;
}

FileOwners user_tree_owners(const fs::path& user_tree) {
  FileOwners owners;
  for (const TlpdbPackage& package : parse_user_tlpdb(user_tree)) {
    for (const std::string& file : package.files) owners.emplace(file, package.name);
  }
  for (const std::string& name : list_package_records(user_tree)) {
    std::optional<std::vector<std::string>> files = read_package_record(user_tree, name);
    if (!files) continue;
    for (const std::string& file : *files) owners.emplace(file, name);
  }
  return owners;
}

FileOwners scan_user_tree_packages() {
  std::optional<std::string> home = tool_env_var("TEXMFHOME");
  if (!home) return {};
  return user_tree_owners(*home);
}

}  // namespace quor
