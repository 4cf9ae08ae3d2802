// The boot value, the bases and stems it gives, the boot's placement
// copies and the prefetch mode.
#include "runner/image/placement.h"

#include "runner/image/run.h"
#include "runner/image/snapshot.h"
#include "runner/image/text.h"

namespace runner {

namespace {

// The variable's value is exactly text (read into at most capacity bytes).
bool variable_is(char const* name, char const* text, uint64_t capacity) {
  // The extra byte leaves room for the terminator written at value[length] below, even when the
  // value fills all 16 bytes; a text longer than 16 bytes is outside what this can compare.
  char value[17];
  if (capacity > sizeof value - 1) capacity = sizeof value - 1;
  int64_t length = qrv_env_var(name, text_length(name), value, capacity);
  if (length < 0 || static_cast<uint64_t>(length) != text_length(text)) return false;
  value[length] = 0;
  return text_equal(value, text);
}

// Passes a placement choice and its size to the platform's decision callback; without a platform
// or callback it does nothing, so callers need no test of their own.
void decide(RunnerState* state, char const* text, uint64_t value) {
  if (state->platform != nullptr && state->platform->decision != nullptr)
    state->platform->decision("placement", text, value);
}

// The decimal number at text (0 without digits); text moves past it.
uint64_t decimal(char const** text) {
  uint64_t value = 0;
  char const* p = *text;
  while (*p >= '0' && *p <= '9') {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    // A number that would overflow becomes UINT64_MAX and stays there for any further digits.
    // Wrapping instead could turn a damaged boot time into a small, plausible one.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    ++p;
  }
  *text = p;
  return value;
}

// A new boot: the previous boot's prepared copies, snapshots, status
// notes, digests and stamps go, and the temporary files of writes it left
// unfinished; only names the runner gives its files, so that nothing else
// in the folder is touched.
void clear_boot_folder(qrv_dir directory, uint64_t boot_time) {
  uint64_t listing = 0;
  if (qrv_fs_list_begin(directory, &listing) == QRV_OK) {
    char name[257];
    while (listing != 0) {
      uint64_t length = 0;
      int32_t kind = 0;
      if (qrv_fs_list_next(directory, &listing, name, 256, &length, &kind) != QRV_OK) break;
      // A handle of 0 after the call means the listing has ended, so that round is not treated as
      // an entry and the loop stops at its condition.
      if (listing == 0 || length == 0 || length > 256) continue;
      name[length] = 0;
      if (boot_file_name(name, length)) qrv_fs_remove(directory, name, length);
    }
  }
  sweep_cache_dir(directory, {0, 0, boot_time, nullptr, per_boot_name});
}

// Wall time less monotonic time gives nearly the same result at each start of one boot, but not
// exactly: the two clocks are read one after the other and the wall clock can be adjusted. Hence
// boot_value_of compares with a tolerance. A wall clock behind the monotonic one gives 0.
uint64_t boot_time_now() {
  uint64_t wall = qrv_time_wall(), monotonic = qrv_time_monotonic();
  return wall > monotonic ? wall - monotonic : 0;
}

void release_prepared_copy(RunnerState* state) { release_image_file(&state->prepared_file); }

}  // namespace

uint32_t prefetch_mode() {
  if (variable_is("QVRUN_PREFETCH", "0", 8)) return PREFETCH_NOTHING;
  if (variable_is("QVRUN_PREFETCH", "touch", 8)) return PREFETCH_TOUCHED;
  if (variable_is("QVRUN_PREFETCH", "all", 8)) return PREFETCH_ALL;
  int32_t resources = qrv_env_resources();
  if (resources == QRV_RESOURCES_PERFORMANCE) return PREFETCH_ALL;
  if (resources == QRV_RESOURCES_ECONOMY) return PREFETCH_NOTHING;
  qrv_memory_info_record memory{};
  memory.size = sizeof memory;
  // Below 15 percent available memory nothing is read ahead: with 16 GiB in total and 2 GiB
  // available, 200 < 240 holds. The two bounds keep the products within 64 bits, and an available
  // amount too large to multiply counts as plenty. If the figures cannot be had, the touched pages
  // are still read.
  if (qrv_memory_info(&memory) == QRV_OK && (memory.valid & 3) == 3 && memory.total <= UINT64_MAX / 15 &&
      (memory.available > UINT64_MAX / 100 ? false : memory.available * 100 < memory.total * 15))
    return PREFETCH_NOTHING;
  return PREFETCH_TOUCHED;
}

char const* prefetch_text(uint32_t mode) {
  if (mode == PREFETCH_TOUCHED) return "the touched pages";
  if (mode == PREFETCH_ALL) return "the touched pages and the data";
  return "nothing";
}

// Twelve bits of the identity choose a 4 GiB step and the boot value shifts it. With identity
// bytes 0x34 and 0x12, k is 0x234, and a value of 0x50000 gives the base 0x123400050000.
// PLACEMENT_WINDOW and PLACEMENT_SPAN are multiples of 64 KiB, so a value that is one gives a base
// that is one too, as placement_copy_write requires.
uint64_t boot_base(uint64_t value, uint8_t const* identity) {
  uint64_t k = identity[0] + 256 * (identity[1] % 16);
  return PLACEMENT_WINDOW + ((k << 32) + value) % PLACEMENT_SPAN;
}

// The stem is 32 hex digits of identity, a dash and the base. With the base in the name, a copy
// relocated for another base is not looked up by mistake. The record's identity and base must be
// set first.
void placement_stem(PlacementRecord* record) {
  char identity[33], base[17];
  hex_digits(record->identity, 16, identity);
  hex_word(record->base, base);
  text_compose(record->stem, sizeof record->stem, identity, "-", base);
}

bool boot_value_of(char const* file, uint64_t boot_time, uint64_t* value) {
  char const* p = file;
  uint64_t held = decimal(&p);
  if (*p == ' ') ++p;
  uint64_t recorded = decimal(&p);
  // These are the limits of what boot_placement draws: 28 random bits shifted left by 16 give a
  // multiple of 65536 below 2^44.
  bool sound = held % IMAGE_PAGE == 0 && held < (uint64_t{1} << 44);
  // The larger time comes first, since an unsigned difference would otherwise wrap. Times of
  // 5000000000 and 6500000000 are 1500000000 apart and count as one boot.
  uint64_t apart = recorded > boot_time ? recorded - boot_time : boot_time - recorded;
  if (!sound || apart > SAME_BOOT) return false;
  *value = held;
  return true;
}

bool boot_placement(RunnerState* state, uint8_t const* bytes, uint64_t size, PlacementRecord* record) {
  if (variable_is("QVRUN_PLACE", "0", 16) || variable_is("QVRUN_PLACE", "sealed", 16)) return false;
  if (state->platform == nullptr || state->platform->host.reserve_at == nullptr) return false;
  uint64_t sealed = 0;
  uint32_t count = 0;
  // An image without usable placement facts is turned down here, before its identity is computed
  // or a folder is opened.
  if (!placement_note_facts(bytes, size, &sealed, &count) || count == 0) return false;
  if (!image_identity(state, bytes, size, record)) return false;
  if (!placed_cache_dir(record)) return false;
  uint64_t const boot_time = boot_time_now();
  char file[128];
  int64_t read = read_small_file(record->directory, "boot", file, sizeof file);
  uint64_t value = 0;
  // A "boot" file changed since it was written is as good as damaged.
  bool kept =
      read > 0 &&
      checked_content(record->directory, "boot", reinterpret_cast<uint8_t const*>(file), static_cast<uint64_t>(read)) &&
      boot_value_of(file, boot_time, &value);
  if (!kept) {
    uint8_t random[8];
    // A "boot" the runner did not write is someone's file: the folder is
    // then not the runner's to clear.
    bool const ours = replaceable_checked_file(record->directory, "boot");
    if (!ours && read >= 0) say_not_used(record->directory, "boot", "was not written by this program");
    if (!ours || qrv_random_fill(random, sizeof random) != QRV_OK) {
      // Failure after placed_cache_dir must give up the folder, but only when the record owns the
      // handle; clearing owned prevents a second close.
      if (record->owned) qrv_fs_close_dir(record->directory);
      record->owned = 0;
      return false;
    }
    uint64_t drawn = 0;
    for (int i = 0; i < 8; ++i) drawn |= static_cast<uint64_t>(random[i]) << (8 * i);
    value = (drawn & 0xFFFFFFF) << 16;
    // Clearing comes before the new boot file is written. Were the order reversed, a start that
    // stopped in between would leave a valid boot file, and later starts would take the kept path
    // and never clear the old copies.
    clear_boot_folder(record->directory, boot_time);
    char line[64];
    TextBuffer text = text_start(line, sizeof line);
    text_add_decimal(&text, value);
    text_add(&text, " ");
    text_add_decimal(&text, boot_time);
    text_add(&text, "\n");
    write_checked_file(record->directory, "boot", line, text.length);
  }
  record->base = boot_base(value, record->identity);
  placement_stem(record);
  return true;
}

// Tries the boot's file first, then builds the copy in memory and either keeps it there or writes
// it out and opens it. The record must come from a successful boot_placement, which supplies the
// base, stem and folder.
bool placement_segments(RunnerState* state, uint8_t const* bytes, uint64_t size, PlacementRecord* record) {
  PreparedDescriptor descriptor;
  if (cache_file_open(state, *record, ".qvseg", &descriptor, is_placement_copy)) {
    decide(state, "the boot's prepared copy", state->prepared_file.size);
    return true;
  }
  char message[LOADER_MESSAGE];
  // With a null output this call only measures; the second call fills a block of exactly that
  // length, and a different result means the copy is unusable.
  uint64_t length = placement_copy_write(bytes, size, record->base, record->identity, nullptr, 0, message);
  if (length == 0) return false;
  auto* block = reinterpret_cast<uint8_t*>(qrv_alloc(length, 16));
  if (block == nullptr) return false;
  if (placement_copy_write(bytes, size, record->base, record->identity, block, length, message) != length) {
    qrv_free(block, length, 16);
    return false;
  }
  int32_t resources = qrv_env_resources();
  uint64_t total = 0, free_bytes = 0;
  // Free space matters only when the resource class is neither performance nor economy; then less
  // than 1 GiB free keeps the copy in memory.
  bool short_of_space = resources != QRV_RESOURCES_PERFORMANCE && resources != QRV_RESOURCES_ECONOMY &&
                        (qrv_fs_props(record->directory) & 0x40) != 0 &&
                        qrv_fs_capacity(record->directory, &total, &free_bytes) == QRV_OK &&
                        free_bytes < (uint64_t{1} << 30);
  if (resources == QRV_RESOURCES_ECONOMY || short_of_space) {
    release_prepared_copy(state);
    // The state takes over the block here, so this path does not free it. The previous file is
    // released first because the assignment overwrites its record.
    state->prepared_file = {block, length, length, 0, 0};
    decide(state, "computed for this start", length);
    return true;
  }
  char name[CACHE_NAME];
  cache_file_name(record, ".qvseg", name);
  bool written = write_checked_file(record->directory, name, block, length);
  qrv_free(block, length, 16);
  if (!written) return false;
  decide(state, "prepared for this boot", length);
  // The new file is opened through the same check as an existing one, so the first start of a boot
  // and later ones load the copy in the same way.
  return cache_file_open(state, *record, ".qvseg", &descriptor, is_placement_copy);
}

}  // namespace runner
