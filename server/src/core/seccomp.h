// A seccomp filter that allows a helper process only the system calls its work needs: what a
// child that only reads an upload and writes files (the unpacking child), or only removes a tree
// (the removal child), puts in force on itself once it is set up, so that whatever takes it over
// afterwards, through a reader's fault, reaches nothing but its descriptors and the files its
// Landlock rules leave it: no process, program, socket, signal to another process, namespace,
// mount, io_uring, ptrace, keyring, BPF or perf.
#pragma once

#include <optional>
#include <string>

namespace quor {

// Which child the filter is for: both get the same list, but for the calls that make folders.
enum class ChildCalls {
  kUnpacking,  // reads its upload, makes folders and files, removes what a reader drops
  kRemoval,    // empties a folder: lists and removes, makes nothing
};

// Puts in force, for the calling process and every thread it starts from now on, a filter that
// allows only the calls of the table in seccomp.cc for `calls`: reading and writing descriptors,
// opening and making files and folders, stat, listing, memory, threads (clone with CLONE_THREAD
// and no namespace flag), futex, time, signal handling, signals to this process only, exit. Every
// other call fails with EPERM (prctl too, but for PR_GET_SECCOMP), except clone3, which fails with ENOSYS so that the C library falls
// back to clone (whose flags a filter can read). A system call made for another architecture than
// the program's (i386 or x32 beside x86-64) kills the process. Sets no-new-privileges first, as
// the kernel requires of a process without privileges. Cannot be undone. Returns 0, or the errno
// of the step that failed (EINVAL where the kernel has no seccomp filters).
int allow_only_child_calls(ChildCalls calls);

// Whether the allow-list is in force on the calling process, told by what it does, not by the
// return of the call that put it up: the kernel answers that the process is in filter mode
// (prctl PR_GET_SECCOMP), and a call the list refuses to every child (getppid, harmless where it
// is allowed) fails with the list's EPERM. None when both hold, else what was seen instead.
std::optional<std::string> child_calls_not_in_force();

}  // namespace quor
