// The entry of every test program: the tests run in folders of their own, never in the user's
// home (OwnHome). A test program is also the unpacking child of the imports it runs in process,
// with a stand-in reader or snapshot answer when the environment chooses one
// (stand_in_reader.h, stand_in_answer.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "inprocess_service.h"
#include "library/unpack_child.h"
#include "service/unpack_hooks.h"
#include "stand_in_answer.h"
#include "stand_in_reader.h"
#include "test_support.h"

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == quor::kUnpackChildArg) {
    quor::UnpackChildHooks hooks = quor::unpack_child_hooks();
    hooks.stand_in_reader = quor_test::stand_in_reader_from_environment();
    if (std::getenv(quor_test::kStandInAnswerVariable) != nullptr) {
      hooks.check_snapshot = quor_test::stand_in_answer_check;
    }
    return quor::unpack_child_main(argc, argv, hooks);
  }
  testing::InitGoogleMock(&argc, argv);
  quor_test::OwnHome home;
  int status = RUN_ALL_TESTS();
  // The program ends once the trees that the tests' imports set aside are removed, not while a
  // removal child is at work.
  quor_test::await_set_aside_trees();
  return status;
}
