// The font list and font file routes of a real quor-server over loopback, with the TeX Live of
// the machine and the system fonts of Debian packages plus fonts placed in the user's ~/.fonts.
#include <gtest/gtest.h>

#include "server_fixture.h"
#include "sfnt_builder.h"

namespace quor_test {
namespace {

using namespace quor_test::sfnt;

// A fixed file of the machine's TeX Live. The tests use it twice: its size is a lower bound for
// the family's bytes, and its content is what the file route must send. fs::file_size throws if it
// is absent.
const fs::path kFandolRegular =
    "/usr/share/texlive/texmf-dist/fonts/opentype/public/fandol/FandolSong-Regular.otf";

// Compares the source as well as the name, since one name may stand under both "tex" and "system".
// The result points into `list` and is valid only while that list lives; on a temporary list it
// can only be tested for null within the same expression.
const json* find_family(const json& list, std::string_view name, std::string_view source) {
  for (const json& family : list) {
    if (family["name"] == name && family["source"] == source) return &family;
  }
  return nullptr;
}

// A service with the machine's TeX on its PATH and a home folder whose ~/.fonts holds two
// single-face fonts.
struct FontService {
  // Declared before `server`, so it is made first and destroyed last: the home folder outlasts the
  // process that reads it.
  ServiceHome home;
  std::unique_ptr<ServerProcess> server;
  FontService() {
    // Both fonts are written before the server starts. The upper-case extension is deliberate: the
    // file must still be listed and served as font/otf.
    write_text(home.home / ".fonts/Probe-Regular.OTF", simple_font(u"Quor Probe", u"Regular"));
    write_text(home.home / ".fonts/Probe-Bold.ttf", simple_font(u"Quor Probe", u"Bold", 700));
    auto env = home.env();
    env["PATH"] = "/usr/bin:/bin";
    server = std::make_unique<ServerProcess>(home.dir.path, env);
    // ASSERT_TRUE cannot be used in a constructor, so a failed start is recorded here and the test
    // goes on.
    EXPECT_TRUE(server->serving()) << server->stderr_text();
  }
  httplib::Result get(const std::string& path) const { return server->client().Get(path.c_str()); }
};

TEST(CaseFontsHttp, ListShowsTexAndSystemFamiliesWithStylesAndSizes) {
  FontService service;
  json list = service.server->get_json("/api/case/fonts");
  ASSERT_TRUE(list.is_array());

  const json* fandol = find_family(list, "FandolSong", "tex");
  ASSERT_TRUE(fandol);
  EXPECT_EQ((*fandol)["styles"], json({"Bold", "Regular"}));
  EXPECT_EQ((*fandol)["previews"], json({"Bold", "Regular"}));
  // Strictly greater, because the family's bytes add the Bold file to the Regular one.
  EXPECT_GT((*fandol)["bytes"].get<uint64_t>(), fs::file_size(kFandolRegular));
  EXPECT_FALSE(fandol->contains("packages"));

  const json* probe = find_family(list, "Quor Probe", "system");
  ASSERT_TRUE(probe);
  // Keys in their fixed order; "packages" left out when empty.
  EXPECT_EQ(probe->dump(),
            json::parse(R"({"name":"Quor Probe","styles":["Bold","Regular"],"source":"system",)"
                        R"("bytes":)" +
                        std::to_string(fs::file_size(service.home.home / ".fonts/Probe-Bold.ttf") +
                                       fs::file_size(service.home.home / ".fonts/Probe-Regular.OTF")) +
                        R"(,"previews":["Bold","Regular"]})")
                .dump());
  // Looks at the body as sent, before any parsing could reorder its keys.
  auto raw = service.get("/api/case/fonts");
  EXPECT_NE(raw->body.find(R"("name":"Quor Probe","styles":["Bold","Regular"],"source":"system","bytes":)"),
            std::string::npos);

  // A collection's family has styles but no previews.
  const json* zen = find_family(list, "WenQuanYi Zen Hei", "system");
  ASSERT_TRUE(zen);
  EXPECT_FALSE(zen->contains("previews"));

  // Sorted by the lower-case name, then by source.
  std::vector<std::string> keys;
  for (const json& family : list) {
    std::string name = family["name"];
    // The cast keeps bytes of non-ASCII names from reaching std::tolower as negative values, which
    // is undefined.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The separator sorts below every printable character, so a shorter name stays ahead of a
    // longer one that begins with it. Joined directly, "foo" + "tex" would sort after "foob" +
    // "system".
    keys.push_back(name + '\x01' + family["source"].get<std::string>());
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(CaseFontsHttp, RescanOnlyWhenAskedWithOne) {
  FontService service;
  // This first list is taken before the new font exists, so the font can appear later only through
  // another scan.
  ASSERT_FALSE(find_family(service.server->get_json("/api/case/fonts"), "Late Comer", "system"));
  write_text(service.home.home / ".fonts/late.ttf", simple_font(u"Late Comer", u"Regular"));
  // All four share one service, so a scan set off by one of them would also show in those after
  // it. The real rescan comes last because it changes the inventory.
  for (const char* query : {"", "?rescan=true", "?rescan=0", "?rescan="}) {
    EXPECT_FALSE(find_family(service.server->get_json(std::string("/api/case/fonts") + query),
                             "Late Comer", "system"))
        << query;
  }
  EXPECT_TRUE(
      find_family(service.server->get_json("/api/case/fonts?rescan=1"), "Late Comer", "system"));
}

TEST(CaseFontsHttp, FileRouteServesOnlyPreviewFilesOfTheInventory) {
  FontService service;
  // The reply is not used; the request puts a scan ahead of the file requests below.
  service.server->get_json("/api/case/fonts");

  auto otf = service.get("/api/case/fonts/file?name=FandolSong&source=tex&style=Regular");
  ASSERT_TRUE(otf);
  EXPECT_EQ(otf->status, 200);
  EXPECT_EQ(otf->get_header_value("Content-Type"), "font/otf");
  EXPECT_EQ(otf->get_header_value("Cache-Control"), "max-age=3600");
  EXPECT_EQ(otf->body, read_text(kFandolRegular));

  auto upper = service.get("/api/case/fonts/file?name=Quor%20Probe&source=system&style=Regular");
  EXPECT_EQ(upper->status, 200);
  EXPECT_EQ(upper->get_header_value("Content-Type"), "font/otf");
  auto ttf = service.get("/api/case/fonts/file?name=Quor%20Probe&source=system&style=Bold");
  EXPECT_EQ(ttf->status, 200);
  EXPECT_EQ(ttf->get_header_value("Content-Type"), "font/ttf");
  EXPECT_EQ(ttf->body, read_text(service.home.home / ".fonts/Probe-Bold.ttf"));

  // Each entry breaks one condition of a valid request. The two with /etc/passwd name a file that
  // exists on the machine, so a 404 shows that neither the name nor a path parameter is opened as
  // a path.
  const char* refused[] = {
      "/api/case/fonts/file?name=FandolSong&source=system&style=Regular",  // other source
      "/api/case/fonts/file?name=WenQuanYi%20Zen%20Hei&source=system&style=Regular",  // collection
      "/api/case/fonts/file?name=FandolSong&source=tex&style=Italic",
      "/api/case/fonts/file?name=../../../../etc/passwd&source=tex&style=Regular",
      "/api/case/fonts/file?path=/etc/passwd",
      "/api/case/fonts/file",
  };
  for (const char* path : refused) {
    auto res = service.get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    // A refusal carries no text, so it does not tell which condition failed.
    EXPECT_EQ(res->body, "") << path;
  }

  // A preview file deleted after the scan answers 404 until a rescan drops it.
  fs::remove(service.home.home / ".fonts/Probe-Bold.ttf");
  // The same request answered 200 above, so the deletion alone accounts for the change.
  EXPECT_EQ(service.get("/api/case/fonts/file?name=Quor%20Probe&source=system&style=Bold")->status,
            404);
}

}  // namespace
}  // namespace quor_test
