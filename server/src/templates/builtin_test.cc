#include "templates/builtin.h"

#include <set>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

// The program carries exactly the files of server/src/templates/builtin, byte for byte, and the
// table names every one of them: a file added to, or left out of, either side is caught.
TEST(BuiltinTemplates, TableNamesExactlyTheFilesOfTheBuiltinFolder) {
  fs::path folder = fs::path(QUOR_SOURCE_DIR) / "server/src/templates/builtin";
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) on_disk.insert(fs::relative(entry.path(), folder).string());
  }
  std::set<std::string> in_table;
  for (const BuiltinTemplate& t : builtin_templates()) {
    for (const TemplateFile& file : t.files) {
      std::string key = std::string(t.id) + "/" + std::string(file.path);
      EXPECT_TRUE(in_table.insert(key).second) << key;
      EXPECT_EQ(quor_test::read_text(folder / key), file.content) << key;
    }
  }
  std::vector<std::string_view> embedded = embedded_builtin_paths();
  EXPECT_EQ(on_disk, in_table);
  EXPECT_EQ(std::set<std::string>(embedded.begin(), embedded.end()), in_table);
  EXPECT_EQ(in_table.size(), 25u);
  EXPECT_EQ(embedded_builtin_file("poster/nothing.tex"), nullptr);
}

}  // namespace
}  // namespace quor
