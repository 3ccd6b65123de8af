// What the font name map knows of the font folders and files it was built from, so that a
// refresh reads again only what changed: each folder's listing and each font file's face, kept
// under the identity the folder or file had when it was read (device, inode, size, modification
// and change times). A folder whose identity is unchanged holds the same entries (adding,
// removing or renaming an entry changes its times); a file whose identity is unchanged holds the
// same bytes. Only what was read well apart from its last change is used again (well after it, or
// well before a time set ahead of the clock), so that a change made within the same tick of the
// file system's clock as the read is never missed.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tex/fontfile.h"

namespace quor {

// Who a folder or file is and what state it is in, as its metadata (links followed) tells.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const struct stat& metadata);

// How far apart from the times of a folder or file (its modification and change times) it must
// have been read for what was read to be used again: a wide margin over the coarsest clock of
// the file systems in use (2 s on FAT). A time ahead of the read by as much counts as well as one
// behind it: no change made after the read gives that time. A modification time that far ahead
// is enough on its own, whatever the change time (which dating the file ahead sets to the moment).
inline constexpr int64_t kSettleNanoseconds = 3'000'000'000;

// The wall clock in nanoseconds since the Unix epoch, as file times count.
int64_t wall_clock_ns();

class KnownFonts {
 public:
  // The listing of `folder` read when it had the identity `identity`, when that was settled.
  std::optional<FontFolderListing> listing(const std::string& folder,
                                           const FileIdentity& identity) const;
  // Remembers the listing of `folder`, which had `identity`, read at `read_ns` (the wall clock
  // before the read). Only a complete listing is remembered.
  void remember_listing(const std::string& folder, const FileIdentity& identity,
                        const FontFolderListing& listing, int64_t read_ns);

  // The face read from `file` when it had `identity` (which may be none: the file gives no face),
  // when that was settled; null when it is not known.
  const std::optional<FontFace>* face(const std::string& file,
                                      const FileIdentity& identity) const;
  void remember_face(const std::string& file, const FileIdentity& identity,
                     const std::optional<FontFace>& face, int64_t read_ns);

  // Forgets the folders not in `folders`, and the files not in `files`: what a build no longer
  // meets.
  void keep_folders(const std::set<std::string>& folders);
  // How many folders and files it holds.
  std::size_t records() const;
  void keep_files(const std::set<std::string>& files);

  // The settled part as the text of the file kept in the map's tree, and back; a text that does
  // not read as such knows nothing. The text is read as it comes, straight into the records:
  // what reading it costs grows with the folders and files it describes, whatever else it holds.
  std::string to_text() const;
  static KnownFonts from_text(std::string_view text);
  // The kept file at `file`, read a block at a time: one longer than kKnownFontsLimit, not a
  // regular file or not readable to its end knows nothing.
  static KnownFonts from_file(const std::filesystem::path& file);

 private:
  friend class KnownFontsReader;
  // A folder's listing as three strings (its subfolders, files and links), each name in them
  // ended by a NUL, which no file name holds.
  struct Folder {
    FileIdentity identity;
    std::string folders;
    std::string files;
    std::string links;
    bool settled = false;
  };
  struct File {
    FileIdentity identity;
    std::optional<FontFace> face;
    bool settled = false;
  };
  std::map<std::string, Folder> folders_;
  std::map<std::string, File> files_;
};

// The name of the file in the map's tree that keeps what the map knows.
inline constexpr const char* kKnownFontsFile = ".known-fonts.json";

// The largest such file that is read: about ten times what a full TeX Live's fonts need. A longer
// one, like one nested deeper than kMaxJsonNesting, holding a number out of its field's range or
// a value of another type than its field's, knows nothing.
inline constexpr std::size_t kKnownFontsLimit = std::size_t{8} << 20;

// What the map knows for the tree folder `tree`, held (with the process's one lock over it) while
// the object lives: what the tree's file kept, and then what the build learns. It is let go when
// the object goes (the tree's file keeps what a build wrote), so that no process holds it between
// builds.
class KnownFontsHold {
 public:
  explicit KnownFontsHold(const std::filesystem::path& tree);
  ~KnownFontsHold();
  KnownFontsHold(const KnownFontsHold&) = delete;
  KnownFontsHold& operator=(const KnownFontsHold&) = delete;
  KnownFonts& operator*() const;
  KnownFonts* operator->() const { return &**this; }
};

// How many folders and files the process holds of what the map knows now, waiting for a build
// that runs: none between builds.
std::size_t known_fonts_kept();

// The work of the map's builds in this process, for tests and measurements.
struct FontMapWork {
  uint64_t folders_listed = 0;  // font folders whose entries a build read
  uint64_t files_read = 0;      // font files a build opened to read a face
  uint64_t refreshes = 0;       // refresh_font_map calls that ended
  uint64_t family_questions = 0;  // kpsewhich runs that asked which family files exist
  uint64_t families_asked = 0;    // the names those runs asked about
};
FontMapWork font_map_work();
void count_folder_listed();
void count_file_read();
void count_refresh();
void count_family_question(uint64_t names);

// A lister for list_font_files that takes what `known` holds of a folder whose identity is
// unchanged (and whose links still lead to what they led to) and lists the others, remembering
// them as read at `read_ns`; every folder it is asked for goes into `walked`.
FontFolderLister known_font_lister(KnownFonts& known, std::set<std::string>& walked,
                                   const std::vector<std::string>& extensions, int64_t read_ns);

}  // namespace quor
