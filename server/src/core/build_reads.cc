/*
 * Reads files beneath an open folder descriptor for one build, charging each against a byte budget
 * and stopping at a deadline. Both public reads go through open_and_read, which checks the name
 * and opens it, then tests for a repeated file, the size limit, the deadline and the budget, in
 * that order, before it reads a byte. Budget and deadline state belong to one BuildReads object,
 * while the counters at the top are shared by the whole process and so are atomic.
 */
#include "core/build_reads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <vector>

#include "core/beneath.h"

namespace quor {

namespace {

std::atomic<uint64_t> g_bytes{0};
std::atomic<uint64_t> g_files{0};
std::atomic<uint64_t> g_refused{0};
std::atomic<uint64_t> g_spent{0};

// The deadline is looked at before every piece this long.
constexpr uint64_t kPiece = 1ULL << 20;

// Zero is replaced by 1 because `unknown` XORs the salt into a key, and a zero salt would give the
// known key back unchanged.
uint64_t fresh_salt() {
  std::random_device device;
  uint64_t salt = (static_cast<uint64_t>(device()) << 32) ^ device();
  return salt == 0 ? 1 : salt;
}

}  // namespace

BuildReads::BuildReads(TimeLimit deadline, uint64_t budget)
    : deadline_(std::move(deadline)), left_(budget), salt_(fresh_salt()) {}

// All or nothing: with 10 bytes left, draw(12) fails and leaves 10, and draw(10) then succeeds.
// Comparing before subtracting keeps the unsigned `left_` from wrapping.
bool BuildReads::draw(uint64_t bytes) {
  if (bytes > left_) {
    spent_ = true;
    ++g_spent;
    return false;
  }
  left_ -= bytes;
  return true;
}

// Once true it stays true, and the clock is not asked again.
bool BuildReads::late() {
  if (!late_ && deadline_.passed()) late_ = true;
  return late_;
}

namespace {

// Opens `rel` beneath `dir` as read_beneath does: Done when `fd` holds a regular file, whose
// status goes to `status`.
BuildReads::Read open_regular(int dir, std::string_view rel, bool links_beneath, UniqueFd& fd,
                              struct stat& status) {
  using Read = BuildReads::Read;
  if (!relative_beneath(rel)) {
    ++g_refused;
    return Read::Refused;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type can only be
  // tested once the file is open.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  if (std::error_code err = links_beneath ? open_beneath(dir, rel, kFlags, 0, fd)
                                          : open_beneath_no_links(dir, rel, kFlags, 0, fd)) {
    if (err.value() == ELOOP || err.value() == EXDEV) {
      ++g_refused;
      return Read::Refused;
    }
    return Read::Missing;
  }
  // The status comes from the descriptor, not the name, so the file tested is the one that is read
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return Read::Missing;
  return Read::Done;
}

}  // namespace

BuildReads::Read BuildReads::open_and_read(int dir, std::string_view rel, struct stat& info,
                                           std::string* text,
                                           std::set<std::pair<dev_t, ino_t>>* seen,
                                           bool links_beneath, uint64_t most, void* feed_state,
                                           void (*feed)(void*, std::string_view)) {
  if (text) text->clear();
  UniqueFd fd;
  if (Read opened = open_regular(dir, rel, links_beneath, fd, info); opened != Read::Done) {
    return opened;
  }
  // The file enters `seen` before the size, deadline and budget tests, so one turned away by those
  // also gives Missing under a later name.
  if (seen && !seen->emplace(info.st_dev, info.st_ino).second) return Read::Missing;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size > most) return Read::Missing;
  if (late()) return Read::Late;
  // The full size is charged up front and not given back if the read ends early.
  if (!draw(size)) return Read::Spent;
  if (text) text->reserve(static_cast<size_t>(size));
  std::vector<char> buffer(static_cast<size_t>(std::min(size, kPiece)));
  // Bounded by the size at opening, so bytes appended later are neither read nor charged. A 2.5
  // MiB file takes three pieces, of 1, 1 and 0.5 MiB; an empty one skips the loop and still counts
  // as a file.
  for (uint64_t done = 0; done < size;) {
    if (late()) return Read::Late;
    const uint64_t want = std::min(size - done, kPiece);
    uint64_t have = 0;
    // One read may return less than asked, so the piece is filled by repeated calls.
    while (have < want) {
      ssize_t got = ::read(fd.get(), buffer.data() + have, static_cast<size_t>(want - have));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      have += static_cast<uint64_t>(got);
    }
    g_bytes += have;
    std::string_view piece(buffer.data(), static_cast<size_t>(have));
    if (text) text->append(piece);
    if (feed) feed(feed_state, piece);
    done += have;
    if (have < want) break;  // the file shrank meanwhile: what it had is read
  }
  ++g_files;
  return Read::Done;
}

BuildReads::Read BuildReads::read_beneath(int dir, std::string_view rel, std::string& text,
                                          struct stat* info) {
  // Zeroed so that the caller's `info` holds zeros, not stray bytes, when nothing was opened.
  struct stat status {};
  Read read = open_and_read(dir, rel, status, &text, nullptr, false, UINT64_MAX, nullptr, nullptr);
  if (info) *info = status;
  return read;
}

BuildReads::Read BuildReads::read_once(int dir, std::string_view rel, std::string& text,
                                       std::set<std::pair<dev_t, ino_t>>& seen,
                                       bool links_beneath, uint64_t most) {
  struct stat status {};
  return open_and_read(dir, rel, status, &text, &seen, links_beneath, most, nullptr, nullptr);
}

BuildReadWork build_read_work() {
  return BuildReadWork{.bytes = g_bytes, .files = g_files, .refused = g_refused, .spent = g_spent};
}

void count_build_read(uint64_t bytes, uint64_t files) {
  g_bytes += bytes;
  g_files += files;
}

// Works on the text alone: "./a//b/" becomes "a/b", while "a/../b" gives none although it would
// stay inside.
std::optional<std::string> relative_beneath(std::string_view name) {
  if (name.empty() || name.starts_with('/')) return std::nullopt;
  std::string clean;
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!clean.empty()) clean += '/';
    clean += part;
  }
  if (clean.empty()) return std::nullopt;
  return clean;
}

}  // namespace quor
