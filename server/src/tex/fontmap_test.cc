#include "tex/fontmap.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/data_locks.h"
#include "core/datadir.h"
#include "core/hash.h"
#include "core/jsonfile.h"
#include "core/toolenv.h"
#include "tex/fontmap_known.h"
#include "tex/fonts.h"
#include "sfnt_builder.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::read_text;
using quor_test::TempDir;
using quor_test::write_text;
using namespace quor_test::sfnt;

FontFace face(std::string stem, std::string style, uint16_t weight, bool italic,
              std::string ext = "otf", float size = 10) {
  FontFace f;
  f.stem = std::move(stem);
  f.ext = std::move(ext);
  f.families = {"F"};
  f.style = std::move(style);
  f.size = size;
  f.weight = weight;
  f.italic = italic;
  return f;
}

std::vector<std::string> slot_lines(const std::vector<FontFace>& faces) {
  std::vector<std::string> lines;
  for (const auto& [slot, chosen] : choose_slots(faces)) lines.push_back(slot + "=" + chosen->stem);
  return lines;
}

TEST(FontMapSlots, ChoosesFacesPerSlot) {
  struct Case {
    const char* what;
    std::vector<FontFace> faces;
    std::vector<std::string> slots;
  };
  const Case cases[] = {
      {"four slots from a full family",
       {face("F-BoldIt", "Bold Italic", 700, true), face("F-Reg", "Regular", 400, false),
        face("F-It", "Italic", 400, true), face("F-Light", "Light", 300, false),
        face("F-Bold", "Bold", 700, false), face("F-Black", "Black", 900, false)},
       {"UprightFont=F-Reg", "BoldFont=F-Bold", "ItalicFont=F-It", "BoldItalicFont=F-BoldIt"}},
      {"only italic faces: the one nearest 400 is upright",
       {face("F-BoldIt", "Bold Italic", 700, true), face("F-LightIt", "Light Italic", 300, true),
        face("F-It", "Italic", 450, true)},
       {"UprightFont=F-It"}},
      {"a bold face of another extension is dropped",
       {face("F-Reg", "Regular", 400, false, "otf"), face("F-Bold", "Bold", 700, false, "ttf")},
       {"UprightFont=F-Reg"}},
      {"plain style beats Book at equal weight",
       {face("F-Book", "Book", 400, false), face("F-Regular", "Regular", 400, false)},
       {"UprightFont=F-Regular"}},
      {"optical size nearest 10 wins",
       {face("F-12", "12 Regular", 400, false, "otf", 12),
        face("F-10", "10 Regular", 400, false, "otf", 10)},
       {"UprightFont=F-10"}},
      {"equal in all: the stem first in byte order, a prefix first",
       {face("Fb", "Regular", 400, false), face("Fa", "Regular", 400, false),
        face("F", "Regular", 400, false)},
       {"UprightFont=F"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(slot_lines(c.faces), c.slots);
  }
}

TEST(FontMapSlots, FileTextNamesTheFamilyAndItsKey) {
  FontFace regular = face("Foo-Regular", "Regular", 400, false);
  FontFace bold = face("Foo-Bold", "Bold", 700, false);
  EXPECT_EQ(fontspec_file_text("Foo Bar", {{"UprightFont", &regular}, {"BoldFont", &bold}}),
            "% 由 Quor 生成（server/src/fontmap）：让 fontspec 按名字也能找到 TeX Live 自带的字体\n"
            "\\ifdefined\\directlua\\else\n"
            "\\defaultfontfeatures[Foo Bar,FooBar]\n"
            "  {\n"
            "  Extension = .otf ,\n"
            "  UprightFont = Foo-Regular ,\n"
            "  BoldFont = Foo-Bold ,\n"
            "  }\n"
            "\\fi\n");
  EXPECT_NE(fontspec_file_text("Foo", {{"UprightFont", &regular}}).find("[Foo]\n"),
            std::string::npos);
  EXPECT_EQ(family_key("A  B\tC"), "AB\tC");
}

// A tree folder, a fonts folder and helpers to build into the one from the other.
struct MapBuild {
  TempDir dir;
  fs::path tree = dir.path / "fontspec";
  fs::path fonts = dir.path / "fonts";
  fs::path family_folder = tree / "tex/latex/quor-fontspec";

  std::vector<fs::path> files() const { return list_font_files(fonts, {"otf", "ttf"}); }
  // Builds and returns what went to standard error.
  std::string build(std::optional<fs::path>* result = nullptr) {
    testing::internal::CaptureStderr();
    auto built = write_font_map(tree, files(), std::chrono::steady_clock::now());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(built, std::optional<fs::path>(tree));
    if (result) *result = built;
    return err;
  }
  std::vector<std::string> family_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(family_folder, ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(FontMapBuild, WritesUsableFamiliesOnlyOnce) {
  MapBuild b;
  const std::pair<const char*, std::string> fonts[] = {
      {"Good-Regular.otf", simple_font(u"Good Family", u"Regular")},
      {"Good-Bold.otf", simple_font(u"Good Family", u"Bold", 700)},
      {"Squashed.otf", simple_font(u"GoodFamily", u"Regular")},
      {"Upper.otf", simple_font(u"GOOD FAMILY", u"Regular")},
      {"Amp.otf", simple_font(u"A&B", u"Regular")},
      {"Dot.otf", simple_font(u"A.B", u"Regular")},
      {"Lead.otf", simple_font(u"-Lead", u"Regular")},
      {"Under.otf", simple_font(u"_Under", u"Regular")},
      {"Accent.otf", simple_font(u"Caf\u00e9", u"Regular")},
      {"Mac.ttf", sfnt({{"name", name_table({mac(1, "Mac\xA5Name")})}})},
      // TeX Live ships HaranoAjiMincho.fontspec already; kpsewhich finds it.
      {"Harano.otf", simple_font(u"HaranoAji Mincho", u"Regular")},
      {"Under_score-1.ttf", simple_font(u"Under_score-1", u"Regular")},
  };
  for (const auto& [name, bytes] : fonts) write_text(b.fonts / name, bytes);
  std::string err = b.build();
  EXPECT_EQ(b.family_files(),
            (std::vector<std::string>{"GOODFAMILY.fontspec", "Under_score-1.fontspec"}));
  EXPECT_NE(read_text(b.family_folder / "GOODFAMILY.fontspec").find("[GOOD FAMILY,GOODFAMILY]"),
            std::string::npos);
  EXPECT_TRUE(err.starts_with("  字体映射: 2 个字体族（12 个字体文件，")) << err;
  EXPECT_EQ(read_text(b.tree / ".stamp"), font_stamp(b.files()));
  EXPECT_EQ(read_text(b.tree / ".stamp").size(), 64u);
}

// Every family file of a tree with its text.
std::map<std::string, std::string> family_texts(const MapBuild& b) {
  std::map<std::string, std::string> texts;
  for (const std::string& name : b.family_files()) texts[name] = read_text(b.family_folder / name);
  return texts;
}

// The fonts with the extension "otf" of the folder that holds the TeX Live font `file`, found
// where TeX finds it (kpsewhich); none when TeX Live has no such font.
std::vector<fs::path> tex_font_family(const std::string& file) {
  quor_test::ToolEnvReset reset;
  set_tool_env(ToolEnv{});
  std::optional<std::string> found = run_kpsewhich({file});
  if (!found || found_files(*found).empty()) return {};
  return list_font_files(fs::path(found_files(*found).front()).parent_path(), {"otf"});
}

// TeX Live's own Fandol fonts, changed long before any build reads them; the tests that use
// them skip where TeX Live lacks them.
std::vector<fs::path> fandol_fonts() {
  std::vector<fs::path> fandol = tex_font_family("FandolSong-Regular.otf");
  if (fandol.size() < 5) return {};
  return fandol;
}

// Links to TeX Live's fonts stand for the font files: a build reads them well after their last
// change, so what it read holds for the next build (a font written just now is read again, as
// a change within the same tick of the clock would not show).
TEST(FontMapBuild, StampSkipsUnchangedFontsAndRebuildsOnChange) {
  const std::vector<fs::path> fandol = fandol_fonts();
  if (fandol.empty()) GTEST_SKIP() << "kpsewhich finds no Fandol fonts in TeX Live";
  MapBuild b;
  fs::create_directories(b.fonts);
  fs::create_symlink(fandol[0], b.fonts / "Solo.otf");
  EXPECT_FALSE(b.build().empty());
  ASSERT_FALSE(b.family_files().empty());
  fs::path family_file = b.family_folder / b.family_files().front();
  quor_test::set_mtime(family_file, 1000);
  auto old_time = fs::last_write_time(family_file);
  // Same files: nothing read, written or printed.
  EXPECT_EQ(b.build(), "");
  EXPECT_EQ(fs::last_write_time(family_file), old_time);
  // Another font under the same name rebuilds everything.
  fs::remove(b.fonts / "Solo.otf");
  fs::create_symlink(fandol[1], b.fonts / "Solo.otf");
  EXPECT_FALSE(b.build().empty());
  // The family folder gone while the stamp stays: rebuilt.
  fs::remove_all(b.family_folder);
  EXPECT_FALSE(b.build().empty());
  EXPECT_FALSE(b.family_files().empty());
}

// A font replaced by another of the same size and modification time keeps the stamp (paths,
// sizes, times); the map still reads it again, as a build that knows nothing does.
TEST(FontMapBuild, AFontReplacedUnderTheSameSizeAndTimeIsReadAgain) {
  const std::string before = simple_font(u"Quor Alpha", u"Regular");
  const std::string after = simple_font(u"Quor Gamma", u"Regular");
  ASSERT_EQ(before.size(), after.size());
  struct Case {
    const char* what;
    bool in_place;  // the same file rewritten, or a new file renamed over it
  };
  for (const Case c : {Case{"rewritten in place", true}, Case{"replaced, then touch -r", false}}) {
    SCOPED_TRACE(c.what);
    MapBuild b;
    const fs::path font = b.fonts / "Quor-Regular.otf";
    write_text(font, before);
    quor_test::set_mtime(font, 1'000'000);
    b.build();
    ASSERT_EQ(b.family_files(), std::vector<std::string>{"QuorAlpha.fontspec"});
    const std::string stamp = read_text(b.tree / ".stamp");
    if (c.in_place) {
      write_text(font, after);
    } else {
      write_text(b.fonts / "new.tmp", after);
      fs::rename(b.fonts / "new.tmp", font);
    }
    quor_test::set_mtime(font, 1'000'000);
    ASSERT_EQ(font_stamp(b.files()), stamp);
    const uint64_t read_before = font_map_work().files_read;
    EXPECT_FALSE(b.build().empty());
    EXPECT_EQ(font_map_work().files_read - read_before, 1u);
    EXPECT_EQ(b.family_files(), std::vector<std::string>{"QuorGamma.fontspec"});
    MapBuild fresh;
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_font_map(fresh.tree, b.files(), std::chrono::steady_clock::now()), fresh.tree);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(family_texts(b), family_texts(fresh));
  }
}

// The stamp as the versions before v3 wrote it, over the same lines as font_stamp: those
// versions counted a family file that kpsewhich found in the folder it ran in.
std::string stamp_before_v3(const std::vector<fs::path>& files) {
  std::string text = "fontmap-v2 " QUOR_VERSION "\n";
  for (const fs::path& file : files) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    const uint64_t nanos = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL +
                           static_cast<uint64_t>(st.st_mtim.tv_nsec);
    text += file.native() + "\t" + std::to_string(st.st_size) + "\t" + std::to_string(nanos) + "\n";
  }
  return sha256_hex(text);
}

// A tree an earlier version wrote while another user's Alegreya.fontspec lay where kpsewhich
// looked first: Alegreya left out, under a stamp over the very fonts of the trees. The next build
// writes the tree again, once; the one after finds it current. Links to TeX Live's Alegreya
// stand for the fonts, read long after their last change.
TEST(FontMapBuild, ATreeAnEarlierVersionWroteIsWrittenAgainOnce) {
  const std::vector<fs::path> alegreya = tex_font_family("Alegreya-Regular.otf");
  if (alegreya.empty()) GTEST_SKIP() << "kpsewhich finds no Alegreya-Regular.otf in TeX Live";
  MapBuild b;
  fs::create_directories(b.fonts);
  for (const fs::path& font : alegreya) {
    if (font.filename().native().starts_with("Alegreya-")) {
      fs::create_symlink(font, b.fonts / font.filename());
    }
  }
  b.build();
  const fs::path family_file = b.family_folder / "Alegreya.fontspec";
  ASSERT_TRUE(fs::exists(family_file));
  const std::string written = read_text(family_file);

  fs::remove(family_file);
  write_text(b.tree / ".stamp", stamp_before_v3(b.files()));
  EXPECT_TRUE(b.build().starts_with("  字体映射: "));
  EXPECT_EQ(read_text(family_file), written);
  EXPECT_EQ(read_text(b.tree / ".stamp"), font_stamp(b.files()));
  EXPECT_EQ(b.build(), "");
}

TEST(FontMapBuild, NoFontsGiveAnEmptyTreeWithStamp) {
  MapBuild b;
  EXPECT_TRUE(b.build().starts_with("  字体映射: 0 个字体族（0 个字体文件，"));
  EXPECT_TRUE(fs::is_directory(b.family_folder));
  EXPECT_TRUE(b.family_files().empty());
  EXPECT_EQ(read_text(b.tree / ".stamp"), font_stamp({}));
  EXPECT_EQ(b.build(), "");
}

uint64_t files_read() { return font_map_work().files_read; }

// A build takes the faces of the files it read before from what it knows, by their identity,
// and reads only the others; the map is the one a build that knows nothing writes. What it knows
// travels with the tree: a build of another tree in between changes nothing. Links to TeX Live's
// own fonts, read long after their last change, stand for the fonts of the trees; a font written
// just now is read again by the next build, since a change within the same tick of the file
// system's clock as its read would not show in its identity.
TEST(FontMapBuild, ReadsOnlyTheFontFilesThatChanged) {
  const std::vector<fs::path> fandol = fandol_fonts();
  if (fandol.empty()) GTEST_SKIP() << "kpsewhich finds no Fandol fonts in TeX Live";
  MapBuild b;
  fs::create_directories(b.fonts);
  auto link = [&](size_t i) { fs::create_symlink(fandol[i], b.fonts / fandol[i].filename()); };
  for (size_t i = 0; i < 3; ++i) link(i);
  uint64_t before = files_read();
  b.build();
  EXPECT_EQ(files_read() - before, 3u);

  link(3);
  before = files_read();
  b.build();
  EXPECT_EQ(files_read() - before, 1u);
  MapBuild fresh;
  before = files_read();
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_font_map(fresh.tree, b.files(), std::chrono::steady_clock::now()), fresh.tree);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(files_read() - before, 4u);
  EXPECT_EQ(family_texts(b), family_texts(fresh));
  EXPECT_EQ(read_text(b.tree / ".stamp"), read_text(fresh.tree / ".stamp"));

  write_text(b.fonts / "Fresh-Regular.otf", simple_font(u"Fresh", u"Regular"));
  before = files_read();
  b.build();
  EXPECT_EQ(files_read() - before, 1u);
  EXPECT_TRUE(fs::exists(b.family_folder / "Fresh.fontspec"));
  link(4);
  before = files_read();
  b.build();
  EXPECT_EQ(files_read() - before, 2u) << "the new link and the font written just now";
}

// What the map knows of folders and files holds under the identity they had when read, and only
// when they were read well after their last change; the settled part survives the tree's file.
TEST(FontMapKnown, HoldsWhatWasReadWellAfterItsLastChange) {
  const FileIdentity id{1, 2, 3, 5'000'000'000, 6'000'000'000};
  FileIdentity touched = id;
  touched.modified_ns += 1;
  FileIdentity replaced = id;
  replaced.inode += 1;
  const int64_t settled = id.changed_ns + kSettleNanoseconds;
  FontFolderListing listing;
  listing.folders = {"sub"};
  listing.files = {"a.otf"};
  listing.links = {"sub"};
  const FontFace bold = face("A-Bold", "Bold", 700, false);

  KnownFonts known;
  known.remember_listing("/old", id, listing, settled);
  known.remember_listing("/new", id, listing, settled - 1);
  FontFolderListing partial = listing;
  partial.complete = false;
  known.remember_listing("/partial", id, partial, settled);
  known.remember_face("/old.otf", id, bold, settled);
  known.remember_face("/none.otf", id, std::nullopt, settled);
  known.remember_face("/new.otf", id, bold, settled - 1);

  for (const KnownFonts& k : {known, KnownFonts::from_text(known.to_text())}) {
    const auto kept = k.listing("/old", id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->folders, listing.folders);
    EXPECT_EQ(kept->files, listing.files);
    EXPECT_EQ(kept->links, listing.links);
    EXPECT_FALSE(k.listing("/old", touched));
    EXPECT_FALSE(k.listing("/old", replaced));
    EXPECT_FALSE(k.listing("/new", id));
    EXPECT_FALSE(k.listing("/partial", id));
    const std::optional<FontFace>* face_kept = k.face("/old.otf", id);
    ASSERT_NE(face_kept, nullptr);
    ASSERT_TRUE(face_kept->has_value());
    EXPECT_EQ((*face_kept)->stem, "A-Bold");
    EXPECT_EQ((*face_kept)->families, bold.families);
    EXPECT_EQ((*face_kept)->style, "Bold");
    EXPECT_EQ((*face_kept)->weight, 700);
    EXPECT_EQ((*face_kept)->size, 10.0f);
    EXPECT_FALSE((*face_kept)->italic);
    ASSERT_NE(k.face("/none.otf", id), nullptr);
    EXPECT_FALSE(k.face("/none.otf", id)->has_value());
    EXPECT_EQ(k.face("/old.otf", touched), nullptr);
    EXPECT_EQ(k.face("/new.otf", id), nullptr);
  }
  for (const char* text : {"", "{", "[]", R"({"version":2,"folders":[],"files":[]})",
                           R"({"version":1,"folders":[{"path":"/old"}],"files":[]})"}) {
    EXPECT_FALSE(KnownFonts::from_text(text).listing("/old", id)) << text;
  }
  // Members the layout does not know are passed over, in any order; a member named twice, an
  // identity of six numbers or a face with a third family name is not what the map writes, and
  // the whole text then knows nothing.
  const std::string folder =
      R"({"path":"/old","id":[1,2,3,5000000000,6000000000],"links":[],"folders":[],"files":[]})";
  const std::string face_of = R"({"path":"/a.otf","id":[1,2,3,5000000000,6000000000],"face":)"
                              R"({"stem":"A","ext":"otf","style":"Regular","size":10,)"
                              R"("weight":400,"italic":false,"families":)";
  struct Text {
    std::string text;
    bool knows;
  };
  const Text texts[] = {
      {R"({"more":[{},[],"x",1.5,{"a":[[]]}],"files":[],"version":1,"folders":[)" + folder + "]}",
       true},
      {R"({"version":1,"files":[],"folders":[)" + folder.substr(0, folder.size() - 1) +
           R"(,"extra":{"path":[]}}]})",
       true},
      {R"({"version":1,"files":[)" + face_of + R"(["A","B"]}}],"folders":[)" + folder + "]}",
       true},
      {R"({"version":1,"files":[],"folders":[)" + folder.substr(0, folder.size() - 1) +
           R"(,"path":"/old"}]})",
       false},
      {R"({"version":1,"files":[],"folders":[{"path":"/old","id":[1,2,3,5000000000,6000000000,7],)"
       R"("links":[],"folders":[],"files":[]}]})",
       false},
      {R"({"version":1,"files":[)" + face_of + R"(["A","B","C"]}}],"folders":[)" + folder + "]}",
       false},
      {R"({"version":1.0,"files":[],"folders":[)" + folder + "]}", false},
  };
  for (const Text& t : texts) {
    EXPECT_EQ(KnownFonts::from_text(t.text).listing("/old", id).has_value(), t.knows) << t.text;
  }
}

// What the map knows is kept in a file that anyone who can write the data folder can plant: one
// too long or nested too deep is not parsed, one that holds a number out of its field's range
// knows nothing, and the map is then built as by a build that knows nothing. A file just within
// the bound costs memory of about its own size whatever fills it: empty objects, strings or
// arrays, as the whole text, as a member the layout does not know, or as the names of a listing.
TEST(FontMapKnown, APlantedFileIsBoundedAndReadsAsMissing) {
  const std::vector<fs::path> fandol = fandol_fonts();
  if (fandol.empty()) GTEST_SKIP() << "kpsewhich finds no Fandol fonts in TeX Live";
  MapBuild fresh;
  fs::create_directories(fresh.fonts);
  for (size_t i = 0; i < 2; ++i) fs::create_symlink(fandol[i], fresh.fonts / fandol[i].filename());
  fresh.build();
  const std::string valid = read_text(fresh.tree / kKnownFontsFile);
  ASSERT_NE(valid.find("\"id\":["), std::string::npos);
  // The first number of the first identity (a device number) replaced.
  auto with_device = [&](const std::string& number) {
    std::string text = valid;
    const size_t start = text.find("\"id\":[") + 6;
    text.replace(start, text.find(',', start) - start, number);
    return text;
  };
  const std::string out_of_range = with_device("3e+107");
  const std::string fraction = with_device("2.5");
  // `before`, then `element` repeated in a JSON array, then `after`: within the bound, and no more
  // than an element short of it.
  auto filled = [](const std::string& before, const std::string& element,
                   const std::string& after) {
    std::string text = before + "[" + element;
    while (text.size() + 1 + element.size() + 1 + after.size() <= kKnownFontsLimit) {
      text += ",";
      text += element;
    }
    return text + "]" + after;
  };
  // The valid file with one more member, which the layout does not know, in front.
  const std::string extra = "{\"more\":";
  const std::string rest = "," + valid.substr(1);
  const std::string listing_start =
      R"({"version":1,"files":[],"folders":[{"path":"/planted","id":[1,2,3,4,5],"folders":[],)"
      R"("links":[],"files":)";
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"8 MiB of empty objects", filled("", "{}", "")},
      {"8 MiB of strings", filled("", "\"a\"", "")},
      {"8 MiB of arrays", filled("", "[]", "")},
      {"8 MiB of empty objects in a member of its own", filled(extra, "{}", rest)},
      {"8 MiB of strings in a member of its own", filled(extra, "\"a\"", rest)},
      {"8 MiB of arrays in a member of its own", filled(extra, "[]", rest)},
      {"8 MiB of names in a listing", filled(listing_start, "\"a\"", "}]}")},
      {"20 MB of [", std::string(20'000'000, '[')},
      {"20 MB of 0,", "[" + [] {
         std::string t;
         for (int i = 0; i < 10'000'000; ++i) t += "0,";
         return t;
       }() + "0]"},
      {"1 MB of [ (within the bound, nested too deep)", std::string(1'000'000, '[')},
      {"an identity of 3e+107", out_of_range},
      {"an identity of 2.5", fraction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A tree of its own, so that what this process knows of another tree is not used.
    MapBuild b;
    fs::create_directories(b.tree);
    fs::create_directories(b.fonts);
    for (size_t i = 0; i < 2; ++i) fs::create_symlink(fandol[i], b.fonts / fandol[i].filename());
    write_text(b.tree / kKnownFontsFile, c.text);
    // What earlier cases freed goes back to the system first: pages the allocator kept resident
    // would hide this one's growth.
    ::malloc_trim(0);
    ASSERT_TRUE(quor_test::reset_peak_memory(::getpid()));
    const uint64_t peak_before = quor_test::peak_memory(::getpid());
    const uint64_t read_before = font_map_work().files_read;
    b.build();
    const uint64_t peak = quor_test::peak_memory(::getpid());
    EXPECT_LT(peak > peak_before ? peak - peak_before : 0, uint64_t{48} << 20);
    EXPECT_EQ(font_map_work().files_read - read_before, 2u) << "read as a build that knows nothing";
    EXPECT_EQ(family_texts(b), family_texts(fresh));
  }
}

// What `body` returns when a child of the test runs it, after `ready` (a false from it ends the
// child with status 120): none when `ready` failed; a child that ended otherwise than by
// returning adds how it ended.
std::optional<std::string> in_child(const std::function<bool()>& ready,
                                    const std::function<std::string()>& body) {
  int said[2];
  if (::pipe2(said, O_CLOEXEC) != 0) return "(no pipe)";
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    quor_test::die_with_parent(parent);
    ::close(said[0]);
    if (!ready()) ::_exit(120);
    const std::string text = body();
    (void)!::write(said[1], text.data(), text.size());
    ::_exit(0);  // what the body left running (threads still waiting) ends with the child
  }
  ::close(said[1]);
  std::string text;
  char block[4096];
  for (ssize_t n; (n = ::read(said[0], block, sizeof block)) > 0;) {
    text.append(block, static_cast<size_t>(n));
  }
  ::close(said[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return "(no child)";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 120) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    text += "(the child ended with status " + std::to_string(status) + ")";
  }
  return text;
}

// The whole build for the TeX trees of this machine, into a data directory of its own.
struct DataHome {
  TempDir dir;
  quor_test::ScopedEnv home{"QUOR_HOME", dir.path.string()};
  fs::path tree = dir.path / "fontspec";
};

// A data folder whose TeX trees hold only the test's fonts (TEXMFHOME; TEXMFLOCAL and TEXMFDIST
// empty folders), so that a build of its map takes a moment. A kpsewhich first on the tool search
// path runs the real one, except that while the file `instead` exists, an expansion of variables
// (the question about the font folders) runs that file's lines first, and while
// `families_instead` exists, a question about family files runs that file's lines first.
struct SmallTrees {
  DataHome home;
  quor_test::ToolEnvReset reset;
  TempDir side{"quor-small-trees-"};
  fs::path fonts = side.path / "texmf/fonts/opentype/quor";
  fs::path instead = side.path / "expand-instead";
  fs::path families_instead = side.path / "families-instead";

  SmallTrees() {
    fs::create_directories(fonts);
    fs::create_directories(side.path / "local");
    fs::create_directories(side.path / "dist");
    auto run_first = [](const fs::path& lines) {
      return "  if [ -e '" + lines.string() + "' ]; then . '" + lines.string() + "'; fi ;;\n";
    };
    quor_test::write_script(side.path / "bin/kpsewhich",
                            "case \"$1\" in\n"
                            "-expand-var=*)\n" + run_first(instead) +
                            "*.fontspec)\n" + run_first(families_instead) +
                            "esac\n"
                            "exec /usr/bin/kpsewhich \"$@\"");
    set_tool_env(ToolEnv{{{"TEXMFHOME", (side.path / "texmf").string()},
                          {"TEXMFLOCAL", (side.path / "local").string()},
                          {"TEXMFDIST", (side.path / "dist").string()}},
                         (side.path / "bin").string() + ":/usr/bin:/bin", false});
  }
  void add_font(const std::string& stem, std::u16string_view family) {
    write_text(fonts / (stem + "-Regular.otf"), simple_font(family, u"Regular"));
  }
  // A family file of the user's own for the family key `key`, where kpsewhich finds it.
  void add_own_family_file(const std::string& key) {
    write_text(side.path / "texmf/tex/latex/quor-own" / (key + ".fontspec"), "");
  }
  fs::path family_file(const std::string& key) const {
    return home.tree / "tex/latex/quor-fontspec" / (key + ".fontspec");
  }
};

// The names beside the map's tree that begin with "fontspec.": what builds left there.
std::vector<std::string> left_beside(const fs::path& tree) {
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tree.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(tree.filename().string() + ".")) left.push_back(name);
  }
  return left;
}

TEST(FontMapBuild, RealTexFontsGetFamilyFiles) {
  DataHome home;
  quor_test::ToolEnvReset reset;
  set_tool_env(ToolEnv{});
  testing::internal::CaptureStderr();
  EXPECT_EQ(build_fontspec_map(), std::optional<fs::path>(home.tree));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("  字体映射: "), std::string::npos);
  std::string fandol = read_text(home.tree / "tex/latex/quor-fontspec/FandolSong.fontspec");
  EXPECT_NE(fandol.find("  UprightFont = FandolSong-Regular ,\n  BoldFont = FandolSong-Bold ,\n"),
            std::string::npos)
      << fandol;
  EXPECT_FALSE(fs::exists(home.tree / "tex/latex/quor-fontspec/HaranoAjiMincho.fontspec"));
}

// The map adds names XeTeX cannot find and never hides one an engine finds by itself: with the
// tree in TEXMFAUXTREES, LuaLaTeX still loads STIX Two (TeX Live's stix2-otf) by family name,
// also as the math font, and XeLaTeX, which knows only fontconfig's fonts, finds the text face
// through the map.
TEST(FontMapBuild, RealEnginesFindFontsByNameWithTheMap) {
  DataHome home;
  quor_test::ToolEnvReset reset;
  set_tool_env(ToolEnv{});
  testing::internal::CaptureStderr();
  std::optional<fs::path> tree = build_fontspec_map();
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(tree, std::optional<fs::path>(home.tree));
  ASSERT_TRUE(fs::exists(home.tree / "tex/latex/quor-fontspec/STIXTwoMath.fontspec"));
  ASSERT_TRUE(fs::exists(home.tree / "tex/latex/quor-fontspec/STIXTwoText.fontspec"));
  struct Case {
    std::string engine;
    std::string preamble;
  };
  const Case cases[] = {
      {"lualatex", "\\usepackage{unicode-math}\n\\setmathfont{STIX Two Math}\n"},
      {"lualatex", "\\usepackage{fontspec}\n\\setmainfont{STIX Two Text}\n"},
      {"xelatex", "\\usepackage{fontspec}\n\\setmainfont{STIX Two Text}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine + ": " + c.preamble);
    TempDir work;
    write_text(work.path / "doc.tex", "\\documentclass{article}\n" + c.preamble +
                                          "\\begin{document}\nText $x+y=\\int_0^1 f$\n"
                                          "\\end{document}\n");
    // Each run has its own generous bound; LuaLaTeX may first build its font name database.
    std::string command = "cd '" + work.path.string() + "' && TEXMFAUXTREES='" +
                          home.tree.string() + "/,' timeout 900 " + c.engine +
                          " -interaction=nonstopmode -halt-on-error doc.tex >/dev/null 2>&1";
    int status = std::system(command.c_str());
    std::string log;
    if (fs::exists(work.path / "doc.log")) log = read_text(work.path / "doc.log");
    EXPECT_EQ(status, 0) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_TRUE(fs::exists(work.path / "doc.pdf"));
    EXPECT_EQ(log.find("cannot be found"), std::string::npos);
  }
}

// Four builds of one process at once: one writes the tree, and the others, which wait for it,
// find it current once it is written. They run in a child of the test, which ends however they
// do: builds that go on waiting after the first ended (a waiter never woken) fail the test within
// a bound, never hang it.
TEST(FontMapBuild, ConcurrentBuildsWriteTheTreeOnce) {
  DataHome home;
  quor_test::ToolEnvReset reset;
  set_tool_env(ToolEnv{});
  constexpr size_t kBuilds = 4;
  const fs::path err_file = home.dir.path / "builds.err";
  std::optional<std::string> said = in_child(
      [&err_file] {
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        return err >= 0 && ::dup2(err, 2) == 2;
      },
      [] {
        // Shared with the builds, which may outlive the body: they end with the child.
        struct Builds {
          std::mutex mutex;
          std::condition_variable changed;
          std::vector<std::string> results;
        };
        auto builds = std::make_shared<Builds>();
        for (size_t i = 0; i < kBuilds; ++i) {
          std::thread([builds] {
            std::optional<fs::path> tree = build_fontspec_map();
            std::lock_guard lock(builds->mutex);
            builds->results.push_back(tree ? tree->string() : "(none)");
            builds->changed.notify_all();
          }).detach();
        }
        std::unique_lock lock(builds->mutex);
        // The first build reads every font of the TeX trees; the others then find its tree
        // current, which takes moments even on a busy machine.
        builds->changed.wait_for(lock, std::chrono::minutes(10),
                                 [&] { return !builds->results.empty(); });
        const bool all = builds->changed.wait_for(
            lock, std::chrono::minutes(2), [&] { return builds->results.size() == kBuilds; });
        std::string text;
        for (const std::string& result : builds->results) text += result + "\n";
        return all ? text : text + "(builds waiting still)\n";
      });
  ASSERT_TRUE(said);
  std::string expected;
  for (size_t i = 0; i < kBuilds; ++i) expected += home.tree.string() + "\n";
  EXPECT_EQ(*said, expected);
  const std::string err = read_text(err_file);
  EXPECT_EQ(quor_test::count_occurrences(err, "字体映射"), 1u) << err;
}

// Every family file of the map tree `tree` with its text.
std::map<std::string, std::string> tree_family_texts(const fs::path& tree) {
  std::map<std::string, std::string> texts;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tree / "tex/latex/quor-fontspec", ec)) {
    texts[entry.path().filename().string()] = read_text(entry.path());
  }
  return texts;
}

// The family files that only one of two trees holds, or that the two hold with other texts,
// one name a line: what a failure shows, instead of every text of both.
std::string family_differences(const std::map<std::string, std::string>& a,
                               const std::map<std::string, std::string>& b) {
  std::string differences;
  for (const auto& [name, text] : a) {
    auto other = b.find(name);
    if (other == b.end()) {
      differences += name + " only in the first\n";
    } else if (other->second != text) {
      differences += name + " differs\n";
    }
  }
  for (const auto& [name, text] : b) {
    if (!a.count(name)) differences += name + " only in the second\n";
  }
  return differences;
}

// A build of the data folder's map in a child process of this test, as the service and `quor
// build` run one beside the other. The child's kpsewhich (a wrapper first on the tool search
// path) stops at its question about family files until the test lets it on: it writes
// "<gate>.asked" and waits for "<gate>.go". The child ends with 0 when the build gave the tree
// (or, given `succeeds` instead of a tree, when that answers true in the child).
struct MapBuilder {
  fs::path gate;
  pid_t pid = -1;
  int status = -1;

  MapBuilder(fs::path gate_prefix, const std::function<bool()>& succeeds)
      : gate(std::move(gate_prefix)) {
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      quor_test::die_with_parent(parent);
      ::setenv("QUOR_TEST_GATE", gate.c_str(), 1);
      ::_exit(succeeds() ? 0 : 1);
    }
  }
  MapBuilder(fs::path gate_prefix, const fs::path& tree)
      : MapBuilder(std::move(gate_prefix),
                   [&tree] { return build_fontspec_map() == std::optional<fs::path>(tree); }) {}
  ~MapBuilder() {
    if (pid > 0 && status < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  MapBuilder(const MapBuilder&) = delete;
  MapBuilder& operator=(const MapBuilder&) = delete;

  bool asked() const { return fs::exists(gate.native() + ".asked"); }
  void let_on() const { write_text(gate.native() + ".go", ""); }
  bool ended() {
    if (status < 0 && ::waitpid(pid, &status, WNOHANG) != pid) status = -1;
    return status >= 0;
  }
};

// Looks for `probe` (a file of the tree that every build writes) as fast as it can, on a thread of
// its own, as a compile looks a file up in the tree: once the file was found, every later look
// where it is missing counts as a torn tree.
struct TreeWatch {
  fs::path probe;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> looks{0};
  std::atomic<uint64_t> torn{0};
  std::thread thread{[this] {
    bool placed = false;
    while (!stop) {
      const bool whole = fs::exists(probe);
      placed = placed || whole;
      if (placed && !whole) ++torn;
      ++looks;
    }
  }};

  explicit TreeWatch(fs::path file) : probe(std::move(file)) {}
  ~TreeWatch() { end(); }
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;
  void end() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

// Two processes build the map of one data folder at the same moment; the second starts once a
// font came into the trees after the first had listed them. Whatever the order, the map left
// holds that font's family and is the one a full build of the trees writes, a compile that looks
// in the tree meanwhile always finds a whole tree, and nothing is left beside it, not even what
// killed builds had left there. (A build that listed the fonts earlier put its tree in place of a
// later one, and a build emptied the tree before it moved its own in.)
TEST(FontMapBuild, TwoProcessesBuildingAtOnceLeaveAWholeMap) {
  DataHome home;
  quor_test::ToolEnvReset reset;
  const fs::path texmf = home.dir.path / "texmf";
  const fs::path late_folder = texmf / "fonts/opentype/quor";
  fs::create_directories(late_folder);
  TempDir side("quor-map-builders-");
  quor_test::write_script(side.path / "bin/kpsewhich",
                          "if [ -n \"$QUOR_TEST_GATE\" ]; then\n"
                          "  case \"$1\" in *.fontspec)\n"
                          "    : > \"$QUOR_TEST_GATE.asked\"\n"
                          "    while [ ! -e \"$QUOR_TEST_GATE.go\" ]; do sleep 0.01; done ;;\n"
                          "  esac\n"
                          "fi\n"
                          "exec /usr/bin/kpsewhich \"$@\"");
  set_tool_env(ToolEnv{{{"TEXMFHOME", texmf.string()}},
                       (side.path / "bin").string() + ":/usr/bin:/bin", false});
  // A family of the test's own, in the trees before either build lists them: every build writes
  // its file.
  write_text(late_folder / "QuorEarly-Regular.otf", simple_font(u"Quor Early", u"Regular"));
  const fs::path probe = home.tree / "tex/latex/quor-fontspec/QuorEarly.fontspec";
  // What a build killed before it placed its tree left, by this version and by the earlier ones.
  write_text(home.dir.path / "fontspec.tmp-Xq3vZ1/tex/latex/quor-fontspec/Left.fontspec", "");
  write_text(home.dir.path / "fontspec.tmp-4242/.stamp", "");

  TreeWatch watch(probe);
  MapBuilder first(side.path / "first", home.tree);
  ASSERT_TRUE(quor_test::eventually([&] { return first.asked() || first.ended(); }));
  ASSERT_TRUE(first.asked()) << "the first build ended without asking about family files";
  write_text(late_folder / "QuorLate-Regular.otf", simple_font(u"Quor Late", u"Regular"));
  MapBuilder second(side.path / "second", home.tree);
  const fs::path map_lock = home.dir.path / "locks/fontspec";
  bool second_waits = false;
  ASSERT_TRUE(quor_test::eventually([&] {
    second_waits = quor_test::waits_for_flock(second.pid, map_lock);
    return second_waits || second.asked() || second.ended();
  }));
  if (second_waits) {
    // The first goes on; the second builds after it.
    first.let_on();
    ASSERT_TRUE(quor_test::eventually([&] { return first.ended(); }));
    ASSERT_TRUE(quor_test::eventually([&] { return second.asked() || second.ended(); }));
    second.let_on();
  } else {
    // The second is at its question beside the first: it is let on first.
    second.let_on();
    ASSERT_TRUE(quor_test::eventually([&] { return second.ended(); }));
    first.let_on();
    ASSERT_TRUE(quor_test::eventually([&] { return first.ended(); }));
  }
  ASSERT_TRUE(quor_test::eventually([&] { return first.ended() && second.ended(); }));
  watch.end();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(watch.torn, 0u) << "of " << watch.looks << " looks";

  EXPECT_TRUE(fs::exists(home.tree / "tex/latex/quor-fontspec/QuorLate.fontspec"));
  std::vector<fs::path> files;
  for (const FontDir& dir : font_dirs()) {
    for (fs::path& file : list_font_files(dir.path, {"otf", "ttf"})) files.push_back(file);
  }
  const fs::path full = side.path / "full";
  EXPECT_EQ(write_font_map(full, files, std::chrono::steady_clock::now()), full);
  EXPECT_EQ(family_differences(tree_family_texts(home.tree), tree_family_texts(full)), "");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(home.dir.path)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("fontspec.")) left.push_back(name);
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

double seconds(std::chrono::nanoseconds took) { return std::chrono::duration<double>(took).count(); }

// Whether `got` is a map made for one compile alone: a whole tree of its own, elsewhere than the
// data folder's.
bool own_map(const CompileFontMap& got, const fs::path& shared) {
  return got.tree && *got.tree != shared && got.own_folder &&
         fs::is_directory(*got.tree / "tex/latex/quor-fontspec");
}

// A compile waits for another process's build of the map a short while only (kCompileWait),
// whatever its own limit: then it goes on with a map of its own, built without the lock, and
// says which lock it waited for and who holds it, and what it waited is told apart as time that
// is not the compile's. A later compile of the process does not wait again while the lock stays
// taken, and the first one after it is let go builds the map and keeps it.
TEST(FontMapBuild, ACompileWaitsForAnotherProcessesBuildAShortWhileOnly) {
  SmallTrees t;
  t.add_font("QuorOwn", u"Quor Own");
  DataHome& home = t.home;
  auto held = std::make_unique<quor_test::TakenMapLock>(home.dir.path);
  ASSERT_TRUE(held->fd);
  const std::string lock = (home.dir.path / "locks/fontspec").string();

  auto began = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  CompileFontMap first = font_map_for_compile();
  testing::internal::GetCapturedStderr();
  const double waited = seconds(std::chrono::steady_clock::now() - began);
  ASSERT_TRUE(own_map(first, home.tree));
  EXPECT_TRUE(first.tree && fs::exists(*first.tree / "tex/latex/quor-fontspec/QuorOwn.fontspec"));
  EXPECT_EQ(first.missing, std::nullopt);
  ASSERT_TRUE(first.warning);
  EXPECT_NE(first.warning->find("锁 " + lock + "，进程 " + std::to_string(::getpid())),
            std::string::npos)
      << *first.warning;
  EXPECT_NE(first.warning->find("这次用给这次编译单独建的映射"), std::string::npos)
      << *first.warning;

  // The wait ends at its own bound, not at a compile's limit of minutes.
  EXPECT_GE(waited, seconds(kCompileWait) - 0.5);
  EXPECT_LT(waited, seconds(kCompileWait) + 30);
  EXPECT_GE(seconds(first.took), seconds(kCompileWait) - 0.5);
  EXPECT_FALSE(fs::exists(home.tree));
  const fs::path own_tree = *first.tree;
  first = CompileFontMap{};
  EXPECT_FALSE(fs::exists(own_tree)) << "the compile's own map stayed";

  began = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  CompileFontMap second = font_map_for_compile();
  testing::internal::GetCapturedStderr();
  EXPECT_LT(seconds(std::chrono::steady_clock::now() - began), seconds(kCompileWait) / 2)
      << "a second compile waited again";
  EXPECT_TRUE(own_map(second, home.tree));
  EXPECT_TRUE(second.warning);

  held.reset();
  testing::internal::CaptureStderr();
  CompileFontMap third = font_map_for_compile();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(third.tree, std::optional<fs::path>(home.tree));
  EXPECT_EQ(third.warning, std::nullopt);
  EXPECT_TRUE(fs::is_directory(home.tree / "tex/latex/quor-fontspec"));
  // Kept: the next compile runs nothing, even with the lock taken again.
  quor_test::TakenMapLock again(home.dir.path);
  const uint64_t asked = font_map_work().family_questions;
  began = std::chrono::steady_clock::now();
  EXPECT_EQ(font_map_for_compile().tree, std::optional<fs::path>(home.tree));
  EXPECT_LT(seconds(std::chrono::steady_clock::now() - began), 1.0);
  EXPECT_EQ(font_map_work().family_questions, asked);
}

// A compile while this process's refresh (the service's start-up refresh) waits for another
// process's build of the map, in a data folder with a whole map in place or with none yet. Each
// test that calls it runs in a process of its own, whose keeper has kept nothing yet.
void compile_during_a_held_up_refresh(bool whole_map) {
  SmallTrees t;
  t.add_font("QuorHeldUp", u"Quor Held Up");
  DataHome& home = t.home;
  if (whole_map) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(build_fontspec_map(), std::optional<fs::path>(home.tree));
    testing::internal::GetCapturedStderr();
  }
  auto held = std::make_unique<quor_test::TakenMapLock>(home.dir.path);
  ASSERT_TRUE(held->fd);
  std::atomic<bool> refreshed{false};
  testing::internal::CaptureStderr();
  // The refresh's wait for the holder begins after this: a compile waits until one bound after
  // that wait began at most.
  const auto refresh_began = std::chrono::steady_clock::now();
  std::thread refresh([&refreshed] {
    refresh_font_map();
    refreshed = true;
  });
  ASSERT_TRUE(quor_test::eventually([&] {
    return quor_test::waits_for_flock(::getpid(), home.dir.path / "locks/fontspec");
  }));
  auto began = std::chrono::steady_clock::now();
  CompileFontMap got = font_map_for_compile();
  const double waited = seconds(std::chrono::steady_clock::now() - began);
  if (whole_map) {
    EXPECT_EQ(got.tree, std::optional<fs::path>(home.tree));
    EXPECT_EQ(got.warning, std::nullopt);
    EXPECT_LT(waited, seconds(kCompileWait) / 2);
  } else {
    EXPECT_TRUE(own_map(got, home.tree));
    if (got.warning) {
      // The refresh waits for the other process's lock, which the warning names.
      EXPECT_NE(got.warning->find("锁 " + (home.dir.path / "locks/fontspec").string()),
                std::string::npos)
          << *got.warning;
      EXPECT_NE(got.warning->find("这次用给这次编译单独建的映射"), std::string::npos)
          << *got.warning;
    } else {
      ADD_FAILURE() << "no warning";
    }
    EXPECT_GE(seconds(std::chrono::steady_clock::now() - refresh_began),
              seconds(kCompileWait) - 0.5);
    EXPECT_LT(waited, seconds(kCompileWait) + 30);
    // The next compile does not wait for the same holder again, and says so.
    CompileFontMap next = font_map_for_compile();
    EXPECT_TRUE(own_map(next, home.tree));
    ASSERT_TRUE(next.warning);
    EXPECT_NE(next.warning->find(kNotAwaitedAgain), std::string::npos) << *next.warning;
  }
  EXPECT_FALSE(refreshed);
  held.reset();
  refresh.join();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(font_map_for_compile().tree, std::optional<fs::path>(home.tree));
}

// While the refresh waits for another process's build, a whole map in place is used as it
// stands, at once.
TEST(FontMapBuild, ACompileTakesAWholeMapAsItStandsWhileTheRefreshWaits) {
  compile_during_a_held_up_refresh(true);
}

// With no map yet, a compile waits for the refresh a short while only, then builds a map of its
// own, and says so.
TEST(FontMapBuild, ACompileWaitsForTheRefreshAShortWhileOnly) {
  compile_during_a_held_up_refresh(false);
}

TEST(FontMapBuild, WithoutKpsewhichNothingIsBuiltAndCompilesGetNone) {
  DataHome home;
  quor_test::ToolEnvReset reset;
  TempDir empty_bin;
  set_tool_env(ToolEnv{{}, empty_bin.path.string(), false});
  testing::internal::CaptureStderr();
  refresh_font_map();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(home.tree));
  EXPECT_EQ(font_map_for_compile().tree, std::nullopt);
  // A later refresh with TeX in reach replaces the kept none.
  set_tool_env(ToolEnv{});
  refresh_font_map();
  EXPECT_EQ(font_map_for_compile().tree, std::optional<fs::path>(home.tree));
}


// kpsewhich asked for the font folders gives no answer (prints nothing, or fails): the map in
// place stays as it is, tree, stamp and what it knows, and the build says why it was not
// refreshed; compiles keep the map. Once kpsewhich answers again, the map is refreshed.
TEST(FontMapBuild, AFontFolderLookupWithoutAnswerKeepsTheMap) {
  SmallTrees t;
  t.add_font("QuorKept", u"Quor Kept");
  testing::internal::CaptureStderr();
  refresh_font_map();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fs::exists(t.family_file("QuorKept"))) << err;
  const std::string stamp = read_text(t.home.tree / ".stamp");
  const std::string known = read_text(t.home.tree / kKnownFontsFile);
  t.add_font("QuorLate", u"Quor Late");
  struct Case {
    const char* what;
    const char* script;
  };
  for (const Case c : {Case{"prints nothing", "exit 0"},
                       Case{"fails", "echo 'kpsewhich: broken' >&2; exit 1"}}) {
    SCOPED_TRACE(c.what);
    write_text(t.instead, c.script);
    testing::internal::CaptureStderr();
    refresh_font_map();
    EXPECT_EQ(build_fontspec_map(), std::optional<fs::path>(t.home.tree));
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quor_test::count_occurrences(
                  err, "  字体映射：kpsewhich 没有答出字体文件夹（出错、超时或什么也没打印），"
                       "没有刷新，这次用现有的映射\n"),
              2u)
        << err;
    EXPECT_EQ(err.find("个字体族"), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(t.family_file("QuorKept")));
    EXPECT_EQ(read_text(t.home.tree / ".stamp"), stamp);
    EXPECT_EQ(read_text(t.home.tree / kKnownFontsFile), known);
    EXPECT_EQ(font_map_for_compile().tree, std::optional<fs::path>(t.home.tree));
  }
  fs::remove(t.instead);
  testing::internal::CaptureStderr();
  refresh_font_map();
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(t.family_file("QuorLate"))) << err;
  EXPECT_TRUE(fs::exists(t.family_file("QuorKept"))) << err;
}

// kpsewhich's limit shortened for the life of the object, so that a question held up past it
// costs a test seconds, not the product's limit.
constexpr std::chrono::seconds kShortKpsewhichLimit{3};
struct ShortKpsewhichLimit {
  ShortKpsewhichLimit() { set_kpsewhich_limit(kShortKpsewhichLimit); }
  ~ShortKpsewhichLimit() { set_kpsewhich_limit(kKpsewhichLimit); }
  ShortKpsewhichLimit(const ShortKpsewhichLimit&) = delete;
  ShortKpsewhichLimit& operator=(const ShortKpsewhichLimit&) = delete;
};

// Lines for SmallTrees' `instead` or `families_instead`: the question stalls past its limit.
constexpr const char* kStalls = "sleep 120; exit 1\n";

// kpsewhich asked which families have a file of their own gives no answer (its limit passes).
// With no map in place, the map is built as if no family had a file of its own and a compile
// gets it; it has no stamp, so that once kpsewhich answers, the next build asks and leaves the
// family that has its own file out. A whole map in place then stays as it is when the question
// is cut short again, though the fonts changed, and the build says why it was not refreshed.
TEST(FontMapBuild, AFamilyFileQuestionCutShortBuildsAMapOnlyWhereThereIsNone) {
  ShortKpsewhichLimit limit;
  SmallTrees t;
  t.add_font("QuorKept", u"Quor Kept");
  t.add_font("QuorOwn", u"Quor Own");
  t.add_own_family_file("QuorOwn");
  const fs::path stamp = t.home.tree / ".stamp";

  write_text(t.families_instead, kStalls);
  testing::internal::CaptureStderr();
  CompileFontMap got = font_map_for_compile();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.tree, std::optional<fs::path>(t.home.tree)) << err;
  EXPECT_EQ(got.missing, std::nullopt);
  EXPECT_TRUE(fs::exists(t.family_file("QuorKept"))) << err;
  EXPECT_TRUE(fs::exists(t.family_file("QuorOwn"))) << "no family counts as having its own file";
  EXPECT_FALSE(fs::exists(stamp)) << "a map built without the answer looks current";

  fs::remove(t.families_instead);
  testing::internal::CaptureStderr();
  refresh_font_map();
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(t.family_file("QuorKept"))) << err;
  EXPECT_FALSE(fs::exists(t.family_file("QuorOwn"))) << err;
  ASSERT_TRUE(fs::exists(stamp)) << err;
  const std::string current = read_text(stamp);

  t.add_font("QuorLate", u"Quor Late");
  write_text(t.families_instead, kStalls);
  testing::internal::CaptureStderr();
  refresh_font_map();
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quor_test::count_occurrences(
                err, "  字体映射：kpsewhich 没有答出哪些字体族已有自己的 .fontspec 文件（出错或超时），"
                     "没有刷新，这次用现有的映射\n"),
            1u)
      << err;
  EXPECT_FALSE(fs::exists(t.family_file("QuorLate"))) << err;
  EXPECT_FALSE(fs::exists(t.family_file("QuorOwn"))) << err;
  EXPECT_EQ(read_text(stamp), current);
  EXPECT_EQ(font_map_for_compile().tree, std::optional<fs::path>(t.home.tree));
}

// The state letter of process `pid` as /proc tells ("T": stopped); empty when it is gone.
std::string process_state(pid_t pid) {
  std::optional<std::string> stat = read_file_bytes("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return "";
  const size_t name_end = stat->rfind(')');
  return name_end == std::string::npos || name_end + 2 >= stat->size()
             ? ""
             : stat->substr(name_end + 2, 1);
}

// A compile's build of the map in a child process, stopped (SIGSTOP) while kpsewhich answers one
// of its questions and continued once that question's limit has passed, as a `quor build` that
// its user stops with Ctrl-Z and continues later: the time it stood stopped is no time kpsewhich
// took, so the question, answered only once the build is continued, is not cut short, and the
// compile gets the current map, made with the answer (the family with a file of its own gets
// none). Each question of the build in turn.
TEST(FontMapBuild, ABuildStoppedDuringAQuestionAndContinuedGetsTheCurrentMap) {
  ShortKpsewhichLimit limit;
  struct Case {
    const char* what;
    bool folders;
  };
  for (const Case c : {Case{"the font folders", true}, Case{"the family files", false}}) {
    SCOPED_TRACE(c.what);
    SmallTrees t;
    t.add_font("QuorKept", u"Quor Kept");
    t.add_font("QuorOwn", u"Quor Own");
    t.add_own_family_file("QuorOwn");
    // The first run of the question says so and answers only once let on.
    write_text(c.folders ? t.instead : t.families_instead,
               "if mkdir \"$QUOR_TEST_GATE.asked\" 2>/dev/null; then\n"
               "  while [ ! -e \"$QUOR_TEST_GATE.go\" ]; do sleep 0.02; done\n"
               "fi\n");
    const fs::path tree = t.home.tree;
    MapBuilder build(t.side.path / "gate", [&tree] {
      CompileFontMap got = font_map_for_compile();
      return got.tree == std::optional<fs::path>(tree) && !got.warning && !got.missing;
    });
    ASSERT_TRUE(quor_test::eventually([&] { return build.asked() || build.ended(); }));
    ASSERT_TRUE(build.asked()) << "the build ended without asking";
    ASSERT_EQ(::kill(build.pid, SIGSTOP), 0);
    ASSERT_TRUE(quor_test::eventually([&] { return process_state(build.pid) == "T"; }));
    std::this_thread::sleep_for(kShortKpsewhichLimit + std::chrono::seconds(1));
    ASSERT_EQ(::kill(build.pid, SIGCONT), 0);
    // Let on only once continued: a question cut short meanwhile would be cut short now.
    build.let_on();
    ASSERT_TRUE(quor_test::eventually([&] { return build.ended(); }));
    EXPECT_EQ(build.status, 0) << "the compile got no current map";
    EXPECT_TRUE(fs::exists(t.family_file("QuorKept")));
    EXPECT_FALSE(fs::exists(t.family_file("QuorOwn"))) << "built without the answer";
    EXPECT_TRUE(fs::exists(tree / ".stamp"));
  }
}

// The font inventory keeps its list when kpsewhich gives no answer about the TeX font folders:
// a rescan then does not drop the TeX Live families from it.
TEST(FontMapBuild, AFontFolderLookupWithoutAnswerKeepsTheFontList) {
  SmallTrees t;
  t.add_font("QuorListed", u"Quor Listed");
  auto lists_it = [](const std::vector<FontFamily>& list) {
    return std::any_of(list.begin(), list.end(), [](const FontFamily& family) {
      return family.name == "Quor Listed" && family.source == "user";
    });
  };
  ASSERT_TRUE(lists_it(scan_fonts(true)));
  write_text(t.instead, "exit 0");
  EXPECT_TRUE(lists_it(scan_fonts(true)));
  EXPECT_TRUE(lists_it(scan_fonts(false)));
  clear_font_list_cache();
  EXPECT_FALSE(lists_it(scan_fonts(false))) << "no answer, nothing kept: nothing to list it by";
  fs::remove(t.instead);
  EXPECT_TRUE(lists_it(scan_fonts(false))) << "a list made without an answer was kept";
}

// What the map knew is held only while a build runs: an idle process, after a build that wrote
// the tree and after one that found it current, holds none of it.
TEST(FontMapBuild, AnIdleProcessHoldsNothingOfWhatTheMapKnew) {
  SmallTrees t;
  t.add_font("QuorHeld", u"Quor Held");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "a build that wrote the tree" : "a build that found it current");
    testing::internal::CaptureStderr();
    refresh_font_map();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fs::exists(t.family_file("QuorHeld"))) << err;
    EXPECT_EQ(known_fonts_kept(), 0u);
  }
}

// A compile that waits for this process's refresh (held at another process's lock, no map in
// place) goes on as soon as the refresh ends, with the map it built: not at the end of its wait.
TEST(FontMapBuild, ACompileWaitingForTheRefreshGoesOnWhenItEnds) {
  SmallTrees t;
  t.add_font("QuorWoken", u"Quor Woken");
  auto held = std::make_unique<quor_test::TakenMapLock>(t.home.dir.path);
  ASSERT_TRUE(held->fd);
  testing::internal::CaptureStderr();
  std::thread refresh([] { refresh_font_map(); });
  ASSERT_TRUE(quor_test::eventually([&] {
    return quor_test::waits_for_flock(::getpid(), t.home.dir.path / "locks/fontspec");
  }));
  std::atomic<pid_t> compiling{0};
  std::optional<CompileFontMap> got;
  std::chrono::steady_clock::time_point ended;
  std::thread compile([&] {
    compiling = ::gettid();
    got = font_map_for_compile();
    ended = std::chrono::steady_clock::now();
  });
  // The compile waits (for the refresh) once its thread sleeps on a futex.
  EXPECT_TRUE(quor_test::eventually([&] {
    return compiling != 0 &&
           read_text("/proc/self/task/" + std::to_string(compiling) + "/wchan").starts_with("futex");
  }));
  const auto released = std::chrono::steady_clock::now();
  held.reset();
  refresh.join();
  compile.join();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tree, std::optional<fs::path>(t.home.tree));
  EXPECT_EQ(got->warning, std::nullopt);
  EXPECT_LT(seconds(ended - released), seconds(kCompileWait) / 2)
      << "the compile went on only at the end of its wait";
}

// A font dated ahead of the clock (touch -d tomorrow) is read by one build; the builds after it
// find the map current and read nothing.
TEST(FontMapBuild, AFontDatedAheadIsReadOnce) {
  MapBuild b;
  const fs::path font = b.fonts / "Ahead-Regular.otf";
  write_text(font, simple_font(u"Quor Ahead", u"Regular"));
  quor_test::set_mtime(font, ::time(nullptr) + 24 * 60 * 60);
  // Its change time (the system's clock when it was dated) must lie well before the builds.
  std::this_thread::sleep_for(std::chrono::nanoseconds(kSettleNanoseconds) +
                              std::chrono::milliseconds(200));
  uint64_t before = files_read();
  EXPECT_TRUE(b.build().starts_with("  字体映射: 1 个字体族"));
  EXPECT_EQ(files_read() - before, 1u);
  for (int i = 0; i < 2; ++i) {
    before = files_read();
    EXPECT_EQ(b.build(), "") << "build " << i + 2 << " built the map again";
    EXPECT_EQ(files_read() - before, 0u);
  }
}

// What `body` returns, run by a user whom a folder of mode 000 keeps out: this process, or, when
// the tests run as root, a child of the test that drops to uid and gid 65534 with no other groups,
// after `folder` and all in it were given to that user; that user's home, data and temporary
// folders are made in `folder`. None when root cannot become that user.
std::optional<std::string> as_a_user(const fs::path& folder,
                                     const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  constexpr uid_t kUser = 65534;
  for (const char* own : {"home", "data", "tmp"}) fs::create_directories(folder / own);
  if (::lchown(folder.c_str(), kUser, kUser) != 0) return std::nullopt;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (::lchown(entry.path().c_str(), kUser, kUser) != 0) return std::nullopt;
  }
  return in_child(
      [&folder] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
            ::setresuid(kUser, kUser, kUser) != 0) {
          return false;
        }
        ::setenv("HOME", (folder / "home").c_str(), 1);
        ::setenv("QUOR_HOME", (folder / "data").c_str(), 1);
        ::setenv("TMPDIR", (folder / "tmp").c_str(), 1);
        return true;
      },
      body);
}

// As a user dates a font of their own tree (TEXMFHOME) ahead and builds at once: the first build
// of the map reads it, though its change time is the build's moment, and the next build finds
// the map current and reads nothing.
TEST(FontMapBuild, AFontDatedAheadInTheUserTreeJustBeforeTheBuildIsReadOnce) {
  SmallTrees t;
  t.add_font("QuorAhead", u"Quor Ahead");
  quor_test::set_mtime(t.fonts / "QuorAhead-Regular.otf", ::time(nullptr) + 24 * 60 * 60);
  uint64_t before = files_read();
  testing::internal::CaptureStderr();
  EXPECT_EQ(build_fontspec_map(), std::optional<fs::path>(t.home.tree));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("  字体映射: 1 个字体族")) << err;
  EXPECT_EQ(files_read() - before, 1u);
  before = files_read();
  testing::internal::CaptureStderr();
  EXPECT_EQ(build_fontspec_map(), std::optional<fs::path>(t.home.tree));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "") << "the second build wrote the map again";
  EXPECT_EQ(files_read() - before, 0u);
}

// A map tree that its user closed to themselves (mode 000) is replaced by the next build, and
// neither the build's staging folder nor the old tree is left beside it.
TEST(FontMapBuild, AMapFolderClosedToItsUserLeavesNothingBeside) {
  MapBuild b;
  write_text(b.fonts / "Closed-Regular.otf", simple_font(u"Quor Closed", u"Regular"));
  std::optional<std::string> second = as_a_user(b.dir.path, [&b] {
    b.build();
    fs::permissions(b.tree, fs::perms::none);
    return b.build();
  });
  if (!second) GTEST_SKIP() << "root enters a folder of mode 000, and cannot act as uid 65534 here";
  EXPECT_TRUE(second->starts_with("  字体映射: 1 个字体族")) << *second;
  EXPECT_TRUE(fs::exists(b.family_folder / "QuorClosed.fontspec"));
  EXPECT_EQ(left_beside(b.tree), std::vector<std::string>{});
}

// A data folder with no room left for the map: a compile gets none, and what it would fail for
// names the map, the folder and the system's "No space left on device", never a font.
TEST(FontMapBuild, NoRoomForTheMapNamesTheFolderAndTheCause) {
  SmallTrees t;
  for (int i = 0; i < 4; ++i) {
    t.add_font("QuorRoom" + std::to_string(i), u"Quor Room " + std::u16string(1, u'A' + i));
  }
  quor_test::TestMount disk = quor_test::TestMount::tmpfs(t.home.dir.path, 64 << 10);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  // Settled as the service and `quor build` settle it: a compile's own folders go into its "work".
  ASSERT_FALSE(make_data_folder());
  ASSERT_TRUE(quor_test::fill_file_system(t.home.dir.path));
  testing::internal::CaptureStderr();
  CompileFontMap got = font_map_for_compile();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.tree, std::nullopt);
  ASSERT_TRUE(got.missing);
  EXPECT_TRUE(got.missing->starts_with("没有字体映射：写不进 " + t.home.dir.path.string() +
                                       "（No space left on device）"))
      << *got.missing;
  EXPECT_NE(got.missing->find("给这次编译单独建也没建成：写不进 "), std::string::npos)
      << *got.missing;
  EXPECT_EQ(got.missing->find("Quor"), std::string::npos) << *got.missing;
  ASSERT_TRUE(got.warning);
  EXPECT_NE(got.warning->find("No space left on device"), std::string::npos) << *got.warning;
  // Room made there is the one advice, however many of the map's writes had none.
  EXPECT_EQ(got.advice, std::optional<std::string>("先让字体映射建得成（在 " +
                                                   t.home.dir.path.string() +
                                                   " 所在的磁盘上腾出空间），再重编；"
                                                   "源码里的字体名没有错"));
  EXPECT_EQ(left_beside(t.home.tree), std::vector<std::string>{});
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(t.home.dir.path / "work", ec)) << "the compile's own folder stayed";
}


// A data folder where no file can grow (a child of the test with a file size limit of 0, as a disk
// that takes no byte more, where no file system of the test's own can be mounted): a compile gets
// no map, and what it would fail for names the map, the folder and the system's reason, for the
// shared map and for the compile's own, never a font.
TEST(FontMapBuild, AMapThatCannotBeWrittenNamesTheFolderAndTheCause) {
  SmallTrees t;
  t.add_font("QuorGrow", u"Quor Grow");
  // Settled as the service and `quor build` settle it: a compile's own folders go into its "work".
  ASSERT_FALSE(make_data_folder());
  std::optional<std::string> said = in_child(
      [] {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const struct rlimit none = {0, 0};
        return null >= 0 && ::dup2(null, 2) == 2 && ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR &&
               ::setrlimit(RLIMIT_FSIZE, &none) == 0;
      },
      [] {
        CompileFontMap got = font_map_for_compile();
        return std::string(got.tree ? "a map" : "no map") + "\n" +
               got.missing.value_or("(nothing missing)");
      });
  ASSERT_TRUE(said);
  ASSERT_TRUE(said->starts_with("no map\n")) << *said;
  const std::string missing = said->substr(7);
  const std::string too_large = std::error_code(EFBIG, std::generic_category()).message();
  EXPECT_TRUE(missing.starts_with("没有字体映射：写不进 " + t.home.dir.path.string() + "（" +
                                  too_large + "）"))
      << missing;
  EXPECT_NE(missing.find("给这次编译单独建也没建成：写不进 " + t.home.dir.path.string() +
                         "/work/"),
            std::string::npos)
      << missing;
  EXPECT_EQ(missing.find("Quor"), std::string::npos) << missing;
  EXPECT_EQ(left_beside(t.home.tree), std::vector<std::string>{});
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(t.home.dir.path / "work", ec)) << "the compile's own folder stayed";
}

// A data folder with no inode left, where the folder that kpsewhich runs in cannot be made:
// kpsewhich never ran, and the warning and the compile's failure say so, naming that folder and
// the system's error, never that kpsewhich gave no answer; the advice is to make room there. And
// kpsewhich that runs and gives no answer is told to be looked into, not waited for.
TEST(FontMapBuild, AKpsewhichThatNeverRanIsNotOneThatGaveNoAnswer) {
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "no folder for kpsewhich" : "kpsewhich fails");
    SmallTrees t;
    t.add_font("QuorRoom0", u"Quor Room A");
    quor_test::TestMount disk = quor_test::TestMount::tmpfs(t.home.dir.path, 1 << 20, 64);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    ASSERT_FALSE(make_data_folder());
    // Its folder of run folders and the map's lock file are there, as after any earlier use.
    const fs::path work = t.home.dir.path / "work";
    fs::create_directories(work);
    fs::create_directories(t.home.dir.path / "locks");
    fs::permissions(work, fs::perms::owner_all);
    fs::permissions(t.home.dir.path / "locks", fs::perms::owner_all);
    write_text(t.home.dir.path / "locks" / "fontspec", "");
    fs::permissions(t.home.dir.path / "locks" / "fontspec",
                    fs::perms::owner_read | fs::perms::owner_write);
    if (full) {
      ASSERT_TRUE(quor_test::fill_file_system(t.home.dir.path, true));
    } else {
      write_text(t.instead, "exit 3\n");
    }
    testing::internal::CaptureStderr();
    CompileFontMap got = font_map_for_compile();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.tree, std::nullopt);
    const std::string cause =
        full ? "kpsewhich 没能运行：建不了它运行用的文件夹，写不进 " + work.string() +
                   "（No space left on device）"
             : "kpsewhich 没有答出字体文件夹（出错、超时或什么也没打印）";
    EXPECT_EQ(got.warning,
              std::optional<std::string>("字体映射：" + cause +
                                         "，没有刷新，这次没有映射（按字体族名找 TeX Live "
                                         "的字体会找不到）"));
    EXPECT_EQ(got.missing, std::optional<std::string>("没有字体映射：" + cause + "，没有刷新"));
    const std::string way =
        full ? "在 " + work.string() + " 所在的磁盘上腾出空间"
             : "查明 kpsewhich 为什么答不出（在终端里运行 kpsewhich -var-value=TEXMFDIST 看看）";
    EXPECT_EQ(got.advice, std::optional<std::string>("先让字体映射建得成（" + way +
                                                     "），再重编；源码里的字体名没有错"));
  }
}

}  // namespace
}  // namespace quor
