/* Stands in for the clangd image under a runner: answers just enough LSP
 * (initialize, hover, shutdown, exit) over Content-Length frames, and its
 * hover tells what the image was given: its arguments, its preopened
 * directories and, for each argument --probe-read=PATH or --probe-write=PATH,
 * whether that file could be opened for reading or created. With
 * --check=FILE it only reads the file, says so on standard error and ends
 * (0 when it could read it), as clangd's check does. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int qvs_preopen_count(void);
int qvs_preopen(int i, uint64_t* handle, char const** name, uint64_t* length);

/* main sets both before it serves any frame, since describe reads the arguments from here. */
static int g_argc;
static char** g_argv;

typedef struct {
  char* data;
  size_t size;
  size_t capacity;
} text;

/* Appends n bytes and keeps a terminating zero that size does not count, hence the + 1 in the
   capacity test. With 4090 bytes held, adding 10 needs 4101, so the capacity doubles from 4096 to
   8192. A zeroed text is a valid empty one, as realloc of NULL allocates. */
static void add(text* t, char const* bytes, size_t n) {
  if (t->size + n + 1 > t->capacity) {
    size_t capacity = t->capacity == 0 ? 4096 : t->capacity;
    while (t->size + n + 1 > capacity) capacity *= 2;
    t->data = realloc(t->data, capacity);
    if (t->data == NULL) exit(3);
    t->capacity = capacity;
  }
  memcpy(t->data + t->size, bytes, n);
  t->size += n;
  t->data[t->size] = 0;
}

static void add_text(text* t, char const* s) { add(t, s, strlen(s)); }

/* A JSON string's contents. */
static void add_escaped(text* t, char const* s) {
  for (; *s != 0; ++s) {
    /* Through a signed char, bytes from 0x80 up would be negative and be taken for control
       characters; as unsigned they pass unchanged, which keeps UTF-8 whole. */
    unsigned char const c = (unsigned char)*s;
    if (c == '"' || c == '\\') {
      char const pair[2] = {'\\', (char)c};
      add(t, pair, 2);
    } else if (c < 0x20) {
      char code[8];
      snprintf(code, sizeof code, "\\u%04x", c);
      add_text(t, code);
    } else {
      add(t, (char const*)&c, 1);
    }
  }
}

/* A pipe may deliver less than was asked for, so this reads on until n bytes are there. The end of
   the input or an error before that gives 0. */
static int read_exactly(char* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t const r = read(0, buffer + got, n - got);
    if (r <= 0) return 0;
    got += (size_t)r;
  }
  return 1;
}

/* One frame's body, or NULL at the end of the input. */
static char* read_frame(void) {
  char header[1024];
  size_t used = 0;
  /* The header is read a byte at a time so that nothing of the body is consumed with it. The test
     on used keeps the comparison from looking before the buffer's start. */
  while (used < 4 || memcmp(header + used - 4, "\r\n\r\n", 4) != 0) {
    if (used + 1 >= sizeof header || !read_exactly(header + used, 1)) return NULL;
    ++used;
  }
  header[used] = 0;
  char const* length = strstr(header, "Content-Length:");
  if (length == NULL) return NULL;
  /* 15 is the length of "Content-Length:"; strtoul skips the space after it and stops at the
     carriage return. */
  size_t const size = strtoul(length + 15, NULL, 10);
  char* body = malloc(size + 1);
  if (body == NULL || !read_exactly(body, size)) return NULL;
  body[size] = 0;
  return body;
}

/* The announced length is the body's bytes without the terminating zero. A write that fails or
   falls short ends the process, as the stream would then be out of step with its frames. */
static void send_body(text const* body) {
  char header[64];
  int const n = snprintf(header, sizeof header, "Content-Length: %zu\r\n\r\n", body->size);
  if (write(1, header, (size_t)n) != n || write(1, body->data, body->size) != (ssize_t)body->size) exit(4);
}

/* Past one JSON value starting at p. */
static char const* skip_value(char const* p) {
  int depth = 0;
  for (; *p != 0; ++p) {
    if (*p == '"') {
      /* A string is passed over whole, so brackets and commas inside it do not count; a backslash
         takes the next character with it, so \" does not end the string. */
      for (++p; *p != 0 && *p != '"'; ++p)
        if (*p == '\\' && p[1] != 0) ++p;
      if (*p == 0) return p;
      if (depth == 0) return p + 1;
    } else if (*p == '{' || *p == '[') {
      ++depth;
    } else if (*p == '}' || *p == ']') {
      if (depth == 0) return p;
      if (--depth == 0) return p + 1;
    } else if (depth == 0 && (*p == ',')) {
      /* A number or a word such as null has no end mark of its own: it runs up to the comma or the
         enclosing closing bracket, which is left for the caller. */
      return p;
    }
  }
  return p;
}

/* The top-level "id" (as written) and "method" (its string's contents) of a
 * message; either stays empty when absent. */
static void read_message(char const* body, char* id, size_t id_size, char* method, size_t method_size) {
  id[0] = 0;
  method[0] = 0;
  char const* p = strchr(body, '{');
  if (p == NULL) return;
  ++p;
  while (*p != 0) {
    while (*p == ' ' || *p == ',' || *p == '\n' || *p == '\r' || *p == '\t') ++p;
    /* The object's closing brace is no quote, so the loop normally ends here. */
    if (*p != '"') return;
    char const* key = p + 1;
    char const* end = skip_value(p);
    /* The end lies past the closing quote: for "id" it is 3 beyond key, which gives 2. */
    size_t const key_size = (size_t)(end - key - 1);
    p = end;
    while (*p == ' ' || *p == ':') ++p;
    char const* value = p;
    p = skip_value(p);
    size_t const value_size = (size_t)(p - value);
    /* Nested values are skipped whole, so an "id" inside params is never taken. A string id keeps
       its quotes and can go into the reply unchanged. */
    if (key_size == 2 && memcmp(key, "id", 2) == 0 && value_size < id_size) {
      memcpy(id, value, value_size);
      id[value_size] = 0;
    } else if (key_size == 6 && memcmp(key, "method", 6) == 0 && value_size >= 2 && value_size - 2 < method_size) {
      memcpy(method, value + 1, value_size - 2);
      method[value_size - 2] = 0;
    }
  }
}

static void add_line(text* t, char const* first, char const* second) {
  add_escaped(t, first);
  add_escaped(t, second);
  /* Adds a backslash and an n, not a line break, because the text lands inside a JSON string. */
  add_text(t, "\\n");
}

static void describe(text* t) {
  for (int i = 0; i < g_argc; ++i) add_line(t, i == 0 ? "image " : "argument ", g_argv[i]);
  int const count = qvs_preopen_count();
  for (int i = 0; i < count; ++i) {
    char const* name = NULL;
    if (qvs_preopen(i, NULL, &name, NULL) == 0 && name != NULL) add_line(t, "preopen ", name);
  }
  for (int i = 1; i < g_argc; ++i) {
    char const* arg = g_argv[i];
    int const reading = strncmp(arg, "--probe-read=", 13) == 0;
    int const writing = strncmp(arg, "--probe-write=", 14) == 0;
    if (!reading && !writing) continue;
    char const* path = arg + (reading ? 13 : 14);
    /* A write probe really creates the file, or empties one that exists, and does so again on each
       hover. */
    int const fd = reading ? open(path, O_RDONLY) : open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char outcome[128];
    if (fd >= 0) {
      close(fd);
      snprintf(outcome, sizeof outcome, "%s ", reading ? "read" : "wrote");
    } else {
      snprintf(outcome, sizeof outcome, "refused (%s) ", strerror(errno));
    }
    add_line(t, outcome, path);
  }
}

int main(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  /* Arguments are taken in order, so the first --version or --check= decides; others are left for
     describe to report. */
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("engine stand-in clangd version 0.0.0-stand-in\n");
      return 0;
    }
    if (strncmp(argv[i], "--check=", 8) == 0) {
      char const* file = argv[i] + 8;
      int const fd = open(file, O_RDONLY);
      if (fd < 0) {
        fprintf(stderr, "engine stand-in could not read %s (%s)\n", file, strerror(errno));
        return 1;
      }
      close(fd);
      fprintf(stderr, "engine stand-in checked %s\n", file);
      return 0;
    }
  }
  for (;;) {
    char* body = read_frame();
    if (body == NULL) return 0;
    char id[64], method[128];
    read_message(body, id, sizeof id, method, sizeof method);
    free(body);
    /* A message without an id is a notification and gets no reply; only "exit" has an effect. */
    if (id[0] == 0) {
      if (strcmp(method, "exit") == 0) return 0;
      continue;
    }
    if (method[0] == 0) continue; /* a reply to a request of ours: none are sent */
    text reply = {0};
    add_text(&reply, "{\"jsonrpc\":\"2.0\",\"id\":");
    add_text(&reply, id);
    add_text(&reply, ",\"result\":");
    if (strcmp(method, "initialize") == 0) {
      add_text(&reply, "{\"capabilities\":{\"hoverProvider\":true},\"serverInfo\":{\"name\":\"engine stand-in\"}}");
    } else if (strcmp(method, "textDocument/hover") == 0) {
      add_text(&reply, "{\"contents\":{\"kind\":\"markdown\",\"value\":\"");
      /* The lines go between the quotes opened above and closed below, so describe must add only
         escaped text. */
      describe(&reply);
      add_text(&reply, "\"}}");
    } else {
      /* "shutdown" is answered here like any unknown request, and the loop goes on until "exit" or
         the end of the input. */
      add_text(&reply, "null");
    }
    add_text(&reply, "}");
    send_body(&reply);
    free(reply.data);
  }
}
