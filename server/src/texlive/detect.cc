/*
 * Works out from a TeX build's output which files, fonts and tools it lacked, and which further
 * names may be worth a look. read_tex_log_lines streams the .log file through TexLogKeeper, which
 * keeps only biblatex notes and EPS or PS graphics; detect_missing_inputs combines these with the
 * build's printed log. Its steps share one result and their order matters: file names are gathered
 * first, fonts and hints are compared with them, and only then are names the project holds moved
 * out of the list. After a successful build only bibliography styles and driver hints are
 * collected.
 */
#include "texlive/detect.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "core/beneath.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "texlive/fontgen.h"
#include "texlive/fonts_missing.h"
#include "texlive/lookup.h"
#include "texlive/tltext.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

bool file_name_chars(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.' || c == '_';
  });
}

bool holds_ignoring_case(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& n) { return iequals_ascii(n, name); });
}

// Graphics keep their folders and may hold spaces or non-ASCII letters, so the rule is looser than
// file_name_chars: only control characters and more than 256 characters refuse a name. Quotes go
// before the leading ./, so './img/a.eps' in quotes becomes img/a.eps. Duplicates and empty names
// are dropped.
void push_graphic(std::vector<std::string>& list, std::string_view text) {
  std::string_view g = trim_ascii(text);
  while (!g.empty() && (g.front() == '\'' || g.front() == '"')) g.remove_prefix(1);
  while (!g.empty() && (g.back() == '\'' || g.back() == '"')) g.remove_suffix(1);
  if (g.size() >= 2 && g.starts_with("./")) g.remove_prefix(2);
  if (g.empty()) return;
  size_t chars = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(g[i]);
    // Counts the bytes that start a character, so the limit is in characters and not in bytes.
    if ((c & 0xC0) != 0x80) ++chars;
    if (c < 0x20 || c == 0x7F) return;
    // U+0080..U+009F in UTF-8: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < g.size() && static_cast<unsigned char>(g[i + 1]) <= 0x9F) return;
  }
  if (chars > 256) return;
  if (std::find(list.begin(), list.end(), g) == list.end()) list.emplace_back(g);
}

// Step 1: the file messages of a failed build.
void file_messages(const std::vector<std::string>& lines, std::vector<std::string>& files) {
  // A missing .fd file alone need not be an error, so its name waits here until the NFSS message
  // confirms it; a later .fd name replaces one still waiting.
  std::optional<std::string> pending_fd;
  for (const std::string& l : lines) {
    std::string_view line = l;
    std::string_view t = trim_ascii(line);
    if (t.starts_with("No file ") && t.ends_with(".")) {
      // Cuts the 8 characters of the prefix and the final dot: "No file T1abc.fd." has 17
      // characters, and the 8 from position 8 are T1abc.fd.
      std::string_view n = t.substr(8, t.size() - 9);
      if (n.size() >= 3 && n.ends_with(".fd")) pending_fd = std::string(n);
    }
    if (line.find("This NFSS system isn't set up properly") != std::string_view::npos &&
        pending_fd) {
      // The message can spell the encoding in capitals while the file's name is lower case:
      // T1abc.fd is looked for as t1abc.fd.
      push_file_name(files, ascii_lower(*pending_fd));
      pending_fd.reset();
    }
    // A missing -eps-converted-to.pdf is the product of a conversion that did not happen, not a
    // file a package could supply; the Ghostscript step handles it.
    if (auto n = text_between(line, "File `", "' not found"); n && !eps_source_name(*n)) {
      push_file_name(files, *n);
    }
    if (auto n = text_between(line, "Encoding file `", "' not found")) push_file_name(files, *n);
    if (auto n = text_between(line, "I can't find file `", "'")) push_file_name(files, *n);
    // babel: "... or the language definition file french.ldf was not found."
    if (auto n = text_between(line, "the language definition file ", " was not found");
        n && n->ends_with(".ldf")) {
      push_file_name(files, *n);
    }
    if (auto x = text_between(line, "pdfTeX error: ", " not found")) {
      size_t at = x->find("): Font ");
      // From "(file ecrm1000): Font ecrm1000 at 600" this takes the first word after "): Font ",
      // which is 8 characters long: ecrm1000.
      if (at != std::string::npos) {
        std::string_view rest = trim_ascii(std::string_view(*x).substr(at + 8));
        std::string_view w = rest.substr(0, rest.find_first_of(" \t\r\n\v\f"));
        auto tail_ok = [&](std::string_view s) {
          return std::all_of(s.begin(), s.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
          });
        };
        // EC and TC fonts have their Type 1 outlines in cm-super, so its map file is reported in
        // place of a .pfb: ecrm1000 gives cm-super-t1.map, tcrm1000 gives cm-super-ts1.map, while
        // another name such as ptmr8t gives ptmr8t.pfb.
        if (w.size() >= 6 && w.starts_with("ec") && tail_ok(w.substr(2))) {
          push_file_name(files, "cm-super-t1.map");
        } else if (w.size() >= 6 && w.starts_with("tc") && tail_ok(w.substr(2))) {
          push_file_name(files, "cm-super-ts1.map");
        } else if (!w.empty()) {
          push_file_name(files, std::string(w) + ".pfb");
        }
      }
    }
    size_t font = line.find("Font ");
    if (line.find("not loadable: Metric (TFM) file") != std::string_view::npos &&
        font != std::string_view::npos) {
      // The font's file follows the equals sign: "Font T1/cmr/m/n/10=ecrm1000 at 10.0pt not
      // loadable" yields ecrm1000.tfm. Without the sign the line is left, since the check further
      // down needs it too.
      size_t eq = line.find('=', font + 5);
      if (eq == std::string_view::npos) continue;
      std::string_view v = line.substr(eq + 1);
      if (v.starts_with("\"")) continue;
      if (v.starts_with("[")) {
        // A bracketed value is a file, perhaps with a path and with options after the bracket. For
        // [fonts/a.otf]:x the closing bracket is at 12, so 11 characters from 1 give fonts/a.otf,
        // and then a.otf.
        std::string_view inner = v.substr(1, v.find(']') == std::string_view::npos
                                                 ? std::string_view::npos
                                                 : v.find(']') - 1);
        size_t slash = inner.rfind('/');
        push_file_name(files, slash == std::string_view::npos ? inner : inner.substr(slash + 1));
      } else {
        push_file_name(files, std::string(v.substr(0, v.find_first_of(" \t\r\n\v\f"))) + ".tfm");
      }
    }
    if (line.find("not loadable: metric data not found") != std::string_view::npos &&
        font != std::string_view::npos) {
      size_t eq = line.find('=', font + 5);
      if (eq == std::string_view::npos) continue;
      std::string_view v = line.substr(eq + 1);
      while (v.starts_with("\"")) v.remove_prefix(1);
      if (!v.starts_with("file:")) continue;
      v.remove_prefix(5);
      // The name ends at the options, a space or the closing quote: file:a.otf:mode=node gives
      // a.otf. A name without a dot is left out, as it does not say which file is meant.
      std::string_view name = v.substr(0, v.find_first_of(": \""));
      if (name.find('.') != std::string_view::npos) push_file_name(files, name);
    }
  }
  // A bare name that another entry spells with an extension is that entry.
  std::vector<std::string> stems;
  // With both foo and foo.sty listed, the stem foo is recorded here and the bare foo is erased
  // below. All stems are gathered first, so it does not matter which spelling came earlier.
  for (const std::string& f : files) {
    if (size_t dot = f.rfind('.'); dot != std::string::npos) stems.push_back(f.substr(0, dot));
  }
  std::erase_if(files, [&](const std::string& f) {
    return f.find('.') == std::string::npos && std::find(stems.begin(), stems.end(), f) != stems.end();
  });
}

// Step 5.1: the driver messages; true when one decided the line.
bool driver_hint(std::string_view t, std::optional<std::string>& name) {
  // One driver message: the text before the name, the text after it, and whether a name without an
  // extension is a TFM file.
  struct Message {
    std::string_view prefix;
    std::optional<std::string_view> end;  // none: the end of the line
    bool tfm;
  };
  static const Message kMessages[] = {
      {"kpathsea library can find this font: ", std::nullopt, false},
      {"Could not open config file \"", "\"", false},
      {"Reading CMap file \"", "\" failed", false},
      {"Could not open TFM/OFM file \"", "\"", true},
      {"Unable to find TFM file \"", "\"", true},
      {"font file \"", "\"", false},
      {"Could not open OpenType font: ", std::nullopt, false},
      {"Could not open TrueType font: ", std::nullopt, false},
      {"Could not open Type1 font: ", std::nullopt, false},
  };
  // Rows are tried in order and the prefix may stand anywhere in the line. A row whose closing
  // text is absent does not decide, and the search goes on with the next.
  for (const Message& m : kMessages) {
    size_t at = t.find(m.prefix);
    if (at == std::string_view::npos) continue;
    std::string_view rest = t.substr(at + m.prefix.size());
    std::string_view n;
    if (m.end) {
      size_t end = rest.find(*m.end);
      if (end == std::string_view::npos) continue;
      n = rest.substr(0, end);
    } else {
      n = rest;
      while (n.ends_with(".")) n.remove_suffix(1);
    }
    size_t slash = n.rfind('/');
    // Only the last path component is kept, since hints are bare file names: /x/y/foo.pfb becomes
    // foo.pfb.
    if (slash != std::string_view::npos) n = n.substr(slash + 1);
    std::string out(trim_ascii(n));
    if (m.tfm && !out.empty() && out.find('.') == std::string::npos) out += ".tfm";
    if (!out.empty()) name = out;
    // True even when no name remained, so that the caller does not try its general patterns on a
    // driver message.
    return true;
  }
  return false;
}

}  // namespace

// The first suffix after the first prefix ends the text; a suffix before the prefix is ignored.
// Nothing between them gives an empty string, not none. The result is a copy and may outlive the
// line.
std::optional<std::string> text_between(std::string_view text, std::string_view prefix,
                                        std::string_view suffix) {
  size_t start = text.find(prefix);
  if (start == std::string_view::npos) return std::nullopt;
  start += prefix.size();
  size_t end = text.find(suffix, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

// Names that fail file_name_chars are dropped silently, so callers may pass raw cuts from a log.
// Order of first appearance is kept, and names differing in case count as different.
void push_file_name(std::vector<std::string>& list, std::string_view name) {
  if (!file_name_chars(name)) return;
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

// Undoes the naming of converted graphics: fig-eps-converted-to.pdf gives fig.eps. The strict size
// comparison refuses a name that is nothing but the suffix.
std::optional<std::string> eps_source_name(std::string_view name) {
  constexpr std::string_view kEps = "-eps-converted-to.pdf";
  constexpr std::string_view kPs = "-ps-converted-to.pdf";
  if (name.size() > kEps.size() && name.ends_with(kEps)) {
    return std::string(name.substr(0, name.size() - kEps.size())) + ".eps";
  }
  if (name.size() > kPs.size() && name.ends_with(kPs)) {
    return std::string(name.substr(0, name.size() - kPs.size())) + ".ps";
  }
  return std::nullopt;
}

namespace {

// The lookups of the font step: kpsewhich and the TeX Live root's local file index.
FontLookups font_lookups() {
  FontLookups lookups;
  lookups.found_by_kpsewhich = names_found_by_kpsewhich;
  lookups.index_path = local_file_index_path;
  // The font step needs only the file of each hit, so the rest of IndexHit is dropped. None is
  // passed on as none and stays distinct from an empty map, which means a search without hits.
  lookups.search_index = [](const fs::path& index, const std::vector<std::string>& names)
      -> std::optional<std::map<std::string, std::string>> {
    std::optional<std::map<std::string, IndexHit>> hits = search_local_file_index(index, names);
    if (!hits) return std::nullopt;
    std::map<std::string, std::string> files;
    for (const auto& [name, hit] : *hits) files.emplace(name, hit.file);
    return files;
  };
  return lookups;
}

}  // namespace

namespace {

// Unicode scalar values in UTF-8 text: every byte that does not continue a sequence.
size_t char_count(std::string_view line) {
  return static_cast<size_t>(std::count_if(line.begin(), line.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

constexpr std::string_view kBiblatexInfo = "Package biblatex Info: ";
constexpr std::string_view kGraphicFile = "File: ";
constexpr std::string_view kGraphicTypes[] = {" Graphic file (type eps)",
                                              " Graphic file (type ps)"};

// Keeps what the detector needs of a TeX log's lines as they come: the logical lines as
// unwrap_log_lines joins them (a line of exactly 79 characters goes on in the next), the raw lines
// as text_lines gives them, both of the log made valid UTF-8 (lossy_utf8, line by line: a line
// feed ends every byte sequence).
class TexLogKeeper {
 public:
  // Holds a reference, so the TexLogLines must outlive the keeper.
  explicit TexLogKeeper(TexLogLines& kept) : kept_(kept) {}

  void line(std::string_view bytes, bool cut) {
    std::string text = lossy_utf8(bytes);
    std::string_view raw = text;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    // Tested on the raw line and not on the joined one, so a graphic whose line was broken before
    // the type text is not kept.
    if (raw.starts_with(kGraphicFile) && kept_.graphics.size() < kMostTexLogLines &&
        std::any_of(std::begin(kGraphicTypes), std::end(kGraphicTypes), [&](std::string_view t) {
          return raw.find(t) != std::string_view::npos;
        })) {
      kept_.graphics.emplace_back(raw);
    }
    // A cut line is longer than any of 79 characters: it ends its logical line.
    if (open_.size() < kMostLineBytes) {
      // Caps the joined line at kMostLineBytes, however many 79-character lines follow one
      // another; the excess is dropped.
      open_.append(raw.substr(0, kMostLineBytes - open_.size()));
    }
    // TeX breaks its log at 79 characters, so a line of 79 followed by one of 40 makes a logical
    // line of 119. The carriage return was removed first, as it would count as an 80th.
    if (!cut && char_count(raw) == kTexLineWidth) {
      joining_ = true;
      return;
    }
    logical();
  }

  void finish() {
    // A log whose last line has exactly 79 characters leaves text waiting for a continuation that
    // will not come; without this call that line would be lost.
    if (joining_) logical();
  }

 private:
  static constexpr size_t kTexLineWidth = 79;

  void logical() {
    // Runs on the joined line because a break at 79 characters can fall inside the file name.
    if (open_.starts_with(kBiblatexInfo) && noted_.size() < kMostTexLogLines) {
      // A name noted again adds nothing, however often one file is noted; nor does a name that
      // is no file name the detector could report.
      if (std::optional<std::string> name = text_between(open_, "... file '", "' not found");
          name && file_name_chars(*name) && noted_.insert(std::move(*name)).second) {
        kept_.biblatex.push_back(open_);
      }
    }
    open_.clear();
    joining_ = false;
  }

  TexLogLines& kept_;
  std::unordered_set<std::string> noted_;  // the names of the notes kept
  std::string open_;
  bool joining_ = false;
};

}  // namespace

// Only the entry's file name counts: chapters/main.tex is read as main.log directly in out_dir. An
// entry without a file name, or a folder that cannot be opened, gives a result without lines.
TexLogLines read_tex_log_lines(const fs::path& out_dir, std::string_view entry,
                               BuildReads& reads) {
  TexLogLines kept;
  fs::path entry_name = fs::path(std::string(entry)).filename();
  if (entry_name.empty()) return kept;
  UniqueFd dir;
  if (open_folder(out_dir, dir)) return kept;
  TexLogKeeper keeper(kept);
  kept.read = reads.lines_beneath(
      dir.get(), entry_name.replace_extension(".log").native(),
      [&](std::string_view line, bool cut) { keeper.line(line, cut); }, &kept.bytes);
  // If reading stopped early, a line still waiting for its continuation is incomplete and is not
  // taken.
  if (kept.read == BuildReads::Read::Done) keeper.finish();
  return kept;
}

// For callers without a BuildReads of their own: makes one for this call, reads the log file and
// hands over to the overload below.
MissingInputs detect_missing_inputs(const fs::path& project_root, std::string_view entry,
                                    const fs::path& out_dir, std::string_view log, bool ok,
                                    std::string_view engine) {
  BuildReads reads;
  return detect_missing_inputs(project_root, entry, read_tex_log_lines(out_dir, entry, reads),
                               log, ok, engine);
}

MissingInputs detect_missing_inputs(const fs::path& project_root, std::string_view entry,
                                    const TexLogLines& tex_log, std::string_view log, bool ok,
                                    std::string_view engine) {
  MissingInputs found;
  // The project's requirements are read at most once, and only when a step needs them.
  std::optional<ProjectRequirements> requirements;
  // Returns a reference into requirements, which is filled once and not replaced, so the reference
  // holds until the function returns.
  auto project_requirements = [&]() -> const ProjectRequirements& {
    if (!requirements) requirements = scan_project_requirements(project_root, entry);
    return *requirements;
  };
  // What mktextfm and METAFONT print while kpathsea looks for a font is no TeX message.
  std::vector<std::string> lines = unwrap_log_lines(without_font_generation(log));
  if (!ok) file_messages(lines, found.files);

  // Step 2: bibliography styles and biblatex files, after a failed build or not.
  std::vector<std::string> styles;
  for (const std::string& l : lines) {
    std::string_view line = l;
    size_t last = line.find_last_not_of(" \t\r\n\v\f");
    line = last == std::string_view::npos ? std::string_view{} : line.substr(0, last + 1);
    constexpr std::string_view kStyle = "I couldn't open style file ";
    if (!line.starts_with(kStyle)) continue;
    std::string name(trim_ascii(line.substr(kStyle.size())));
    // A style reported as plain becomes plain.bst, so it matches the same style reported with its
    // extension.
    if (!name.ends_with(".bst")) name += ".bst";
    push_file_name(styles, name);
  }
  // biblatex writes these notes as package information, which goes to the log file and not to the
  // terminal, so they come from tex_log.
  for (const std::string& line : tex_log.biblatex) {
    if (auto n = text_between(line, "... file '", "' not found");
        n && (n->ends_with(".bbx") || n->ends_with(".cbx"))) {
      push_file_name(styles, *n);
    }
  }
  for (const std::string& s : styles) {
    if (std::find(found.files.begin(), found.files.end(), s) == found.files.end()) {
      found.files.push_back(s);
    }
  }

  // Step 3: fonts the build could not find.
  std::vector<MissingItem> fonts;
  if (!ok) {
    // The names found so far are passed along with the lines. The resulting items wait in fonts
    // until step 6, so that project files come first in found.items.
    for (MissingFont& font : detect_missing_fonts(lines, found.files, font_lookups())) {
      MissingItem item;
      item.file = std::move(font.name);
      item.kind = MissingKind::Font;
      item.lookup = font.font_file ? LookupState::Found : LookupState::Absent;
      item.fontFile = std::move(font.font_file);
      fonts.push_back(std::move(item));
    }
  }

  // Step 4: Ghostscript.
  std::optional<MissingItem> tool;
  if (!ok) {
    std::vector<std::string> graphics;
    bool marker = false;
    constexpr std::string_view kWrapper = "quor-rungs: ghostscript not found: ";
    // Uses the raw lines, because in the joined ones a message of exactly 79 characters would run
    // into the next line and spoil the graphic's name.
    for (std::string_view raw : text_lines(log)) {
      size_t at = raw.find(kWrapper);
      if (at == std::string_view::npos) continue;
      marker = true;
      push_graphic(graphics, raw.substr(at + kWrapper.size()));
    }
    bool make = marker;
    // The wrapper's own message settles the matter. Without it, Ghostscript is blamed only when it
    // cannot be found here and the log shows a graphic that needed it.
    if (!marker && !find_ghostscript()) {
      bool any = false;
      for (const std::string& line : lines) {
        if (auto n = text_between(line, "File `", "' not found")) {
          if (auto eps = eps_source_name(*n)) {
            // Set even when push_graphic drops the name: the failed conversion is evidence enough
            // by itself.
            push_graphic(graphics, *eps);
            any = true;
          }
        }
      }
      // This driver message names no graphic, so the EPS and PS files noted in the TeX log stand
      // in. If there are none, Ghostscript is not reported.
      if (!any && log.find("pdf_link_obj(): passed invalid object") != std::string_view::npos) {
        for (std::string_view raw : tex_log.graphics) {
          // TexLogKeeper stores only lines that begin with this prefix, so "File: img/a.eps
          // Graphic file (type eps)" gives img/a.eps.
          std::string_view r = raw.substr(kGraphicFile.size());
          for (std::string_view phrase : kGraphicTypes) {
            if (size_t at = r.find(phrase); at != std::string_view::npos) {
              push_graphic(graphics, r.substr(0, at));
            }
          }
        }
      }
      make = any || !graphics.empty();
    }
    if (make) {
      // The project's own EPS and PS graphics will need Ghostscript as well.
      for (const std::string& g : project_requirements().ghostscriptGraphics) {
        if (std::find(graphics.begin(), graphics.end(), g) == graphics.end()) graphics.push_back(g);
      }
      MissingItem item;
      item.file = "ghostscript";
      item.neededBy = graphics;
      item.kind = MissingKind::Tool;
      item.lookup = LookupState::Absent;
      tool = std::move(item);
    }
  }

  // Step 5: hints.
  for (const std::string& l : lines) {
    std::string_view t = trim_ascii(l);
    std::optional<std::string> name;
    bool decided = driver_hint(t, name);
    // The general patterns would also match harmless notes of a successful build, so they are used
    // only after a failure.
    if (!decided && !ok) {
      if (t.starts_with("No file ") && t.ends_with(".")) {
        name = std::string(t.substr(8, t.size() - 9));
      } else {
        name = text_between(t, "file '", "' not found");
      }
    }
    // found.files still holds the names the project has, so such a file is not offered as a hint
    // either. The comparison ignores case, so Foo.sty is no hint beside foo.sty.
    if (name && file_name_chars(*name) && !holds_ignoring_case(found.hints, *name) &&
        !holds_ignoring_case(found.files, *name)) {
      found.hints.push_back(*name);
    }
  }
  // Support files the sources load and the project lacks: candidates for the same failure.
  if (!ok && !found.files.empty()) {
    for (const std::string& name : project_requirements().required) {
      if (!holds_ignoring_case(found.hints, name) && !holds_ignoring_case(found.files, name)) {
        found.hints.push_back(name);
      }
    }
  }

  // Step 6: names the project itself holds.
  std::vector<std::string> project_files = project_file_list(project_root);
  std::vector<std::string> remaining;
  for (const std::string& name : found.files) {
    // A name the project holds somewhere becomes an item with its path, as the file exists but TeX
    // did not find it; the others stay in found.files.
    if (std::optional<std::string> path = match_project_file(project_files, name)) {
      MissingItem item;
      item.file = name;
      item.projectPath = *path;
      item.kind = MissingKind::File;
      item.lookup = LookupState::Project;
      found.items.push_back(std::move(item));
    } else {
      remaining.push_back(name);
    }
  }
  found.files = std::move(remaining);
  // Appended after the project files, with the tool last, so the order of items is fixed.
  for (MissingItem& font : fonts) found.items.push_back(std::move(font));
  if (tool) found.items.push_back(std::move(*tool));

  // Step 7: compatibility fixes for a failed build.
  if (!ok) {
    if (log.find("patch failed") != std::string_view::npos) {
      // "patch failed" does not say which patch, so the sources are searched for combinedblfloats
      // and only its hits are reported; no hit adds nothing.
      std::vector<CompatHit> hits =
          scan_compat(project_root, {".sty", ".cls"}, "combinedblfloats");
      found.compat.insert(found.compat.end(), hits.begin(), hits.end());
    }
    // The CJK error counts as a compatibility matter only under these Unicode engines; under
    // pdflatex the same message adds nothing here.
    bool xetex_like = engine == "xelatex" || engine == "lualatex" || engine == "tectonic";
    if (xetex_like && log.find("Package CJK Error") != std::string_view::npos) {
      std::vector<CompatHit> hits = scan_compat(project_root, {".tex", ".sty", ".cls"}, "cjkutf8");
      found.compat.insert(found.compat.end(), hits.begin(), hits.end());
    }
  }
  return found;
}

}  // namespace quor
