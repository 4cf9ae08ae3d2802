/* System call 60 on the first thread, which no thread creation started:
 * it ends the process with the call's code. */
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(void) {
  syscall(SYS_exit, 7);
  printf("still running\n");
  return 0;
}
