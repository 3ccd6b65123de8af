// PATH repair at every start of the program, for the window and the command line alike: the
// folders that the user's login files put on PATH, and the usual TeX and package folders, are
// added behind the process's own entries, so programs are found however the program was started.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// The marker that the login shell writes on both sides of its PATH.
inline constexpr std::string_view kLoginPathMarker = "__QUOR__";

// The entries of PATH that a login shell's output reports: the text between the first and the
// second marker (everything after the first when there is no second), split at ":". Without a
// marker, or for output that is not valid UTF-8, nothing. Text before the first marker (a
// greeting of a login file) is ignored.
std::vector<std::string> login_path_entries(std::string_view output);

// Asks the login shell named by SHELL ("/bin/sh" when unset; nothing when set but empty) for its
// PATH: "-l -c printf ..." in a session of its own (no controlling terminal, so a login file that
// reads the terminal fails at once), standard input and error on the null device, below a keeper
// process that is a child subreaper. Once the shell has ended, or at the deadline 3 s after its
// start, the keeper kills everything the shell started, whatever its session (a daemon such as
// ssh-agent started by a login file included), so a probe leaves no process behind and no
// background child can hold the start. At the deadline the probe returns at once with nothing.
// Output is read while the shell runs (a shell that prints more than 1 MiB blocks until the
// deadline). A shell that cannot start, hangs, writes no marker or invalid UTF-8 gives nothing.
std::vector<std::string> probe_login_path();

// Whether two PATH entries name the same folder, compared component by component: a trailing
// "/", doubled separators and "." components make no difference; nothing else is normalised.
bool same_path_folder(std::string_view a, std::string_view b);

// The new PATH: the entries of `process_path` split at ":" and kept as they are (empty ones and
// duplicates included; none without a PATH), then each entry of `login` and of `well_known`, in
// order, that names an existing folder (links followed) not yet in the list. Joined with ":".
std::string augmented_path(const std::optional<std::string>& process_path,
                           const std::vector<std::string>& login,
                           const std::vector<std::string>& well_known);

// The well-known folders on this system: the bin folder of the newest TeX Live in
// /usr/local/texlive/<year> for this build's platform, then /usr/local/bin. `texlive_base`
// replaces /usr/local/texlive in tests.
std::vector<std::string> well_known_path_folders(
    const std::filesystem::path& texlive_base = "/usr/local/texlive");

// Sets PATH of the process to augmented_path of its PATH, probe_login_path and the well-known
// folders. Runs once at start, before any other thread exists and before anything reads PATH.
void augment_path();

}  // namespace quor
