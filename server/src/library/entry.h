// The main file of a project (its entry): the stored preference when it is usable, else the
// first answer of a fixed order of rules (main.tex, 00README.json, the document classes of the
// top-level .tex files).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

struct AppState;
struct Project;

// Whether the last component of `path` is an ordinary name whose extension is "tex" in any ASCII
// letter case; a name whose only "." is its first character has no extension (".tex" fails).
bool is_tex_path(std::string_view path);

// The class named by the first `\documentclass[opts]{class}` of `source` that gives a non-empty
// class, after TeX comments are removed; only the first 32 KiB of comment-stripped text are
// examined. None when there is no such command.
std::optional<std::string> documentclass_name(std::string_view source);

// Names (invalid UTF-8 replaced) of the regular files directly in `root` (links followed) that
// pass is_tex_path, in directory order; empty when the folder cannot be listed.
std::vector<std::string> top_level_tex_names(const std::filesystem::path& root);

// The detected main file, a bare name in `root`, or none: "main.tex" when it is a regular file;
// else the "toplevel" source of 00README.json; else the first top-level .tex file in byte order
// with a real document class, then one with any class (standalone, subfiles), then any.
std::optional<std::string> detect_entry(const std::filesystem::path& root);

// `preferred`, normalised, when it is a .tex path inside `root` naming a regular file; else
// detect_entry(root). The class of a preferred entry is not examined.
std::optional<std::string> pick_entry(const std::filesystem::path& root,
                                      const std::optional<std::string>& preferred);

// The entry in effect for `project`: detect_entry for a template preview, else pick_entry with
// the entry stored in its preferences. `state` provides the preferences folder.
std::optional<std::string> project_entry(AppState& state, const Project& project);

// Whether `rel` names a compilable main document inside `root`: a .tex path passing
// safe_project_path, a regular UTF-8 file, with a document class other than standalone and
// subfiles.
bool is_main_document(const std::filesystem::path& root, std::string_view rel);

}  // namespace quor
