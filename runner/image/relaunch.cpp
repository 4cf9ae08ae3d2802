// The relaunch of the runner with QVRUN_SNAPSHOT set.
#include "runner/image/relaunch.h"

#include "runner/image/sources.h"
#include "runner/image/text.h"

namespace runner {

namespace {

// Starts the running program again as a child process with its own arguments and environment, one
// variable replaced by the requested mode. Arguments are copied first into a fixed text pool, then
// the environment, and the directories this process was given are gathered as grants before the
// spawn. The pool and the arrays pointing into it are static and reused by each call, so two
// relaunches must not overlap.
constexpr uint64_t POOL = 0x10000;
constexpr uint32_t MAX_ARGUMENTS = 256;
constexpr uint32_t MAX_VARIABLES = 256;

struct Pool {
  char bytes[POOL];
  uint64_t used;
  // Adds the parts as one NUL-terminated text; its start, or null when it
  // does not fit.
  char const* add(char const* a, uint64_t a_length, char const* b, uint64_t b_length) {
    // Each length is tested alone first so that the sum cannot wrap. The 1 is for the terminator:
    // "make" after the 15 bytes of "QVRUN_SNAPSHOT=" uses 20 bytes.
    if (a_length > POOL || b_length > POOL || used + a_length + b_length + 1 > POOL) return nullptr;
    char* at = bytes + used;
    for (uint64_t i = 0; i < a_length; ++i) at[i] = a[i];
    for (uint64_t i = 0; i < b_length; ++i) at[a_length + i] = b[i];
    at[a_length + b_length] = 0;
    used += a_length + b_length + 1;
    return at;
  }
};

// The entries in arguments and variables point into this pool, so resetting used makes those of
// the previous relaunch stale.
Pool pool;
char const* arguments[MAX_ARGUMENTS];
uint64_t argument_lengths[MAX_ARGUMENTS];
char const* variables[MAX_VARIABLES + 1];
uint64_t variable_lengths[MAX_VARIABLES + 1];
qrv_grant grants[QRV_SPAWN_MAX_GRANTS];
char grant_names[QRV_SPAWN_MAX_GRANTS][1024];

char const SNAPSHOT_VARIABLE[] = "QVRUN_SNAPSHOT";

// The environment but QVRUN_SNAPSHOT, then QVRUN_SNAPSHOT=<mode>.
uint64_t take_environment(char const* mode) {
  uint64_t taken = 0;
  uint64_t count = qrv_env_var_count();
  char name[256];
  char value[POOL];
  // Stopping one short of MAX_VARIABLES keeps a slot for the mode entry added after the loop.
  for (uint64_t i = 0; i < count && taken < MAX_VARIABLES - 1; ++i) {
    int64_t name_length = qrv_env_var_at(i, name, sizeof name - 1);
    if (name_length < 1 || name_length > 254) continue;
    // The terminator's place is taken by '=', so that name and separator go into the pool as one
    // piece; name is from here on used only with its length or as a prefix.
    name[name_length] = '=';
    // The inherited value is dropped, or the child would see the variable twice and might act on
    // the old mode.
    if (name_length == 14 && text_starts_with(name, SNAPSHOT_VARIABLE) && name[14] == '=') continue;
    int64_t value_length = qrv_env_var(name, static_cast<uint64_t>(name_length), value, sizeof value);
    if (value_length < 0) continue;
    // The 2 covers '=' and the terminator. As the name has at least one byte, this also rejects a
    // value length beyond the value buffer before add copies from it.
    if (pool.used + static_cast<uint64_t>(name_length + value_length) > POOL - 2) continue;
    char const* entry =
        pool.add(name, static_cast<uint64_t>(name_length) + 1, value, static_cast<uint64_t>(value_length));
    if (entry == nullptr) continue;
    variables[taken] = entry;
    variable_lengths[taken++] = static_cast<uint64_t>(name_length + 1 + value_length);
  }
  uint64_t mode_length = text_length(mode);
  if (mode_length > 16) mode_length = 16;
  char const* entry = pool.add("QVRUN_SNAPSHOT=", 15, mode, mode_length);
  // Other variables are left out when they do not fit, but without this one the child would not
  // know its mode, so the relaunch fails. UINT64_MAX cannot be mistaken for a count.
  if (entry == nullptr) return UINT64_MAX;
  variables[taken] = entry;
  variable_lengths[taken++] = 15 + mode_length;
  return taken;
}

// This process's preopened directories, under their names, as the child's
// grants: the maker may reach what this runner may reach, and no more.
uint64_t take_grants() {
  uint64_t count = qrv_fs_preopen_count();
  uint64_t taken = 0;
  for (uint64_t i = 0; i < count && taken < QRV_SPAWN_MAX_GRANTS; ++i) {
    qrv_dir handle = 0;
    uint64_t length = 0;
    // The name is read straight into the next free slot; taken advances only for a usable entry,
    // so a rejected one is overwritten by the next.
    if (qrv_fs_preopen(i, &handle, grant_names[taken], sizeof grant_names[taken], &length) != QRV_OK) continue;
    if (length == 0 || length >= sizeof grant_names[taken]) continue;
    grants[taken] = {handle, grant_names[taken], length};
    ++taken;
  }
  return taken;
}

}  // namespace

// Comparing lengths first rejects values that merely begin with text. The text may have at most 16
// bytes, as the buffer holds that many and a terminator.
bool variable_is(char const* name, char const* text) {
  char value[17];
  int64_t length = qrv_env_var(name, text_length(name), value, sizeof value - 1);
  if (length < 0 || static_cast<uint64_t>(length) != text_length(text)) return false;
  value[length] = 0;
  return text_equal(value, text);
}

bool snapshot_mode_is(char const* text) { return variable_is(SNAPSHOT_VARIABLE, text); }

bool relaunch_for_snapshot(RelaunchSource const& source, char const* mode, qrv_process* child) {
  // Everything from an earlier relaunch is discarded here, before the first add.
  pool.used = 0;
  char program[1024];
  if (source.program_path == nullptr) return false;
  int64_t length = source.program_path(program, sizeof program - 1);
  if (length < 1 || length > 1023) return false;
  program[length] = 0;
  qrv_dir program_directory = 0;
  char const* program_name = nullptr;
  if (!resolve_preopened_path(program, &program_directory, &program_name)) return false;
  qrv_dir working = 0;
  // The child works in the first preopened directory; a process without one cannot relaunch.
  if (qrv_fs_preopen(0, &working, nullptr, 0, nullptr) != QRV_OK) return false;

  if (source.argument_count < 1 || source.argument_count > static_cast<int32_t>(MAX_ARGUMENTS)) return false;
  // Arguments go in before the environment and must all fit, since leaving one out would change
  // what the child does. The environment gets the room that remains.
  for (int32_t i = 0; i < source.argument_count; ++i) {
    uint64_t n = text_length(source.arguments[i]);
    char const* copy = pool.add(source.arguments[i], n, nullptr, 0);
    if (copy == nullptr) return false;
    arguments[i] = copy;
    argument_lengths[i] = n;
  }
  uint64_t variable_count = take_environment(mode);
  if (variable_count == UINT64_MAX) return false;

  qrv_spawn_options options{};
  options.program_directory = program_directory;
  options.working_directory = working;
  options.grant_count = take_grants();
  options.grants = options.grant_count != 0 ? grants : nullptr;
  // A process with null streams passes that on, so the child gets null input, output and error as
  // well.
  if (qrv_process_props() & QRV_PROCESS_NULL_STREAMS)
    options.flags = QRV_SPAWN_NULL_STDIN | QRV_SPAWN_NULL_STDOUT | QRV_SPAWN_NULL_STDERR;
  qrv_process process = 0;
  qrv_status status = qrv_process_spawn(&options, program_name, text_length(program_name), arguments, argument_lengths,
                                        static_cast<uint64_t>(source.argument_count), variables, variable_lengths,
                                        variable_count, nullptr, &process);
  // The caller's handle is set only after a successful spawn and is left untouched by every
  // failure.
  if (status != QRV_OK) return false;
  *child = process;
  return true;
}

}  // namespace runner
