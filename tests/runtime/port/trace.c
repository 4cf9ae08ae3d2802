/* Numbers without an operation, made twice each: with QUARVEL_MUSL_TRACE
 * set to "enosys" each non-negative one is reported once, a negative one
 * every time, and the quiet ones (brk) never. */
#include <errno.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(void) {
  long const numbers[] = {335, 440, -1, SYS_brk};
  int wrong = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (unsigned i = 0; i < sizeof numbers / sizeof numbers[0]; ++i)
      if (syscall(numbers[i]) != -1 || errno != ENOSYS) wrong = 1;
  fflush(stdout);
  fprintf(stderr, "end of calls\n");
  return wrong;
}
