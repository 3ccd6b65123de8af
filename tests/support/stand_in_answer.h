// A stand-in for an unpacking child that a reader bug has taken over and that answers what it
// likes: the test program, acting as the child, runs the real snapshot check and then writes the
// answer the environment chooses in place of its own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/fail.h"

namespace quor_test {

// The variable that chooses the answer: the path of a file whose bytes become the child's whole
// output, or "endless" for {"ok":true}, a line break and references without end.
inline constexpr const char* kStandInAnswerVariable = "QUOR_TEST_STAND_IN_ANSWER";

// The snapshot check of a child whose environment sets kStandInAnswerVariable: the real check
// (check_snapshot_in_child), then the chosen output, after which the child exits with status 0
// (or ends when its output is closed).
quor::Status stand_in_answer_check(const std::filesystem::path& unpacked,
                                   std::string_view argument, std::string& answer);

}  // namespace quor_test
