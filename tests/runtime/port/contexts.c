/* Starts 600 threads that all stay alive: the context table holds 512, so
 * the process must end with its message before the last ones start. */
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;

static void* stays(void* argument) {
  (void)argument;
  pthread_mutex_lock(&g_mutex);
  for (;;) pthread_cond_wait(&g_cond, &g_mutex);
  return 0;
}

int main(void) {
  for (int i = 0; i < 600; ++i) {
    pthread_t t;
    if (pthread_create(&t, 0, stays, 0)) {
      printf("thread %d could not start\n", i);
      return 1;
    }
  }
  printf("all 600 threads started\n");
  return 0;
}
