/*
 * Turns command-line arguments into a project folder, an entry file and a LaTeX program with a
 * readable reason. resolve_project_arg yields a canonical folder, and app_project_id depends on
 * that form because it compares paths for equality with the canonical library and listed folders.
 * resolve_entry and choose_cli_engine both consult the preferences found that way before they fall
 * back on the sources. The entry has to be settled before the engine, since detection reads it.
 */
#include "cli/resolve.h"

#include <unistd.h>

#include "cli/output.h"
#include "core/datadir.h"
#include "core/folders.h"
#include "core/paths.h"
#include "core/toolenv.h"
#include "library/entry.h"
#include "library/walk.h"
#include "tex/engines.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEngineList = "auto、pdflatex、xelatex、lualatex、platex、uplatex";

// The path joined to the current folder when relative (a leading "." dropped), not resolved.
std::string absolute_form(const fs::path& path) {
  if (path.is_absolute()) return lossy_utf8(path.string());
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // Without a readable current folder the path is shown as it was given.
  if (ec) return lossy_utf8(path.string());
  fs::path rel;
  bool first = true;
  // In /home/u, "./a/b" becomes /home/u/a/b and "." becomes /home/u. Only a leading "." is
  // dropped; ".." parts stay, as this form is meant for messages.
  for (const fs::path& part : path) {
    if (first && part == ".") {
      first = false;
      continue;
    }
    first = false;
    rel /= part;
  }
  return lossy_utf8((rel.empty() ? cwd : cwd / rel).string());
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::variant<ProjectLocation, CliError> resolve_project_arg(const CliContext& ctx,
                                                            const std::optional<std::string>& arg) {
  std::string text = arg.value_or(".");
  fs::path path(text);
  std::string_view last = last_path_component(text);
  fs::path candidate = path;
  std::optional<std::string> entry;
  std::error_code ec;
  // For papers/a.tex the folder is papers and the entry a.tex. A bare a.tex has an empty parent,
  // which canonical could not resolve, so "." takes its place.
  if (!last.empty() && last != "." && last != ".." && fs::is_regular_file(path, ec)) {
    candidate = path.parent_path();
    if (candidate.empty()) candidate = ".";
    entry = lossy_utf8(path.filename().string());
  }
  // canonical fails for a path that does not exist, so a missing folder and a path that is no
  // folder both end in the errors below.
  fs::path folder = fs::canonical(candidate, ec);
  if (!ec && fs::is_directory(folder, ec)) return ProjectLocation{folder, entry};
  // An argument ending in .tex is taken as meant for a file, so the message names a file and does
  // not suggest creating a project of that name.
  if (text.size() >= 4 && ends_with(text, ".tex")) {
    return cli_error("project.notFound", "找不到文件 " + absolute_form(path), std::nullopt, 2);
  }
  return cli_error("project.notFound", "找不到项目目录 " + absolute_form(candidate),
                   "检查路径；要新建就用 " + ctx.program + " new " + shell_quote(text), 2);
}

std::variant<std::string, CliError> resolve_entry(const CliContext& ctx, const fs::path& project,
                                                  const std::optional<std::string>& entry) {
  // An explicit entry that fails the checks is an error; it is not replaced by a saved or detected
  // one.
  if (entry) {
    Result<fs::path> safe = safe_project_path(project, *entry);
    std::error_code ec;
    if (safe && fs::is_regular_file(*safe, ec)) return normalize_rel_path(*entry);
    return cli_error("build.noEntry", lossy_utf8(project.string()) + " 里没有 " + *entry,
                     std::nullopt, 2);
  }
  std::optional<ProjectPrefs> prefs = app_project_id(ctx, project);
  std::optional<std::string> picked =
      pick_entry(project, prefs ? prefs->entry : std::optional<std::string>());
  if (picked) return *picked;
  return cli_error("build.noTex", lossy_utf8(project.string()) + " 里没有 .tex 文件",
                   "确认目录对不对；入口不在根目录就用 --entry 指定", 2);
}

// Expects a canonical `project`. The library folder itself is no project and gives none. Below it
// the id is the first path component, so <library>/thesis/ch1 gives "thesis", and the folder list
// is not consulted. When the library cannot be resolved, the list is still searched.
std::optional<ProjectPrefs> app_project_id(const CliContext& ctx, const fs::path& project) {
  std::optional<std::string> id;
  std::error_code ec;
  fs::path library = fs::canonical(cli_library_dir(ctx), ec);
  bool under_library = false;
  if (!ec) {
    if (project == library) return std::nullopt;
    if (path_within(library, project)) {
      under_library = true;
      fs::path rel = project.lexically_relative(library);
      if (!rel.empty()) id = lossy_utf8(rel.begin()->string());
    }
  }
  if (!under_library) {
    FolderList list = load_folders(data_dir() / "folders.json");
    for (const Folder& folder : list.folders) {
      // A listed folder that cannot be resolved, for example because it was deleted, is passed
      // over and the search goes on.
      fs::path canonical = fs::canonical(folder.path, ec);
      if (!ec && canonical == project) {
        id = folder.id;
        break;
      }
    }
  }
  if (!id) return std::nullopt;
  return read_project_prefs(data_dir() / "projects", *id);
}

std::string engine_reason_text(std::string_view entry, const Detection& detection) {
  switch (detection.kind) {
    case DetectionKind::magic:
      return std::string(entry) + " 里写了 % !TEX program";
    case DetectionKind::latexmkrc:
      return "项目里的 latexmkrc 指定了";
    case DetectionKind::arxiv:
      return "arXiv 的 00README 指定了";
    case DetectionKind::preamble:
      break;
  }
  // Reached only for the preamble kind, the one case that uses `detail`.
  return "导言区用了 " + detection.detail;
}

// A compiler other than "xelatex" settles the matter at once, and engine_arg is not even checked.
// Otherwise "auto" tries the saved engine, then detection, then pdflatex, while a name is taken as
// given. A wanted program that is missing is no error: the choice falls back to xelatex with a
// warning.
std::variant<CliEngineChoice, CliError> choose_cli_engine(const CliContext& ctx,
                                                          const fs::path& project,
                                                          std::string_view entry,
                                                          std::string_view compiler,
                                                          std::string_view engine_arg) {
  if (compiler != "xelatex") {
    return CliEngineChoice{std::string(compiler), {}, "这台机器只有 " + std::string(compiler),
                           std::nullopt};
  }
  enum class Source { saved, detected, default_ } source = Source::default_;
  Engine engine = Engine::pdflatex;
  std::optional<Detection> detection;
  if (engine_arg == "auto") {
    std::optional<ProjectPrefs> prefs = app_project_id(ctx, project);
    std::optional<Engine> saved;
    // A saved name that does not parse leaves `saved` empty, so detection still gets its turn.
    if (prefs && prefs->engine) saved = parse_engine_name(*prefs->engine);
    if (saved) {
      engine = *saved;
      source = Source::saved;
    } else if ((detection = detect_engine(project, entry))) {
      engine = detection->engine;
      source = Source::detected;
    }
  } else {
    std::optional<Engine> named = parse_engine_name(engine_arg);
    // The parsed engine must give back exactly the same name, so another spelling that happens to
    // parse is refused as well.
    if (!named || engine_name(*named) != engine_arg) {
      return cli_error("engine.unknown", "--engine 不认识 " + std::string(engine_arg),
                       "可选：" + std::string(kEngineList) + "、mock", 2);
    }
    engine = *named;
    // Shares the value with a saved preference; the reason below tells the two apart by whether
    // engine_arg is "auto".
    source = Source::saved;
  }
  std::string wanted(engine_name(engine));
  // Only compiler "xelatex" gets this far, so xelatex is taken as present and the search path is
  // not read for it.
  bool found = engine == Engine::xelatex;
  if (!found) {
    std::optional<std::string> list = tool_search_path();
    found = list && find_in_path(*list, wanted);
  }
  if (found) {
    std::string reason;
    if (source == Source::saved) {
      reason = engine_arg == "auto" ? "在澄笺里给这个项目选过" : "--engine 指定";
    } else if (source == Source::detected) {
      reason = engine_reason_text(entry, *detection);
    } else {
      reason = "源码里看不出来，按默认";
    }
    return CliEngineChoice{wanted, {}, reason, std::nullopt};
  }
  std::string suffix =
      source == Source::detected ? "（" + engine_reason_text(entry, *detection) + "）" : "";
  std::string install_hint;
  std::optional<std::string> install_engine;
  // install_engine is set only when a spec provides the program and the tool environment is
  // managed; otherwise the hint points to tlmgr and the field stays empty. With lualatex wanted
  // but missing, the result runs xelatex and gives "要的 lualatex 没装" as its reason.
  const EngineSpec* spec = engine_spec_for_program(wanted);
  if (spec && current_tool_env()->managed) {
    install_hint = ctx.program + " install --engine " + spec->id + "，或编译时加 --install";
    install_engine = spec->id;
  } else {
    install_hint = "用 tlmgr 装上 " + wanted + " 所在的引擎";
  }
  return CliEngineChoice{
      "xelatex",
      {"这个项目要用 " + wanted + suffix + "，本机没装，先用 xelatex 试编；装上它：" + install_hint},
      "要的 " + wanted + " 没装",
      install_engine};
}

std::vector<std::string> list_tex_files(const fs::path& project) {
  std::vector<TreeEntry> entries;
  walk_project_files(project, project, entries, 0);
  sort_tree_entries(entries);
  std::vector<std::string> files;
  for (const TreeEntry& entry : entries) {
    // A folder whose name ends in .tex is left out by the `dir` test.
    if (!entry.dir && ends_with(entry.path, ".tex")) files.push_back(entry.path);
  }
  return files;
}

}  // namespace quor
