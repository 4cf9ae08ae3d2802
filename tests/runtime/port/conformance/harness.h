/* A tiny table-driven harness for the port's conformance image: each area
 * file holds a table of checks and registers it with CONFORMANCE_AREA; the
 * image runs every check, prints one line for each ("ok area/name" or
 * "FAIL area/name: what") and ends with 1 when any failed. Registration runs
 * as a static initialiser, so it also shows that the library is up before
 * the program's own initialisers. */
#ifndef CONFORMANCE_HARNESS_H
#define CONFORMANCE_HARNESS_H

#include <errno.h>
#include <stdio.h>
#include <string.h>

typedef struct check {
  char const* name;
  void (*run)(void);
} check;

void conformance_register(char const* area, check const* checks, int count);
/* Records a failure of the running check; the check goes on. */
void conformance_fail(char const* file, int line, char const* text);

/* A fresh, empty folder for one check under the image's working folder,
 * written into path (at least 256 bytes); empty when it cannot be made. */
void conformance_folder(char const* name, char* path);
/* Writes text as the whole of the file at path; 1 when all of it went. */
int conformance_write_text(char const* path, char const* text);

#define CONFORMANCE_AREA(area, table)                                          \
  __attribute__((constructor)) static void register_##area(void) {             \
    conformance_register(#area, table, (int)(sizeof table / sizeof table[0])); \
  }

#define EXPECT(condition) ((condition) ? (void)0 : conformance_fail(__FILE__, __LINE__, #condition))
/* A call that answers -1 with errno set. */
#define EXPECT_ERRNO(call, value)                                                                                 \
  do {                                                                                                            \
    errno = 0;                                                                                                    \
    long expect_result_ = (long)(call);                                                                           \
    if (expect_result_ != -1 || errno != (value)) {                                                               \
      char expect_text_[200];                                                                                     \
      snprintf(expect_text_, sizeof expect_text_, "%s gave %ld, errno %d (not %s)", #call, expect_result_, errno, \
               #value);                                                                                           \
      conformance_fail(__FILE__, __LINE__, expect_text_);                                                         \
    }                                                                                                             \
  } while (0)

#endif
