/* Prints the preopened directories the library kept (their count, the
 * length of each name) and writes probe.txt through the one named last,
 * so a caller can hand over many directories with long names and see each
 * of them usable. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int qvs_preopen_count(void);
int qvs_preopen(int i, uint64_t* handle, char const** name, uint64_t* length);

int main(void) {
  int const n = qvs_preopen_count();
  printf("%d preopened\n", n);
  char const* last = NULL;
  for (int i = 0; i < n; ++i) {
    uint64_t length = 0;
    if (qvs_preopen(i, NULL, &last, &length) != 0) return 1;
    printf("%d: %lu bytes\n", i, (unsigned long)length);
  }
  if (last == NULL) return 1;
  size_t const size = strlen(last) + 16;
  char* path = malloc(size);
  snprintf(path, size, "%s/probe.txt", last);
  int const fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0 || write(fd, "probe", 5) != 5) {
    perror("probe.txt");
    return 1;
  }
  close(fd);
  free(path);
  return 0;
}
