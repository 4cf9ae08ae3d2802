/* Prints the preopened directories the library kept (their count, the
 * length of each name) and writes probe.txt through the one named last,
 * so a caller can hand over many directories with long names and see each
 * of them usable. With "resolve" and paths, prints where each path
 * resolves instead: the preopen's index and the relative name. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int qvs_preopen_count(void);
int qvs_preopen(int i, uint64_t* handle, char const** name, uint64_t* length);

typedef struct {
  uint64_t directory;
  uint64_t length;
  char name[4096];
} resolved_path;
int qvs_resolve(int dirfd, char const* path, resolved_path* out, int allow_empty);

static int resolve_each(int argc, char** argv) {
  static resolved_path out;
  for (int a = 2; a < argc; ++a) {
    int const r = qvs_resolve(AT_FDCWD, argv[a], &out, 0);
    if (r < 0) {
      printf("%s -> error %d\n", argv[a], -r);
      continue;
    }
    int index = -1;
    for (int i = 0; i < qvs_preopen_count() && index < 0; ++i) {
      uint64_t handle = 0;
      qvs_preopen(i, &handle, NULL, NULL);
      if (handle == out.directory) index = i;
    }
    printf("%s -> %d %s\n", argv[a], index, out.name);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "resolve") == 0) return resolve_each(argc, argv);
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
