/*
 * Tests the uninstall route and the task behind it. The route test walks the refusals in the order
 * the handler checks them and confirms that the busy flag is free after each id. The task test
 * builds a small fake TeX Live with an installed pTeX and checks what is removed, what stays and
 * what is logged.
 */
#include "tex/engine_uninstall.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;

// Calls the handler without a router, so the path parameter has to be filled in by hand.
Reply uninstall(AppState& state, const std::string& id) {
  Request request;
  request.method = "POST";
  request.path = "/api/engines/" + id + "/uninstall";
  request.path_params = {{"id", id}};
  return handle_engine_uninstall(state, request);
}

TEST(EngineUninstallRoute, AdmissionComesBeforeTheIdAndTheFlagIsAlwaysCleared) {
  quor_test::ToolEnvReset reset;
  TempDir dir;
  AppState state;
  set_tool_env(ToolEnv{{}, dir.path.string(), false});
  Reply own = uninstall(state, "nosuch");
  EXPECT_EQ(own.status, 409);
  EXPECT_EQ(nlohmann::json::parse(own.body),
            nlohmann::json::parse(R"({"code":"engines.unmanaged","message":)"
                                  R"("用的是本机自己的 TeX，引擎请用 tlmgr 管理","params":{}})"));

  // Managed now, but the search path is an empty folder without tlmgr. That is why "luahbtex", a
  // valid id, ends in engines.installFailed in the table below.
  set_tool_env(ToolEnv{{{"TEXMFHOME", (dir.path / "texmf").string()}}, dir.path.string(), true});
  {
    // Held only inside this block; the cases after it need the flag free again.
    std::optional<CaseBusy> install = claim_case_busy(state);
    ASSERT_TRUE(install);
    Reply busy = uninstall(state, "nosuch");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(nlohmann::json::parse(busy.body)["code"], "case.busy");
  }

  struct Case {
    std::string id;
    int status;
    std::string body;
  };
  // Ids are case sensitive: "LuaHBTeX" is a display name and so unknown.
  for (const Case& c : std::vector<Case>{
           {"LuaHBTeX", 400,
            R"({"code":"engines.unknown","message":"LuaHBTeX","params":{"detail":"LuaHBTeX","engine":"LuaHBTeX"}})"},
           {"xetex", 400,
            R"({"code":"engines.builtin","message":"xetex","params":{"detail":"xetex","engine":"XeTeX"}})"},
           {"pdftex", 400,
            R"({"code":"engines.builtin","message":"pdftex","params":{"detail":"pdftex","engine":"pdfTeX"}})"},
           {"luahbtex", 400,
            R"({"code":"engines.installFailed","message":"找不到 tlmgr","params":{"detail":"找不到 tlmgr"}})"},
       }) {
    Reply reply = uninstall(state, c.id);
    EXPECT_EQ(reply.status, c.status) << c.id;
    EXPECT_EQ(nlohmann::json::parse(reply.body), nlohmann::json::parse(c.body)) << c.id;
    // Every outcome leaves the flag down: an install is admitted at once.
    EXPECT_TRUE(claim_case_busy(state)) << c.id;
  }
}

// pTeX switched the kanji maps on; without updmap-user the maps cannot be switched off, which is
// logged, and the files go all the same.
TEST(EngineUninstallTask, KanjiFailureIsLoggedAndTheFilesStillGo) {
  quor_test::ToolEnvReset reset;
  TempDir dir;
  // The platform and root are derived from where tlmgr lies, so the bin/x86_64-linux levels
  // matter.
  fs::path root = dir.path / "texlive";
  fs::path bin = root / "bin" / "x86_64-linux";
  quor_test::write_text(bin / "tlmgr", "#!/bin/sh\n");
  quor_test::write_text(root / "release-texlive.txt", "TeX Live 2025 version 2025\n");
  // The engine folder is the sibling of TEXMFHOME, here user/2025/engine.
  fs::path user = dir.path / "user" / "2025";
  set_tool_env(ToolEnv{{{"TEXMFHOME", (user / "texmf").string()},
                        {"TEXMFVAR", (user / "texmf-var").string()}},
                       bin.string(),
                       true});
  fs::path map = user / "texmf" / "fonts" / "map" / "ptex.map";
  quor_test::write_text(map, "map");
  quor_test::write_text(user / "engine" / "bin" / "x86_64-linux" / "euptex", "binary");
  // The error code is false on success. The engine folder must exist by now, and writing euptex
  // above has created it.
  ASSERT_FALSE(write_engine_manifest(
      user / "engine", "ptex",
      Manifest{.year = 2025, .bins = {"euptex"}, .runfiles = {map}, .kanji = true}));

  AppState state;
  std::optional<CaseBusy> busy = claim_case_busy(state);
  ASSERT_TRUE(busy);
  testing::internal::CaptureStderr();
  std::optional<EngineError> error = uninstall_engine_task(std::move(*busy), "ptex");
  std::string log = testing::internal::GetCapturedStderr();
  // The message is evaluated only if the check fails, and then `error` holds a value.
  EXPECT_FALSE(error) << error->message;
  EXPECT_EQ(log, "[engines] 撤销 pTeX / upTeX 的日文字体映射失败：找不到 updmap-user\n");
  EXPECT_FALSE(fs::exists(user / "engine" / "ptex.json"));
  EXPECT_FALSE(fs::exists(user / "engine" / "bin" / "x86_64-linux" / "euptex"));
  // Folders emptied by the removal go too, but the texmf tree itself stays.
  EXPECT_FALSE(fs::exists(user / "texmf" / "fonts"));
  EXPECT_TRUE(fs::is_directory(user / "texmf"));
  EXPECT_TRUE(claim_case_busy(state));
}

}  // namespace
}  // namespace quor
