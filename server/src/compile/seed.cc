#include "compile/seed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "compile/bibtools.h"
#include "core/beneath.h"

namespace quor {

namespace {

// Sub-folders of an output folder mirror the project's folders that hold .tex files; deeper
// ones than this hold no aux file worth keeping.
constexpr int kSeedDepth = 8;
// Bounds the listing of a hostile or huge folder.
constexpr size_t kSeedEntries = 20000;

constexpr std::array<std::string_view, 24> kStateExtensions{
    "aux", "quor-tools", "bbl", "bcf", "run.xml", "blg", "idx", "ind", "ilg", "glo", "gls", "glg",
    "acn", "acr", "alg", "nlo", "nls", "toc", "lof", "lot", "out", "nav", "snm", "vrb"};

// The extension of `name` as the list above spells it: the text after the first dot that is not
// the name's first character ("main.run.xml" gives "run.xml").
std::string_view extension_of(std::string_view name) {
  size_t dot = name.find('.', 1);
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

// Copies the regular file `name` of `src` to a new file of that name in `dst`: exactly the bytes
// its size gave when it was opened. A partial copy is removed.
bool copy_one(int src, int dst, const std::string& name) {
  UniqueFd in;
  if (open_beneath(src, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, in)) return false;
  struct stat info;
  if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (static_cast<uint64_t>(info.st_size) > kSeedFileCap) return false;
  UniqueFd out;
  if (open_beneath(dst, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644, out)) return false;
  uint64_t left = static_cast<uint64_t>(info.st_size);
  std::array<char, 65536> buffer;
  bool ok = true;
  while (left > 0) {
    ssize_t got = ::read(in.get(), buffer.data(), std::min<uint64_t>(left, buffer.size()));
    if (got <= 0) {
      ok = got == 0;  // the file shrank meanwhile: keep what it had
      break;
    }
    for (ssize_t written = 0; written < got;) {
      ssize_t put = ::write(out.get(), buffer.data() + written, got - written);
      if (put <= 0) {
        ok = false;
        break;
      }
      written += put;
    }
    if (!ok) break;
    left -= static_cast<uint64_t>(got);
  }
  if (!ok) ::unlinkat(dst, name.c_str(), 0);
  return ok;
}

struct Seeder {
  std::set<std::string, std::less<>> extensions;  // what the top folder keeps (none: folders only)
  size_t copied = 0;

  // Copies the kept files of the folder `src` into `dst`; in sub-folders only aux files.
  void copy_folder(int src, int dst, int depth) {
    for (const std::string& name : folder_names(src, kSeedEntries)) {
      struct stat info;
      if (::fstatat(src, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        if (depth >= kSeedDepth) continue;
        UniqueFd sub_src;
        if (open_beneath(src, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, sub_src)) continue;
        if (make_folders_beneath(dst, name)) continue;
        UniqueFd sub_dst;
        if (open_beneath(dst, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, sub_dst)) continue;
        copy_folder(sub_src.get(), sub_dst.get(), depth + 1);
        continue;
      }
      if (!S_ISREG(info.st_mode) || extensions.empty()) continue;
      std::string_view ext = extension_of(name);
      bool keep = depth == 0 ? extensions.contains(ext) : ext == "aux";
      if (keep && copy_one(src, dst, name)) ++copied;
    }
  }
};

}  // namespace

size_t seed_output_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd src;
  UniqueFd dst;
  if (open_folder(from, src) || open_folder(to, dst)) return 0;
  Seeder seeder;
  for (std::string_view ext : kStateExtensions) seeder.extensions.emplace(ext);
  // Glossaries name their own extensions in the main aux file.
  for (const std::string& name : folder_names(src.get(), kSeedEntries)) {
    if (extension_of(name) != "aux") continue;
    UniqueFd aux;
    if (open_beneath(src.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, aux)) continue;
    struct stat info;
    if (::fstat(aux.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) > kSeedFileCap) {
      continue;
    }
    std::string text(static_cast<size_t>(info.st_size), '\0');
    size_t have = 0;
    while (have < text.size()) {
      ssize_t got = ::read(aux.get(), text.data() + have, text.size() - have);
      if (got <= 0) break;
      have += static_cast<size_t>(got);
    }
    text.resize(have);
    for (const GlossaryFiles& glossary : newglossary_entries(text)) {
      seeder.extensions.insert(glossary.log_ext);
      seeder.extensions.insert(glossary.out_ext);
      seeder.extensions.insert(glossary.in_ext);
    }
  }
  seeder.copy_folder(src.get(), dst.get(), 0);
  return seeder.copied;
}

void seed_folders(const std::filesystem::path& from, const std::filesystem::path& to) {
  UniqueFd src;
  UniqueFd dst;
  if (open_folder(from, src) || open_folder(to, dst)) return;
  Seeder{}.copy_folder(src.get(), dst.get(), 0);
}

}  // namespace quor
