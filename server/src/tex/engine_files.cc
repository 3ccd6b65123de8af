#include "tex/engine_files.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/beneath.h"
#include "core/runner.h"
#include "core/toolenv.h"
#include "texlive/fontmaps.h"
#include "texlive/tools.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// A recorded path as a tree it lies in and its "/"-separated path below that tree.
struct InTree {
  fs::path tree;
  std::string rel;
};

// Whether any component of `p` is "..": such a path is never taken apart lexically, since a link
// before the ".." would make the lexical answer wrong.
bool has_dot_dot(const fs::path& p) {
  for (const fs::path& part : p) {
    if (part == "..") return true;
  }
  return false;
}

// The tree of `trees` that `p` lies strictly inside, compared component by component with the
// tree as written and in its canonical form. None for a relative path, one with "..", or one
// outside every tree. Links below the tree are judged later, when the path is opened beneath it.
std::optional<InTree> locate_in_trees(const fs::path& p, const std::vector<fs::path>& trees) {
  if (!p.is_absolute() || has_dot_dot(p)) return std::nullopt;
  fs::path normal = p.lexically_normal();
  for (const fs::path& tree : trees) {
    if (tree.empty() || !tree.is_absolute()) continue;
    std::error_code ec;
    std::vector<fs::path> forms = {tree.lexically_normal()};
    if (fs::path canonical = fs::canonical(tree, ec); !ec) forms.push_back(canonical);
    for (const fs::path& form : forms) {
      fs::path rel = normal.lexically_relative(form);
      if (rel.empty() || rel == "." || has_dot_dot(rel)) continue;
      std::string text = rel.generic_string();
      while (!text.empty() && text.back() == '/') text.pop_back();
      if (text.empty()) continue;
      return InTree{form, text};
    }
  }
  return std::nullopt;
}

// Deletes the item `rel` beneath the open folder `root` (a folder with AT_REMOVEDIR, which
// succeeds only when it is empty). The error of the open or of the deletion.
std::error_code unlink_beneath(int root, const std::string& rel, int flags) {
  BeneathItem item;
  if (std::error_code ec = open_parent_beneath(root, rel, item)) return ec;
  if (::unlinkat(item.parent.get(), item.name.c_str(), flags) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

// Deletes one recorded file of a tree, then its folders upward while they are empty, up to but
// not including the tree itself. False when the path would lead out of the tree.
bool remove_tree_file(const InTree& where) {
  UniqueFd root;
  if (open_folder(where.tree, root)) return true;  // the tree is gone: nothing of it to delete
  std::error_code ec = unlink_beneath(root.get(), where.rel, 0);
  if (ec == std::errc::cross_device_link) return false;
  std::string folder = where.rel;
  for (;;) {
    size_t slash = folder.rfind('/');
    if (slash == std::string::npos) break;
    folder.resize(slash);
    if (unlink_beneath(root.get(), folder, AT_REMOVEDIR)) break;
  }
  return true;
}

// Whether `name` is one plain file name: not empty, no "/", not "." or "..".
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::vector<std::string> remove_engine_files(const BuiltinTex& builtin,
                                             const Manifest& manifest) {
  std::vector<std::string> refused;
  UniqueFd engine;
  bool engine_open = !builtin.engine_dir.empty() && !open_folder(builtin.engine_dir, engine);
  for (const std::string& name : manifest.bins) {
    if (!plain_name(name) || !plain_name(builtin.platform)) {
      refused.push_back(name);
      continue;
    }
    if (!engine_open) continue;
    std::error_code ec = unlink_beneath(engine.get(), "bin/" + builtin.platform + "/" + name, 0);
    if (ec == std::errc::cross_device_link) refused.push_back(name);
  }
  const std::vector<fs::path> trees = {builtin.texmf_home, builtin.texmf_var};
  for (const std::vector<fs::path>* list : {&manifest.runfiles, &manifest.formats}) {
    for (const fs::path& p : *list) {
      std::optional<InTree> where = locate_in_trees(p, trees);
      if (!where || !remove_tree_file(*where)) refused.push_back(p.string());
    }
  }
  return refused;
}

std::optional<EngineError> run_updmap(const fs::path& updmap,
                                      std::chrono::steady_clock::time_point deadline,
                                      const std::vector<std::string>& args) {
  Command command = tool_command(updmap);
  command.args = args;
  Result<RunOutput> run = run_limited(command, deadline);
  if (!run) {
    return engine_error("engines.installFailed",
                        "无法运行 updmap-user：" + start_error_text(run.fail()));
  }
  if (run->success) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
  return engine_error("engines.installFailed",
                      "updmap-user " + joined + " 失败：" + tail_lines(run->output, 10));
}

std::optional<EngineError> set_kanji_maps(const std::vector<std::string>& maps, bool enable,
                                          std::chrono::steady_clock::time_point deadline) {
  std::optional<std::string> search = tool_search_path();
  std::optional<fs::path> updmap = search ? find_in_path(*search, "updmap-user") : std::nullopt;
  if (!updmap) return engine_error("engines.installFailed", "找不到 updmap-user");
  for (const std::string& map : maps) {
    std::vector<std::string> args = enable
                                        ? std::vector<std::string>{"--nomkmap", "--enable",
                                                                   "KanjiMap=" + map}
                                        : std::vector<std::string>{"--nomkmap", "--disable", map};
    if (auto error = run_updmap(*updmap, deadline, args)) return error;
  }
  if (enable) {
    if (find_in_path(*search, "kpsewhich") && !haranoaji_found()) {
      std::vector<std::string> args = {"--nomkmap", "--setoption", "jaEmbed", "noEmbed"};
      if (auto error = run_updmap(*updmap, deadline, args)) return error;
    }
  }
  return run_updmap(*updmap, deadline, {});
}

}  // namespace quor
