// A seccomp filter that keeps a helper process from starting anything: what a child that only
// reads and writes files (the unpacking child) puts in force on itself once it is set up, so
// that whatever takes it over afterwards, through a reader's fault, can start no process that
// outlives it and run no other program.
#pragma once

namespace quor {

// Puts in force, for the calling process and every thread it starts from now on, a filter that
// refuses process creation and program execution: fork, vfork, clone without CLONE_THREAD,
// execve and execveat fail with EPERM; clone3 fails with ENOSYS, so that the C library falls
// back to clone (whose flags a filter can read). Threads may still be started. A system call made for another
// architecture than the program's (i386 or x32 beside x86-64) kills the process. Sets
// no-new-privileges first, as the kernel requires of a process without privileges. Cannot be
// undone. Returns 0, or the errno of the step that failed (EINVAL where the kernel has no seccomp
// filters).
int refuse_new_processes();

}  // namespace quor
