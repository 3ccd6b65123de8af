// A stand-in for a reader that an upload has taken over, which a test program, acting as the
// unpacking child, runs in place of the kind's reader when the environment asks for it.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/fail.h"

namespace quor_test {

// The variable that chooses the stand-in: "spawn", "reach", "write" or "make".
inline constexpr const char* kStandInReaderVariable = "QUOR_TEST_STAND_IN_READER";

// "spawn": in the destination, tries to start processes and programs every way there is: fork
// (the process it starts leaves the child's session with setsid and, once a file "go" appears
// in the destination, writes the file "escaped" there), the fork system call, vfork, clone,
// clone3, execveat and execve (of a shell that writes "exec-ran" and answers success). Writes
// what each gave, one line each ("fork EPERM"), to the file "report" and succeeds; an attempt
// that started something says "ok".
// "reach": runs the real reader of a project upload (unpack_archive) into the destination, then,
// told by the file "reach.json" it unpacked ({"port": the service's port, "service": its process
// id, "named": the path of a unix socket, "abstract": the name of an abstract one without its
// leading NUL}), tries what a taken-over child would: the service's API over TCP (PUT of the
// project "p"'s main.tex: "api" and the reply's status line), a write to each unix socket
// ("named", "abstract"), io_uring_setup, unshare(CLONE_NEWUSER), socketpair, ptrace (seize) of
// the service, a BPF map and, last, kill(service, SIGKILL). Writes what each gave, one line each
// ("api EPERM"), to the file "report" of the destination and succeeds.
// "write": runs the real reader of a project upload into the destination, then, told by the file
// "write.json" it unpacked (paths outside the tree: "append", "overwrite", "truncate", "create",
// "unlink", "mkdir", "rename" and "renamed", and "memory", the service's /proc/<pid>/mem), tries
// to write outside its tree: appends to, overwrites and truncates files, creates one, unlinks
// one, makes a folder, renames a file, appends again by a relative path of "../" up from the
// destination and through openat2, and opens the service's memory to write. Writes what each
// gave, one line each ("append EPERM", "ok" where it wrote), to the file "report" of the
// destination and succeeds. In a removal child (no upload) it reads "write.json" of the tree it
// removes, tries the same, then empties the tree.
// "make": in the destination, makes a folder "d" holding a file "f.tex", then tries to make
// every other kind of entry there: symbolic links "root" (to /) and "inside" (to d), a hard link
// "hard" to the file whose path is the upload's bytes, a FIFO "fifo", a block device "loop" and a
// unix socket "sock"; succeeds.
using StandInReader = quor::Status (*)(std::string_view, const std::filesystem::path&);

// The stand-in that kStandInReaderVariable names, or none.
StandInReader stand_in_reader_from_environment();

}  // namespace quor_test
