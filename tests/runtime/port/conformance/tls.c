/* Thread-local variables, which the compiler emulates, and the module list
 * the unwinder reads. */
#include <link.h>
#include <pthread.h>
#include <stdint.h>

#include "harness.h"

static _Thread_local int t_counter = 5;
static _Thread_local _Alignas(64) char t_aligned[100];

/* 208 thread-local variables: more than the library has thread-specific
 * keys, so they cannot each take a key of their own. */
// clang-format off
#define FOUR(n) X(n##0) X(n##1) X(n##2) X(n##3)
#define SIXTEEN(n) FOUR(n##0) FOUR(n##1) FOUR(n##2) FOUR(n##3)
#define SIXTY_FOUR(n) SIXTEEN(n##0) SIXTEEN(n##1) SIXTEEN(n##2) SIXTEEN(n##3)
#define ALL SIXTY_FOUR(1) SIXTY_FOUR(2) SIXTY_FOUR(3) SIXTEEN(4)
#define X(n) static _Thread_local int t_many##n = 1;
ALL
#undef X

/* Adds one to each variable and answers their sum. */
static int touch_many(void) {
  int sum = 0;
#define X(n) sum += ++t_many##n;
  ALL
#undef X
  return sum;
}
// clang-format on

typedef struct {
  int* counter;
  int value;
  int aligned;
  int many;
} seen;

static void* look(void* argument) {
  seen* s = argument;
  s->counter = &t_counter;
  s->value = t_counter;
  t_counter += 10;
  s->aligned = (uintptr_t)t_aligned % 64 == 0 && t_aligned[0] == 0 && t_aligned[99] == 0;
  s->many = touch_many();
  return 0;
}

static void each_thread_has_its_own_objects(void) {
  t_counter = 99;
  seen first = {0}, second = {0};
  pthread_t a, b;
  EXPECT(pthread_create(&a, 0, look, &first) == 0 && pthread_join(a, 0) == 0);
  EXPECT(pthread_create(&b, 0, look, &second) == 0 && pthread_join(b, 0) == 0);
  EXPECT(first.value == 5 && second.value == 5);
  EXPECT(first.counter != &t_counter && t_counter == 99);
  EXPECT(first.aligned);
  EXPECT(first.many == 208 * 2 && second.many == 208 * 2);
  EXPECT(touch_many() == 208 * 2);
  EXPECT(touch_many() == 208 * 3);
}

static pthread_key_t g_later;
static int g_read_at_exit;

static void later_destructor(void* value) {
  (void)value;
  g_read_at_exit = t_counter;
}

static void* sets_later(void* argument) {
  (void)argument;
  t_counter = 77;
  pthread_setspecific(g_later, (void*)1);
  return 0;
}

/* The variables' key was made first, so its destructor runs first in each
 * pass; the thread's objects must outlive it for the later destructor. */
static void later_destructors_still_read_the_object(void) {
  EXPECT(pthread_key_create(&g_later, later_destructor) == 0);
  pthread_t t;
  EXPECT(pthread_create(&t, 0, sets_later, 0) == 0 && pthread_join(t, 0) == 0);
  EXPECT(g_read_at_exit == 77);
}

typedef struct {
  int calls;
  int answer;
  char const* name;
  int holds_this_code;
} modules;

static int each_module(struct dl_phdr_info* info, size_t size, void* data) {
  modules* m = data;
  ++m->calls;
  m->name = info->dlpi_name;
  if (size < sizeof *info) return -1;
  /* The bias puts this function inside one of the executable segments. */
  uintptr_t const here = (uintptr_t)&each_module;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    ElfW(Phdr) const* h = &info->dlpi_phdr[i];
    if (h->p_type == PT_LOAD && (h->p_flags & PF_X) && here >= info->dlpi_addr + h->p_vaddr &&
        here < info->dlpi_addr + h->p_vaddr + h->p_memsz)
      m->holds_this_code = 1;
  }
  return m->answer;
}

static void the_image_reports_itself(void) {
  modules m = {0, 0, 0, 0};
  EXPECT(dl_iterate_phdr(each_module, &m) == 0);
  EXPECT(m.calls == 1 && m.name && m.name[0] == 0 && m.holds_this_code);
  modules five = {0, 5, 0, 0};
  EXPECT(dl_iterate_phdr(each_module, &five) == 5 && five.calls == 1);
}

static check const g_tls[] = {
    {"each_thread_has_its_own_objects", each_thread_has_its_own_objects},
    {"later_destructors_still_read_the_object", later_destructors_still_read_the_object},
    {"the_image_reports_itself", the_image_reports_itself},
};
CONFORMANCE_AREA(tls, g_tls)
