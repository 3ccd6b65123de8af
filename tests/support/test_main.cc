// The entry of every test program: the tests run in folders of their own, never in the user's
// home (OwnHome).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  quor_test::OwnHome home;
  return RUN_ALL_TESTS();
}
