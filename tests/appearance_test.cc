// Appearance packs over HTTP: choices, pack identity checks, the listing and concurrent writes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/appearance.h"
#include "server_fixture.h"

namespace quor_test {
namespace {

// Dumped compactly with nlohmann's sorted keys, so parsing a stored pack and dumping it again
// gives this same text. The concurrent upload test at the end depends on that when it looks up the
// last document among the bodies sent.
std::string theme(const std::string& id, const std::string& extra = "") {
  return json{{"format", "quor-theme"}, {"id", id}, {"extra", extra}}.dump();
}

// `inner` inside `levels` arrays.
std::string nested(size_t levels, const std::string& inner = "0") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// A theme pack whose member "x" holds `levels` arrays, so the whole pack nests levels + 1 deep.
std::string theme_nested(const std::string& id, size_t levels, const std::string& inner = "0") {
  // Joined as text, so `id` goes in without escaping and must not hold quotes or backslashes.
  // `inner` lands inside the innermost array and may be a comma-separated list.
  return R"({"format":"quor-theme","id":")" + id + R"(","x":)" + nested(levels, inner) + "}";
}

TEST(AppearanceIds, ValidPackId) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The edges are a length of 1 to 64, a first character that is a letter or digit, no two dots in
  // a row, and no non-ASCII letters, whether first or later.
  for (const Case& c : std::vector<Case>{{"a", true},
                                         {"7", true},
                                         {"a.b-c_d.e", true},
                                         {std::string(64, 'x'), true},
                                         {std::string(65, 'x'), false},
                                         {"", false},
                                         {".a", false},
                                         {"-a", false},
                                         {"_a", false},
                                         {"a..b", false},
                                         {"a b", false},
                                         {"a/b", false},
                                         {"é", false},
                                         {"aé", false}}) {
    EXPECT_EQ(quor::valid_pack_id(c.id), c.valid) << c.id;
  }
}

TEST(Appearance, EmptyListingCreatesNothing) {
  ServiceHome h;
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  json listing = server->get_json("/api/appearance");
  // The folder path is reported even though the folder does not exist yet, and prefs is an empty
  // object rather than null.
  EXPECT_EQ(listing, (json{{"dir", (h.data / "appearance").string()},
                           {"locales", json::array()},
                           {"prefs", json::object()},
                           {"themes", json::array()}}));
  // Has to come after the request, since it shows that neither starting the service nor listing
  // creates the folder.
  EXPECT_FALSE(fs::exists(h.data / "appearance"));
}

TEST(Appearance, PrefsKeepOnlyShortChoiceStrings) {
  ServiceHome h;
  // The number under "mode" and the unknown "extra" are dropped one by one; they do not spoil
  // "theme" and "locale" beside them.
  write_text(h.data / "appearance" / "prefs.json",
             R"({"mode": 1, "theme": "x", "locale": "zh", "extra": "y"})");
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  EXPECT_EQ(server->get_json("/api/appearance")["prefs"], (json{{"theme", "x"}, {"locale", "zh"}}));

  // Starting from theme "x" and locale "zh": the 65-character locale is ignored and "zh" stays,
  // null removes the theme, mode is set, and the number and the unknown key are passed over. The
  // request still succeeds with what is left.
  json patch = {{"locale", std::string(65, 'l')}, {"theme", nullptr}, {"mode", "dark"},
                {"editorSize", 14}, {"unknown", "u"}};
  auto res = server->client().Put("/api/appearance/prefs", patch.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  json expected = {{"locale", "zh"}, {"mode", "dark"}};
  EXPECT_EQ(json::parse(res->body), expected);
  // The file is written anew from the accepted choices, so the old "extra" and the numeric mode
  // are gone from disk as well.
  EXPECT_EQ(read_text(h.data / "appearance" / "prefs.json"),
            "{\n  \"locale\": \"zh\",\n  \"mode\": \"dark\"\n}");
}

TEST(Appearance, PrefsBodyMustBeJsonObject) {
  ServiceHome h;
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  struct Case {
    std::string body;
    std::string type;
    int status;
  };
  // Three stages of refusal share one code and differ in status: 415 for the content type even
  // though the body is good, 400 for text that is not JSON, 422 for valid JSON that is not an
  // object.
  for (const Case& c : std::vector<Case>{{R"({"mode":"dark"})", "text/plain", 415},
                                         {"{", "application/json", 400},
                                         {"[1]", "application/json", 422},
                                         {"5", "application/json", 422}}) {
    auto res = server->client().Put("/api/appearance/prefs", c.body, c.type.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(json::parse(res->body)["code"], "request.badBody") << c.body;
  }
  // Checked before the request below, which is accepted and stores a choice.
  EXPECT_FALSE(fs::exists(h.data / "appearance" / "prefs.json"));

  // Whatever follows the object is not looked at.
  auto res = server->client().Put("/api/appearance/prefs", R"({"mode":"dark"} [ x)",
                                  "application/json; charset=utf-8");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body), (json{{"mode", "dark"}}));
}

TEST(Appearance, PackUploadChecks) {
  ServiceHome h;
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string code;
  };
  // A locale names itself in "code", where a theme uses "id"; the upload compares that member with
  // the last part of the path.
  const std::string locale = json{{"format", "quor-locale"}, {"code", "fr"}}.dump();
  // Each row is meant to fail one check only. For ".dark" the path and the body agree, so the
  // refusal is due to the id itself; the last two rows have a valid path id but a body whose id is
  // absent or different.
  for (const Case& c : std::vector<Case>{
           {"/api/appearance/themes/dark", theme("dark"), 400, "request.missingParam"},
           {"/api/appearance/theme/.dark", theme(".dark"), 400, "appearance.badId"},
           {"/api/appearance/theme/dark", "not json", 400, "appearance.notPack"},
           {"/api/appearance/theme/dark", "[1]", 400, "appearance.notPack"},
           {"/api/appearance/locale/dark", theme("dark"), 400, "appearance.wrongFormat"},
           {"/api/appearance/theme/dark", json{{"format", "quor-theme"}}.dump(), 400,
            "appearance.badId"},
           {"/api/appearance/theme/dark", theme("light"), 400, "appearance.badId"},
       }) {
    auto res = server->client().Put(c.path.c_str(), c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(json::parse(res->body)["code"], c.code) << c.path << " " << c.body;
  }
  // An unknown kind such as "themes" is answered as if the parameter were missing, and the plain
  // text type makes no difference here.
  auto missing = server->client().Put("/api/appearance/themes/dark", theme("dark"), "text/plain");
  ASSERT_TRUE(missing);
  EXPECT_EQ(json::parse(missing->body),
            (json{{"code", "request.missingParam"}, {"message", "缺少 kind"},
                  {"params", {{"names", "kind"}}}}));
  // None of the refused uploads may have created the folder; this has to stand before the first
  // accepted one.
  EXPECT_FALSE(fs::exists(h.data / "appearance"));

  // Stored in normal form (sorted keys, pretty), listed, then removed.
  auto put = server->client().Put("/api/appearance/locale/fr", "  " + locale + "\n", "text/plain");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(json::parse(put->body), (json{{"id", "fr"}}));
  EXPECT_EQ(read_text(h.data / "appearance" / "locales" / "fr.json"),
            "{\n  \"code\": \"fr\",\n  \"format\": \"quor-locale\"\n}");
  EXPECT_EQ(server->get_json("/api/appearance")["locales"], json::array({json::parse(locale)}));

  // The second delete finds nothing and still answers 200, so repeating a delete is harmless and
  // only "removed" tells the two apart.
  for (bool removed : {true, false}) {
    auto del = server->client().Delete("/api/appearance/locale/fr");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 200);
    EXPECT_EQ(json::parse(del->body), (json{{"removed", removed}}));
  }
}

TEST(Appearance, DeeplyNestedFilesCountAsBroken) {
  ServiceHome h;
  fs::path themes = h.data / "appearance" / "themes";
  // The limit is 256 levels including the pack's own object: 255 arrays make 256 and pass, 256
  // arrays make 257 and count as broken. 100000 arrays would show a parser that recurses without a
  // limit.
  write_text(themes / "deep.json", theme_nested("deep", 100000));
  write_text(themes / "edge.json", theme_nested("edge", 255));
  write_text(themes / "over.json", theme_nested("over", 256));
  // The depth sits under a key that is otherwise ignored, yet it makes the whole file broken, so
  // the valid mode is lost too.
  write_text(h.data / "appearance" / "prefs.json",
             R"({"mode":"dark","x":)" + nested(100000) + "}");
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  // The second round shows that the service still answers, and answers the same, after reading the
  // deep files once.
  for (int round = 0; round < 2; ++round) {
    json listing = server->get_json("/api/appearance");
    EXPECT_EQ(listing["prefs"], json::object());
    ASSERT_EQ(listing["themes"].size(), 1u);
    EXPECT_EQ(listing["themes"][0]["id"], "edge");
  }
}

// A pack or prefs file that is a FIFO or a link to a device is never waited on or read without
// end: it counts as broken and the listing answers at once.
TEST(Appearance, FilesThatAreNotRegularCountAsBroken) {
  ServiceHome h;
  fs::path themes = h.data / "appearance" / "themes";
  write_text(themes / "good.json", theme_nested("good", 1));
  // Opening a FIFO for reading blocks until a writer appears, and none does here; /dev/zero below
  // never reaches an end of file.
  ASSERT_EQ(::mkfifo((themes / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", themes / "zero.json");
  ASSERT_EQ(::mkfifo((h.data / "appearance" / "prefs.json").c_str(), 0600), 0);
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  json listing = server->get_json("/api/appearance");
  EXPECT_EQ(listing["prefs"], json::object());
  ASSERT_EQ(listing["themes"].size(), 1u);
  EXPECT_EQ(listing["themes"][0]["id"], "good");
}

TEST(Appearance, AcceptedPackIsAlwaysListedAgain) {
  ServiceHome h;
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  // 5000 zeros with commas between them, 9999 characters in all.
  std::string many_zeros = "0";
  for (int i = 1; i < 5000; ++i) many_zeros += ",0";
  struct Case {
    std::string id;
    std::string body;
    int status;
    std::string code;  // empty for 200
  };
  // Size is judged on the indented form that is stored. "wide" needs over 500 bytes for each of
  // its 5000 zeros, about 2.5 MB and past the limit of 2097152, while the same zeros in "flat"
  // take about 7 bytes each, some 35 KB.
  for (const Case& c : std::vector<Case>{
           {"edge", theme_nested("edge", 255), 200, ""},
           {"over", theme_nested("over", 256), 400, "appearance.notPack"},
           {"deep", theme_nested("deep", 10000), 400, "appearance.notPack"},
           // 10 KB sent, but indented 250 levels deep each zero takes a line of 500 blanks.
           {"wide", theme_nested("wide", 250, many_zeros), 413, "appearance.tooLarge"},
           {"flat", theme_nested("flat", 1, many_zeros), 200, ""},
       }) {
    SCOPED_TRACE(c.id);
    auto res = server->client().Put(("/api/appearance/theme/" + c.id).c_str(), c.body,
                                    "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body.substr(0, 200);
    fs::path stored = h.data / "appearance" / "themes" / (c.id + ".json");
    if (!c.code.empty()) {
      EXPECT_EQ(json::parse(res->body)["code"], c.code);
      EXPECT_FALSE(fs::exists(stored));
      continue;
    }
    EXPECT_LE(fs::file_size(stored), 2097152u);
    json listed;
    // Held in a variable because a range-for over a member of a temporary would leave the loop
    // with a dangling reference.
    json listing = server->get_json("/api/appearance");
    // Searched by id because packs accepted in earlier rows are still listed. If none matches,
    // `listed` stays null and the comparison below fails.
    for (const json& pack : listing["themes"]) {
      if (pack["id"] == c.id) listed = pack;
    }
    EXPECT_EQ(listed, json::parse(c.body));
  }
}

TEST(Appearance, PrefsBodyChecksOnlyTheChoicesClosely) {
  ServiceHome h;
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  const std::string kData = "Failed to deserialize the JSON body into the target type: ";
  const std::string kSyntax = "Failed to parse the request body as JSON: ";
  struct Case {
    std::string body;
    int status;
    std::string detail;  // for refusals
    json stored;         // the choices after the request
  };
  // The rows share one server, so the mode set by the first must survive the others. With a
  // repeated key the last value counts: "light" followed by 1e400 changes nothing, and "a"
  // followed by null leaves no theme. A bad escape or a huge number passes under an unknown key,
  // but a bad escape in a choice is refused. In the last row the five characters before the arrays
  // put the 256th bracket at column 261, one level past the limit of 256.
  for (const Case& c : std::vector<Case>{
           {R"({"x":"\udc00","y":1e400,"mode":"dark"})", 200, "", {{"mode", "dark"}}},
           {R"({"mode":"light","mode":1e400})", 200, "", {{"mode", "dark"}}},
           {R"({"theme":"a","theme":null})", 200, "", {{"mode", "dark"}}},
           {"5", 422, kData + "invalid type: integer `5`, expected a map at line 1 column 1",
            {{"mode", "dark"}}},
           {R"({"mode":"\udc00"})", 400,
            kSyntax + "mode: lone leading surrogate in hex escape at line 1 column 15",
            {{"mode", "dark"}}},
           {R"({"x":)" + nested(300) + "}", 400,
            kSyntax + "x: recursion limit exceeded at line 1 column 261", {{"mode", "dark"}}},
       }) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto res = server->client().Put("/api/appearance/prefs", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    json answer = json::parse(res->body);
    if (c.status == 200) {
      EXPECT_EQ(answer, c.stored);
    } else {
      EXPECT_EQ(answer["code"], "request.badBody");
      EXPECT_EQ(answer["params"]["detail"], c.detail);
      EXPECT_EQ(answer["message"].get<std::string>().find("struct"), std::string::npos);
    }
    // Read back after refusals too, so a rejected body that changed the choices would be noticed.
    EXPECT_EQ(server->get_json("/api/appearance")["prefs"], c.stored);
  }
}

// A folder mounted read-only in a mount namespace of this test program's own, so that
// the service started afterwards sees it so; undone with the object.
struct ReadOnlyMount {
  fs::path folder;
  // True only while the mount is in place. The test reads it to decide whether to skip, and
  // release() clears it so that a second call does nothing.
  bool mounted = false;
  explicit ReadOnlyMount(const fs::path& dir) : folder(dir) {
    // Comes before any mount, so that the mounts below stay out of the rest of the system.
    if (!enter_private_mount_namespace()) return;
    // Binding the folder onto itself makes it a mount of its own, whose flags can change without
    // touching the file system around it.
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    mounted = true;
    // Linux does not apply MS_RDONLY in the call that creates a bind mount, so a second remount
    // call is needed. If it fails, the writable bind is undone and the object reports no mount.
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      release();
    }
  }
  ~ReadOnlyMount() { release(); }
  void release() {
    // MNT_DETACH takes the mount away at once even if something still has files open in it.
    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
    mounted = false;
  }
};

TEST(Appearance, DeleteOnReadOnlyFolder) {
  ServiceHome h;
  // Written before the mount, as the folder accepts no files afterwards.
  write_text(h.data / "appearance" / "themes" / "kept.json", theme("kept"));
  // The service creates its library folder in the data folder at start, so only the appearance
  // folder is made read-only.
  ReadOnlyMount read_only(h.data / "appearance");
  // `read_only` is declared after `h` and before `server`, so on leaving the test the server goes
  // first, then the mount, then the home.
  if (!read_only.mounted) GTEST_SKIP() << "no read-only mount to be had (needs root)";
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  struct Case {
    std::string path;
    int status;
    json answer;  // or the code of the refusal
  };
  // Deleting something absent needs no write and succeeds even here; only the existing pack runs
  // into the read-only folder.
  for (const Case& c : std::vector<Case>{
           {"/api/appearance/theme/absent", 200, {{"removed", false}}},
           {"/api/appearance/locale/absent", 200, {{"removed", false}}},
           {"/api/appearance/theme/kept", 500, "appearance.saveFailed"},
       }) {
    auto res = server->client().Delete(c.path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.path << " " << res->body;
    json answer = json::parse(res->body);
    // A success is compared as a whole body, a refusal by its code alone.
    EXPECT_EQ(c.status == 200 ? answer : answer["code"], c.answer) << c.path;
  }
  server.reset();
  EXPECT_TRUE(fs::exists(h.data / "appearance" / "themes" / "kept.json"));
}

TEST(Appearance, ListingTakesFirst200FilesAndSkipsBadOnes) {
  ServiceHome h;
  fs::path themes = h.data / "appearance" / "themes";
  char name[8];
  // Makes t000 to t200, one file more than the listing takes.
  for (int i = 0; i < 201; ++i) {
    std::snprintf(name, sizeof name, "t%03d", i);
    write_text(themes / (std::string(name) + ".json"), theme(name));
  }
  write_text(themes / "t005.json", "{broken");          // takes a place, not listed
  write_text(themes / "t006.json", theme("other"));     // name differs from its id
  write_text(themes / "t007.json.bak", theme("t007"));  // not a .json file
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();

  json listed = server->get_json("/api/appearance")["themes"];
  // The first 200 names are t000 to t199, and t005 and t006 use up places without being listed,
  // which leaves 198. Were their places refilled, t200 would appear; were the .bak file counted,
  // t199 would drop out.
  ASSERT_EQ(listed.size(), 198u);
  EXPECT_EQ(listed.front()["id"], "t000");
  EXPECT_EQ(listed.back()["id"], "t199");
  for (const json& pack : listed) {
    EXPECT_NE(pack["id"], "t005");
    EXPECT_NE(pack["id"], "t006");
    EXPECT_NE(pack["id"], "t200");
  }
  // A pack whose name differs from its id is still removed by its file name.
  auto del = server->client().Delete("/api/appearance/theme/t006");
  ASSERT_TRUE(del);
  EXPECT_EQ(json::parse(del->body), (json{{"removed", true}}));
}

TEST(Appearance, ConcurrentUploadsOfOnePackNeverLeavePartialFile) {
  ServiceHome h;
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  fs::path target = h.data / "appearance" / "themes" / "race.json";

  // Bodies of very different sizes make a shared temporary file show up as a torn document.
  std::vector<std::string> bodies;
  // Lengths run from 1 to 280001 in steps of 40000, each with its own letter, so a mix of two
  // bodies cannot equal any one of them.
  for (int i = 0; i < 8; ++i) bodies.push_back(theme("race", std::string(1 + i * 40000, 'a' + i)));
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    // `w` is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    writers.emplace_back([&, w] {
      httplib::Client c = server->client();
      for (int round = 0; round < 15; ++round) {
        // The shift by `w` makes the writers send different bodies in the same round, and 15
        // rounds take each writer through all eight.
        auto res = c.Put("/api/appearance/theme/race", bodies[(w + round) % 8], "text/plain");
        if (!res || res->status != 200) ++failures;
      }
    });
  }
  int torn = 0;
  // Reads the file directly while the writers run. It may not exist at first, which is not an
  // error.
  for (int i = 0; i < 200; ++i) {
    if (!fs::exists(target)) continue;
    // Parsing without exceptions turns a torn file into a discarded value that can be counted. A
    // throw here would destroy threads not yet joined and end the program.
    json stored = json::parse(read_text(target), nullptr, false);
    if (stored.is_discarded() || stored["id"] != "race") ++torn;
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  json last = json::parse(read_text(target));
  // Whichever writer came last, the file must hold one complete body.
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), last.dump()), bodies.end());
  // Any leftover temporary file in the folder would fail here, so this runs after the writers have
  // finished.
  for (const auto& entry : fs::directory_iterator(target.parent_path()))
    EXPECT_EQ(entry.path().filename(), "race.json");
}

}  // namespace
}  // namespace quor_test
