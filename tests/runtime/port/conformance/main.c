/* Runs every registered area's checks in registration order. */
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

/* Gathers the check tables that constructors register before main starts, then runs them one after
   another. A check reports through conformance_fail, which sets g_failed_now; main clears that
   flag before a check and adds it to g_failures afterwards, so a check with three failed
   expectations still counts once. The exit status is 1 when anything failed. */
#define AREAS 64

static struct {
  char const* name;
  check const* checks;
  int count;
} g_areas[AREAS];
static int g_area_count;
static int g_failed_now;
static int g_failures;

void conformance_register(char const* area, check const* checks, int count) {
  if (g_area_count == AREAS) {
    printf("FAIL harness: more than %d areas\n", AREAS);
    ++g_failures;
    return;
  }
  g_areas[g_area_count].name = area;
  g_areas[g_area_count].checks = checks;
  g_areas[g_area_count].count = count;
  ++g_area_count;
}

void conformance_fail(char const* file, int line, char const* text) {
  char const* slash = strrchr(file, '/');
  printf("FAIL    %s:%d: %s\n", slash != NULL ? slash + 1 : file, line, text);
  g_failed_now = 1;
}

#define SCRATCH "port_conformance.scratch"

/* Works depth first, because remove takes a directory only once it is empty. For a plain file
   opendir fails and control goes straight to remove; a missing path passes through without effect. */
static void remove_tree(char const* path) {
  DIR* d = opendir(path);
  if (d != NULL) {
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      char child[1024];
      snprintf(child, sizeof child, "%s/%s", path, e->d_name);
      remove_tree(child);
    }
    closedir(d);
  }
  remove(path);
}

void conformance_folder(char const* name, char* path) {
  mkdir(SCRATCH, 0777);
  snprintf(path, 256, SCRATCH "/%s", name);
  remove_tree(path);
  if (mkdir(path, 0777) != 0) {
    conformance_fail(__FILE__, __LINE__, "the scratch folder cannot be made");
    path[0] = 0;
  }
}

int conformance_write_text(char const* path, char const* text) {
  int const fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return 0;
  ssize_t const n = write(fd, text, strlen(text));
  close(fd);
  return n == (ssize_t)strlen(text);
}

int main(void) {
  remove_tree(SCRATCH);
  if (g_area_count == 0) {
    printf("FAIL harness: no area registered\n");
    return 1;
  }
  for (int a = 0; a < g_area_count; ++a) {
    for (int c = 0; c < g_areas[a].count; ++c) {
      g_failed_now = 0;
      g_areas[a].checks[c].run();
      printf("%s %s/%s\n", g_failed_now ? "FAIL" : "ok", g_areas[a].name, g_areas[a].checks[c].name);
      fflush(stdout);
      g_failures += g_failed_now;
    }
  }
  /* After a failure the folders stay on disk until the next run clears them at the start of main. */
  if (g_failures == 0) remove_tree(SCRATCH);
  printf("%d failed\n", g_failures);
  return g_failures != 0;
}
