// Seeding a compile's output folder with the state that an earlier successful compile of the
// same document left in its own folder, so that the driver behaves as in a reused folder: the
// tools state decides which tools rerun, and one pass suffices when the aux file does not change.
#pragma once

#include <cstdint>
#include <filesystem>

namespace quor {

// The most bytes one seeded file may have; a larger one is left behind (the compile rebuilds it).
inline constexpr uint64_t kSeedFileCap = 128ULL * 1024 * 1024;

// Copies into `to` the files of `from` that carry state between passes: the aux files (the main
// one and those of included sub-folders), the tools state file, the bibliography (.bbl, .bcf,
// .run.xml, .blg), index (.idx, .ind, .ilg), glossary (.glo, .gls, .glg, .acn, .acr, .alg and
// every extension the aux file declares for a glossary), nomenclature (.nlo, .nls), table of
// contents and lists (.toc, .lof, .lot), bookmark (.out) and beamer (.nav, .snm, .vrb) files.
// Never the PDF, the log, the SyncTeX or the recorder file. Only regular files of at most
// kSeedFileCap bytes are copied, each opened beneath `from` without following a link and
// created anew beneath `to` (an existing item there is left as it is); folders of included
// aux files are made beneath `to`. Returns how many files were copied; failures only leave
// files out.
size_t seed_output_folder(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes beneath `to` the folders of `from` (down to the same depth, never through a link), and
// copies no file: the folders a failed compile made for \include'd .aux files serve the next one.
void seed_folders(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quor
