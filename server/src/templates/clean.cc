/*
 * Turns a folder of LaTeX files into a template, or explains why it cannot be one. The walk first
 * lists the whole tree; each listed item is then dropped as a by-product, rejected, or tested
 * against its extension and counted. Rejections are collected so that one answer can cover several
 * files, while a walk error or an exceeded total ends the work at once. The main file is examined
 * last, after the other files have passed. Dropping happens along the way, so a failed answer does
 * not bring back what was already removed.
 */
#include "templates/clean.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/beneath.h"
#include "core/fs_util.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "library/entry.h"
#include "library/tex_comments.h"
#include "templates/texstream.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// Selects the content test: kTex wants UTF-8 without NUL, kText just no NUL, kSignature one of the
// row's leading byte strings, kPdf and kSvg a marker near the start. kNone is accepted on its
// extension alone, and kUnknown means that no row matched.
enum class Kind { kTex, kText, kNone, kSignature, kPdf, kSvg, kUnknown };

struct KindRow {
  std::vector<std::string_view> extensions;
  Kind kind;
  std::vector<std::string_view> signatures;
};

using namespace std::string_view_literals;

// Extensions are lower case and without the dot, as the lookup compares them. Signatures holding a
// NUL need the sv suffix: "\x00\x01\x00\x00" taken as a plain C string would be empty, and an
// empty signature matches any file.
const std::vector<KindRow>& kind_table() {
  static const std::vector<KindRow> table = {
      {{"tex", "ltx", "sty", "cls", "bib"}, Kind::kTex, {}},
      {{"clo", "cfg", "def", "bst", "bbx", "cbx", "lbx", "dbx", "ist", "bbl", "ins", "dtx", "pgf",
        "txt", "csv", "tsv", "dat", "lua", "map", "enc", "afm", "fd", "md", "mp", "tikz",
        "gitignore", "latexmkrc"},
       Kind::kText,
       {}},
      {{"tfm", "pfm", "vf"}, Kind::kNone, {}},
      {{"png"}, Kind::kSignature, {"\x89PNG"sv}},
      {{"jpg", "jpeg"}, Kind::kSignature, {"\xFF\xD8\xFF"sv}},
      {{"gif"}, Kind::kSignature, {"GIF8"sv}},
      {{"pdf"}, Kind::kPdf, {}},
      {{"eps", "ps"}, Kind::kSignature, {"%!PS"sv, "\xC5\xD0\xD3\xC6"sv}},
      {{"otf", "ttf"}, Kind::kSignature, {"OTTO"sv, "\x00\x01\x00\x00"sv, "true"sv}},
      {{"ttc"}, Kind::kSignature, {"ttcf"sv}},
      {{"pfb"}, Kind::kSignature, {"\x80\x01"sv}},
      {{"woff"}, Kind::kSignature, {"wOFF"sv}},
      {{"woff2"}, Kind::kSignature, {"wOF2"sv}},
      {{"svg"}, Kind::kSvg, {}},
  };
  return table;
}

// Compared with the lower-cased extension and tested before the kind table, so an extension put in
// both lists would be dropped. "bbl" is absent here and therefore stays as text.
constexpr std::string_view kByProducts[] = {
    "aux", "log", "out", "toc", "lof", "lot", "lol", "fls", "fdb_latexmk", "synctex", "bcf",
    "blg", "idx", "ilg", "ind", "nav", "snm", "vrb", "xdv", "dvi", "glo", "gls", "glg", "acn",
    "acr", "alg", "thm", "brf", "ptc", "swp", "bak"};

// Matched in exact case: "Makefile" is accepted, while "makefile" has no dot, is not all capitals
// and ends up rejected.
constexpr std::string_view kTextNames[] = {"README",   "LICENSE",   "LICENCE",    "COPYING",
                                           "Makefile", "latexmkrc", ".latexmkrc", ".gitignore"};

bool all_capitals(std::string_view name) {
  // The empty test is needed because all_of is true for an empty range.
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The first `limit` bytes of the file (fewer when it is shorter; none when it cannot be opened).
std::string read_head(const fs::path& path, size_t limit) {
  std::string out;
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the walk lists whatever is
  // neither a folder nor a link, so one can get here.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return out;
  out.resize(limit);
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the limit, the end of
  // the file or an error; what arrived before an error is still returned.
  while (got < limit) {
    ssize_t n = ::read(fd.get(), out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// The text test: a failed read is kType, a NUL byte kMismatch, invalid UTF-8 in a TeX source
// kEncoding. Reads the file in fixed-size pieces.
std::optional<RejectReason> text_test(const fs::path& path, bool utf8_required) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return RejectReason::kType;
  struct stat st;
  // The check uses the open descriptor, so it describes the very file that is read below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return RejectReason::kType;
  constexpr size_t kPiece = 1 << 16;
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  Utf8Stream utf8;
  bool utf8_ok = true;
  while (true) {
    ssize_t n = ::read(fd.get(), buffer.get(), kPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return RejectReason::kType;
    }
    if (n == 0) break;
    std::string_view piece(buffer.get(), static_cast<size_t>(n));
    if (piece.find('\0') != std::string_view::npos) return RejectReason::kMismatch;
    // After the first bad sequence decoding stops but the NUL search goes on. A file with a bad
    // byte in its first piece and a NUL in its second is therefore kMismatch, not kEncoding.
    if (utf8_required && utf8_ok) utf8_ok = utf8.feed(piece);
  }
  // finish() catches a character cut off by the end of the file, which no later piece can
  // complete.
  if (utf8_required && !(utf8_ok && utf8.finish())) return RejectReason::kEncoding;
  return std::nullopt;
}

// Whether the main file is a regular UTF-8 file whose text without comments holds both
// "\\documentclass" and "\\begin{document}". Read in pieces: a main file may be as large as a
// whole template.
bool entry_has_document(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) > kTemplateMaxBytes) return false;
  if (!fd_is_utf8(fd.get())) return false;
  constexpr std::string_view kClass = "\\documentclass";
  constexpr std::string_view kBegin = "\\begin{document}";
  bool has_class = false;
  bool has_begin = false;
  CommentStripper stripper;
  std::string window;  // the end of the text before, so that a word cut by a piece is found
  auto look = [&](std::string& stripped) {
    window += stripped;
    has_class = has_class || window.find(kClass) != std::string::npos;
    has_begin = has_begin || window.find(kBegin) != std::string::npos;
    // The longer marker has 16 characters, so 15 are kept: enough to complete a marker split
    // between two pieces, while the window stays small. Both flags stay set once found, so the
    // markers may lie far apart.
    size_t keep = std::max(kClass.size(), kBegin.size()) - 1;
    if (window.size() > keep) window.erase(0, window.size() - keep);
    stripped.clear();
  };
  std::string stripped;
  bool read = read_pieces(fd.get(), [&](std::string_view piece) {
    stripper.feed(piece, stripped);
    look(stripped);
    return !(has_class && has_begin);
  });
  if (!read) return false;
  // Text the stripper still holds at the end of the file is looked at too, in case a marker ends
  // there.
  stripper.finish(stripped);
  look(stripped);
  return has_class && has_begin;
}

struct Rejected {
  std::string path;
  RejectReason reason;
};

// One answer reports one reason. The later loop pass wins, so kMismatch outranks kEncoding, and
// both outrank kType: two kType files and one kMismatch file give "template.mismatch" with count 1
// and that single name.
Fail rejection_fail(const std::vector<Rejected>& rejected) {
  RejectReason reason = RejectReason::kType;
  for (RejectReason r : {RejectReason::kEncoding, RejectReason::kMismatch}) {
    for (const Rejected& item : rejected) {
      if (item.reason == r) reason = r;
    }
  }
  std::string files;
  uint64_t count = 0;
  for (const Rejected& item : rejected) {
    if (item.reason != reason) continue;
    // Just the first five names are listed, but counting goes on: seven files give five names and
    // count 7.
    if (count < 5) files += (count ? ", " : "") + item.path;
    ++count;
  }
  const char* code = reason == RejectReason::kMismatch   ? "template.mismatch"
                     : reason == RejectReason::kEncoding ? "template.encoding"
                                                         : "template.badFiles";
  const char* message = reason == RejectReason::kMismatch   ? "文件内容与扩展名不符："
                        : reason == RejectReason::kEncoding ? "源码不是 UTF-8 编码："
                                                            : "含有模板里不该有的文件：";
  Fail f = add_param(new_fail(code, message + files), "files", files);
  return add_number_param(std::move(f), "count", count);
}

}  // namespace

// Depth is 0 for the root and grows by one per folder; each level keeps its directory stream open
// until its subfolders are done.
Status list_template_files(const fs::path& root, const fs::path& folder,
                           std::vector<ListedEntry>& list, int depth) {
  if (depth > kTemplateMaxDepth) return template_too_deep();
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) return template_copy_error(last_error());
  // Names are collected before any is acted on, because changing a directory while readdir runs
  // leaves it unspecified which entries are still seen.
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; clearing errno first is what tells the
    // two apart.
    errno = 0;
    dirent* e = ::readdir(listing.get());
    if (e == nullptr) {
      if (errno != 0) return template_copy_error(last_error());
      break;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int dir = dirfd(listing.get());
  // Cuts the root off the folder's path: root "/t/a" and folder "/t/a/front" leave "/front", and
  // the leading slash goes next. For the root itself the prefix is empty.
  std::string prefix = lossy_utf8(folder.native().substr(std::min(folder.native().size(),
                                                                  root.native().size())));
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
  std::replace(prefix.begin(), prefix.end(), '\\', '/');
  for (const std::string& name : names) {
    fs::path full = folder / name;
    // rel is the readable form, with replaced bytes and "/" for "\"; full keeps the name's own
    // bytes and is the path to open or delete.
    std::string rel = (prefix.empty() ? "" : prefix + "/") + lossy_utf8(name);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    struct stat st;
    // Without AT_SYMLINK_NOFOLLOW a link to a folder would look like a folder, and the walk could
    // leave the root.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return template_copy_error(last_error());
    }
    if (S_ISDIR(st.st_mode)) {
      // Such a folder is listed as one item and not entered, so its contents count neither towards
      // the depth nor as rejected files.
      if (name.front() == '.' || name == "node_modules" || name == "__MACOSX") {
        list.push_back({rel, full, true});
      } else if (Status s = list_template_files(root, full, list, depth + 1); !s) {
        return s;
      }
    } else if (S_ISLNK(st.st_mode)) {
      ::unlinkat(dir, name.c_str(), 0);
    } else {
      list.push_back({rel, full, false});
    }
  }
  return Ok{};
}

// False when bytes is empty, as it is for a file read_head could not open, so such a file becomes
// a mismatch.
bool match_signature(const std::vector<std::string_view>& signatures, std::string_view bytes) {
  return std::any_of(signatures.begin(), signatures.end(),
                     [&](std::string_view s) { return bytes.starts_with(s); });
}

// The marker may stand anywhere in the bytes given, so a PDF with some bytes ahead of its header
// is accepted.
bool find_pdf_marker(std::string_view bytes) { return bytes.find("%PDF") != std::string_view::npos; }

std::optional<RejectReason> sniff_svg(const fs::path& path) {
  // "<svg" may follow an XML declaration or comments, hence the larger head; a tag that starts
  // beyond 4096 bytes counts as a mismatch.
  std::string head = read_head(path, 4096);
  if (head.find('\0') != std::string::npos) return RejectReason::kMismatch;
  if (lossy_utf8(head).find("<svg") == std::string::npos) return RejectReason::kMismatch;
  return std::nullopt;
}

Result<CleanReport> clean_template_folder(const fs::path& folder) {
  // A missing main file is not reported yet: problems with the files themselves are answered
  // first.
  std::optional<std::string> entry = detect_entry(folder);
  std::optional<std::string> entry_pdf;
  if (entry && entry->ends_with(".tex")) {
    // With "main.tex" as the entry, "main.pdf" beside it is treated as its output and dropped;
    // other PDFs go through the content test.
    entry_pdf = entry->substr(0, entry->size() - 4) + ".pdf";
  }
  std::vector<ListedEntry> list;
  if (Status walked = list_template_files(folder, folder, list, 0); !walked) return walked.fail();

  CleanReport report;
  CopyTotals totals;
  std::vector<Rejected> rejected;
  auto drop = [&](const ListedEntry& item) {
    ::unlink(item.full.c_str());
    report.dropped.push_back(item.path);
  };
  for (const ListedEntry& item : list) {
    if (item.remove) {
      remove_tree(item.full);
      // The trailing "/" marks a whole folder in the report.
      report.dropped.push_back(item.path + "/");
      continue;
    }
    std::string name = item.full.filename().string();
    std::string lower = ascii_lower(name);
    size_t dot = lower.rfind('.');
    std::optional<std::string> ext;
    // Takes the part after the last dot: "main.synctex.gz" gives "gz", which is why such double
    // endings are matched on the whole name below.
    if (dot != std::string::npos) ext = lower.substr(dot + 1);
    // Decided before the kind lookup; otherwise "main.log", whose extension has no row, would
    // reject the template instead of being dropped.
    bool junk = (entry_pdf && item.path == *entry_pdf) || name == ".DS_Store" ||
                name == "Thumbs.db" || name == "desktop.ini" || name.ends_with('~') ||
                lower.ends_with(".synctex.gz") || lower.ends_with(".run.xml") ||
                (ext && std::find(std::begin(kByProducts), std::end(kByProducts), *ext) !=
                            std::end(kByProducts));
    if (junk) {
      drop(item);
      continue;
    }
    Kind kind = Kind::kUnknown;
    const KindRow* row = nullptr;
    bool plain_name = std::find(std::begin(kTextNames), std::end(kTextNames), name) !=
                          std::end(kTextNames) ||
                      (name.find('.') == std::string::npos && all_capitals(name));
    // A plain name is tested as text and leaves row null.
    if (plain_name) {
      kind = Kind::kText;
    } else if (name.find('.') == std::string::npos) {
      rejected.push_back({item.path, RejectReason::kType});
      continue;
    } else {
      for (const KindRow& r : kind_table()) {
        // ext holds a value here, since names without a dot have left through one of the branches
        // above.
        if (std::find(r.extensions.begin(), r.extensions.end(), *ext) != r.extensions.end()) {
          row = &r;
          kind = r.kind;
          break;
        }
      }
      if (kind == Kind::kUnknown) {
        // Unknown dot files such as ".editorconfig" are dropped quietly, while "tool.exe" is
        // rejected. ".notes.tex" has a known extension and is tested like any other source.
        if (name.front() == '.') {
          drop(item);
        } else {
          rejected.push_back({item.path, RejectReason::kType});
        }
        continue;
      }
    }
    std::optional<RejectReason> reason;
    switch (kind) {
      case Kind::kTex:
      case Kind::kText:
        reason = text_test(item.full, kind == Kind::kTex);
        break;
      case Kind::kSignature:
        // row is set here because kSignature can come from a table row alone.
        if (!match_signature(row->signatures, read_head(item.full, 1024))) {
          reason = RejectReason::kMismatch;
        }
        break;
      case Kind::kPdf:
        if (!find_pdf_marker(read_head(item.full, 1024))) reason = RejectReason::kMismatch;
        break;
      case Kind::kSvg:
        reason = sniff_svg(item.full);
        break;
      case Kind::kNone:
      case Kind::kUnknown:
        break;
    }
    if (reason) {
      // Rejected files are left out of the totals, as dropped ones are.
      rejected.push_back({item.path, *reason});
      continue;
    }
    struct stat st;
    uint64_t size = ::stat(item.full.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // A failure here returns at once, ahead of any rejections gathered so far.
    if (Status counted = count_template_file(totals, size); !counted) return counted.fail();
  }
  if (!rejected.empty()) return rejection_fail(rejected);

  auto no_entry = [] {
    return new_fail("template.noEntry",
                    "找不到主文件：顶层需要一个含 \\documentclass 和 \\begin{document} 的 .tex");
  };
  // The order matters: without a detected entry there is no path to open.
  if (!entry || !entry_has_document(folder / *entry)) return no_entry();
  // readdir gives no fixed order, so sorting makes the report the same for equal folders.
  std::sort(report.dropped.begin(), report.dropped.end());
  report.entry = *entry;
  report.files = totals.files;
  report.bytes = totals.bytes;
  return report;
}

}  // namespace quor
