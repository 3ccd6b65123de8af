// The font name map for fontspec: one "<Family>.fontspec" file per font family of the TeX trees
// that has none, so that fontspec loads TeX Live's own OpenType and TrueType fonts by family name.
// The files live in a private TeX tree in the data directory ("fontspec"), which every XeLaTeX and
// LuaLaTeX compile lists in TEXMFAUXTREES; a stamp over the font file list skips the build when nothing changed,
// unless a refresh is told of a change that names a family file.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tex/fontfile.h"

namespace quor {

class RunFolder;

// Why a build of the map put no current map in place.
struct MapTrouble {
  std::string text;  // what stood in the way, for the line that says so
  // A write that failed: the folder it was to go into and the system's error (ENOSPC, say).
  std::filesystem::path folder;
  int error = 0;
  bool no_answer = false;  // kpsewhich gave no answer (failed, cut short, printed nothing)
};

// Family name -> the faces that carry it, in reading order; names compared as bytes.
using FamilyMap = std::map<std::string, std::vector<FontFace>>;

// The family name with every U+0020 removed; it names the family's file.
std::string family_key(std::string_view family);

// Each face under each of its family names.
FamilyMap group_families(const std::vector<FontFace>& faces);

// The faces for the fontspec slots UprightFont, BoldFont, ItalicFont and BoldItalicFont of one
// family (never empty): the best upright regular, bold, italic and bold italic faces by weight,
// size, plain style name and stem, or only the best face of all when the family has no upright
// regular face. Slots whose face has another extension than the upright one are dropped.
std::vector<std::pair<std::string, const FontFace*>> choose_slots(
    const std::vector<FontFace>& faces);

// The text of the family file for `family` with the chosen slots (the first is UprightFont).
std::string fontspec_file_text(std::string_view family,
                               const std::vector<std::pair<std::string, const FontFace*>>& slots);

// The hexadecimal SHA-256 of the stamp text over the font files: one line per file with its path,
// size and modification time in nanoseconds, after a line that names the map's format and Quor's
// version (a tree that another format or version wrote never looks current).
std::string font_stamp(const std::vector<std::filesystem::path>& files);

// Builds the map of `files` (the font files of the TeX trees, in order) into the tree folder
// `tree`: ends early with `tree` when its stamp matches; otherwise takes the faces (from what the
// map knows of the tree, tex/fontmap_known.h, for the files whose identity is unchanged, read
// from the others), asks kpsewhich which family files exist already, writes the others and what
// the map knows now into a staging sibling of its own ("<tree>.tmp-XXXXXX"), puts that in the
// place of `tree` in one step (a lookup in `tree` finds the old whole tree or the new one) and
// reports one line on standard error. Without an answer from kpsewhich about the family files, a
// whole tree in place stays as it is and the result is none; with no whole tree in place, every
// family counts as having no file of its own, and the tree is written without its stamp (the
// next build asks again). None also when writing fails; the tree in place then stays as it is.
// `start` is when the build began.
std::optional<std::filesystem::path> write_font_map(
    const std::filesystem::path& tree, const std::vector<std::filesystem::path>& files,
    std::chrono::steady_clock::time_point start);

// The whole build for the TeX trees in use into the folder "fontspec" of the data directory:
// none without kpsewhich on the tool search path (silently). The font folders are walked with
// what the map knows: only a folder whose identity changed is listed again. A build that cannot
// put a current map in place (kpsewhich gives no answer about the font folders, or about the
// family files while a whole tree is in place; a write fails) changes nothing of the tree, says
// why on standard error and gives the whole tree in place as it stands (none when there is none):
// no answer is never an empty map. With no whole tree in place, no answer about the family files
// gives the map write_font_map writes then. One build runs at a time among all processes that share the data folder (a lock file in
// its "locks"): a build that finds another process's build running waits for it and then finds
// the stamp current, or builds again from the trees as they are then. That wait ends after two
// minutes: then nothing is built, a line on standard error says so, and the result is the tree
// as it stands (none when there is none yet). Within a process one build runs at a time, after
// any other that runs. A build removes what builds that ended before placing their tree left
// beside it, and gives back to the system the memory it used.
std::optional<std::filesystem::path> build_fontspec_map();

// Builds the map again, keeps the result for compiles and empties the font inventory's list; what
// it cost is counted in font_map_work (tex/fontmap_known.h). Blocks; call it on a worker or a
// background thread. It holds no lock that a compile waits on (font_map_for_compile).
void refresh_font_map();

// refresh_font_map after a change of the user tree that touched only `changed_user_files` (paths
// relative to the tree, or absolute): kpsewhich is asked only about the families it was not
// asked about by an earlier build of this process and those whose family file (a ".fontspec" of
// the list) changed; the rest keep the answers learnt since the last refresh that asked about
// every family. A list that names a family file makes the build go past the stamp, which sees
// font files only. The map is the one a full build gives while nothing else changed the trees.
void refresh_font_map(const std::vector<std::string>& changed_user_files);

// Whether a compile with `engine` reads the font name map: fontspec's engines, XeLaTeX and
// LuaLaTeX. The others never look at it, build it or wait for it.
bool engine_reads_font_map(std::string_view engine);

// Whether the fonts a compile with `engine` asks for by family name are found without the map:
// LuaLaTeX's luaotfload finds them by name itself, XeLaTeX only through the map's files.
bool engine_finds_fonts_without_map(std::string_view engine);

// How long a compile waits at most for a build of the map that another process, or another
// thread of this one, is running, when no whole map is in place yet.
inline constexpr std::chrono::seconds kCompileWait{10};

// What a compile gets of the font name map.
struct CompileFontMap {
  std::optional<std::filesystem::path> tree;  // listed in TEXMFAUXTREES when set
  // The compile goes on without a current map, and why (a line that names what it waited for).
  std::optional<std::string> warning;
  // Spent getting the map: building or checking it, waiting for it. No compile's time.
  std::chrono::nanoseconds took{0};
  // The run folder of a map made for this compile alone (`tree` is in it), removed when the last
  // copy of the result goes.
  std::shared_ptr<RunFolder> own_folder;
  // No map at all: why, naming the map and what stood in the way (the lock and who holds it, the
  // folder and the system's error), for the failure of a compile that went without it.
  std::optional<std::string> missing;
  // With `missing`: what to do about it, for what stood in the way (the lock's holder waited
  // for, room made on the folder's disk, kpsewhich made to answer), then rebuild.
  std::optional<std::string> advice;
};

// The map a compile lists in TEXMFAUXTREES, in the service and in `quor build` alike. The kept
// result of this process's last build when there is one and its tree is still there whole
// (nothing is run; one stat): a kept tree removed meanwhile counts as none kept. Otherwise, while a
// build of this process runs, a whole tree in place as it is, or with none the result of that
// build when it ends within kCompileWait. Otherwise this compile's own build, kept for later
// compiles: it takes a whole tree in place as it is while another process builds, and with none
// waits for that build for at most kCompileWait (once per holder of the lock: after such a wait
// ended in vain, in this process or another, later compiles take the lock only when it is free
// while that same holder holds it; HolderWait, core/data_locks.h). A build that cannot refresh the map leaves
// the whole tree in place to the compile. Where no whole tree is to be had (the lock held beyond
// the wait, no answer, no room), the compile gets a map of its own, built without the lock into
// a run folder of its own that lives as long as the result. A compile that gets no current map
// says why in `warning`; one that gets no map at all names the map and its cause in `missing`.
// While this process's refresh waits for another process's holder of the lock, a compile waits
// no longer than kCompileWait from the start of that wait. For an `engine` that finds fonts without the map
// (engine_finds_fonts_without_map) a compile takes a kept or whole map in place, or builds it
// when its lock is free, and otherwise goes without, with no wait, no map of its own and no
// warning.
CompileFontMap font_map_for_compile(std::string_view engine = "xelatex");

}  // namespace quor
