// Questions about the TeX Live that the tool environment finds: its root folder, the package
// repository its tlmgr is set to, its release year, the historic archives that serve an older
// release, and the two process-wide memos (local year, last archive that answered). Nothing here
// reports a failure: an answer that cannot be had is none.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor {

// The readers below give an answer each time they are called, their tools under a deadline of
// 60 s, which installs and the command line need on a loaded machine; the settings and about
// pages ask known_texlive_facts instead.

// The root of the TeX Live whose tlmgr is on the tool search path, or none.
std::optional<std::filesystem::path> find_texlive_root();

// The canonical folder holding `tlmgr`, two levels up (platform folder, then bin). When that
// folder holds no texmf-dist (a distribution that keeps its programs in /usr/bin, as Debian
// does), the root is what `kpsewhich -var-value=TEXMFROOT` reports under the tool environment
// (the kpsewhich beside tlmgr first, else the one on the tool search path), made canonical.
// None when a step fails.
std::optional<std::filesystem::path> texlive_root_from_tlmgr(const std::filesystem::path& tlmgr);

// The repository `tlmgr option repository` reports (60 s deadline); "ctan" becomes the ctan
// preset's url. None without tlmgr, when it cannot start, or when no repository is printed.
std::optional<std::string> read_tlmgr_repository();

// The value after "(repository): " in the first line holding that marker, trimmed; none when
// that value is empty (later lines are not examined) or no line holds the marker.
std::optional<std::string> parse_repository_line(std::string_view output);

// The text after tlmgr's version banner ("TeX Live (https://tug.org/texlive) version ") in its
// `--version` output (60 s deadline), trimmed (possibly empty); none without tlmgr or banner.
std::optional<std::string> read_texlive_version();

// How long the settings and about pages wait for the TeX Live facts, and the deadline of the
// tools that read them.
inline constexpr std::chrono::seconds kTexLiveFactsWait{10};

// The TeX Live facts the settings and about pages show.
struct TexLiveFacts {
  std::optional<std::filesystem::path> root;
  std::optional<std::string> version;
  std::optional<std::string> repository;
};

// find_texlive_root, read_texlive_version and (with `with_repository`) read_tlmgr_repository,
// each read once for the tool search path and the tlmgr found on it and remembered until
// forget_texlive_facts. The facts not remembered are read at once, each on a thread of its own
// whose tools have kTexLiveFactsWait to answer, and the caller waits for them no longer than
// that: a fact not read by then is none. A read whose tools ran out of time is remembered as
// it ended (none, when tlmgr printed nothing), so a tlmgr that hangs holds up no later caller;
// one whose tool could not start is given but not remembered. A caller that comes while another
// reads a fact of the same installation waits for that read (within its own wait) and takes its
// answer.
TexLiveFacts known_texlive_facts(bool with_repository);

// One fact each, as known_texlive_facts reads it.
std::optional<std::filesystem::path> known_texlive_root();
std::optional<std::string> known_texlive_version();
std::optional<std::string> known_tlmgr_repository();

// Drops the remembered facts; the next caller of each reads it again. Never waits for a read; one
// still running answers only the callers that came before.
void forget_texlive_facts();

// How many callers wait now for a fact that another caller began to read.
size_t texlive_fact_waiters();

// The release year of that TeX Live from read_texlive_version, remembered until
// forget_tlmgr_caches (a missing year is remembered too, unless tlmgr could not start or did not
// end by itself).
std::optional<uint32_t> local_texlive_year();

// Four characters read as a year: decimal digits, the first may be "+". None otherwise.
std::optional<uint32_t> parse_year4(std::string_view text);

// The newer release a tlmgr error message says the repository serves, when it is greater than
// `local_year`; none otherwise.
std::optional<uint32_t> parse_repository_mismatch(std::string_view output, uint32_t local_year);

// Whether `address`, trailing "/" dropped, equals the url of a preset of region "cn" exactly.
bool is_cn_preset_mirror(std::string_view address);

// The historic repositories of release `year`: QUOR_TL_ARCHIVE (trimmed, "{year}" replaced) when
// set and not blank, else the main archive's and its mainland-China mirror's tlnet-final folders,
// the mirror first when `cn_first`.
std::vector<std::string> archive_repositories(uint32_t year, bool cn_first);

// The archive memo: the requested repository (none = tlmgr's own) and the historic archive that
// last answered in its place.
struct RepositoryCache {
  std::optional<std::pair<std::optional<std::string>, std::string>> pair;
};

// The memo under its lock, for callers that store or read a pair.
struct LockedRepositoryCache {
  std::unique_lock<std::mutex> lock;
  RepositoryCache* cache;
  RepositoryCache* operator->() const { return cache; }
};
LockedRepositoryCache lock_repository_cache();

// A copy of the memo's archive address, or none.
std::optional<std::string> cached_repository();

// Empties both memos and forgets the TeX Live facts (forget_texlive_facts), so the next use
// looks them up again.
void forget_tlmgr_caches();

}  // namespace quor
