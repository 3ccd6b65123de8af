// The package list and removal routes of a real quor-server over loopback.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace quor_test {
namespace {

TEST(CasePackagesHttp, ListWithoutTlmgrAndRemovalRefusedWithTheUsersOwnTex) {
  ServiceHome home;
  auto server = home.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  EXPECT_EQ(server->get_json("/api/case/packages"),
            json::parse(R"({"available":false,"packages":[]})"));

  auto client = server->client();
  auto refused = client.Post("/api/case/packages/remove", R"({"packages":["amsmath"]})",
                             "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(json::parse(refused->body)["code"], "case.unmanaged");

  auto malformed = client.Post("/api/case/packages/remove", R"({"packages":"amsmath"})",
                               "application/json");
  ASSERT_TRUE(malformed);
  // The request layer's rejection of a body of the wrong shape, before the guard runs.
  EXPECT_GE(malformed->status, 400);
  EXPECT_LT(malformed->status, 500);
  EXPECT_EQ(json::parse(malformed->body)["code"], "request.badBody");
}

}  // namespace
}  // namespace quor_test
