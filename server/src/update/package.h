// The tar reader for release packages. A release carries the application folder as it is meant
// to stand, symbolic links included (the built-in TeX Live is made almost entirely of links, to
// /usr/bin and to Debian's trees), so links are made again as links. Their targets are the
// release's own business and may be anything, absolute system paths included: what keeps the
// unpacking safe is that it never follows a link. Every folder is opened one component at a time
// without following, every file, link and hard link is created where nothing stands yet, and a
// hard link may only name a regular file already unpacked. An entry beneath a link, a name with a
// ".." component or an absolute name refuses the whole package, as does any entry type other
// than files, folders, links and hard links.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/fail.h"
#include "library/tar.h"

namespace quor {

// Unpacks the tar stream `tar` (already decompressed) into the existing, empty folder
// `destination`. At most `max_entries` headers and `max_bytes` of file content. Two paths that
// differ only in letter case or Unicode composition, or a path given twice (folders excepted),
// refuse the package, since one would replace the other. Memory stays bounded whatever the
// names: paths are remembered only as 16-byte digests of their folded form. Failures are
// "import.unpackFailed" with the reason as "detail"; what was written is left for the caller to
// remove.
Status unpack_release_tar(ByteInput& tar, const std::filesystem::path& destination,
                          uint64_t max_bytes, uint64_t max_entries);

}  // namespace quor
