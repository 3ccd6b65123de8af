// The walls that keep a confined child in, and which of them each kind of child must have: one
// row per kind, read by what starts the child (to put up the walls that are its to put up, and
// to start no child that could not have them) and by the child itself (to put up the rest and
// check, inside itself, that each wall of its row is up before it reads anything untrusted).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor {

// One wall; its bit in Walls.
enum class Wall : unsigned {
  // A user namespace of its own and a chroot into its tree: "/" is the very folder it was
  // started for (the same device and inode), so whatever path it names lies in its tree.
  kOwnTree = 1U << 0,
  // A Landlock ruleset on writes in force on this very process, not merely a kernel that knows
  // Landlock nor a landlock_restrict_self that returned 0: a file it must refuse, outside the
  // folders it allows, is refused with EACCES (LandlockRuleset::restrict_self, core/landlock.h).
  kLandlock = 1U << 1,
  // The allow-list of system calls (core/seccomp.h) in force on this very process: the kernel
  // says so, and a call the list refuses fails with the list's error (child_calls_not_in_force).
  kCallFilter = 1U << 2,
};

// A set of walls.
using Walls = unsigned;
inline constexpr bool has(Walls walls, Wall wall) { return (walls & static_cast<Walls>(wall)) != 0; }
inline constexpr Walls operator|(Wall a, Wall b) {
  return static_cast<Walls>(a) | static_cast<Walls>(b);
}

// Each kind of confined child that the system starts.
enum class ChildKind {
  kUnpacking,     // unpacks an upload (project, template, snapshot): library/unpack_child.h
  kRemoval,       // removes a tree set aside: library/unpack_child.h
  kCompile,       // a compile's programs and the tools a build runs in its confinement
  kTrialCompile,  // a trial compile of proposed text, in its scratch folder
};

// When a row wants a wall.
enum class Need {
  kNo,               // never
  kWhereKernelHas,   // where the running kernel has it
  kInsteadOfOwnTree, // where the running kernel has it but has no own tree (user namespaces)
  kAlways,           // always: a child that cannot have it does not run
};

// The row of one kind.
struct WallRow {
  ChildKind kind;
  std::string_view name;
  Need own_tree;
  Need landlock;
  Need call_filter;
  // With neither an own tree nor Landlock for its writes, it runs all the same: a compile, whose
  // log then says so. Every other kind does not run then.
  bool runs_without_write_wall;
};

// The table. The walls that the child puts up itself (an own tree's chroot, Landlock for the
// unpacking and removal children, the filter) it also proves itself, by their effect; a
// compile's Landlock ruleset is put in force by the process runner in the child between fork and
// exec, whose start fails when the ruleset is not proven in force there (core/runner.h).
inline constexpr WallRow kWallRows[] = {
    {ChildKind::kUnpacking, "unpacking", Need::kWhereKernelHas, Need::kWhereKernelHas,
     Need::kAlways, false},
    {ChildKind::kRemoval, "removal", Need::kWhereKernelHas, Need::kInsteadOfOwnTree,
     Need::kAlways, false},
    {ChildKind::kCompile, "compile", Need::kNo, Need::kWhereKernelHas, Need::kNo, true},
    {ChildKind::kTrialCompile, "trial compile", Need::kNo, Need::kAlways, Need::kNo, false},
};

// The row of `kind`.
const WallRow& wall_row(ChildKind kind);

// What a kernel offers for the walls that depend on it.
struct KernelWalls {
  bool own_tree = false;  // own_user_namespace_available() (core/runner.h)
  bool landlock = false;  // landlock_abi() > 0 (core/landlock.h)
};

// The walls a child of `kind` must have on a kernel that offers `kernel`; none when such a child
// must not run there (its writes would have no wall and its row does not allow that, or a wall
// its row always needs is missing).
std::optional<Walls> walls_for(ChildKind kind, KernelWalls kernel);
// The same on the running kernel, asking only what the row needs (each question is asked once
// per process).
std::optional<Walls> walls_for(ChildKind kind);

// Whether `walls` are walls that a child of `kind` may run with on some kernel: each wall its row
// always needs, a wall for its writes unless it runs without one, and no wall the row never has.
bool walls_fit_row(ChildKind kind, Walls walls);

// The name of a wall, as a failure names it: "own tree", "Landlock", "call filter".
std::string_view wall_name(Wall wall);

// How a failure says that `wall` is not up: "a wall is missing: <wall_name>: <what>".
std::string wall_missing_text(Wall wall, std::string_view what);

// Walls as one argument of a command line ("tree,landlock,filter", "-" for none), and back; none
// for a text that names anything else.
std::string walls_text(Walls walls);
std::optional<Walls> walls_of_text(std::string_view text);

}  // namespace quor
