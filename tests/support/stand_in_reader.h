// A stand-in for a reader that an upload has taken over, which a test program, acting as the
// unpacking child, runs in place of the kind's reader when the environment asks for it.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/fail.h"

namespace quor_test {

// The variable that chooses the stand-in; "spawn" is the only one.
inline constexpr const char* kStandInReaderVariable = "QUOR_TEST_STAND_IN_READER";

// "spawn": in the destination, tries to start processes and programs every way there is: fork
// (the process it starts leaves the child's session with setsid and, once a file "go" appears
// in the destination, writes the file "escaped" there), the fork system call, vfork, clone,
// clone3, execveat and execve (of a shell that writes "exec-ran" and answers success). Writes
// what each gave, one line each ("fork EPERM"), to the file "report" and succeeds; an attempt
// that started something says "ok".
using StandInReader = quor::Status (*)(std::string_view, const std::filesystem::path&);

// The stand-in that kStandInReaderVariable names, or none.
StandInReader stand_in_reader_from_environment();

}  // namespace quor_test
