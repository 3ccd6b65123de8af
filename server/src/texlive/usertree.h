// What the user tree (TEXMFHOME of the tool environment) holds in packages, read from its two
// sources: the package database that tlmgr keeps in user mode (tlpkg/texlive.tlpdb below the
// tree) and the package records that direct container installs leave in the folder "packages"
// beside the tree. Nothing here writes, and nothing fails: missing or unreadable inputs read as
// empty.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "texlive/container.h"
#include "texlive/tltext.h"

namespace quor {

// One package of the user tree's database, in database order.
struct TlpdbPackage {
  std::string name;
  std::vector<std::string> files;  // run files relative to the tree ("RELOC/" removed), repeats kept
  std::vector<std::string> maps;   // font maps of its "execute addMap"/"addMixedMap" lines
};

// Relative file path of the user tree -> the package that owns it; one owner per path.
using FileOwners = std::map<std::string, std::string>;

// The kind ("Map" or "MixedMap") and map file name of a database line "execute add<Kind> <map>",
// the name trimmed of white space; none for any other line, other kinds and a kind without a
// following space.
std::optional<std::pair<std::string, std::string>> execute_add_map(std::string_view line);

// The packages of tlpkg/texlive.tlpdb below `user_tree`, without the "00texlive" bookkeeping
// entries. An absent, unreadable or non-UTF-8 file gives none.
std::vector<TlpdbPackage> parse_user_tlpdb(const std::filesystem::path& user_tree);

// The folder of the package records: "packages" in the parent folder of `user_tree` (taken as
// given), or inside `user_tree` when it has no parent (empty or a root).
std::filesystem::path package_record_dir(const std::filesystem::path& user_tree);

// The names of the package records (valid package names only), ascending in byte order.
std::vector<std::string> list_package_records(const std::filesystem::path& user_tree);

// The paths that packages of `user_tree` other than `package` name: those of the package records
// and those the tree's database lists (parse_user_tlpdb), other than `package`'s own.
std::set<std::string> files_of_other_packages(const std::filesystem::path& user_tree,
                                              std::string_view package);

// The owner of every file the database and the records of `user_tree` list: database packages
// first (an earlier package over a later one), then records in name order, never replacing an
// owner already set.
FileOwners user_tree_owners(const std::filesystem::path& user_tree);

// user_tree_owners of TEXMFHOME as the tool environment gives it; empty when it is unset.
FileOwners scan_user_tree_packages();

}  // namespace quor
