// The command line `quor`: one command run from the program's arguments to its exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quor {

// Runs one command: strips "--json", answers help, in JSON mode sends standard error to
// "<data dir>/cli/stderr.log", makes sure a tool environment is in force, loads the settings and
// the file index, runs the command and prints its result on standard output. Returns the exit
// status: 0 success, 1 the document did not compile, 2 wrong usage, 3 an environment problem.
// `builtin` is true while the built-in TeX Live is in use. Runs once per process.
uint32_t run_cli(std::vector<std::string> args, bool builtin);

}  // namespace quor
