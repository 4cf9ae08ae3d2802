/* Prints the path the runtime gives as its image's, then every argument
 * from argument 0 on, one a line, and ends with 5. */
#include "image.h"

static void say_text(int64_t length, char const* buffer, uint64_t capacity) {
  if (length >= 0 && (uint64_t)length <= capacity) qrv_stream_write(qrv_stdout(), buffer, (uint64_t)length);
  say("\n");
}

int qv_main(void) {
  char buffer[1024];
  say_text(qrv_env_image(buffer, sizeof buffer), buffer, sizeof buffer);
  for (uint64_t i = 0; i < qrv_env_arg_count(); ++i)
    say_text(qrv_env_arg(i, buffer, sizeof buffer), buffer, sizeof buffer);
  return 5;
}
