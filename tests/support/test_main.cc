// The entry of every test program: the tests run in folders of their own, never in the user's
// home (OwnHome). A test program is also the unpacking child of the imports it runs in process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/unpack_child.h"
#include "service/unpack_hooks.h"
#include "test_support.h"

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == quor::kUnpackChildArg) {
    return quor::unpack_child_main(argc, argv, quor::unpack_child_hooks());
  }
  testing::InitGoogleMock(&argc, argv);
  quor_test::OwnHome home;
  return RUN_ALL_TESTS();
}
