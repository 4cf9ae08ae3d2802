// Making snapshots, their bound and their background start.
#include "runner/image/snapshot.h"

#include "runner/image/initialiser.h"
#include "runner/image/placement.h"
#include "runner/image/relaunch.h"
#include "runner/image/snapshot_parts.h"
#include "runner/image/text.h"
#include "runtime/interface/qrv.h"
#include "runtime/interface/snapshot.h"

#include <initializer_list>

namespace runner {

namespace {

constexpr uint64_t NAMED_VALUES_BLOCK = 0x10000;
constexpr uint64_t ONE_GIB = 0x40000000;
constexpr uint64_t NOTE_TEXT = 512;
constexpr uint32_t MAX_LISTED = 64;
constexpr uint64_t HOUR = 3600000000000ull;

// Where a refusal is noted: set once the making knows its folder and stem.
PlacementRecord const* noting = nullptr;
RunPlatform* making_platform = nullptr;

[[noreturn]] void end_making(int32_t status) {
  if (making_platform != nullptr) end_process(making_platform, status);
  qrv_exit(status);
  __builtin_trap();
}

bool write_note(qrv_dir directory, char const* stem_name, char const* text) {
  char name[CACHE_NAME];
  text_compose(name, sizeof name, stem_name, ".sealing", nullptr);
  return write_file_atomic(directory, name, text, text_length(text));
}

[[noreturn]] void refuse_from_mode(char const* text) { snapshot_refuse(text); }

void* arena_reserve_at(uint64_t address, uint64_t size, void* context) {
  auto const* host = static_cast<LoaderHost const*>(context);
  return host->reserve_at(address, size, host->context);
}

struct ProofWalk {
  BindingProof* proof;
  uint64_t capacity;
};

int count_binding(uint64_t, uint64_t, char const*, void* argument) {
  ++*static_cast<uint64_t*>(argument);
  return 0;
}

int record_binding(uint64_t slot, uint64_t value, char const* name, void* argument) {
  auto* walk = static_cast<ProofWalk*>(argument);
  if (walk->proof->count == walk->capacity) return 1;
  walk->proof->entries[walk->proof->count++] = {slot, value, name};
  return 0;
}

uint8_t const* block_bytes(uint64_t target, uint64_t, void*) { return reinterpret_cast<uint8_t const*>(target); }

BlockList gathered;
uint8_t named_block[NAMED_VALUES_BLOCK];

// The address of a defined dynamic symbol of that name relative to the
// image's base, read from the file; 0 when there is none.
uint64_t file_export(ElfImage const& view, char const* name) {
  uint8_t const* symbols = dynamic_symbols(view);
  uint64_t count = dynamic_symbol_count(view);
  char const* strings = nullptr;
  uint64_t strings_size = 0;
  if (symbols == nullptr || !dynamic_strings(view, &strings, &strings_size)) return 0;
  // A start reads two names among every symbol of a large image: each is
  // compared only as far as it agrees.
  for (uint64_t i = 1; i < count; ++i) {
    uint8_t const* entry = symbols + SYM_SIZE * i;
    uint8_t binding = entry[4] >> 4;
    if (load16(entry + 6) == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
    if (dynamic_name_is(strings, strings_size, load32(entry), name)) return load64(entry + 8);
  }
  return 0;
}

// A snapshot used after more than an hour gets the present time, so the
// least recently used order follows use without a write at every start.
void touch_snapshot(RunnerState* state, PlacementRecord const& record) {
  qrv_file_info info{};
  info.size = sizeof info;
  if (qrv_fs_file_info(state->prepared_file.handle, QRV_INFO_MODIFIED, &info) != QRV_OK ||
      (info.valid & QRV_INFO_MODIFIED) == 0)
    return;
  uint64_t now = qrv_time_wall();
  if (info.modified > UINT64_MAX - HOUR || info.modified + HOUR >= now) return;
  char name[CACHE_NAME];
  cache_file_name(&record, ".qvsnap", name);
  qrv_fs_set_modified_at(record.directory, name, text_length(name), now);
}

void decide(RunnerState* state, char const* text, uint64_t value) {
  if (state->platform->decision != nullptr) state->platform->decision("snapshot", text, value);
}

}  // namespace

bool is_snapshot_copy(PreparedDescriptor const& d) {
  return (d.flags & PREPARED_SNAPSHOT) != 0 && d.start_offset != 0 && d.record_offset != 0;
}

bool is_placement_copy(PreparedDescriptor const& d) { return d.flags == 0; }

bool cache_file_open(RunnerState* state, PlacementRecord const& record, char const* suffix,
                     PreparedDescriptor* descriptor, bool (*test)(PreparedDescriptor const&), bool* changed) {
  if (changed != nullptr) *changed = false;
  char name[CACHE_NAME];
  cache_file_name(&record, suffix, name);
  qrv_file file = 0;
  if (qrv_fs_open(record.directory, name, text_length(name), QRV_OPEN_READ, &file) != QRV_OK) return false;
  qrv_file_info info{};
  info.size = sizeof info;
  void* mapping = nullptr;
  if (!file_is_own(record.directory, name, file) || qrv_fs_file_info(file, QRV_INFO_SIZE, &info) != QRV_OK ||
      (info.valid & QRV_INFO_SIZE) == 0 || info.bytes == 0 ||
      qrv_map_file(file, 0, info.bytes, QRV_MAP_COPY, &mapping) != QRV_OK) {
    qrv_fs_close_file(file);
    return false;
  }
  auto const* bytes = static_cast<uint8_t const*>(mapping);
  // Bytes changed since the copy was made (a write over part of it, a
  // damaged disk) must never reach the loader.
  bool same = checked_file(record.directory, name, file, bytes, info.bytes);
  if (changed != nullptr) *changed = !same;
  if (same &&
      (prepared_copy_read(bytes, info.bytes, descriptor, nullptr, 0) != 0 || descriptor->image_base != record.base))
    same = false;
  for (int i = 0; i < 32 && same; ++i) same = descriptor->digest[i] == record.identity[i];
  if (!same || !test(*descriptor)) {
    qrv_map_release(mapping, info.bytes);
    qrv_fs_close_file(file);
    return false;
  }
  release_image_file(&state->prepared_file);
  state->prepared_file = {static_cast<uint8_t*>(mapping), info.bytes, 0, file, 1};
  return true;
}

bool snapshot_restore(RunnerState* state, PlacementRecord const& record, LoaderHost const* host, uint8_t const* bytes,
                      uint64_t size, char const* name, MappedImage** image, PreparedDescriptor* descriptor) {
  bool changed = false;
  if (!cache_file_open(state, record, ".qvsnap", descriptor, is_snapshot_copy, &changed)) {
    if (changed) {
      // Made again: without its note the next start claims the making.
      char file[CACHE_NAME];
      for (char const* suffix : {".qvsnap", ".sealing"}) {
        cache_file_name(&record, suffix, file);
        qrv_fs_remove(record.directory, file, text_length(file));
      }
      decide(state, "declined: its bytes are not those it was made with", 0);
    }
    return false;
  }
  if (descriptor->facts_hash != facts_hash(descriptor->facts_flags)) {
    release_image_file(&state->prepared_file);
    decide(state, "declined: the implementation's facts, or this start's answers, differ", 0);
    return false;
  }
  if (descriptor->named_values_length != 0 &&
      !named_values_check(state->prepared_file.data + descriptor->named_values_offset,
                          descriptor->named_values_length)) {
    release_image_file(&state->prepared_file);
    decide(state, "declined: a named value the initialisers read differs", 0);
    return false;
  }
  // Where the runner writes the record and what it calls come from the
  // image's own symbols; a copy that names other places is not this
  // image's.
  ElfImage view;
  char ignored[LOADER_MESSAGE];
  if (!elf_view(bytes, size, &view, ignored, sizeof ignored) ||
      file_export(view, QRV_SNAPSHOT_RECORD_NAME) != descriptor->record_offset ||
      file_export(view, QRV_SNAPSHOT_START_NAME) != descriptor->start_offset) {
    release_image_file(&state->prepared_file);
    decide(state, "declined: its record or its restart is not where the image's own symbols are", 0);
    return false;
  }
  touch_snapshot(state, record);
  decide(state, "used", state->prepared_file.size);
  char loader_text[LOADER_MESSAGE] = {};
  if (load_prepared(bytes, size, name, host, state->prepared_file.data, state->prepared_file.size, image,
                    loader_text) != 0) {
    char text[288];
    text_compose(text, sizeof text, "not loaded: ", loader_text, nullptr);
    decide(state, text, 0);
    release_image_file(&state->prepared_file);
    return false;
  }
  return true;
}

void snapshot_resume(RunnerState* state, MappedImage* image, PreparedDescriptor const& descriptor) {
  if (state->platform->phase != nullptr) state->platform->phase("snapshot");
  uint64_t base = image_base(image);
  auto* record = reinterpret_cast<qrv_snapshot_record*>(base + descriptor.record_offset);
  *record = {descriptor.arena_start, descriptor.arena_size, QRV_SNAPSHOT_RESTORED, descriptor.context};
  state->platform->call(base + descriptor.start_offset, nullptr);
}

uint64_t snapshot_bound() {
  return qrv_env_resources() == QRV_RESOURCES_PERFORMANCE ? SNAPSHOT_BOUND_PERFORMANCE : SNAPSHOT_BOUND;
}

void snapshot_refuse(char const* text) {
  // Whoever asked for the making hears why it was refused: a refusal before
  // the image has a base of this boot has no note to read. The maker the
  // runner starts in the background has null streams and stays quiet.
  {
    char line[NOTE_TEXT + 64];
    TextBuffer t = text_start(line, sizeof line - 1);
    text_add(&t, "qvrun: no snapshot is made: ");
    text_add(&t, text);
    text_add(&t, "\n");
    if (t.length != 0 && line[t.length - 1] != '\n') line[t.length - 1] = '\n';
    qrv_stream_write(qrv_stderr(), line, t.length);
  }
  if (noting != nullptr) {
    char note[NOTE_TEXT];
    TextBuffer t = text_start(note, sizeof note - 1);
    text_add(&t, "refused: ");
    text_add(&t, text);
    text_add(&t, "\n");
    // A text cut at the note's size still ends its line.
    if (t.length != 0 && note[t.length - 1] != '\n') note[t.length - 1] = '\n';
    write_note(noting->directory, noting->stem, note);
  }
  end_making(3);
}

void make_snapshot(RunnerState* state, LoaderHost const* run_host, uint8_t const* bytes, uint64_t size,
                   char const* name) {
  making_platform = state->platform;
  static PlacementRecord record;
  record = {};
  if (!boot_placement(state, bytes, size, &record)) snapshot_refuse("the image is not placed at a base of this boot");
  noting = &record;
  if (!placement_segments(state, bytes, size, &record))
    snapshot_refuse("its data for this boot's base cannot be prepared");

  // The image binds to the initialiser table; nothing is announced to a
  // debugger or prefetched for a process that ends after making.
  static LoaderHost host;
  host = *run_host;
  host.resolve = initialiser_lookup;
  host.debugger = 0;
  host.prefetch_mode = 0;
  initialiser_setup({arena_reserve_at, &host, refuse_from_mode, false});
  initialiser_table_build();

  MappedImage* image = nullptr;
  char loader_text[LOADER_MESSAGE] = {};
  if (load_prepared(bytes, size, name, &host, state->prepared_file.data, state->prepared_file.size, &image,
                    loader_text) != 0)
    snapshot_refuse(state->detail[0] != 0 ? state->detail : loader_text);
  release_image_files(state);
  if (image->needed_count != 0) snapshot_refuse("the image needs another, which would start without its own snapshot");

  uint64_t record_address = image_export(image, QRV_SNAPSHOT_RECORD_NAME);
  uint64_t start_address = image_export(image, QRV_SNAPSHOT_START_NAME);
  if (record_address == 0 || start_address == 0)
    snapshot_refuse("the image's C library takes no part in a snapshot (__qvrun_snapshot)");
  uint64_t base = image_base(image);

  // The arena starts above the image's last segment.
  uint64_t end = 0;
  WritableRange segments[MAX_WRITABLE];
  int segment_count = 0;
  for (uint64_t i = 0; i < image->program_header_count; ++i) {
    ProgramHeader ph = read_program_header(image->program_headers + PHDR_SIZE * i);
    if (ph.type != PT_LOAD) continue;
    if (base + ph.vaddr + ph.memsz > end) end = base + ph.vaddr + ph.memsz;
    if ((ph.flags & PF_W) && segment_count < MAX_WRITABLE) segments[segment_count++] = {ph.vaddr, ph.vaddr + ph.memsz};
  }
  arena_setup(end);

  auto* snapshot = reinterpret_cast<qrv_snapshot_record*>(record_address);
  *snapshot = {0, 0, QRV_SNAPSHOT_MAKING, QRV_SNAPSHOT_CONTEXT};
  run_initialisers(image, state->platform->call, nullptr);
  state->platform->call(start_address, nullptr);
  uint64_t low = 0, high = 0;
  arena_bounds(&low, &high);

  // Every binding slot must still hold its binding, and no other word a
  // runtime function's address: a restore rebinds only the slots.
  uint64_t binding_count = 0;
  each_binding(image, count_binding, &binding_count);
  BindingProof proof{};
  if (binding_count != 0) {
    proof.entries = reinterpret_cast<SlotBinding*>(qrv_alloc(binding_count * sizeof(SlotBinding), 16));
    if (proof.entries == nullptr) snapshot_refuse("no memory for the proof");
    ProofWalk walk{&proof, binding_count};
    each_binding(image, record_binding, &walk);
    binding_proof_sort(&proof);
  }
  for (uint64_t i = 0; i < proof.count; ++i) {
    if (*reinterpret_cast<uint64_t const*>(proof.entries[i].slot) == proof.entries[i].value) continue;
    char text[256];
    text_compose(text, sizeof text, "an initialiser wrote over the binding of ", proof.entries[i].name, nullptr);
    snapshot_refuse(text);
  }
  for (int i = 0; i < segment_count; ++i) kept_binding_check(base + segments[i].start, base + segments[i].end, &proof);
  kept_binding_check(low, high, &proof);
  if (proof.found) snapshot_refuse(proof.finding);

  gathered = {};
  for (int i = 0; i < segment_count; ++i)
    collect_blocks(base + segments[i].start, base + segments[i].end, static_cast<uint64_t>(i), &gathered);
  collect_blocks(low, high, ARENA_TAG, &gathered);
  if (!reduce_blocks(&gathered, SNAPSHOT_BLOCKS))
    snapshot_refuse("its data and its arena are more blocks than a prepared copy holds");

  PreparedDescriptor descriptor{};
  descriptor.version = 1;
  descriptor.flags = 1;
  descriptor.image_base = record.base;
  for (int i = 0; i < 32; ++i) descriptor.digest[i] = record.identity[i];
  descriptor.block_count = gathered.count;
  descriptor.facts_flags = answer_flags();
  descriptor.facts_hash = facts_hash(descriptor.facts_flags);
  descriptor.arena_start = low;
  descriptor.arena_size = high - low;
  descriptor.context = QRV_SNAPSHOT_CONTEXT;
  descriptor.start_offset = start_address - base;
  descriptor.record_offset = record_address - base;

  uint64_t named_length = named_values_write(named_block, sizeof named_block);
  if (named_length > NAMED_VALUES_BLOCK) snapshot_refuse("the named values asked for are more than a snapshot keeps");

  PreparedBlock blocks[SNAPSHOT_BLOCKS];
  for (uint32_t i = 0; i < gathered.count; ++i) blocks[i] = {gathered.blocks[i].target, 0, gathered.blocks[i].size};
  // The copy holds the record as a restore finds it: the arena's bounds,
  // and state 0 until the restore writes 2.
  *snapshot = {low, high - low, QRV_SNAPSHOT_NORMAL, QRV_SNAPSHOT_CONTEXT};
  uint64_t file_size =
      prepared_copy_write(&descriptor, blocks, block_bytes, nullptr, named_block, named_length, nullptr, 0);
  if (file_size == 0) snapshot_refuse("no memory for the snapshot's file");
  // The bound is judged before the buffer is had: a snapshot over it is
  // refused for the bound whatever the memory left.
  uint64_t bound = snapshot_bound();
  if (file_size > bound) snapshot_refuse("the snapshot is larger than the snapshots' bound");
  auto* file = reinterpret_cast<uint8_t*>(qrv_alloc(file_size, 16));
  if (file == nullptr) snapshot_refuse("no memory for the snapshot's file");

  char snapshot_name[CACHE_NAME];
  cache_file_name(&record, ".qvsnap", snapshot_name);
  snapshot_make_room(record.directory, file_size, bound);
  if (prepared_copy_write(&descriptor, blocks, block_bytes, nullptr, named_block, named_length, file, file_size) !=
          file_size ||
      !write_checked_file(record.directory, snapshot_name, file, file_size))
    snapshot_refuse("its file cannot be written");
  write_note(record.directory, record.stem, "made\n");
  end_making(0);
}

void snapshot_make_room(qrv_dir directory, uint64_t new_size, uint64_t bound) {
  // A snapshot whose making was killed while it was written left its
  // temporary, as large as a snapshot: it goes once its writer is gone.
  uint64_t const now = qrv_time_wall();
  sweep_cache_dir(directory, {0, 0, now > TEMPORARY_AGE ? now - TEMPORARY_AGE : 0, nullptr, per_boot_name});
  struct Entry {
    char name[CACHE_NAME];
    uint64_t name_length, size, modified;
  };
  static Entry entries[MAX_LISTED];
  uint32_t count = 0;
  uint64_t total = 0;
  uint64_t listing = 0;
  if (qrv_fs_list_begin(directory, &listing) != QRV_OK) return;
  for (;;) {
    Entry& e = entries[count];
    int32_t kind = 0;
    qrv_status status = qrv_fs_list_next(directory, &listing, e.name, 95, &e.name_length, &kind);
    if (status != QRV_OK || e.name_length == 0) break;
    if (e.name_length < 8 || e.name_length > 95) continue;
    e.name[e.name_length] = 0;
    if (!boot_file_name(e.name, e.name_length) || !text_equal(e.name + e.name_length - 7, ".qvsnap")) continue;
    qrv_file_info info{};
    info.size = sizeof info;
    if (qrv_fs_info(directory, e.name, e.name_length, 0, QRV_INFO_SIZE | QRV_INFO_MODIFIED, &info) != QRV_OK) continue;
    e.size = info.bytes;
    e.modified = info.modified;
    total += e.size;
    if (++count == MAX_LISTED) break;
  }
  while (count > 0 && total + new_size > bound) {
    uint32_t oldest = 0;
    for (uint32_t i = 1; i < count; ++i)
      if (entries[i].modified < entries[oldest].modified) oldest = i;
    Entry& e = entries[oldest];
    qrv_fs_remove(directory, e.name, e.name_length);
    for (char const* suffix : {DIGEST_SUFFIX, STAMP_SUFFIX}) {
      char beside[CACHE_NAME + sizeof DIGEST_SUFFIX];
      text_compose(beside, sizeof beside, e.name, suffix, nullptr);
      qrv_fs_remove(directory, beside, text_length(beside));
    }
    e.name[e.name_length - 7] = 0;
    write_note(directory, e.name, "removed: the least recently used, beyond the snapshots' bound\n");
    total -= e.size;
    entries[oldest] = entries[--count];
  }
}

void snapshot_in_background(RunnerState* state, PlacementRecord const& record) {
  int32_t resources = qrv_env_resources();
  if (resources == QRV_RESOURCES_ECONOMY) return;
  if (resources != QRV_RESOURCES_PERFORMANCE && (qrv_fs_props(record.directory) & 0x40) != 0) {
    uint64_t total = 0, free_bytes = 0;
    if (qrv_fs_capacity(record.directory, &total, &free_bytes) == QRV_OK && free_bytes < ONE_GIB) return;
  }
  char claim[CACHE_NAME];
  cache_file_name(&record, ".sealing", claim);
  qrv_file file = 0;
  if (qrv_fs_open(record.directory, claim, text_length(claim), QRV_OPEN_WRITE | QRV_OPEN_CREATE | QRV_OPEN_EXCLUSIVE,
                  &file) != QRV_OK)
    return;
  qrv_fs_close_file(file);
  qrv_process child = 0;
  if (!relaunch_for_snapshot(state->relaunch, "start", &child)) return;
  uint32_t status = 0;
  int32_t how = 0;
  qrv_process_wait(child, &status, &how);
  qrv_process_close(child);
}

void snapshot_start_request(RunnerState* state) {
  if (!snapshot_mode_is("start")) return;
  qrv_process child = 0;
  if (relaunch_for_snapshot(state->relaunch, "make", &child)) qrv_process_close(child);
  end_process(state->platform, 0);
}

}  // namespace runner
