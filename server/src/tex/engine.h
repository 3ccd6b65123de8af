// The engine of a project: the five LaTeX engines and their names, the detection that reads a
// project's main file and configuration files to find the engine it was written for, and the
// choice that the compile job runs (saved preference, else detection, else a default, with
// xelatex standing in for an engine that is not installed).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;
struct Project;

enum class Engine { pdflatex = 0, xelatex = 1, lualatex = 2, platex = 3, uplatex = 4 };

// The program name, which is also the engine's name in JSON, preferences and events.
std::string_view engine_name(Engine engine);

// The engine a spelling names: trimmed, ASCII letters lowered, then one of pdflatex, pdftex,
// latex, xelatex, xetex, lualatex, luatex, lualatexmk, platex, ptex, uplatex, uptex. None else.
std::optional<Engine> parse_engine_name(std::string_view text);

enum class DetectionKind { magic, latexmkrc, arxiv, preamble };

// The evidence that named a project's engine.
struct Detection {
  DetectionKind kind = DetectionKind::preamble;
  std::string detail;  // only for preamble: the package, class or command that decided
  Engine engine = Engine::pdflatex;
  bool operator==(const Detection&) const = default;
};

// Reads the main file `entry` below `root` (the project's canonical folder) and, in this order,
// its magic comment, latexmkrc (or .latexmkrc), 00README.json and preamble. None when no stage
// names an engine, and at once when the main file cannot be read as UTF-8. Only reads files.
std::optional<Detection> detect_engine(const std::filesystem::path& root, std::string_view entry);

// {"kind": ...} and, for preamble, "detail"; keys sorted.
nlohmann::json write_engine_reason(const Detection& detection);

// Every line that is empty or begins with "%" becomes empty; every other line is cut at its
// first "%" not directly preceded by "\". Every line is followed by "\n".
std::string remove_comments(std::string_view text);

// The trimmed text between the first "{" at or after the first occurrence of `command` and the
// next "}"; none when missing, empty, or holding "\" or "/".
std::optional<std::string> command_argument(std::string_view text, std::string_view command);

// Where the engine of a choice came from.
enum class EngineSource { user, detected, default_, missing };

// The engine to run for one project at one moment. For `missing` the engine is xelatex,
// `wanted` the engine the other sources chose and `detection` the detection that chose it (none
// when a preference or the default did).
struct EngineChoice {
  Engine engine = Engine::xelatex;
  EngineSource source = EngineSource::default_;
  std::optional<Detection> detection;  // source detected, or missing after a detection
  std::optional<Engine> wanted;        // only for missing
};

// The engine a compile of `project` with main file `entry` runs; none exactly when the service
// compiler is not "xelatex". Reads the preferences, detects and looks for the program afresh.
std::optional<EngineChoice> choose_engine(AppState& state, const Project& project,
                                          std::string_view entry);

// The engine reply of GET /api/p/:id/engine for `id`, or 404 "project.notFound".
Reply engine_choice_json(AppState& state, std::string_view id);

// GET /api/p/:id/engine.
Reply handle_project_engine(AppState& state, Request& request);

// PUT /api/p/:id/engine, body EngineBody {"mode"}: "auto" clears the saved engine; otherwise the
// mode must be exactly an engine's name (400 "engine.unknown"). Answers as GET does.
Reply handle_set_project_engine(AppState& state, Request& request);

// The service compiler: "mock", "xelatex" and "tectonic" unchanged; anything else "xelatex" when
// xelatex is on the tool search path, else "tectonic" when that is, else "mock".
std::string resolve_compiler(std::string_view name);

}  // namespace quor
