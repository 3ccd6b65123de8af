/*
 * Works out from the table of rows which walls a child must have, and turns sets of walls into
 * text and back. walls_for joins the needs of a row with what the kernel offers; walls_text writes
 * the resulting set as an argument, walls_of_text reads it back, and walls_fit_row checks a set
 * against its row without asking the kernel. kAllWalls and kWords are matched by index, so a new
 * wall needs an entry in both and a case in the switches.
 */
#include "core/walls.h"

#include <iterator>

#include "core/landlock.h"
#include "core/runner.h"

namespace quor {

namespace {

constexpr Wall kAllWalls[] = {Wall::kOwnTree, Wall::kLandlock, Wall::kCallFilter};

// The short words of walls_text, in the order of kAllWalls.
constexpr std::string_view kWords[] = {"tree", "landlock", "filter"};

Need need_of(const WallRow& row, Wall wall) {
  switch (wall) {
    case Wall::kOwnTree:
      return row.own_tree;
    case Wall::kLandlock:
      return row.landlock;
    case Wall::kCallFilter:
      return row.call_filter;
  }
  return Need::kNo;
}

// The walls that hold back writes; the call filter alone does not count as one.
constexpr Walls kWriteWalls = Wall::kOwnTree | Wall::kLandlock;

}  // namespace

const WallRow& wall_row(ChildKind kind) {
  for (const WallRow& row : kWallRows) {
    if (row.kind == kind) return row;
  }
  // A kind without a row would get the unpacking row, so a new kind needs a row of its own.
  return kWallRows[0];
}

// For kRemoval without user namespaces but with Landlock, the own tree is skipped, Landlock is
// wanted in its place and the filter is added: "landlock,filter". With user namespaces the result
// is "tree,filter".
std::optional<Walls> walls_for(ChildKind kind, KernelWalls kernel) {
  const WallRow& row = wall_row(kind);
  Walls walls = 0;
  auto offered = [&](Wall wall) {
    switch (wall) {
      case Wall::kOwnTree:
        return kernel.own_tree;
      case Wall::kLandlock:
        return kernel.landlock;
      case Wall::kCallFilter:
        return true;  // the child's own call tells (allow_only_child_calls)
    }
    return false;
  };
  for (Wall wall : kAllWalls) {
    const Need need = need_of(row, wall);
    const bool wanted = need == Need::kAlways || need == Need::kWhereKernelHas ||
                        (need == Need::kInsteadOfOwnTree && !kernel.own_tree);
    if (!wanted) continue;
    if (offered(wall)) {
      walls |= static_cast<Walls>(wall);
    } else if (need == Need::kAlways) {
      return std::nullopt;
    }
  }
  // With neither write wall offered, kCompile gets an empty set, which still means it may run,
  // while kUnpacking gets none.
  if ((walls & kWriteWalls) == 0 && !row.runs_without_write_wall) return std::nullopt;
  return walls;
}

std::optional<Walls> walls_for(ChildKind kind) {
  const WallRow& row = wall_row(kind);
  KernelWalls kernel;
  // The row is tested first, so the kernel is not asked about a wall the row never has. Such a
  // wall counts as not offered, which matters to kInsteadOfOwnTree.
  kernel.own_tree = row.own_tree != Need::kNo && own_user_namespace_available();
  kernel.landlock = row.landlock != Need::kNo && landlock_abi() > 0;
  return walls_for(kind, kernel);
}

bool walls_fit_row(ChildKind kind, Walls walls) {
  const WallRow& row = wall_row(kind);
  for (Wall wall : kAllWalls) {
    // The two needs that depend on the kernel pass with or without their wall, as the kernel is
    // not known here.
    const Need need = need_of(row, wall);
    if (need == Need::kAlways && !has(walls, wall)) return false;
    if (need == Need::kNo && has(walls, wall)) return false;
  }
  return (walls & kWriteWalls) != 0 || row.runs_without_write_wall;
}

std::string_view wall_name(Wall wall) {
  switch (wall) {
    case Wall::kOwnTree:
      return "own tree";
    case Wall::kLandlock:
      return "Landlock";
    case Wall::kCallFilter:
      return "call filter";
  }
  return "";
}

std::string wall_missing_text(Wall wall, std::string_view what) {
  return "a wall is missing: " + std::string(wall_name(wall)) + ": " + std::string(what);
}

std::string walls_text(Walls walls) {
  std::string text;
  for (size_t i = 0; i < std::size(kAllWalls); ++i) {
    if (!has(walls, kAllWalls[i])) continue;
    if (!text.empty()) text += ',';
    text += kWords[i];
  }
  // An empty set becomes "-", so the argument is never an empty text.
  return text.empty() ? "-" : text;
}

std::optional<Walls> walls_of_text(std::string_view text) {
  Walls walls = 0;
  if (text == "-") return walls;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view word = text.substr(0, comma);
    bool known = false;
    for (size_t i = 0; i < std::size(kAllWalls); ++i) {
      if (word == kWords[i]) {
        walls |= static_cast<Walls>(kAllWalls[i]);
        known = true;
      }
    }
    // An empty word is unknown too, so "" and "tree," are refused. Order and repeats do not
    // matter: "filter,tree,tree" gives the same set as "tree,filter".
    if (!known) return std::nullopt;
    if (comma == std::string_view::npos) return walls;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace quor
