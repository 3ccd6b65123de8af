// Installing TeX Live packages: one install round with tlmgr (and direct container installs
// where tlmgr in user mode refuses), the run with follow-up rounds for what the new packages
// load, and the report both answer with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/reply.h"

namespace quor {

struct InstallReport {
  bool ok = false;
  bool cancelled = false;
  bool admin = false;
  bool offline = false;
  std::string log;
  std::optional<std::string> archive;
  std::optional<uint32_t> repoYear;
  std::vector<std::string> also;
  bool tlmgrUpdated = false;
};

// A report, or the failure message of a round that could not get as far as installing.
using InstallOutcome = std::variant<InstallReport, std::string>;

// 200 with the compact report, its nine keys in their fixed order.
Reply write_install_reply(const InstallReport& report);

// One round: checks the names, initialises the user tree in user mode, runs tlmgr (updating
// tlmgr first where the installation needs it) and installs refused not-relocatable packages
// from their checked containers. All children share one 600-second deadline.
InstallOutcome install_packages(const std::vector<std::string>& names, bool user_mode,
                                const std::optional<std::string>& repository,
                                bool archive_fallback, bool reinstall);

// Copies the unpacked package tree `tree` (its texmf-dist) into `user_tree` as the package
// `package`. Its record goes first, not complete and flushed, naming what it has already and
// every file the copy may make its own, so that a copy killed at any point is described and the
// next start takes it away again (settle_unfinished_imports); the record is completed after the
// last file. A file the copy created is the package's, and so is one that was there already but
// that no other package claims (in its record or in the tree's database). A copy that fails takes
// the files it created away again and puts the package's earlier record back (or none). The
// message on failure; `copied` the files copied.
std::optional<std::string> place_package_files(const std::string& package,
                                               const std::filesystem::path& tree,
                                               const std::filesystem::path& user_tree,
                                               uint64_t& copied);

// Whether tlmgr lists an update of itself: none, (local, remote) revisions, or a failure.
struct SelfUpdate {
  uint64_t local = 0;
  uint64_t remote = 0;
};
using SelfUpdateState = std::variant<std::monostate, SelfUpdate, std::string>;
SelfUpdateState check_tlmgr_self_update(const std::optional<std::string>& repository);

// The first round, then up to three follow-up rounds for the packages that the files of the
// installed packages load and the machine still lacks (found through the local file index).
InstallOutcome run_case_install(const std::vector<std::string>& names,
                                const std::vector<std::string>& seed_files, bool user_mode,
                                const std::optional<std::string>& repository,
                                bool archive_fallback);

}  // namespace quor
