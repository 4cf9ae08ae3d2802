/* Starts 600 threads that all stay alive: the context table holds 512, so
 * the process must end with its message before the last ones start. Each
 * thread is waited for before the next is made: a new thread takes its
 * context when it first runs, and main must not reach its last line first. */
#include <pthread.h>
#include <stdio.h>

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_started_cond = PTHREAD_COND_INITIALIZER;
static pthread_cond_t g_never = PTHREAD_COND_INITIALIZER;
static int g_started;

static void* stays(void* argument) {
  (void)argument;
  pthread_mutex_lock(&g_mutex);
  ++g_started;
  pthread_cond_broadcast(&g_started_cond);
  for (;;) pthread_cond_wait(&g_never, &g_mutex);
  return 0;
}

int main(void) {
  for (int i = 0; i < 600; ++i) {
    pthread_t t;
    if (pthread_create(&t, 0, stays, 0)) {
      printf("thread %d could not start\n", i);
      return 1;
    }
    pthread_mutex_lock(&g_mutex);
    while (g_started <= i) pthread_cond_wait(&g_started_cond, &g_mutex);
    pthread_mutex_unlock(&g_mutex);
  }
  printf("all 600 threads started\n");
  return 0;
}
