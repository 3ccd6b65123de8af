// The package inventory: the TeX Live packages of the installation in use and, while the built-in
// TeX Live is in use, those added to the user tree by tlmgr in user mode or by direct container
// installs, merged without repeats and sorted by name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// One installed package.
struct PackageInfo {
  std::optional<uint64_t> bytes;  // tlmgr's size, or the sum of a record's files; none: unknown
  std::string name;
  std::string desc;     // tlmgr's shortdesc; empty for record packages
  std::string version;  // tlmgr's cat-version; empty when none and for record packages
  std::string source;   // "tex" (the installation) or "user" (the user tree)
};

// The fields of one line of "tlmgr info --data": double-quoted fields may hold commas, a doubled
// quote or a backslash-quote stands for one quote. None unless the line has exactly five fields.
std::optional<std::vector<std::string>> split_info_fields(std::string_view line);

// Rows of packages proper: no "." in the name, category "Package" or "TLCore".
bool is_package_category(const std::vector<std::string>& row);

// The entry of a row (name, category, cat-version, shortdesc, size) with source "tex"; the size
// counts only as an optional "+" and decimal digits fitting 64 bits.
PackageInfo parse_info_line(const std::vector<std::string>& row);

// The rows tlmgr (at `tlmgr`, run in the tool environment for at most 30 s) prints for its
// installed packages, in user mode when asked; none when it cannot run or fails.
std::vector<std::vector<std::string>> tlmgr_info_installed(const std::filesystem::path& tlmgr,
                                                           bool user_mode);

// Stable sort by name as bytes.
void sort_package_list(std::vector<PackageInfo>& list);

// The whole list; none when tlmgr is not on the tool search path. `managed` adds the user tree's
// packages: tlmgr's user-mode list, then the package records of TEXMFHOME.
std::optional<std::vector<PackageInfo>> list_packages_task(bool managed);

// GET /api/case/packages: {"available", "packages"}.
Reply handle_case_packages(AppState& state, Request& request);

}  // namespace quor
