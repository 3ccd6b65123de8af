#include "tex/fontmap_known.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/fail.h"
#include "core/jsonfile.h"
#include "core/jsonlimit.h"
#include "core/paths.h"

namespace quor {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The layout of the kept file; another number knows nothing.
constexpr int kKnownFontsVersion = 1;

int64_t nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Whether what was read at `read_ns` of a folder or file with `identity` may be used again: its
// last change lies well before the read.
bool settled(const FileIdentity& identity, int64_t read_ns) {
  return std::max(identity.modified_ns, identity.changed_ns) + kSettleNanoseconds <= read_ns;
}

json identity_json(const FileIdentity& id) {
  return json::array({id.device, id.inode, id.size, id.modified_ns, id.changed_ns});
}

// A whole number of the kept file within [low, high]; anything else (a fraction, a number out of
// range, another type) makes the file one that knows nothing.
template <class T>
T whole_number(const json& value, T low, T high) {
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (number <= static_cast<uint64_t>(high)) return static_cast<T>(number);
  } else if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    if (number >= static_cast<int64_t>(low) &&
        (number < 0 || static_cast<uint64_t>(number) <= static_cast<uint64_t>(high))) {
      return static_cast<T>(number);
    }
  }
  throw std::invalid_argument("not a whole number in range");
}

FileIdentity identity_from(const json& value) {
  if (!value.is_array() || value.size() != 5) throw std::invalid_argument("not an identity");
  constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();
  constexpr int64_t kI64Low = std::numeric_limits<int64_t>::min();
  constexpr int64_t kI64High = std::numeric_limits<int64_t>::max();
  FileIdentity id;
  id.device = whole_number<uint64_t>(value.at(0), 0, kU64);
  id.inode = whole_number<uint64_t>(value.at(1), 0, kU64);
  id.size = whole_number<uint64_t>(value.at(2), 0, kU64);
  id.modified_ns = whole_number<int64_t>(value.at(3), kI64Low, kI64High);
  id.changed_ns = whole_number<int64_t>(value.at(4), kI64Low, kI64High);
  return id;
}

json face_json(const FontFace& face) {
  return {{"stem", face.stem},     {"ext", face.ext},       {"families", face.families},
          {"style", face.style},   {"size", face.size},     {"weight", face.weight},
          {"italic", face.italic}};
}

FontFace face_from(const json& value) {
  FontFace face;
  face.stem = value.at("stem").get<std::string>();
  face.ext = value.at("ext").get<std::string>();
  face.families = value.at("families").get<std::vector<std::string>>();
  face.style = value.at("style").get<std::string>();
  const json& size = value.at("size");
  // Only a finite size within the range of a float is one the map could have written.
  if (!size.is_number() || !std::isfinite(size.get<double>()) ||
      std::fabs(size.get<double>()) > std::numeric_limits<float>::max()) {
    throw std::invalid_argument("a size out of range");
  }
  face.size = static_cast<float>(size.get<double>());
  face.weight = whole_number<uint16_t>(value.at("weight"), 0, 0xFFFF);
  face.italic = value.at("italic").get<bool>();
  if (face.families.empty()) throw std::invalid_argument("a face without a family");
  return face;
}

// Whether the text survives the file unchanged: JSON holds only valid UTF-8.
bool keepable(const std::string& text) { return is_valid_utf8(text); }

bool keepable(const FontFolderListing& listing) {
  auto all_valid = [](const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(), [](const auto& n) { return keepable(n); });
  };
  return all_valid(listing.folders) && all_valid(listing.files) && all_valid(listing.links);
}

bool keepable(const FontFace& face) {
  return std::isfinite(face.size) && keepable(face.stem) && keepable(face.ext) &&
         keepable(face.style) &&
         std::all_of(face.families.begin(), face.families.end(),
                     [](const std::string& name) { return keepable(name); });
}

struct Counters {
  std::atomic<uint64_t> folders_listed{0};
  std::atomic<uint64_t> files_read{0};
  std::atomic<uint64_t> refreshes{0};
  std::atomic<uint64_t> family_questions{0};
  std::atomic<uint64_t> families_asked{0};
};
Counters& counters() {
  static Counters counted;
  return counted;
}

// What this process knows, for the one tree it last built.
struct Memory {
  std::mutex mutex;
  std::optional<fs::path> tree;  // guarded by mutex
  KnownFonts known;              // guarded by mutex
};
Memory& memory() {
  static Memory& kept = *new Memory;  // never destroyed: a build may run while the process ends
  return kept;
}

}  // namespace

FileIdentity identity_of(const struct stat& metadata) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(metadata.st_dev);
  id.inode = static_cast<uint64_t>(metadata.st_ino);
  id.size = static_cast<uint64_t>(metadata.st_size);
  id.modified_ns = nanoseconds(metadata.st_mtim);
  id.changed_ns = nanoseconds(metadata.st_ctim);
  return id;
}

int64_t wall_clock_ns() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

const FontFolderListing* KnownFonts::listing(const std::string& folder,
                                             const FileIdentity& identity) const {
  auto found = folders_.find(folder);
  if (found == folders_.end() || !found->second.settled || found->second.identity != identity) {
    return nullptr;
  }
  return &found->second.listing;
}

void KnownFonts::remember_listing(const std::string& folder, const FileIdentity& identity,
                                  const FontFolderListing& listing, int64_t read_ns) {
  if (!listing.complete) {
    folders_.erase(folder);
    return;
  }
  folders_[folder] = Folder{identity, listing, settled(identity, read_ns)};
}

const std::optional<FontFace>* KnownFonts::face(const std::string& file,
                                                const FileIdentity& identity) const {
  auto found = files_.find(file);
  if (found == files_.end() || !found->second.settled || found->second.identity != identity) {
    return nullptr;
  }
  return &found->second.face;
}

void KnownFonts::remember_face(const std::string& file, const FileIdentity& identity,
                               const std::optional<FontFace>& face, int64_t read_ns) {
  files_[file] = File{identity, face, settled(identity, read_ns)};
}

void KnownFonts::keep_folders(const std::set<std::string>& folders) {
  std::erase_if(folders_, [&](const auto& item) { return !folders.count(item.first); });
}

void KnownFonts::keep_files(const std::set<std::string>& files) {
  std::erase_if(files_, [&](const auto& item) { return !files.count(item.first); });
}

std::string KnownFonts::to_text() const {
  json folders = json::array();
  for (const auto& [path, folder] : folders_) {
    if (!folder.settled || !keepable(path) || !keepable(folder.listing)) continue;
    folders.push_back({{"path", path},
                       {"id", identity_json(folder.identity)},
                       {"folders", folder.listing.folders},
                       {"files", folder.listing.files},
                       {"links", folder.listing.links}});
  }
  json files = json::array();
  for (const auto& [path, file] : files_) {
    if (!file.settled || !keepable(path) || (file.face && !keepable(*file.face))) continue;
    files.push_back({{"path", path},
                     {"id", identity_json(file.identity)},
                     {"face", file.face ? face_json(*file.face) : json(nullptr)}});
  }
  return dump_json(
      json{{"version", kKnownFontsVersion}, {"folders", folders}, {"files", files}});
}

KnownFonts KnownFonts::from_text(std::string_view text) {
  KnownFonts known;
  if (text.size() > kKnownFontsLimit) return known;
  std::optional<json> parsed = parse_json_bounded(text);
  if (!parsed) return known;
  const json& value = *parsed;
  try {
    if (!value.is_object()) return known;
    auto version = value.find("version");
    if (version == value.end() || !version->is_number_integer() ||
        version->get<int64_t>() != kKnownFontsVersion) {
      return known;
    }
    for (const json& item : value.at("folders")) {
      Folder folder;
      folder.identity = identity_from(item.at("id"));
      folder.listing.folders = item.at("folders").get<std::vector<std::string>>();
      folder.listing.files = item.at("files").get<std::vector<std::string>>();
      folder.listing.links = item.at("links").get<std::vector<std::string>>();
      folder.settled = true;
      known.folders_[item.at("path").get<std::string>()] = std::move(folder);
    }
    for (const json& item : value.at("files")) {
      File file;
      file.identity = identity_from(item.at("id"));
      if (!item.at("face").is_null()) file.face = face_from(item.at("face"));
      file.settled = true;
      known.files_[item.at("path").get<std::string>()] = std::move(file);
    }
  } catch (const std::exception&) {
    return KnownFonts();
  }
  return known;
}

KnownFontsHold::KnownFontsHold(const fs::path& tree) {
  Memory& kept = memory();
  kept.mutex.lock();
  if (kept.tree != tree) {
    // Anyone who can write the data folder can plant this file: past its bound it is not read
    // at all, and the map reads the fonts again.
    std::optional<std::string> text = read_file_bytes(tree / kKnownFontsFile, kKnownFontsLimit);
    kept.known = text ? KnownFonts::from_text(*text) : KnownFonts();
    kept.tree = tree;
  }
}

KnownFontsHold::~KnownFontsHold() { memory().mutex.unlock(); }

KnownFonts& KnownFontsHold::operator*() const { return memory().known; }

FontMapWork font_map_work() {
  FontMapWork work;
  work.folders_listed = counters().folders_listed.load();
  work.files_read = counters().files_read.load();
  work.refreshes = counters().refreshes.load();
  work.family_questions = counters().family_questions.load();
  work.families_asked = counters().families_asked.load();
  return work;
}

void count_folder_listed() { ++counters().folders_listed; }
void count_file_read() { ++counters().files_read; }
void count_refresh() { ++counters().refreshes; }
void count_family_question(uint64_t names) {
  ++counters().family_questions;
  counters().families_asked += names;
}

FontFolderLister known_font_lister(KnownFonts& known, std::set<std::string>& walked,
                                   const std::vector<std::string>& extensions, int64_t read_ns) {
  return [&known, &walked, extensions, read_ns](
             const fs::path& folder, const struct stat& metadata) -> std::optional<FontFolderListing> {
    const std::string& path = folder.native();
    walked.insert(path);
    const FileIdentity identity = identity_of(metadata);
    if (const FontFolderListing* listing = known.listing(path, identity)) {
      // A link's target may have become a folder, or stopped being one, while the folder that
      // holds the link stayed as it was.
      bool same = std::all_of(listing->links.begin(), listing->links.end(), [&](const auto& name) {
        std::error_code ec;
        bool was_folder = std::find(listing->folders.begin(), listing->folders.end(), name) !=
                          listing->folders.end();
        return fs::is_directory(folder / name, ec) == was_folder;
      });
      if (same) return *listing;
    }
    count_folder_listed();
    std::optional<FontFolderListing> listing = list_font_folder(folder, extensions);
    if (listing) known.remember_listing(path, identity, *listing, read_ns);
    return listing;
  };
}

}  // namespace quor
