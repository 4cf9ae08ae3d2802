/* An ordinary C program whose initialiser does what a snapshot must carry:
 * it reads PORT_SNAP_VALUE, asks for it again (the same answer, the same
 * pointer), and builds a list and a large block with malloc; with
 * PORT_SNAP_SET it also sets a variable, which no snapshot can carry. Its main
 * prints what the initialiser left, then this run's argument and
 * PORT_SNAP_RUN, and frees everything; standard error says whether the
 * image was restored. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/interface/snapshot.h"

extern qrv_snapshot_record __qvrun_snapshot;

struct node {
  struct node* next;
  unsigned value;
};

static struct node* g_list;
static char* g_summary;
static unsigned char* g_large;
static int g_same_pointer;

__attribute__((constructor)) static void prepare(void) {
  char const* value = getenv("PORT_SNAP_VALUE");
  g_same_pointer = getenv("PORT_SNAP_VALUE") == value;
  if (value == 0) value = "(none)";
  if (getenv("PORT_SNAP_SET") != 0) setenv("PORT_SNAP_SET_BY", "the initialiser", 1);
  unsigned sum = 0;
  for (unsigned i = 0; i < 1000; ++i) {
    struct node* n = malloc(sizeof *n);
    n->value = i * 7 + (unsigned char)value[i % (strlen(value) + 1)];
    n->next = g_list;
    g_list = n;
    sum += n->value;
  }
  /* Large enough to be a mapping of its own. */
  g_large = malloc(300000);
  memset(g_large, 0x5a, 300000);
  g_summary = malloc(128);
  snprintf(g_summary, 128, "value %s, sum %u", value, sum);
}

int main(int argc, char** argv) {
  fprintf(stderr, "%s\n", __qvrun_snapshot.state == QRV_SNAPSHOT_RESTORED ? "restored" : "started");
  unsigned sum = 0;
  for (struct node const* n = g_list; n != 0; n = n->next) sum += n->value;
  int intact = g_same_pointer && strstr(g_summary, "sum ") != 0 && (unsigned)atol(strstr(g_summary, "sum ") + 4) == sum;
  for (int i = 0; i < 300000; ++i) intact = intact && g_large[i] == 0x5a;
  printf("%s%s\n", g_summary, intact ? "" : " (lost)");
  char const* run = getenv("PORT_SNAP_RUN");
  printf("argument %s, run %s\n", argc > 1 ? argv[1] : "(none)", run != 0 ? run : "(none)");
  /* Memory a restored copy brought along is freed as any other. */
  while (g_list != 0) {
    struct node* next = g_list->next;
    free(g_list);
    g_list = next;
  }
  free(g_large);
  free(g_summary);
  char* fresh = malloc(400000);
  memset(fresh, 1, 400000);
  free(fresh);
  return 0;
}
