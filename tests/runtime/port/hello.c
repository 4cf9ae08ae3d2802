/* An ordinary C program as an image: printf to standard output, a line on
 * standard error, its arguments and an exit status of its own. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  fprintf(stderr, "to standard error\n");
  printf("hello from %s with %d argument%s\n", argc > 0 ? "an image" : "nowhere", argc - 1, argc == 2 ? "" : "s");
  for (int i = 1; i < argc; ++i) printf("[%s]\n", argv[i]);
  char const* status = getenv("HELLO_STATUS");
  return status != NULL ? atoi(status) : 0;
}
