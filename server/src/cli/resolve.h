// What build and inspect decide before compiling, the same way the desktop application does:
// the project folder, its entry and the LaTeX program with the reason for it. Nothing here
// writes a file; every failure is a CliError with exit 2.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/context.h"
#include "cli/output.h"
#include "library/prefs.h"
#include "tex/engine.h"

namespace quor {

// The project folder (canonical) and the entry named by a file argument (its bare name).
struct ProjectLocation {
  std::filesystem::path folder;
  std::optional<std::string> entry;
};

// The engine decision: the program to run, notes for "warnings", the reason, and the catalogue
// id of an engine that would provide a wanted but missing program (built-in TeX only).
struct CliEngineChoice {
  std::string program;
  std::vector<std::string> warnings;
  std::string reason;
  std::optional<std::string> install_engine;
};

// The folder of `arg` (default "."), or of the regular file it names, which then becomes the
// entry. "project.notFound" when it is no folder.
std::variant<ProjectLocation, CliError> resolve_project_arg(const CliContext& ctx,
                                                            const std::optional<std::string>& arg);

// The explicit entry when it is a regular file inside the project ("build.noEntry" otherwise),
// else the desktop's saved entry or the detected one ("build.noTex" when there is none).
std::variant<std::string, CliError> resolve_entry(const CliContext& ctx,
                                                  const std::filesystem::path& project,
                                                  const std::optional<std::string>& entry);

// The desktop application's preferences of a folder: through its id below the library, else
// through "folders.json"; none when the folder is neither.
std::optional<ProjectPrefs> app_project_id(const CliContext& ctx,
                                           const std::filesystem::path& project);

// The program for `compiler` ("xelatex", "tectonic" or "mock") and `engine_arg` ("auto" or one
// of the five program names); "engine.unknown" for anything else.
std::variant<CliEngineChoice, CliError> choose_cli_engine(const CliContext& ctx,
                                                          const std::filesystem::path& project,
                                                          std::string_view entry,
                                                          std::string_view compiler,
                                                          std::string_view engine_arg);

// Why a detection chose its engine, for people.
std::string engine_reason_text(std::string_view entry, const Detection& detection);

// The project's .tex files (exact lower-case extension), relative, in the project tree order.
std::vector<std::string> list_tex_files(const std::filesystem::path& project);

}  // namespace quor
