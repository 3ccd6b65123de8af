// Who runs the other end of a TCP connection on this machine. Both ends of a loopback connection
// are sockets of this kernel, and the kernel keeps the user that owns each socket: its socket
// diagnostics over netlink tell it (what `ss -e` shows), and so does the uid column of
// /proc/net/tcp. IPv4 only, as the service listens on 127.0.0.1 alone.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/fail.h"

namespace quor {

// The user that owns the socket at the other end of the connected TCP socket `fd`, asked of the
// socket diagnostics and, when those give no answer, read from /proc/net/tcp. Fails with
// "peer.unknown" and a message that says why when neither tells: the other end is no socket of
// this machine, it was closed already (a closed socket no longer has an owner to tell: the
// kernel reports uid 0 for it), or neither source can be read.
Result<uid_t> peer_owner(int fd);

// The two sources, each alone.
Result<uid_t> peer_owner_by_sock_diag(int fd);
Result<uid_t> peer_owner_by_proc_net(int fd);

// How many times peer_owner has been asked since the process started.
uint64_t peer_owner_lookups();

}  // namespace quor
