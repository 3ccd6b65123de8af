/*
 * Brings updmap's configuration in line with the maps that the packages in the TEXMFHOME tree
 * declare. The database and both configurations are read first and the unlisted maps queued; only
 * then does updmap-user run, for the embedding option if needed, for each queued map, and once
 * without arguments to regenerate. The first run that fails ends the sequence, and its message
 * becomes the outcome.
 */
#include "texlive/fontmaps.h"
#include "texlive/tools.h"

#include <algorithm>
#include <utility>

#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/toolenv.h"
#include "texlive/lookup.h"
#include "texlive/usertree.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr size_t kOutputTail = 10;


// Runs updmap-user (found at `program`) with `args` under the deadline: none on success, else the
// failure message built from `failed_prefix` and the output's last lines.
std::optional<std::string> run_updmap(const fs::path& program, std::vector<std::string> args,
                                      std::chrono::steady_clock::time_point deadline,
                                      const std::string& failed_prefix) {
  Command command = tool_command(program);
  command.args = std::move(args);
  Result<RunOutput> run = run_limited(command, deadline);
  // Without a run result there is no output to quote; a run that reports failure gives the prefix
  // of its step and its last 10 lines.
  if (!run) return updmap_failed(run.fail());
  if (!run->success) return failed_prefix + tail_lines(run->output, kOutputTail);
  return std::nullopt;
}

// Whether a configuration line is exactly the two words "jaEmbed" and "noEmbed".
bool says_no_embed(std::string_view text) {
  for (std::string_view line : text_lines(text)) {
    std::vector<std::string_view> words = split_white_space(line);
    // Leading blanks and tabs do not matter, but any further word does: "jaEmbed noEmbed #x" has
    // three words and does not count.
    if (words.size() == 2 && words[0] == "jaEmbed" && words[1] == "noEmbed") return true;
  }
  return false;
}

}  // namespace

bool haranoaji_found() { return !kpsewhich_probe({"HaranoAjiMincho-Regular.otf"}).empty(); }

std::vector<std::string> read_updmap_cfg(const std::vector<std::optional<std::string>>& roots) {
  std::vector<std::string> texts;
  for (const std::optional<std::string>& root : roots) {
    if (!root) continue;
    std::optional<std::string> text = read_file_bytes(fs::path(*root) / "web2c" / "updmap.cfg");
    if (text && is_valid_utf8(*text)) texts.push_back(std::move(*text));
  }
  return texts;
}

std::vector<std::string> listed_map_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view line : text_lines(text)) {
    std::vector<std::string_view> parts = split_white_space(line);
    if (parts.size() >= 2) words.emplace_back(parts[1]);
  }
  return words;
}

std::string updmap_failed(const Fail& start_failure) {
  return "无法运行 updmap-user：" + start_error_text(start_failure);
}

FontMapsOutcome setup_case_font_maps() {
  std::optional<std::string> home = tool_env_var("TEXMFHOME");
  if (!home) return std::string("没有设置 TEXMFHOME");
  std::string database =
      read_file_bytes(fs::path(*home) / "tlpkg" / "texlive.tlpdb").value_or(std::string());
  // An unreadable database counts as empty: no map is queued, yet the embedding may still be
  // switched.
  if (!is_valid_utf8(database)) database.clear();
  std::string config;
  for (const std::string& text : read_updmap_cfg({home, tool_env_var("TEXMFCONFIG")})) {
    // Keeps the last line of one file apart from the first line of the next when the former lacks
    // a final newline.
    if (!config.empty()) config += '\n';
    config += text;
  }
  std::vector<std::string> listed = listed_map_words(config);

  std::vector<std::pair<std::string, std::string>> to_enable;  // kind, map
  for (std::string_view line : text_lines(database)) {
    std::optional<std::pair<std::string, std::string>> map = execute_add_map(line);
    if (!map) continue;
    if (std::find(listed.begin(), listed.end(), map->second) != listed.end()) continue;
    // Compared by map name alone, so the first declaration decides the kind: MixedMap first.map
    // stays so when Map first.map follows.
    bool queued = std::any_of(to_enable.begin(), to_enable.end(),
                              [&](const auto& pair) { return pair.second == map->second; });
    if (!queued) to_enable.push_back(std::move(*map));
  }

  // One point in time for all updmap-user runs: a slow run leaves less for the later ones.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool switch_embedding = says_no_embed(config) && haranoaji_found();
  // Returning before the search means a missing updmap-user is no failure when there is nothing to
  // do.
  if (to_enable.empty() && !switch_embedding) return 0u;

  std::optional<std::string> search = tool_search_path();
  std::optional<fs::path> updmap = search ? find_in_path(*search, "updmap-user") : std::nullopt;
  if (!updmap) return std::string("找不到 updmap-user");
  if (switch_embedding) {
    if (auto failure = run_updmap(*updmap, {"--nomkmap", "--setoption", "jaEmbed", "haranoaji"},
                                  deadline, "日文字体改回嵌入原ノ味失败：")) {
      return *failure;
    }
  }
  // --nomkmap puts off the rebuilding, so many maps cost one regeneration, done by the run without
  // arguments below.
  for (const auto& [kind, map] : to_enable) {
    if (auto failure = run_updmap(*updmap, {"--nomkmap", "--enable", kind + "=" + map}, deadline,
                                  "登记 " + map + " 失败：")) {
      return *failure;
    }
  }
  if (auto failure = run_updmap(*updmap, {}, deadline, "生成字体映射失败：")) return *failure;
  // Counts maps only: switching the embedding alone gives 0 although updmap-user ran.
  return static_cast<unsigned>(to_enable.size());
}

}  // namespace quor
