// Finding and reading fonts, shared by the font name map and the font inventory: the font
// folders of the TeX trees, a recursive listing of font files, and a reader that takes the names,
// weight and slope of one face out of an OpenType or TrueType file's `name` and `OS/2` tables
// without reading the rest of the file.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// A folder that holds font files, with where it comes from: "user" (under TEXMFHOME), "tex"
// (under TEXMFLOCAL or TEXMFDIST) or "system" (the operating system's font folders).
struct FontDir {
  std::filesystem::path path;  // absolute
  std::string source;
};

// One face of a font file.
struct FontFace {
  std::string stem;  // the file name without its last extension; valid UTF-8
  std::string ext;   // the extension after the last ".", ASCII lower case
  // The typographic family name first, then the family name when it differs; never empty.
  std::vector<std::string> families;
  std::string style;   // typographic subfamily, else subfamily, else "Regular"
  float size = 10;     // the first word of the style read as a number, else 10
  uint16_t weight = 400;  // OS/2 weight class, raised to 700 for a bold face below 600
  bool italic = false;
};

// How long one kpsewhich run may take.
inline constexpr std::chrono::seconds kKpsewhichLimit{20};

// A kpsewhich run that never started because the folder made for it (core/workfolder.h) could
// not be made: the folder it was to go into and the system's error.
struct UnmadeRunFolder {
  std::filesystem::path folder;
  int error = 0;
};

// Runs kpsewhich of the tool environment with `args`, in a folder made for that run alone
// (core/runner.h), for at most kKpsewhichLimit. The captured output whatever the exit status
// (kpsewhich fails when some names are not found and still prints the others); none when it
// could not be run or was cut short (its time limit passed: a loaded machine, a slow file
// system), which is no answer at all; the empty text without running anything when `args` is
// empty. Time this process stood stopped (SIGSTOP or SIGTSTP, then SIGCONT) is not kpsewhich's:
// its limit moves on by as much (run_limited_unstopped, core/runner.h); a kpsewhich stopped alone
// is cut short at its limit.
// When its folder could not be made, `unmade` (when given) says where and why. Read a lookup's
// answer with found_files.
std::optional<std::string> run_kpsewhich(const std::vector<std::string>& args,
                                         std::optional<UnmadeRunFolder>* unmade = nullptr);

// For tests only: the limit of every kpsewhich run from now on, in place of kKpsewhichLimit.
void set_kpsewhich_limit(std::chrono::milliseconds limit);

// The files a kpsewhich lookup found, from its output: the lines, trimmed, that are absolute
// paths, in their order. kpsewhich searches the folder it runs in first and names what it finds
// there relatively ("./Alegreya.fontspec"); that folder is no part of the TeX trees (and, run
// elsewhere than run_kpsewhich runs it, may hold what another user put there), so such a line
// counts as nothing, as does any other line that is not an absolute path.
std::vector<std::string> found_files(std::string_view output);

// Appends to `roots` the roots named by one kpsewhich variable value: braces around the value
// dropped, split at ",", each piece trimmed and freed of leading "!!", "~/" replaced by `home`
// (the piece dropped without one), relative pieces dropped, and pieces equal to a root already
// in `roots` dropped. Each new root carries `source`.
void add_texmf_roots(std::string_view value, std::string_view source,
                     const std::optional<std::filesystem::path>& home,
                     std::vector<FontDir>& roots);

// The "fonts/opentype" and then "fonts/truetype" folders that exist below each root, in root
// order, with the root's source.
std::vector<FontDir> font_folders_of(const std::vector<FontDir>& roots);

// The font folders of TEXMFHOME ("user"), TEXMFLOCAL and TEXMFDIST ("tex") as one kpsewhich run
// reports them. A variable kpsewhich cannot report contributes nothing.
std::vector<FontDir> font_dirs();

// font_dirs, or none when kpsewhich gave no answer: it could not be run, was cut short, ended
// with another status than 0, or printed nothing at all (it prints a line per variable, empty or
// not). No answer is never "no
// font folders": what was built from an earlier answer is kept. When kpsewhich's folder could
// not be made, `unmade` (when given) says where and why.
std::optional<std::vector<FontDir>> answered_font_dirs(
    std::optional<UnmadeRunFolder>* unmade = nullptr);

// What one folder holds for a walk of font files: the names of its subfolders (links followed)
// and of its other entries whose extension is wanted, and the names of all its entries that are
// symbolic links (a link's target may change without the folder changing).
struct FontFolderListing {
  std::vector<std::string> folders;
  std::vector<std::string> files;
  std::vector<std::string> links;
  bool complete = true;  // false when reading the folder failed part way: what came before stays
};

// Lists the folder `folder` for the files with one of `extensions` (lower case): an entry whose
// metadata (links followed) says folder is a subfolder; any other entry is a file when its name
// has an extension (after its last ".", which is not its first character) that, ASCII-lowercased,
// is one of them. None when the folder cannot be read.
std::optional<FontFolderListing> list_font_folder(const std::filesystem::path& folder,
                                                  const std::vector<std::string>& extensions);

// How a walk gets the listing of one folder it reaches, given the folder's metadata (links
// followed): list_font_folder unless the walk's caller knows it already.
using FontFolderLister = std::function<std::optional<FontFolderListing>(
    const std::filesystem::path& folder, const struct stat& metadata)>;

// The files below `folder` whose extension, ASCII-lowercased, is one of `extensions` (given in
// lower case), sorted by path component by component. Links are followed; a folder met again
// below itself is not walked again, so a link cycle ends. Folders that cannot be read are skipped.
// Each folder reached is listed by `lister` when given, else by list_font_folder.
std::vector<std::filesystem::path> list_font_files(const std::filesystem::path& folder,
                                                   const std::vector<std::string>& extensions,
                                                   const FontFolderLister& lister = {});

// A font file opened for reading without blocking; closed with the object. `fd` is -1 when the
// file could not be opened or is not a regular file (a FIFO or a device is never waited on).
class FontFile {
 public:
  explicit FontFile(const std::filesystem::path& path);
  ~FontFile();
  FontFile(const FontFile&) = delete;
  FontFile& operator=(const FontFile&) = delete;
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Reads exactly `size` bytes at `offset`; false on a read error or a short file.
bool read_exact_at(int fd, uint64_t offset, size_t size, std::string& out);

// The names with IDs 1, 2, 16 and 17 of a `name` table, decoded: Windows Unicode names (English
// US first), then Macintosh Roman names with bytes of 0x80 and above read as "?"; trimmed, empty
// names left out. Records or strings reaching past the bytes given are skipped.
std::map<uint16_t, std::string> read_name_table(std::string_view table);

// The face built from decoded names and OS/2 facts: size, bold and italic from the style's words.
FontFace make_font_face(std::string stem, std::string ext, std::vector<std::string> families,
                        std::string style, uint16_t weight, bool italic_bit, bool bold_bit);

// The face of the sfnt font that begins at `offset` of the open file `fd` (0 for a single font,
// a collection's face offset otherwise); `path` names the file for its stem and extension.
// None when the file is not an sfnt font, lacks a family name, has no extension or a stem that is
// not UTF-8, or a read fails. Reads only the header, the table directory, at most 1 MiB of the
// name table and 64 bytes of OS/2.
std::optional<FontFace> read_font_face(int fd, const std::filesystem::path& path,
                                       uint64_t offset);

// The faces of one file: every face of a collection (the first 64 of its offsets) or the one
// face of a single font. Faces that cannot be read are left out.
std::vector<FontFace> read_file_faces(int fd, const std::filesystem::path& path);

}  // namespace quor
