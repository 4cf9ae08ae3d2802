/* Start-up: the library is up before the program's own initialisers, the
 * auxiliary vector holds the page size and 16 random bytes, and the
 * program name follows the first argument. */
#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "harness.h"

extern char** environ;
extern char* program_invocation_name;
extern char* program_invocation_short_name;

static int g_env_ready_early;
static int g_errno_ready_early;

/* Runs before main, so it only records what it saw; library_is_up_before_initialisers checks the
   two flags later. Writing errno and reading it back shows that its storage already works. */
__attribute__((constructor)) static void early(void) {
  g_env_ready_early = environ != NULL;
  errno = 12345;
  g_errno_ready_early = errno == 12345;
}

static void library_is_up_before_initialisers(void) {
  EXPECT(g_env_ready_early);
  EXPECT(g_errno_ready_early);
}

static void auxiliary_vector(void) {
  unsigned long const page = getauxval(AT_PAGESZ);
  /* A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143
     leaves 4096. */
  EXPECT(page >= 4096 && (page & (page - 1)) == 0);
  unsigned char const* random = (unsigned char const*)getauxval(AT_RANDOM);
  EXPECT(random != NULL);
  /* getauxval gives 0 for an entry that is absent, and the loop below would then read through
     null. */
  if (random == NULL) return;
  int nonzero = 0;
  /* ORed together, the 16 bytes give 0 only if every one is 0. */
  for (int i = 0; i < 16; ++i) nonzero |= random[i];
  EXPECT(nonzero);
}

static void program_name(void) {
  EXPECT(program_invocation_name != NULL && strstr(program_invocation_name, "port_conformance") != NULL);
  EXPECT(strchr(program_invocation_short_name, '/') == NULL);
}

static void environment(void) {
  EXPECT(setenv("CONFORMANCE_VARIABLE", "value", 1) == 0);
  EXPECT(getenv("CONFORMANCE_VARIABLE") != NULL && strcmp(getenv("CONFORMANCE_VARIABLE"), "value") == 0);
  EXPECT(getenv("") == NULL);
  /* A name ends at the first '=', so a lookup that merely compared the start of each entry would
     wrongly match here. */
  EXPECT(getenv("CONFORMANCE_VARIABLE=value") == NULL);
}

static check const checks[] = {
    {"library_is_up_before_initialisers", library_is_up_before_initialisers},
    {"auxiliary_vector", auxiliary_vector},
    {"program_name", program_name},
    {"environment", environment},
};
CONFORMANCE_AREA(startup, checks)
