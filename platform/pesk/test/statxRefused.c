/* A library that refuses statx as the seccomp profiles of older container runtimes do (EPERM, for
 * a system call they do not know), for tests: preloaded (LD_PRELOAD) ahead of the C library, its
 * statx is the one every call of the process and of the programs it starts reaches. */
#define _GNU_SOURCE
#include <errno.h>
#include <sys/stat.h>

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buffer) {
  (void)dirfd;
  (void)path;
  (void)flags;
  (void)mask;
  (void)buffer;
  errno = EPERM;
  return -1;
}
