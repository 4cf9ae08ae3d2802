/* Makes a file in the temporary folder TMPDIR names, as a program of Unix
 * habits does, and says which folder that was. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  char const* folder = getenv("TMPDIR");
  if (folder == NULL) folder = "/tmp";
  printf("TMPDIR %s\n", folder);
  char path[4096];
  snprintf(path, sizeof path, "%s/port-temp-XXXXXX", folder);
  int fd = mkstemp(path);
  if (fd < 0) {
    printf("no file made: %s\n", strerror(errno));
    return 1;
  }
  close(fd);
  unlink(path);
  printf("a file made there\n");
  return 0;
}
