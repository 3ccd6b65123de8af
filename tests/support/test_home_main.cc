// quor-test-home COMMAND [ARG…]: runs COMMAND in folders of its own (OwnHome), for the tests
// that are scripts, and exits as COMMAND did (128 + the signal when a signal ended it). The
// folders are removed when COMMAND has ended.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "test_support.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quor-test-home COMMAND [ARG...]\n");
    return 2;
  }
  quor_test::OwnHome home;
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) {
    std::perror("quor-test-home: fork");
    return 1;
  }
  if (child == 0) {
    quor_test::die_with_parent(parent);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "quor-test-home: %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
