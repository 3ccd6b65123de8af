#include "tex/fontmap_known.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fail.h"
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

// Whether a time of a folder or file lies well away from the read at `read_ns`: well before it,
// or well after it (a file dated ahead, by touch or an archive). A change made after the read
// gives a time about the read's, never one of those: only a time within the margin of the read
// may be given again by a change that follows it.
bool apart_from_read(int64_t time_ns, int64_t read_ns) {
  return time_ns + kSettleNanoseconds <= read_ns || time_ns >= read_ns + kSettleNanoseconds;
}

// Whether what was read at `read_ns` of a folder or file with `identity` may be used again: its
// times lie well apart from the read. A modification time well ahead of the read (a font dated
// ahead just before the build: its change time is the build's moment) is enough: a change after
// the read gives the time of the change, so the identity differs from the one read.
bool settled(const FileIdentity& identity, int64_t read_ns) {
  if (!apart_from_read(identity.modified_ns, read_ns)) return false;
  return identity.modified_ns > read_ns || apart_from_read(identity.changed_ns, read_ns);
}

json identity_json(const FileIdentity& id) {
  return json::array({id.device, id.inode, id.size, id.modified_ns, id.changed_ns});
}

json face_json(const FontFace& face) {
  return {{"stem", face.stem},     {"ext", face.ext},       {"families", face.families},
          {"style", face.style},   {"size", face.size},     {"weight", face.weight},
          {"italic", face.italic}};
}

// Whether the text survives the file unchanged: JSON holds only valid UTF-8.
bool keepable(const std::string& text) { return is_valid_utf8(text); }

// Calls `visit` with each name of a listing kept as names each ended by a NUL.
template <class F>
void for_each_name(const std::string& packed, F visit) {
  for (std::size_t start = 0; start < packed.size();) {
    const std::size_t end = packed.find('\0', start);
    visit(std::string_view(packed).substr(start, end - start));
    start = end + 1;
  }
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

// What the build that runs knows, for its tree.
struct Memory {
  std::mutex mutex;
  KnownFonts known;  // guarded by mutex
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

std::optional<FontFolderListing> KnownFonts::listing(const std::string& folder,
                                                     const FileIdentity& identity) const {
  auto found = folders_.find(folder);
  if (found == folders_.end() || !found->second.settled || found->second.identity != identity) {
    return std::nullopt;
  }
  auto unpack = [](const std::string& packed) {
    std::vector<std::string> list;
    for_each_name(packed, [&list](std::string_view name) { list.emplace_back(name); });
    return list;
  };
  FontFolderListing listing;
  listing.folders = unpack(found->second.folders);
  listing.files = unpack(found->second.files);
  listing.links = unpack(found->second.links);
  return listing;
}

void KnownFonts::remember_listing(const std::string& folder, const FileIdentity& identity,
                                  const FontFolderListing& listing, int64_t read_ns) {
  Folder kept;
  kept.identity = identity;
  kept.settled = settled(identity, read_ns);
  bool whole = listing.complete;
  auto pack = [&whole](const std::vector<std::string>& names, std::string& packed) {
    for (const std::string& name : names) {
      whole = whole && name.find('\0') == std::string::npos;
      packed += name;
      packed += '\0';
    }
  };
  pack(listing.folders, kept.folders);
  pack(listing.files, kept.files);
  pack(listing.links, kept.links);
  if (!whole) {
    folders_.erase(folder);
    return;
  }
  folders_[folder] = std::move(kept);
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

std::size_t KnownFonts::records() const { return folders_.size() + files_.size(); }

void KnownFonts::keep_folders(const std::set<std::string>& folders) {
  std::erase_if(folders_, [&](const auto& item) { return !folders.count(item.first); });
}

void KnownFonts::keep_files(const std::set<std::string>& files) {
  std::erase_if(files_, [&](const auto& item) { return !files.count(item.first); });
}

std::string KnownFonts::to_text() const {
  // Written as it goes, record by record, so that writing costs no more than the text: the
  // members in the order a JSON object of the library lists them (by name).
  std::string text = "{\"files\":[";
  bool first = true;
  for (const auto& [path, file] : files_) {
    if (!file.settled || !keepable(path) || (file.face && !keepable(*file.face))) continue;
    if (!first) text += ',';
    first = false;
    text += dump_json(json{{"path", path},
                           {"id", identity_json(file.identity)},
                           {"face", file.face ? face_json(*file.face) : json(nullptr)}});
  }
  text += "],\"folders\":[";
  first = true;
  for (const auto& [path, folder] : folders_) {
    // The names are valid UTF-8 when their NUL-separated whole is.
    if (!folder.settled || !keepable(path) || !keepable(folder.folders) ||
        !keepable(folder.files) || !keepable(folder.links)) {
      continue;
    }
    if (!first) text += ',';
    first = false;
    auto names = [&text](const char* member, const std::string& packed) {
      text += '"';
      text += member;
      text += "\":[";
      bool first_name = true;
      for_each_name(packed, [&](std::string_view name) {
        if (!first_name) text += ',';
        first_name = false;
        text += dump_json(json(name));
      });
      text += "],";
    };
    text += '{';
    names("files", folder.files);
    names("folders", folder.folders);
    text += "\"id\":" + dump_json(identity_json(folder.identity)) + ',';
    names("links", folder.links);
    text += "\"path\":" + dump_json(json(path)) + '}';
  }
  text += "],\"version\":" + std::to_string(kKnownFontsVersion) + '}';
  return text;
}

// Reads the kept file event by event (nlohmann's SAX interface) straight into the records of a
// KnownFonts: no tree of the text is built, a member the layout does not know is passed over
// without keeping anything of it, and the first value out of place ends the reading. What the
// reading holds is the records read so far, so its cost grows with the folders and files the
// text describes.
class KnownFontsReader final : public nlohmann::json_sax<json> {
 public:
  explicit KnownFontsReader(KnownFonts& known) : known_(known) {}

  // Whether the text held the whole layout: the version and both lists, in any order.
  bool whole() const { return ended_ && seen_ == (kVersion | kFolderList | kFileList); }

  bool null() override { return value(Scalar{Scalar::kNull}); }
  bool boolean(bool on) override {
    Scalar scalar{Scalar::kBool};
    scalar.on = on;
    return value(scalar);
  }
  bool number_integer(number_integer_t number) override {
    Scalar scalar{number < 0 ? Scalar::kNegative : Scalar::kWhole};
    scalar.whole = static_cast<uint64_t>(number);
    scalar.real = static_cast<double>(number);
    return value(scalar);
  }
  bool number_unsigned(number_unsigned_t number) override {
    Scalar scalar{Scalar::kWhole};
    scalar.whole = number;
    scalar.real = static_cast<double>(number);
    return value(scalar);
  }
  bool number_float(number_float_t number, const string_t&) override {
    Scalar scalar{Scalar::kFraction};
    scalar.real = number;
    return value(scalar);
  }
  bool string(string_t& text) override {
    Scalar scalar{Scalar::kText};
    scalar.text = &text;
    return value(scalar);
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (passing_ > 0) return true;
    // Bits of the members a record of each kind needs; another name is passed over.
    static const std::map<std::string, uint32_t, std::less<>> kTopKeys = {
        {"version", kVersion}, {"folders", kFolderList}, {"files", kFileList}};
    static const std::map<std::string, uint32_t, std::less<>> kFolderKeys = {
        {"path", kPath}, {"id", kId}, {"folders", kFolders}, {"files", kFiles}, {"links", kLinks}};
    static const std::map<std::string, uint32_t, std::less<>> kFileKeys = {
        {"path", kPath}, {"id", kId}, {"face", kFace}};
    static const std::map<std::string, uint32_t, std::less<>> kFaceKeys = {
        {"stem", kStem},   {"ext", kExt},       {"families", kFamilies}, {"style", kStyle},
        {"size", kSize},   {"weight", kWeight}, {"italic", kItalic}};
    const std::map<std::string, uint32_t, std::less<>>* keys = nullptr;
    uint32_t* seen = nullptr;
    switch (open_.back()) {
      case Level::kTop:
        keys = &kTopKeys;
        seen = &seen_;
        break;
      case Level::kFolder:
        keys = &kFolderKeys;
        seen = &record_seen_;
        break;
      case Level::kFile:
        keys = &kFileKeys;
        seen = &record_seen_;
        break;
      case Level::kFace:
        keys = &kFaceKeys;
        seen = &face_seen_;
        break;
      default:
        return false;
    }
    auto found = keys->find(name);
    if (found == keys->end()) {
      member_ = 0;
      pass_next_ = true;
      return true;
    }
    // A member named twice is not what the map writes.
    if (*seen & found->second) return false;
    *seen |= found->second;
    member_ = found->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // What an open array or object is.
  enum class Level { kTop, kFolderList, kFileList, kFolder, kFile, kId, kNames, kFace, kFamilies };
  // Members, as bits: of the top object, of a record (folder or file) and of a face.
  static constexpr uint32_t kVersion = 1, kFolderList = 2, kFileList = 4;
  static constexpr uint32_t kPath = 1, kId = 2, kFolders = 4, kFiles = 8, kLinks = 16, kFace = 32;
  static constexpr uint32_t kStem = 1, kExt = 2, kFamilies = 4, kStyle = 8, kSize = 16,
                            kWeight = 32, kItalic = 64;
  static constexpr uint32_t kAllOfAFolder = kPath | kId | kFolders | kFiles | kLinks;
  static constexpr uint32_t kAllOfAFile = kPath | kId | kFace;
  static constexpr uint32_t kAllOfAFace =
      kStem | kExt | kFamilies | kStyle | kSize | kWeight | kItalic;
  // A face holds its typographic family name and its family name when that differs: no more.
  static constexpr std::size_t kMostFamilies = 2;

  struct Scalar {
    enum Kind { kNull, kBool, kWhole, kNegative, kFraction, kText } kind;
    bool on = false;
    uint64_t whole = 0;  // kWhole, and kNegative as two's complement
    double real = 0;
    std::string* text = nullptr;
  };

  // A whole number within [low, high], else none.
  template <class T>
  static std::optional<T> whole_number(const Scalar& scalar) {
    constexpr T kLow = std::numeric_limits<T>::min();
    constexpr T kHigh = std::numeric_limits<T>::max();
    if (scalar.kind == Scalar::kWhole && scalar.whole <= static_cast<uint64_t>(kHigh)) {
      return static_cast<T>(scalar.whole);
    }
    if (scalar.kind == Scalar::kNegative && std::is_signed_v<T> &&
        static_cast<int64_t>(scalar.whole) >= static_cast<int64_t>(kLow)) {
      return static_cast<T>(static_cast<int64_t>(scalar.whole));
    }
    return std::nullopt;
  }

  bool deeper_than_allowed() const { return open_.size() + passing_ > kMaxJsonNesting; }

  bool open(bool object) {
    if (passing_ > 0 || pass_next_) {
      pass_next_ = false;
      ++passing_;
      return !deeper_than_allowed();
    }
    if (open_.empty()) return push(object, true, Level::kTop);
    switch (open_.back()) {
      case Level::kTop:
        if (member_ == kFolderList) return push(object, false, Level::kFolderList);
        if (member_ == kFileList) return push(object, false, Level::kFileList);
        return false;
      case Level::kFolderList:
      case Level::kFileList:
        record_seen_ = 0;
        folder_ = KnownFonts::Folder{};
        folder_.settled = true;
        file_ = KnownFonts::File{};
        file_.settled = true;
        path_.clear();
        return push(object, true,
                    open_.back() == Level::kFolderList ? Level::kFolder : Level::kFile);
      case Level::kFolder:
        if (member_ == kId) return start_id(object);
        if (member_ == kFolders || member_ == kFiles || member_ == kLinks) {
          return push(object, false, Level::kNames);
        }
        return false;
      case Level::kFile:
        if (member_ == kId) return start_id(object);
        if (member_ == kFace) {
          face_seen_ = 0;
          file_.face.emplace();
          return push(object, true, Level::kFace);
        }
        return false;
      case Level::kFace:
        if (member_ == kFamilies) return push(object, false, Level::kFamilies);
        return false;
      default:
        return false;
    }
  }

  bool push(bool object, bool want_object, Level level) {
    if (object != want_object) return false;
    open_.push_back(level);
    return !deeper_than_allowed();
  }

  bool start_id(bool object) {
    id_fields_ = 0;
    return push(object, false, Level::kId);
  }

  bool close() {
    if (passing_ > 0) {
      --passing_;
      return true;
    }
    const Level level = open_.back();
    open_.pop_back();
    switch (level) {
      case Level::kTop:
        ended_ = true;
        return true;
      case Level::kFolder:
        if (record_seen_ != kAllOfAFolder) return false;
        known_.folders_[std::move(path_)] = std::move(folder_);
        path_.clear();
        return true;
      case Level::kFile:
        if (record_seen_ != kAllOfAFile) return false;
        known_.files_[std::move(path_)] = std::move(file_);
        path_.clear();
        return true;
      case Level::kId:
        return id_fields_ == 5;
      case Level::kFace:
        return face_seen_ == kAllOfAFace && !file_.face->families.empty();
      default:
        return true;
    }
  }

  bool value(const Scalar& scalar) {
    if (passing_ > 0) return true;
    if (pass_next_) {
      pass_next_ = false;
      return true;
    }
    if (open_.empty()) return false;
    const bool text = scalar.kind == Scalar::kText;
    switch (open_.back()) {
      case Level::kTop:
        // Only the layout this reader knows.
        return member_ == kVersion && whole_number<int64_t>(scalar) == kKnownFontsVersion;
      case Level::kFolder:
      case Level::kFile:
        if (member_ == kPath && text) {
          path_ = std::move(*scalar.text);
          return true;
        }
        // A file that gives no face.
        if (member_ == kFace && scalar.kind == Scalar::kNull && open_.back() == Level::kFile) {
          file_.face.reset();
          return true;
        }
        return false;
      case Level::kId:
        return identity_field(scalar);
      case Level::kNames:
        if (!text || scalar.text->find('\0') != std::string::npos) return false;
        {
          std::string& names = member_ == kFolders ? folder_.folders
                               : member_ == kFiles ? folder_.files
                                                   : folder_.links;
          names += *scalar.text;
          names += '\0';
        }
        return true;
      case Level::kFace:
        return face_field(scalar);
      case Level::kFamilies:
        if (!text || file_.face->families.size() == kMostFamilies) return false;
        file_.face->families.push_back(std::move(*scalar.text));
        return true;
      default:
        return false;
    }
  }

  bool identity_field(const Scalar& scalar) {
    FileIdentity& id = open_[open_.size() - 2] == Level::kFolder ? folder_.identity
                                                                 : file_.identity;
    auto take = [&scalar](auto& field) {
      const auto number = whole_number<std::remove_reference_t<decltype(field)>>(scalar);
      if (number) field = *number;
      return number.has_value();
    };
    switch (id_fields_++) {
      case 0:
        return take(id.device);
      case 1:
        return take(id.inode);
      case 2:
        return take(id.size);
      case 3:
        return take(id.modified_ns);
      case 4:
        return take(id.changed_ns);
      default:
        return false;
    }
  }

  bool face_field(const Scalar& scalar) {
    FontFace& face = *file_.face;
    const bool text = scalar.kind == Scalar::kText;
    switch (member_) {
      case kStem:
      case kExt:
      case kStyle:
        if (!text) return false;
        (member_ == kStem ? face.stem : member_ == kExt ? face.ext : face.style) =
            std::move(*scalar.text);
        return true;
      case kSize:
        // Only a finite size within the range of a float is one the map could have written.
        if (scalar.kind != Scalar::kWhole && scalar.kind != Scalar::kNegative &&
            scalar.kind != Scalar::kFraction) {
          return false;
        }
        if (!std::isfinite(scalar.real) ||
            std::fabs(scalar.real) > std::numeric_limits<float>::max()) {
          return false;
        }
        face.size = static_cast<float>(scalar.real);
        return true;
      case kWeight:
        if (std::optional<uint16_t> weight = whole_number<uint16_t>(scalar)) {
          face.weight = *weight;
          return true;
        }
        return false;
      case kItalic:
        if (scalar.kind != Scalar::kBool) return false;
        face.italic = scalar.on;
        return true;
      default:
        return false;
    }
  }

  KnownFonts& known_;
  std::vector<Level> open_;
  std::size_t passing_ = 0;  // levels open inside a value passed over
  bool pass_next_ = false;   // the next value is one passed over
  uint32_t member_ = 0;      // the member the next value is, in the innermost object
  uint32_t seen_ = 0;        // members of the top object met
  uint32_t record_seen_ = 0;
  uint32_t face_seen_ = 0;
  int id_fields_ = 0;
  bool ended_ = false;
  std::string path_;
  KnownFonts::Folder folder_;
  KnownFonts::File file_;
};

namespace {

// The bytes of an open file as the JSON reader takes them, a block at a time, and no more than
// `limit` of them: `failed` tells that the file held more or could not be read to its end.
class FileBytes {
 public:
  FileBytes(int fd, std::size_t limit) : fd_(fd), left_(limit), block_(std::size_t{1} << 16) {
    fill();
  }
  bool failed() const { return failed_; }

  // An input iterator over the bytes; it compares only with the end.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    Iterator() = default;
    explicit Iterator(FileBytes* source) : source_(source) {}
    reference operator*() const { return source_->block_[source_->at_]; }
    Iterator& operator++() {
      source_->next();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      source_->next();
      return old;
    }
    bool operator==(const Iterator& other) const { return ended() == other.ended(); }
    bool operator!=(const Iterator& other) const { return !(*this == other); }

   private:
    bool ended() const { return source_ == nullptr || source_->at_ == source_->size_; }
    FileBytes* source_ = nullptr;
  };
  Iterator begin() { return Iterator(this); }
  Iterator end() { return Iterator(); }

 private:
  void next() {
    if (++at_ == size_) fill();
  }
  void fill() {
    at_ = 0;
    size_ = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, block_.data(), block_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || static_cast<std::size_t>(n) > left_) {
        failed_ = true;
        return;
      }
      left_ -= static_cast<std::size_t>(n);
      size_ = static_cast<std::size_t>(n);
      return;
    }
  }

  int fd_;
  std::size_t left_;
  std::vector<char> block_;
  std::size_t at_ = 0;
  std::size_t size_ = 0;
  bool failed_ = false;
};

// The records of the kept text from `first` to `last`; none when it does not read as the layout.
template <class Iterator>
KnownFonts read_known_fonts(Iterator first, Iterator last) {
  KnownFonts known;
  KnownFontsReader reader(known);
  if (!json::sax_parse(first, last, &reader) || !reader.whole()) return KnownFonts();
  return known;
}

}  // namespace

KnownFonts KnownFonts::from_text(std::string_view text) {
  if (text.size() > kKnownFontsLimit) return KnownFonts();
  return read_known_fonts(text.begin(), text.end());
}

KnownFonts KnownFonts::from_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return KnownFonts();
  KnownFonts known;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) <= kKnownFontsLimit) {
    FileBytes bytes(fd, kKnownFontsLimit);
    known = read_known_fonts(bytes.begin(), bytes.end());
    // A file that grew past the bound while it was read is not read at all.
    if (bytes.failed()) known = KnownFonts();
  }
  ::close(fd);
  return known;
}

KnownFontsHold::KnownFontsHold(const fs::path& tree) {
  Memory& kept = memory();
  kept.mutex.lock();
  // Anyone who can write the data folder can plant this file: past its bound it is not read at
  // all, and the map reads the fonts again.
  kept.known = KnownFonts::from_file(tree / kKnownFontsFile);
}

KnownFontsHold::~KnownFontsHold() {
  // Let go once the build ends: the tree's file keeps what the build wrote, and an idle process
  // keeps none of it.
  Memory& kept = memory();
  kept.known = KnownFonts();
  kept.mutex.unlock();
}

KnownFonts& KnownFontsHold::operator*() const { return memory().known; }

std::size_t known_fonts_kept() {
  Memory& kept = memory();
  std::lock_guard guard(kept.mutex);
  return kept.known.records();
}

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
    if (const std::optional<FontFolderListing> listing = known.listing(path, identity)) {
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
