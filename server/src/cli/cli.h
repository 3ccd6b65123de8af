// The command line `quor`: one command run from the program's arguments to its exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quor {

// Runs one command: strips "--json", answers help, checks and makes the data folder
// (make_data_folder: a refusal is "cli.dataFolder", exit 3, before anything else is read or
// written), settles the TeX environment (init_tex with the built-in TeX Live beside the program),
// in JSON mode sends standard error to "<data dir>/cli/stderr.log", loads the settings and the
// file index, checks the library by the same rule ("cli.libraryFolder", exit 3; nothing is made
// for it), runs the command and prints its result on standard output. Returns the exit status:
// 0 success, 1 the document did not compile, 2 wrong usage, 3 an environment problem. Runs once
// per process.
uint32_t run_cli(std::vector<std::string> args);

}  // namespace quor
