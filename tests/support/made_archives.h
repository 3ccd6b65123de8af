// The archives of tests/fixtures/make-archives for the tests of the unpacker and of the imports
// that use it, and the comparison of an unpacked tree with the folder it was made from.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "made_once.h"
#include "test_support.h"

namespace quor_test {

// The folder of the archives, made once for the build tree (made_once): every test process that
// unpacks them reads the same folder. The folders that the archives of everyday tools were made
// from are in its src/.
inline const fs::path& made_archives() {
  static const fs::path dir = [] {
    const std::string script = QUOR_SOURCE_DIR "/tests/fixtures/make-archives";
    return made_once("archives", read_text(script), [&](const fs::path& out) {
      return std::system(("python3 '" + script + "' '" + out.string() + "' >/dev/null").c_str()) ==
             0;
    });
  }();
  return dir;
}

// Every path below `root` with the content of each file ("/" for a folder). A link of any kind,
// or a file that is one of several names of the same file, shows as "link".
inline std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // The iterator's paths are `root`, "/" and the path below it: cut by length, since
  // fs::relative looks at each component of both paths, which a deep tree makes slow.
  size_t cut = root.native().size() + (root.native().ends_with('/') ? 0 : 1);
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = it->path().native().substr(cut);
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode) ||
        (S_ISREG(st.st_mode) && st.st_nlink != 1)) {
      files[rel] = "link";
    } else {
      files[rel] = S_ISDIR(st.st_mode) ? "/" : read_text(it->path());
    }
  }
  return files;
}

// What tells the tree `got` from the tree `want` (both from files_below): the paths missing, the
// paths not wanted and the paths whose content differs; empty when they are the same.
inline std::string tree_difference(const std::map<std::string, std::string>& got,
                                   const std::map<std::string, std::string>& want) {
  std::string missing, unwanted, differs;
  for (const auto& [path, content] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      missing += " " + path;
    } else if (it->second != content) {
      differs += " " + path;
    }
  }
  for (const auto& [path, content] : got) {
    if (!want.contains(path)) unwanted += " " + path;
  }
  std::string out;
  if (!missing.empty()) out += "missing:" + missing + ". ";
  if (!unwanted.empty()) out += "not wanted:" + unwanted + ". ";
  if (!differs.empty()) out += "different:" + differs + ".";
  return out;
}

}  // namespace quor_test
