// Fixtures that cost much to make and never change once made, made once for the build tree and
// shared by every test process that needs them. ctest runs each test as a process of its own, so
// a fixture kept in a static of the program would be made again for every test.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace quor_test {

// The folder <build>/test-fixtures/<name>-<digest of `key`>, made by `make` the first time any
// test asks for it: `make` fills the empty folder it is given and says whether that worked. It is
// made under an exclusive lock beside it and moved into place whole, so a test that finds the
// folder finds it complete, and tests that ask at once wait for the one that makes it. `key` is
// what the fixture is made from (the text of the script that makes it): a changed script makes a
// new folder, and the folders of other keys under the same name go. Read-only for the tests.
// Throws std::runtime_error when `make` fails.
std::filesystem::path made_once(std::string_view name, std::string_view key,
                                const std::function<bool(const std::filesystem::path&)>& make);

}  // namespace quor_test
