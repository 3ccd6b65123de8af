// The records in which missing inputs travel from the detector and the package look-up to the
// build's "case.missing" and "compat.found" events, and the reading of TeX output as logical lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quor {

enum class MissingKind { File, Font, Tool };
enum class LookupState { Pending, Found, Absent, Unknown, Project };

// One entry of the "files" array of "case.missing".
struct MissingItem {
  std::string file;                   // file name, font name or "ghostscript"
  std::vector<std::string> neededBy;  // tool entry: the graphics that need the tool
  std::optional<std::string> package;
  std::optional<std::string> fontFile;
  std::optional<std::string> projectPath;
  MissingKind kind = MissingKind::File;
  LookupState lookup = LookupState::Pending;
};

// One place of the project's sources where a known compatibility fix applies.
struct CompatHit {
  std::string id;    // "combinedblfloats" or "cjkutf8"
  std::string file;  // project-relative, "/" separators
  uint32_t line = 0;
};

// What the missing-input detector found.
struct MissingInputs {
  std::vector<std::string> files;
  std::vector<std::string> hints;
  std::vector<MissingItem> items;
  std::vector<CompatHit> compat;
};

const char* missing_kind_name(MissingKind kind);
const char* lookup_state_name(LookupState state);

// The event form: "kind", "file", "lookup" always; "package", "fontFile", "projectPath" when
// present; "neededBy" when not empty.
nlohmann::json missing_item_json(const MissingItem& item);
nlohmann::json compat_hit_json(const CompatHit& hit);

// The logical lines of TeX output: split at "\n" (a "\r" before it dropped, no empty last line),
// and every line of exactly 79 characters joined with the line after it, since TeX breaks its
// output there. Characters are Unicode scalar values, not bytes.
std::vector<std::string> unwrap_log_lines(std::string_view text);

}  // namespace quor
