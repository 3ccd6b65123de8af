#include "core/walls.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quor {
namespace {

// The walls of every kind of child on every kernel (an own tree and Landlock each there or not),
// as walls_text names them; "none" where such a child must not run.
TEST(Walls, EachKindGetsItsRowsWallsOnEveryKernel) {
  struct Case {
    ChildKind kind;
    bool own_tree;
    bool landlock;
    const char* walls;
  };
  const Case cases[] = {
      {ChildKind::kUnpacking, true, true, "tree,landlock,filter"},
      {ChildKind::kUnpacking, true, false, "tree,filter"},
      {ChildKind::kUnpacking, false, true, "landlock,filter"},
      {ChildKind::kUnpacking, false, false, "none"},
      // Landlock only where there is no own tree.
      {ChildKind::kRemoval, true, true, "tree,filter"},
      {ChildKind::kRemoval, true, false, "tree,filter"},
      {ChildKind::kRemoval, false, true, "landlock,filter"},
      {ChildKind::kRemoval, false, false, "none"},
      // A compile runs without a wall for its writes.
      {ChildKind::kCompile, true, true, "landlock"},
      {ChildKind::kCompile, true, false, "-"},
      {ChildKind::kCompile, false, true, "landlock"},
      {ChildKind::kCompile, false, false, "-"},
      {ChildKind::kTrialCompile, true, true, "landlock"},
      {ChildKind::kTrialCompile, true, false, "none"},
      {ChildKind::kTrialCompile, false, true, "landlock"},
      {ChildKind::kTrialCompile, false, false, "none"},
  };
  for (const Case& c : cases) {
    const std::optional<Walls> walls =
        walls_for(c.kind, KernelWalls{.own_tree = c.own_tree, .landlock = c.landlock});
    EXPECT_EQ(walls ? walls_text(*walls) : "none", c.walls)
        << wall_row(c.kind).name << ", own tree " << c.own_tree << ", Landlock " << c.landlock;
    // What a kernel gives a kind always fits its row.
    if (walls) {
      EXPECT_TRUE(walls_fit_row(c.kind, *walls)) << wall_row(c.kind).name;
    }
  }
}

// Walls that a child may run with: each wall its row always needs, a wall for its writes unless
// it runs without one, and no wall its row never has.
TEST(Walls, OnlyWallsThatFitTheRowAreTaken) {
  struct Case {
    ChildKind kind;
    const char* walls;
    bool fits;
  };
  const Case cases[] = {
      {ChildKind::kUnpacking, "tree,landlock,filter", true},
      {ChildKind::kUnpacking, "tree,landlock", false},  // the filter it always needs is missing
      {ChildKind::kUnpacking, "filter", false},         // no wall for its writes
      {ChildKind::kUnpacking, "-", false},
      {ChildKind::kRemoval, "landlock,filter", true},
      {ChildKind::kRemoval, "tree", false},
      {ChildKind::kRemoval, "filter", false},
      {ChildKind::kCompile, "-", true},
      {ChildKind::kCompile, "tree,landlock", false},    // an own tree it never has
      {ChildKind::kCompile, "landlock,filter", false},  // a filter it never has
      {ChildKind::kTrialCompile, "landlock", true},
      {ChildKind::kTrialCompile, "-", false},
  };
  for (const Case& c : cases) {
    const std::optional<Walls> walls = walls_of_text(c.walls);
    ASSERT_TRUE(walls) << c.walls;
    EXPECT_EQ(walls_fit_row(c.kind, *walls), c.fits) << wall_row(c.kind).name << ": " << c.walls;
  }
}

}  // namespace
}  // namespace quor
