/* The image's entry and the blocks it hands to main: the arguments and the
 * environment, copied once from the runtime into the library's own vectors
 * (their strings from qrv_alloc, never freed). */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libc.h"
#include "runtime/port/qvs_internal.h"
#include "runtime/port/qvs_path.h"
#include "runtime/port/qvs_thread.h"

int main(int argc, char** argv, char** envp);
void __stdio_exit(void);

#define ARGUMENTS 255
#define VARIABLES 511

static char* g_argv_store[ARGUMENTS + 1];
static int g_argc;
static char* g_envp_store[VARIABLES + 1];

int __qvs_argc(void) { return g_argc; }
char** __qvs_argv(void) { return g_argv_store; }

static char* take(uint64_t size) { return (char*)(uintptr_t)qrv_alloc(size, 1); }
static void give_back(char* block, uint64_t size) { qrv_free(block, size, 1); }

/* A failed or changed answer ends the copy early: the program sees fewer
 * arguments, never an error. */
static void qvs_take_args(void) {
  g_argc = 0;
  uint64_t const n = qrv_env_arg_count();
  for (uint64_t i = 0; i < n && g_argc < ARGUMENTS; ++i) {
    int64_t const length = qrv_env_arg(i, 0, 0);
    if (length < 0) break;
    char* const text = take((uint64_t)length + 1);
    if (text == 0) break;
    if (qrv_env_arg(i, text, (uint64_t)length) != length) {
      give_back(text, (uint64_t)length + 1);
      break;
    }
    text[length] = 0;
    g_argv_store[g_argc++] = text;
  }
  g_argv_store[g_argc] = 0;
  static char empty[1];
  __progname_full = g_argc > 0 ? g_argv_store[0] : empty;
  __progname = __progname_full;
  for (char* c = __progname_full; *c != 0; ++c)
    if (*c == '/') __progname = c + 1;
}

/* One NAME=VALUE entry for variable i, or null when the copy must stop. A
 * variable whose value vanished between the calls gets an empty value. */
static char* take_variable(uint64_t i, int* stop) {
  int64_t const name_length = qrv_env_var_at(i, 0, 0);
  if (name_length < 0) return *stop = 1, (char*)0;
  char* const name = take((uint64_t)name_length + 1);
  if (name == 0) return *stop = 1, (char*)0;
  char* entry = 0;
  if (qrv_env_var_at(i, name, (uint64_t)name_length) != name_length) {
    *stop = 1;
  } else {
    int64_t value_length = qrv_env_var(name, (uint64_t)name_length, 0, 0);
    if (value_length < 0) value_length = 0;
    uint64_t const size = (uint64_t)name_length + (uint64_t)value_length + 2;
    entry = take(size);
    if (entry == 0) {
      *stop = 1;
    } else {
      for (int64_t k = 0; k < name_length; ++k) entry[k] = name[k];
      entry[name_length] = '=';
      char* const value = entry + name_length + 1;
      int64_t got = 0;
      if (value_length > 0) {
        got = qrv_env_var(name, (uint64_t)name_length, value, (uint64_t)value_length);
        if (got != value_length) got = 0;
      }
      value[got] = 0;
    }
  }
  give_back(name, (uint64_t)name_length + 1);
  return entry;
}

/* The value of the entry NAME=..., or null. */
static char const* value_of(int count, char const* name) {
  uint64_t const n = strlen(name);
  for (int i = 0; i < count; ++i)
    if (strncmp(g_envp_store[i], name, n) == 0 && g_envp_store[i][n] == '=') return g_envp_store[i] + n + 1;
  return 0;
}

static int windows_folder(char const* text) {
  return qvs_is_drive_path(text) || ((text[0] == '/' || text[0] == '\\') && (text[1] == '/' || text[1] == '\\'));
}

static int on_windows(void) {
  char system[8];
  return qrv_env_system(system, sizeof system) == 7 && memcmp(system, "windows", 7) == 0;
}

/* Under Windows a TMPDIR of Unix form (Wine passes the host's on, an MSYS2
 * shell sets one) names no folder an image can reach, and programs of Unix
 * habits ask TMPDIR first (LLVM's support library for its preamble files):
 * the runtime's own temporary folder, TMP's or else TEMP's, takes its place
 * when that one has Windows form. */
static void take_windows_temp(int count) {
  int at = -1;
  for (int i = 0; i < count && at < 0; ++i)
    if (strncmp(g_envp_store[i], "TMPDIR=", 7) == 0) at = i;
  if (at < 0 || windows_folder(g_envp_store[at] + 7) || !on_windows()) return;
  char const* folder = value_of(count, "TMP");
  if (folder == 0 || !windows_folder(folder)) folder = value_of(count, "TEMP");
  if (folder == 0 || !windows_folder(folder)) return;
  uint64_t const length = strlen(folder);
  char* const entry = take(length + 8);
  if (entry == 0) return;
  memcpy(entry, "TMPDIR=", 7);
  memcpy(entry + 7, folder, length + 1);
  give_back(g_envp_store[at], strlen(g_envp_store[at]) + 1);
  g_envp_store[at] = entry;
}

void __qvs_init_env(void) {
  qvs_take_args();
  uint64_t const n = qrv_env_var_count();
  int count = 0;
  int stop = 0;
  for (uint64_t i = 0; i < n && count < VARIABLES; ++i) {
    char* const entry = take_variable(i, &stop);
    if (entry == 0) break;
    g_envp_store[count++] = entry;
  }
  g_envp_store[count] = 0;
  take_windows_temp(count);
  __environ = g_envp_store;
}

/* The ELF entry: the runner takes the result as the exit status and runs
 * the finaliser array afterwards; the process is not ended here. */
int qv_main(void) {
  __qvs_libc_init();
  int const r = main(__qvs_argc(), __qvs_argv(), __environ);
  __funcs_on_exit();
  __stdio_exit();
  __qvs_reap_threads();
  return r;
}
