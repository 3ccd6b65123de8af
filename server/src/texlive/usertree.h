// What the user tree (TEXMFHOME of the tool environment) holds in packages, read from its two
// sources: the package database that tlmgr keeps in user mode (tlpkg/texlive.tlpdb below the
// tree) and the package records that direct container installs leave in the folder "packages"
// beside the tree. Nothing here writes. The listings do not fail: missing or unreadable inputs
// read as empty. What is about to delete files reads the database through read_user_tlpdb,
// which tells an absent database from one that cannot be read whole.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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

// What read_user_tlpdb meets in the database, package by package in database order; the
// "00texlive" bookkeeping entries are passed over. Any member may be left empty.
struct TlpdbSink {
  std::function<void(const std::string& package)> package;
  // A file of the package's runfiles, docfiles, srcfiles or binfiles: relative to the tree
  // ("RELOC/" removed), in its one spelling where it has one; `run` for a run file.
  std::function<void(const std::string& package, std::string&& file, bool run)> file;
  // A font map of an "execute addMap"/"addMixedMap" line.
  std::function<void(const std::string& package, std::string&& map)> map;
};

// The limit on one line of the database, which is read a line at a time.
inline constexpr size_t kTlpdbLineLimit = size_t{1} << 20;

// Reads tlpkg/texlive.tlpdb below `user_tree` once, a line at a time with bounded memory, and
// hands what it lists to `sink`. None when it was read whole or is absent (nothing is handed
// on); otherwise the message that names the database and why it cannot be read whole (not a
// regular file, longer than kStateFileLimit, a line longer than kTlpdbLineLimit, not UTF-8, a
// read error), and what was handed on before must not be relied on.
std::optional<std::string> read_user_tlpdb(const std::filesystem::path& user_tree,
                                           const TlpdbSink& sink);

// What one read of the database gives an operation that deletes files.
struct TlpdbView {
  std::vector<std::string> names;                           // database order
  std::vector<std::pair<std::string, std::string>> maps;    // package, font map; database order
  std::set<std::string> listed;                             // the candidates it lists, any group
  std::map<std::string, std::vector<std::string>> files;    // every file of the packages asked for
};
// read_user_tlpdb into a TlpdbView: which of `candidates` the database lists, and the files of
// the packages `packages` names; the message when it cannot be read whole.
std::variant<TlpdbView, std::string> read_tlpdb_view(const std::filesystem::path& user_tree,
                                                     const std::set<std::string>& candidates,
                                                     const std::set<std::string>& packages = {});

// The packages of tlpkg/texlive.tlpdb below `user_tree` with their run files and maps, without
// the "00texlive" bookkeeping entries. An absent or unreadable file gives none.
std::vector<TlpdbPackage> parse_user_tlpdb(const std::filesystem::path& user_tree);

// The folder of the package records: "packages" in the parent folder of `user_tree` (taken as
// given), or inside `user_tree` when it has no parent (empty or a root).
std::filesystem::path package_record_dir(const std::filesystem::path& user_tree);

// The names of the package records (valid package names only), ascending in byte order. Only a
// regular file at packages/<name>.json is a record: a folder or a link there is none.
std::vector<std::string> list_package_records(const std::filesystem::path& user_tree);

// The paths that packages of `user_tree` other than `package` name: those of the package records
// and every file group the tree's database lists, other than `package`'s own. An unreadable
// database lists none.
std::set<std::string> files_of_other_packages(const std::filesystem::path& user_tree,
                                              std::string_view package);

// For each path of `candidates`, the names of the package records of `user_tree` that list it
// (with `complete_only`, the completed records only); each record read once.
std::map<std::string, std::set<std::string>> record_claims(
    const std::filesystem::path& user_tree, const std::set<std::string>& candidates,
    bool complete_only = false);

// The owner of every file the database and the records of `user_tree` list: database packages
// first (an earlier package over a later one), then records in name order, never replacing an
// owner already set.
FileOwners user_tree_owners(const std::filesystem::path& user_tree);

// user_tree_owners of TEXMFHOME as the tool environment gives it; empty when it is unset.
FileOwners scan_user_tree_packages();

}  // namespace quor
