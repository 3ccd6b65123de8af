#include "stand_in_answer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "texlive/snapshot_answer.h"

namespace quor_test {

namespace {

// Writes all of `bytes` to standard output; false once it cannot.
bool put(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The chosen file, opened as the program starts: the child sees nothing but its tree once it
// checks.
const int chosen_file = [] {
  const char* chosen = std::getenv(kStandInAnswerVariable);
  if (chosen == nullptr || std::string_view(chosen) == "endless") return -1;
  return ::open(chosen, O_RDONLY | O_CLOEXEC);
}();

}  // namespace

quor::Status stand_in_answer_check(const std::filesystem::path& unpacked,
                                   std::string_view argument, std::string& answer) {
  quor::Status checked = quor::check_snapshot_in_child(unpacked, argument, answer);
  const char* chosen = std::getenv(kStandInAnswerVariable);
  if (chosen == nullptr) return checked;
  if (std::string_view(chosen) == "endless") {
    put("{\"ok\":true}\n");
    std::string references;
    while (references.size() < 65536) references += "r0 ";
    while (put(references)) {
    }
    ::_exit(0);
  }
  const int fd = chosen_file;
  char buffer[65536];
  ssize_t n;
  while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
    if (!put(std::string_view(buffer, static_cast<size_t>(n)))) break;
  }
  ::_exit(0);
}

}  // namespace quor_test
