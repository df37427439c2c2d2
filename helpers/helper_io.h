/* Shared pieces of the decompress-only helpers: the command line they accept
   and writing to standard output. */
#ifndef SERVINST_HELPERS_HELPER_IO_H
#define SERVINST_HELPERS_HELPER_IO_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/** Accepts only what the image passes ("-dc", or "-d -c" and the like): the
    helpers read standard input and write standard output, nothing else. */
static void helper_check_args(const char* prog, int argc, char** argv) {
  int decompress = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-' || a[1] == '\0') goto usage;
    for (const char* c = a + 1; *c; ++c) {
      if (*c == 'd')
        decompress = 1;
      else if (*c != 'c')
        goto usage;
    }
  }
  if (decompress) return;
usage:
  fprintf(stderr, "usage: %s -dc < compressed > plain (decompression only)\n", prog);
  exit(2);
}

/** Ends the helper with a message on standard error. */
static void helper_fail(const char* prog, const char* what) {
  fprintf(stderr, "%s: %s\n", prog, what);
  exit(2);
}

/** Writes all `len` bytes to standard output or ends the helper. */
static void helper_write(const char* prog, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(1, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) helper_fail(prog, "cannot write the output");
    data += n;
    len -= (size_t)n;
  }
}

/** Reads up to `cap` bytes of standard input: the count, 0 at its end. */
static size_t helper_read(const char* prog, char* buf, size_t cap) {
  for (;;) {
    ssize_t n = read(0, buf, cap);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) helper_fail(prog, "cannot read the input");
    return (size_t)n;
  }
}

#endif /* SERVINST_HELPERS_HELPER_IO_H */
