#include "tex/fontmap.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>

#include "core/beneath.h"
#include "core/data_locks.h"
#include "core/datadir.h"
#include "core/hash.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/refused_write.h"
#include "core/toolenv.h"
#include "core/workfolder.h"
#include "tex/fontmap_known.h"
#include "tex/fonts.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFamilyFolder = "tex/latex/quor-fontspec";

// The lock file (in the data folder's "locks") that one build of the map holds at a time, across
// the processes that share the data folder (the service, `quor build`, `quor install`).
constexpr const char* kMapLock = "fontspec";

// How long a refresh waits at most for another process's build of the map: far longer than a
// build of every font of a TeX Live takes.
constexpr std::chrono::minutes kOtherBuildWait{2};

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether a family may get a file: an ASCII letter or digit first, then only those, spaces, "-"
// and "_".
bool usable_family_name(std::string_view name) {
  if (name.empty() || !ascii_alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return ascii_alnum(c) || c == ' ' || c == '-' || c == '_'; });
}

// The style's words, ASCII-lowercased, without those beginning with a digit.
std::string style_key(std::string_view style) {
  std::string key;
  for (std::string_view word : split_white_space(style)) {
    if (word.front() >= '0' && word.front() <= '9') continue;
    if (!key.empty()) key += ' ';
    key += ascii_lower(word);
  }
  return key;
}

uint32_t size_distance(float size) {
  float distance = std::fabs(size - 10.0f) * 100.0f;
  if (std::isnan(distance)) return 0;
  if (distance >= static_cast<float>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(distance);
}

auto rank_face(const FontFace& face, int target) {
  std::string key = style_key(face.style);
  int plain = key == "regular" || key == "bold" || key == "italic" || key == "bold italic" ? 0 : 1;
  return std::make_tuple(std::abs(static_cast<int>(face.weight) - target),
                         size_distance(face.size), plain, face.stem);
}

// The best of `candidates` for the target weight; the earlier of equal faces.
const FontFace* pick_face(const std::vector<const FontFace*>& candidates, int target) {
  const FontFace* best = nullptr;
  for (const FontFace* face : candidates) {
    if (!best || rank_face(*face, target) < rank_face(*best, target)) best = face;
  }
  return best;
}

// The last component's stem (before its last ".", unless that is its first character),
// ASCII-lowercased.
std::string lower_file_stem(std::string_view line) {
  std::string_view name = last_path_component(line);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return ascii_lower(name);
}

// The lowercased stems of the family files that the names of `args` find with kpsewhich, added
// to `existing`: the files of the TeX trees its answer names (found_files; a file of the folder
// kpsewhich runs in is none of them). False when kpsewhich gave no answer.
bool ask_kpsewhich(const std::vector<std::string>& args, std::set<std::string>& existing,
                   std::optional<UnmadeRunFolder>* unmade) {
  if (args.empty()) return true;
  std::optional<std::string> output = run_kpsewhich(args, unmade);
  count_family_question(args.size());
  if (!output) return false;
  for (const std::string& file : found_files(*output)) existing.insert(lower_file_stem(file));
  return true;
}

// What the last builds of this process learnt from kpsewhich about family files: for each
// lowercased key asked, whether a file was found. Valid only while nothing but the changes that
// refreshes were told of reached the TeX trees since it was asked whole.
struct FamilyAnswers {
  std::optional<fs::path> tree;                     // the map's tree they were asked for
  std::map<std::string, bool> found;                // lowercased key -> a file was found
};
FamilyAnswers& family_answers() {
  static FamilyAnswers answers;  // used by one build at a time (MapKeeper::building)
  return answers;
}

// The family files kpsewhich already finds, by their lowercased stems; `answered` false when
// kpsewhich gave no answer (`unmade` then tells the folder of its run that could not be made,
// when that kept it from running). Only families that may get a
// file are asked for: their names begin with a letter or digit, so no name reaches kpsewhich as an
// option (a family named "-x" would otherwise end the whole query). With `known` (what earlier
// builds asked, still current), only the families it does not hold are asked; `known` then
// learns the answers.
std::set<std::string> existing_family_files(const FamilyMap& families,
                                            std::map<std::string, bool>* known, bool& answered,
                                            std::optional<UnmadeRunFolder>* unmade) {
  std::vector<std::string> args;
  std::vector<std::string> asked;  // lowercased keys of args
  std::set<std::string> existing;
  for (const auto& [name, faces] : families) {
    if (!usable_family_name(name)) continue;
    const std::string key = family_key(name);
    const std::string lower = ascii_lower(key);
    if (known) {
      if (auto answer = known->find(lower); answer != known->end()) {
        if (answer->second) existing.insert(lower);
        continue;
      }
    }
    args.push_back(key + ".fontspec");
    asked.push_back(lower);
  }
  std::set<std::string> found;
  answered = ask_kpsewhich(args, found, unmade);
  existing.insert(found.begin(), found.end());
  if (known && answered) {
    for (const std::string& lower : asked) (*known)[lower] = found.count(lower) > 0;
  }
  return existing;
}

bool write_whole(const fs::path& path, std::string_view bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

// Lets this user into every folder of the tree at `path` that is theirs (never through a link),
// so that what the user closed (a map folder set to mode 000) can be removed.
void open_own_folders(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 0700) != 0700 && ::chmod(path.c_str(), (st.st_mode & 07777) | 0700) != 0) {
    return;
  }
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(path, ec)) {
    open_own_folders(entry.path());
  }
}

// Removes the tree at `path` with everything in it, what this user closed to themselves too.
void remove_own_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return;
  open_own_folders(path);
  fs::remove_all(path, ec);
}

// A folder of this build's own, removed with what it holds when the object goes, or by
// remove_folders_at_end when a signal ends the process first.
struct OwnFolder {
  fs::path path;
  uint64_t at_end = 0;  // its note for remove_folders_at_end
  OwnFolder() = default;
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;
  ~OwnFolder() {
    forget_folder_for_end(at_end, [this] {
      if (!path.empty()) remove_own_tree(path);
    });
  }
};

// Makes a new folder beside `tree` named after it, `kind` and six random characters (mkdtemp, so
// that two processes building the same map at once never share one), private whatever the umask
// or an inherited ACL. False when it cannot be made.
bool make_folder_beside(const fs::path& tree, std::string_view kind, OwnFolder& out) {
  std::error_code ec;
  const fs::path named = fs::absolute(tree, ec);
  std::string pattern = (ec ? tree : named).native() + "." + std::string(kind) + "-XXXXXX";
  {
    EndHoldOff hold;
    if (make_temp_folder_no_set_id(pattern)) return false;
    out.path = pattern;
    out.at_end = note_folder_for_end(hold, AT_FDCWD, out.path.native());
  }
  UniqueFd opened;
  return !make_private_folder(out.path, opened);
}

// Puts the tree written at `staging` in the place of `tree` in one step, so that a compile that
// looks a file up in `tree` meanwhile finds it in the old whole tree or in the new one: moved
// there when nothing is there, else exchanged with what is there, which `staging` then names.
// Where the file system exchanges nothing (NFS), the old tree is first moved aside: between the
// two renames a lookup finds no tree.
// A signal that ends the process while the staging folder is being removed at its end never sees
// it placed half removed: each placing holds that removal off (EndHoldOff), and none comes after.
bool place_tree(const fs::path& staging, const fs::path& tree) {
  int error = 0;
  {
    EndHoldOff hold;
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, tree.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    error = errno;
    if (error == EEXIST) {
      if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, tree.c_str(), RENAME_EXCHANGE) == 0) {
        return true;
      }
      error = errno;
    }
  }
  if (error != EINVAL && error != ENOSYS) {
    errno = error;
    return false;
  }
  OwnFolder aside;
  if (!make_folder_beside(tree, "old", aside)) return false;
  EndHoldOff hold;
  // A folder renamed onto an empty folder replaces it.
  if (::rename(tree.c_str(), aside.path.c_str()) != 0 && errno != ENOENT) return false;
  return ::rename(staging.c_str(), tree.c_str()) == 0;
}

// Removes what builds that ended before placing their tree left beside `tree` (their staging
// folders, old trees moved aside). Only while the map's lock is held: then no build of any
// process is using them.
void remove_unplaced_trees(const fs::path& tree) {
  const std::string staged = tree.filename().native() + ".tmp-";
  const std::string aside = tree.filename().native() + ".old-";
  std::error_code ec;
  std::vector<fs::path> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(tree.parent_path(), ec)) {
    const std::string name = entry.path().filename().native();
    if (name.starts_with(staged) || name.starts_with(aside)) left.push_back(entry.path());
  }
  for (const fs::path& path : left) remove_own_tree(path);
}

// The system's text for `error`: "No space left on device".
std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A write into `folder` that failed with `error`: "写不进 <folder>（<the system's text>）".
std::string unwritable_text(const fs::path& folder, int error) {
  return "写不进 " + lossy_utf8(folder.native()) + "（" + error_text(error) + "）";
}

// Why kpsewhich gave no answer: `silence` (it failed, was cut short or printed nothing), or the
// folder made for its run that could not be made, which kept it from running at all.
MapTrouble unanswered(std::string_view silence, const std::optional<UnmadeRunFolder>& unmade) {
  if (!unmade) return MapTrouble{std::string(silence), {}, 0, true};
  return MapTrouble{"kpsewhich 没能运行：建不了它运行用的文件夹，" +
                        unwritable_text(unmade->folder, unmade->error),
                    unmade->folder, unmade->error, true};
}

}  // namespace

std::string family_key(std::string_view family) {
  std::string key;
  for (char c : family) {
    if (c != ' ') key += c;
  }
  return key;
}

FamilyMap group_families(const std::vector<FontFace>& faces) {
  FamilyMap families;
  for (const FontFace& face : faces) {
    for (const std::string& name : face.families) families[name].push_back(face);
  }
  return families;
}

std::vector<std::pair<std::string, const FontFace*>> choose_slots(
    const std::vector<FontFace>& faces) {
  auto candidates = [&](bool italic, bool bold) {
    std::vector<const FontFace*> list;
    for (const FontFace& face : faces) {
      if (face.italic == italic && (face.weight >= 600) == bold) list.push_back(&face);
    }
    return list;
  };
  std::vector<std::pair<std::string, const FontFace*>> slots;
  std::vector<const FontFace*> upright = candidates(false, false);
  if (!upright.empty()) {
    slots.emplace_back("UprightFont", pick_face(upright, 400));
    const std::tuple<const char*, bool, bool, int> others[] = {
        {"BoldFont", false, true, 700},
        {"ItalicFont", true, false, 400},
        {"BoldItalicFont", true, true, 700}};
    for (const auto& [slot, italic, bold, target] : others) {
      if (const FontFace* face = pick_face(candidates(italic, bold), target)) {
        slots.emplace_back(slot, face);
      }
    }
  } else {
    std::vector<const FontFace*> all;
    for (const FontFace& face : faces) all.push_back(&face);
    slots.emplace_back("UprightFont", pick_face(all, 400));
  }
  const std::string& ext = slots.front().second->ext;
  std::erase_if(slots, [&](const auto& slot) { return slot.second->ext != ext; });
  return slots;
}

std::string fontspec_file_text(std::string_view family,
                               const std::vector<std::pair<std::string, const FontFace*>>& slots) {
  std::string key = family_key(family);
  std::string names(family);
  if (family.find(' ') != std::string_view::npos) names += "," + key;
  std::string text =
      "% 由 Quor 生成（server/src/fontmap）：让 fontspec 按名字也能找到 TeX Live 自带的字体\n";
  // LuaTeX finds every font of the TeX trees by its family name itself (luaotfload's name
  // database), and does better without these features: unicode-math, given a family that has
  // such a file, asks for the font by the file's key instead. Only XeTeX, which knows the fonts
  // fontconfig knows, needs them.
  text += "\\ifdefined\\directlua\\else\n";
  text += "\\defaultfontfeatures[" + names + "]\n";
  text += "  {\n";
  text += "  Extension = ." + slots.front().second->ext + " ,\n";
  for (const auto& [slot, face] : slots) text += "  " + slot + " = " + face->stem + " ,\n";
  text += "  }\n";
  text += "\\fi\n";
  return text;
}

namespace {

// A listed font file with its metadata (links followed), when that could be read.
struct ListedFile {
  const fs::path* path;
  std::optional<struct stat> metadata;
};

std::vector<ListedFile> listed_files(const std::vector<fs::path>& files) {
  std::vector<ListedFile> listed;
  listed.reserve(files.size());
  for (const fs::path& file : files) {
    struct stat st;
    listed.push_back({&file, ::stat(file.c_str(), &st) == 0 ? std::optional(st) : std::nullopt});
  }
  return listed;
}

std::string stamp_of(const std::vector<ListedFile>& files) {
  // The version changes whenever the family files are written or chosen differently, so that a
  // tree an older build wrote is replaced once. v3: a family file kpsewhich finds only in the
  // folder it runs in no longer counts as the family's own, so a tree that left such a family
  // out is written again.
  std::string text = "fontmap-v3 " QUOR_VERSION "\n";
  for (const ListedFile& file : files) {
    uint64_t size = 0;
    uint64_t nanos = 0;
    if (const auto& st = file.metadata) {
      size = static_cast<uint64_t>(st->st_size);
      if (st->st_mtim.tv_sec >= 0) {
        nanos = static_cast<uint64_t>(st->st_mtim.tv_sec) * 1000000000ULL +
                static_cast<uint64_t>(st->st_mtim.tv_nsec);
      }
    }
    text += lossy_utf8(file.path->native()) + "\t" + std::to_string(size) + "\t" +
            std::to_string(nanos) + "\n";
  }
  return sha256_hex(text);
}

// The faces of the listed files, in their order: what `known` holds of a file whose identity is
// unchanged, else read from the file (and remembered as read at `read_ns`). Files that cannot be
// opened and files that give no face are left out; a file whose metadata could not be read (a
// link that leads nowhere) is one that cannot be opened, and is not tried.
std::vector<FontFace> read_faces(const std::vector<ListedFile>& files, KnownFonts& known,
                                 int64_t read_ns) {
  std::vector<FontFace> faces;
  std::set<std::string> met;
  for (const ListedFile& file : files) {
    if (!file.metadata) continue;
    const std::string& path = file.path->native();
    met.insert(path);
    const FileIdentity identity = identity_of(*file.metadata);
    if (const std::optional<FontFace>* face = known.face(path, identity)) {
      if (*face) faces.push_back(**face);
      continue;
    }
    count_file_read();
    FontFile open(*file.path);
    if (!open.is_open()) continue;
    std::optional<FontFace> face = read_font_face(open.fd(), *file.path, 0);
    known.remember_face(path, identity, face, read_ns);
    if (face) faces.push_back(std::move(*face));
  }
  known.keep_files(met);
  return faces;
}

// Whether `known` holds the face of every listed file whose metadata could be read, under the
// identity it has now (and read well after its last change).
bool all_faces_known(const std::vector<ListedFile>& files, const KnownFonts& known) {
  return std::all_of(files.begin(), files.end(), [&](const ListedFile& file) {
    return !file.metadata || known.face(file.path->native(), identity_of(*file.metadata));
  });
}

// write_font_map with what the map knows of the tree, held by the caller. `family_files_changed`:
// the trees gained or lost a family file since the tree was written, which the stamp does not see.
// When kpsewhich gives no answer about the family files, a whole tree in place stays as it is (a
// map without that answer would hide the families' own files); with none, the map is written as
// if no family had a file of its own, without a stamp, so that the next build asks again. When it
// places no tree, `trouble` (when given) tells why: that missing answer, or a write that failed.
// Without `report`, the line on standard error is left out (a map of one compile's own, which the
// compile's warning tells of).
std::optional<fs::path> write_known_font_map(const fs::path& tree,
                                             const std::vector<fs::path>& files,
                                             std::chrono::steady_clock::time_point start,
                                             KnownFonts& known, int64_t read_ns,
                                             std::map<std::string, bool>* answers = nullptr,
                                             bool family_files_changed = false,
                                             MapTrouble* trouble = nullptr, bool report = true) {
  auto failed = [trouble](MapTrouble why) -> std::optional<fs::path> {
    if (trouble) *trouble = std::move(why);
    return std::nullopt;
  };
  // A write into `folder` that failed with `error`.
  auto refused = [&failed](const fs::path& folder, int error) {
    if (error == 0) error = EIO;
    return failed(MapTrouble{unwritable_text(folder, error), folder, error});
  };
  std::vector<ListedFile> listed = listed_files(files);
  std::string stamp = stamp_of(listed);
  std::error_code ec;
  const bool whole_tree = fs::is_directory(tree / kFamilyFolder, ec);
  if (family_files_changed) {
    // The tree no longer matches its stamp: a build that fails from here on must not leave it
    // looking current to the next one.
    fs::remove(tree / ".stamp", ec);
  } else if (whole_tree &&
             read_file_bytes(tree / ".stamp") == std::optional<std::string>(stamp) &&
             all_faces_known(listed, known)) {
    // The stamp sees paths, sizes and modification times only: a font replaced by one of the
    // same size and time (touch -r, or rewritten within the same tick of the clock) keeps it.
    // The build ends here only when, besides, the face of every file is known under its
    // identity now.
    return tree;
  }

  std::vector<FontFace> faces = read_faces(listed, known, read_ns);
  FamilyMap families = group_families(faces);
  bool answered = true;
  std::optional<UnmadeRunFolder> unmade;
  std::set<std::string> existing = existing_family_files(families, answers, answered, &unmade);
  if (!answered && whole_tree) {
    return failed(unanswered("kpsewhich 没有答出哪些字体族已有自己的 .fontspec 文件（出错或超时）",
                             unmade));
  }

  std::vector<std::pair<std::string, std::string>> outputs;  // file name, text
  std::set<std::string> taken;
  for (const auto& [name, members] : families) {
    if (!usable_family_name(name)) continue;
    std::string key = family_key(name);
    std::string lower = ascii_lower(key);
    if (existing.count(lower) || !taken.insert(lower).second) continue;
    outputs.emplace_back(key + ".fontspec", fontspec_file_text(name, choose_slots(members)));
  }

  // Written whole beside the tree, then put in its place; the staging folder then holds the old
  // tree, and goes with it.
  OwnFolder staging;
  if (!make_folder_beside(tree, "tmp", staging)) return refused(tree.parent_path(), errno);
  // One level at a time, never the staging folder itself again: one that an interrupt removed
  // meanwhile stays gone.
  for (const fs::path& level : {fs::path("tex"), fs::path("tex/latex"), fs::path(kFamilyFolder)}) {
    if (!fs::create_directory(staging.path / level, ec) && ec) {
      return refused(tree.parent_path(), ec.value());
    }
  }
  for (const auto& [file, text] : outputs) {
    if (!write_whole(staging.path / kFamilyFolder / file, text)) {
      return refused(tree.parent_path(), errno);
    }
  }
  if (answered && !write_whole(staging.path / ".stamp", stamp)) {
    return refused(tree.parent_path(), errno);
  }
  // What the map knows goes with the tree; without it the next process reads every file again.
  (void)write_whole(staging.path / kKnownFontsFile, known.to_text());
  if (!place_tree(staging.path, tree)) return refused(tree.parent_path(), errno);

  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  if (report) {
    std::fprintf(stderr, "  字体映射: %zu 个字体族（%zu 个字体文件，%lld ms）\n", outputs.size(),
                 faces.size(), static_cast<long long>(millis));
  }
  return tree;
}

}  // namespace

std::string font_stamp(const std::vector<fs::path>& files) { return stamp_of(listed_files(files)); }

std::optional<fs::path> write_font_map(const fs::path& tree, const std::vector<fs::path>& files,
                                       std::chrono::steady_clock::time_point start) {
  KnownFontsHold known(tree);
  return write_known_font_map(tree, files, start, *known, wall_clock_ns());
}

namespace {

// What one build came to.
struct MapBuild {
  std::optional<fs::path> tree;
  // False when this build put no current map in place: the map's lock was held by another
  // process's build, kpsewhich gave no answer, or a write failed. `tree` is then the whole tree
  // as it stood (none when there was none), kept by no one: a later build tries again.
  bool settled = true;
  // Why there is no current map, when the build was not settled: what the line a compile or a
  // refresh reports says before what was done instead.
  std::optional<MapTrouble> trouble;
  // The map's lock was held by another process's build beyond the wait.
  bool lock_missed = false;
};

bool whole_tree_at(const fs::path& tree) {
  std::error_code ec;
  return fs::is_directory(tree / kFamilyFolder, ec);
}

// What a compile or a refresh that has no current map does instead, after its reason.
constexpr std::string_view kUsesTheMapInPlace = "，这次用现有的映射";
constexpr std::string_view kUsesItsOwnMap = "，这次用给这次编译单独建的映射";
constexpr std::string_view kGoesWithoutAMap =
    "，这次没有映射（按字体族名找 TeX Live 的字体会找不到）";

std::string map_warning(const std::string& why, std::string_view instead) {
  return "字体映射：" + why + std::string(instead);
}

// What to do about what kept a compile from the map, by what stood in the way.
constexpr std::string_view kWaitForTheHolder = "等拿着锁的进程结束";
constexpr std::string_view kWaitForThisBuild = "等本进程把字体映射建完";
constexpr std::string_view kMakeKpsewhichAnswer =
    "查明 kpsewhich 为什么答不出（在终端里运行 kpsewhich -var-value=TEXMFDIST 看看）";

// The advice for `trouble`: room made (or the file system made writable) where a write or a
// folder was refused, kpsewhich made to answer; none for anything else.
std::optional<std::string> trouble_advice(const MapTrouble& trouble) {
  if (is_refused_write(trouble.error)) return refused_write_advice(trouble.folder, trouble.error, "");
  if (trouble.no_answer) return std::string(kMakeKpsewhichAnswer);
  return std::nullopt;
}

// The advice of a compile that got no map: each of `ways` (the empty ones left out), then rebuild.
std::string missing_map_advice(const std::vector<std::string>& ways) {
  std::string joined;
  for (const std::string& way : ways) {
    if (way.empty()) continue;
    joined += (joined.empty() ? "" : "，或") + way;
  }
  return "先让字体映射建得成" + (joined.empty() ? std::string() : "（" + joined + "）") +
         "，再重编；源码里的字体名没有错";
}

// The text kpsewhich's silence about the font folders gives.
constexpr const char* kFoldersUnanswered =
    "kpsewhich 没有答出字体文件夹（出错、超时或什么也没打印）";

// Why a wait for the map's lock ended in vain: the lock, and who holds it.
std::string held_lock_text(std::string_view before) {
  const fs::path lock = data_locks_folder() / kMapLock;
  const std::string holder = lock_holder_text(lock);
  return std::string(before) + "（锁 " + lossy_utf8(lock.native()) +
         (holder.empty() ? "" : "，" + holder + " 拿着") + "）";
}

// How a build waits for the map's lock while another process builds.
struct LockWaitRule {
  // The wait ends here; none takes the lock only when it is free.
  LockDeadline until;
  // A whole tree in place is taken as it stands, without waiting: a compile's rule.
  bool whole_tree_will_do = false;
};

// Notes, for the compiles that wait for this process's build, that the build waits for another
// process's holder of the map's lock (and who holds it now), or that it waits no longer.
void note_awaited_lock(bool waits);

// The OpenType and TrueType files of the font folders `dirs` that a map is made of, listed with
// what `known` knows of the folders (those walked are added to `walked`).
std::vector<fs::path> map_font_files(const std::vector<FontDir>& dirs, KnownFonts& known,
                                     std::set<std::string>& walked, int64_t read_ns) {
  const std::vector<std::string> extensions = {"otf", "ttf"};
  FontFolderLister lister = known_font_lister(known, walked, extensions, read_ns);
  std::vector<fs::path> files;
  for (const FontDir& dir : dirs) {
    for (fs::path& file : list_font_files(dir.path, extensions, lister)) {
      files.push_back(std::move(file));
    }
  }
  return files;
}

// The build for the TeX trees in use; `changes` as refresh_font_map takes it. The caller has this
// process's builds to itself (MapKeeper::building). A build that puts no current map in place
// changes nothing of what is there: the tree, what it knows and the answers kept stay.
MapBuild build_map(const std::optional<std::vector<std::string>>& changes, LockWaitRule wait) {
  FamilyAnswers& answers = family_answers();
  std::optional<std::string> search = tool_search_path();
  if (!search || !find_in_path(*search, "kpsewhich")) {
    answers = FamilyAnswers{};
    return {};
  }
  const fs::path tree = data_dir() / "fontspec";
  // Not settled: the whole tree in place as it stands, and why.
  auto as_it_stands = [&tree](MapTrouble trouble, bool lock_missed = false) {
    MapBuild build{std::nullopt, false, std::move(trouble), lock_missed};
    if (whole_tree_at(tree)) build.tree = tree;
    return build;
  };
  // Another process that builds the map at the same moment is waited for, and its tree is then
  // found current or built again from the trees as they are now: never does a build that
  // listed the fonts earlier put its tree in place of a later one.
  HeldLock map_lock;
  std::optional<FolderTrouble> trouble;
  LockTake took = lock_data_lock(kMapLock, LOCK_EX | LOCK_NB, std::nullopt, map_lock, trouble);
  if (took == LockTake::Busy && wait.whole_tree_will_do && whole_tree_at(tree)) {
    return {tree, false};
  }
  // A holder waited for in vain before, by this process or another, is not waited for again.
  HolderWait holder;
  if (took == LockTake::Busy && wait.until) {
    note_awaited_lock(true);
    took = lock_data_lock_once_per_holder(kMapLock, LOCK_EX, wait.until, map_lock, trouble,
                                          holder);
    note_awaited_lock(false);
  }
  if (took != LockTake::Held) {
    if (trouble && took == LockTake::Failed) {
      return as_it_stands(MapTrouble{trouble->message, trouble->folder, trouble->error});
    }
    return as_it_stands(MapTrouble{held_lock_text("另一个 Quor 进程正在建字体映射") +
                                   (holder.waited_before ? "，" + std::string(kNotAwaitedAgain)
                                                         : "，没等到它建完")},
                        true);
  }
  remove_unplaced_trees(tree);
  auto start = std::chrono::steady_clock::now();
  const int64_t read_ns = wall_clock_ns();
  // A lookup that gives no answer is no answer: the map in place stays as it is.
  std::optional<UnmadeRunFolder> unmade;
  std::optional<std::vector<FontDir>> dirs = answered_font_dirs(&unmade);
  if (!dirs) return as_it_stands(unanswered(kFoldersUnanswered, unmade));
  // The answers of earlier builds hold only when every change since they were asked is named;
  // a family whose file changed is asked again.
  if (!changes || answers.tree != tree) answers = FamilyAnswers{};
  // Which families have a file of their own decides the map as much as the fonts do; a change
  // that names a family file is never skipped.
  bool family_files_changed = false;
  if (changes) {
    for (const std::string& path : *changes) {
      std::string lower = ascii_lower(last_path_component(path));
      constexpr std::string_view kExtension = ".fontspec";
      if (lower.size() > kExtension.size() && lower.ends_with(kExtension)) {
        answers.found.erase(lower.substr(0, lower.size() - kExtension.size()));
        family_files_changed = true;
      }
    }
  }
  KnownFontsHold known(tree);
  std::set<std::string> walked;
  std::vector<fs::path> files = map_font_files(*dirs, *known, walked, read_ns);
  known->keep_folders(walked);
  const bool had_answers = answers.tree.has_value();
  answers.tree = tree;
  MapTrouble failed;
  std::optional<fs::path> built = write_known_font_map(tree, files, start, *known, read_ns,
                                                       &answers.found, family_files_changed,
                                                       &failed);
  // A build that ended early asked nothing: what was known before still holds only if it was
  // known then.
  if (!had_answers && answers.found.empty()) answers.tree.reset();
  if (!built) {
    answers = FamilyAnswers{};
    return as_it_stands(std::move(failed));
  }
  return {built};
}

// The map as this process keeps it for compiles, and whether one of its builds runs. No lock
// here is held through a build or a wait for another process: a build of the process is marked
// by `building`, which a refresh waits to be clear and a compile waits for at most kCompileWait.
struct MapKeeper {
  std::mutex mutex;
  std::condition_variable build_ended;
  // The kept result: not built yet (outer none), no tree (inner none) or the tree.
  std::optional<std::optional<fs::path>> tree;  // guarded by mutex
  bool building = false;                          // guarded by mutex
  // While this process's build waits for another process's holder of the map's lock: since when,
  // and who held it then.
  struct Awaited {
    std::chrono::steady_clock::time_point since;
    std::vector<LockHolder> holders;
  };
  std::optional<Awaited> awaited;  // guarded by mutex
};

MapKeeper& keeper() {
  static MapKeeper& kept = *new MapKeeper;  // never destroyed: a build may run while the process ends
  return kept;
}

void note_awaited_lock(bool waits) {
  std::optional<MapKeeper::Awaited> awaited;
  if (waits) awaited = MapKeeper::Awaited{std::chrono::steady_clock::now(),
                                          data_lock_holders(kMapLock)};
  MapKeeper& k = keeper();
  std::lock_guard guard(k.mutex);
  k.awaited = std::move(awaited);
}

// This process's build, had by the object's maker (who set `building` under the mutex), given
// back when it goes; with `keep`, a settled result is kept for compiles.
class BuildTurn {
 public:
  explicit BuildTurn(bool keep) : keep_(keep) {}
  BuildTurn(const BuildTurn&) = delete;
  BuildTurn& operator=(const BuildTurn&) = delete;
  ~BuildTurn() {
    MapKeeper& k = keeper();
    {
      std::lock_guard lock(k.mutex);
      k.building = false;
      if (result_.settled && keep_) k.tree = result_.tree;
    }
    k.build_ended.notify_all();
    // What the build read (the faces of every font, the folder listings) is let go, and the
    // memory it took goes back to the system: an idle service keeps none of it.
    ::malloc_trim(0);
  }
  void done(const MapBuild& result) { result_ = result; }

 private:
  bool keep_;
  MapBuild result_{std::nullopt, false, std::nullopt, false};
};

// Builds the map after any build of this process, waiting for another process's build for up
// to kOtherBuildWait; with `keep`, what it settled is kept for compiles.
MapBuild refresh_build(const std::optional<std::vector<std::string>>& changes, bool keep) {
  MapKeeper& k = keeper();
  {
    std::unique_lock lock(k.mutex);
    k.build_ended.wait(lock, [&k] { return !k.building; });
    k.building = true;
  }
  BuildTurn turn(keep);
  MapBuild built = build_map(
      changes, LockWaitRule{.until = std::chrono::steady_clock::now() + kOtherBuildWait});
  turn.done(built);
  if (built.trouble) {
    const std::string line = map_warning(
        built.trouble->text + (built.lock_missed ? "" : "，没有刷新"),
        built.tree ? kUsesTheMapInPlace : kGoesWithoutAMap);
    std::fprintf(stderr, "  %s\n", line.c_str());
  }
  return built;
}

void keep_result() {
  clear_font_list_cache();
  count_refresh();
}

// A map for one compile alone, built without the map's lock into a run folder of its own
// (core/workfolder.h) that goes with `out`: from the trees as they are, with what the shared
// tree's file knows of them (read here, let go with the build). False, with why in `trouble`,
// when it cannot be had.
bool build_own_map(CompileFontMap& out, MapTrouble& trouble) {
  auto start = std::chrono::steady_clock::now();
  const int64_t read_ns = wall_clock_ns();
  std::optional<UnmadeRunFolder> unmade;
  std::optional<std::vector<FontDir>> dirs = answered_font_dirs(&unmade);
  if (!dirs) {
    trouble = unanswered(kFoldersUnanswered, unmade);
    return false;
  }
  auto folder = std::make_shared<RunFolder>();
  fs::path place_of_runs;
  if (std::error_code error = RunFolder::make(*folder, &place_of_runs)) {
    trouble = MapTrouble{"建不了这次编译自己的文件夹：" + unwritable_text(place_of_runs, error.value()),
                         place_of_runs, error.value()};
    return false;
  }
  const fs::path place = folder->path();
  if (place.empty()) {
    trouble = MapTrouble{"这次编译自己的文件夹找不到了"};
    return false;
  }
  KnownFonts known = KnownFonts::from_file(data_dir() / "fontspec" / kKnownFontsFile);
  std::set<std::string> walked;
  std::vector<fs::path> files = map_font_files(*dirs, known, walked, read_ns);
  std::optional<fs::path> built = write_known_font_map(place / "fontspec", files, start, known,
                                                       read_ns, nullptr, false, &trouble, false);
  known = KnownFonts();
  ::malloc_trim(0);
  // Room is to be made where run folders are made: this one goes with the build.
  if (!built && !trouble.folder.empty()) trouble.folder = place_of_runs;
  if (!built) return false;
  out.tree = *built;
  out.own_folder = std::move(folder);
  return true;
}

}  // namespace

std::optional<fs::path> build_fontspec_map() { return refresh_build(std::nullopt, false).tree; }

void refresh_font_map() {
  refresh_build(std::nullopt, true);
  keep_result();
}

void refresh_font_map(const std::vector<std::string>& changed_user_files) {
  refresh_build(changed_user_files, true);
  keep_result();
}

bool engine_reads_font_map(std::string_view engine) {
  return engine == "xelatex" || engine == "lualatex";
}

bool engine_finds_fonts_without_map(std::string_view engine) { return engine == "lualatex"; }

CompileFontMap font_map_for_compile(std::string_view engine) {
  const auto began = std::chrono::steady_clock::now();
  // LuaLaTeX gets a whole map as it stands, or none: it never waits for the map's lock, and
  // builds no map of its own beside it.
  const bool waits = !engine_finds_fonts_without_map(engine);
  CompileFontMap out;
  // Without a whole map to use, the compile gets one of its own; `why` tells what kept it from
  // the shared one, `way` what to do about that (`room`: make room, which a map of its own that
  // has no room either needs no second time). Not after kpsewhich gave no answer: a map of its
  // own would ask it again.
  auto without_a_map = [&out](const std::string& why, std::optional<std::string> way,
                              bool room = false, bool no_answer = false) {
    MapTrouble own;
    if (!no_answer && build_own_map(out, own)) {
      out.warning = map_warning(why, kUsesItsOwnMap);
      return;
    }
    out.tree.reset();
    const std::string also = no_answer ? "" : "；给这次编译单独建也没建成：" + own.text;
    out.warning = map_warning(why + also, kGoesWithoutAMap);
    // What the compile's failure names: the map and its cause, never a font.
    out.missing = "没有字体映射：" + why + also;
    std::optional<std::string> own_way;
    if (!no_answer && !(room && is_refused_write(own.error))) own_way = trouble_advice(own);
    out.advice = missing_map_advice({way.value_or(""), own_way.value_or("")});
  };
  auto finish = [&out, began] {
    out.took = std::chrono::steady_clock::now() - began;
    return out;
  };
  MapKeeper& k = keeper();
  std::unique_lock lock(k.mutex);
  if (k.tree && *k.tree) {
    // The kept map is used while it is there whole (one stat). One removed meanwhile (rm -rf
    // of the data folder's "fontspec"), or left without its families' folder, is built again as
    // if none had been kept.
    if (whole_tree_at(**k.tree)) {
      out.tree = *k.tree;
      return finish();
    }
    k.tree.reset();
  }
  if (k.tree) {
    // The last refresh settled on no tree (no kpsewhich): nothing to build one with.
    return finish();
  }
  if (k.building) {
    // A build of this process (the service's start-up refresh, say): a whole map in place is
    // used as it is; with none, the build is waited for a short while.
    const fs::path tree = data_dir() / "fontspec";
    if (whole_tree_at(tree)) {
      out.tree = tree;
      return finish();
    }
    if (!waits) return finish();
    // While that build waits for another process's holder of the map's lock, its wait counts:
    // a compile waits until one bound from its start at most, and not at all for a holder that
    // was waited for in vain before.
    auto until = began + kCompileWait;
    bool again = false;
    std::vector<LockHolder> holders;
    if (k.awaited) {
      holders = data_lock_holders(kMapLock);
      if (!holders.empty() && holders == k.awaited->holders) {
        until = std::min(until, k.awaited->since + kCompileWait);
      }
      again = until <= began || (!holders.empty() && holders_waited_for_before(kMapLock));
      if (again) until = began;
    }
    if (!k.build_ended.wait_until(lock, until, [&k] { return !k.building; })) {
      const std::string waited =
          "等了 " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kCompileWait).count()) +
          " 秒";
      const bool awaited = k.awaited.has_value();
      // A wait of the bound for that holder, this process's, is noted for later compiles.
      const bool noted = awaited && !holders.empty() && holders == k.awaited->holders &&
                         std::chrono::steady_clock::now() - k.awaited->since >= kCompileWait;
      lock.unlock();
      if (noted) note_holders_waited_for(kMapLock, holders);
      const std::string why =
          awaited ? held_lock_text("另一个 Quor 进程正在建字体映射") + "，本进程的刷新在等它，" +
                        (again ? std::string(kNotAwaitedAgain) : waited + "没等到")
                  : "本进程正在建字体映射，" + waited + "还没建完";
      const std::string way(awaited ? kWaitForTheHolder : kWaitForThisBuild);
      without_a_map(why, way);
      return finish();
    }
    if (k.tree) {
      out.tree = *k.tree;
      return finish();
    }
  }
  k.building = true;
  lock.unlock();
  MapBuild built;
  {
    BuildTurn turn(true);
    built = build_map(std::nullopt, LockWaitRule{.until = waits ? LockDeadline(began + kCompileWait)
                                                                : LockDeadline(std::nullopt),
                                                 .whole_tree_will_do = true});
    turn.done(built);
  }
  out.tree = built.tree;
  if (built.lock_missed && !waits) return finish();
  if (built.trouble) {
    const std::string why = built.trouble->text + (built.lock_missed ? "" : "，没有刷新");
    if (built.tree) {
      out.warning = map_warning(why, kUsesTheMapInPlace);
    } else {
      const MapTrouble& trouble = *built.trouble;
      without_a_map(why,
                    built.lock_missed ? std::optional(std::string(kWaitForTheHolder))
                                      : trouble_advice(trouble),
                    !built.lock_missed && is_refused_write(trouble.error), trouble.no_answer);
    }
  }
  return finish();
}

}  // namespace quor
