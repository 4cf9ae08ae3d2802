// The run sequence of the plain path: an image file named on the command
// line, loaded and relocated in place.
#include "runner/image/run.h"

#include "runner/archive/member_cache.h"
#include "runner/archive/run_archive.h"
#include "runner/image/placement.h"
#include "runner/image/snapshot.h"
#include "runner/image/text.h"
#include "runner/signature/remembered.h"
#include "runtime/interface/qrv.h"
#include "runtime/interface/snapshot.h"

#include <initializer_list>

namespace runner {

namespace {

RunnerState the_state;

void write_error(char const* a, char const* b, char const* c) {
  qrv_stream err = qrv_stderr();
  for (char const* part : {a, b, c})
    if (part != nullptr) qrv_stream_write(err, part, text_length(part));
}

// The runner's open-needed operation: found along the search path,
// admitted with the run's policy, held in a slot until close needed.
void const* open_needed(char const* name, uint64_t* size, void* context) {
  auto* state = static_cast<RunnerState*>(context);
  state->detail[0] = 0;
  if (state->archive != nullptr) {
    state->archive->detail[0] = 0;
    if (uint8_t const* member = find_entry_image(state->archive, name, size)) {
      if (!admit_image(member, *size, name, state->policy, state->detail, sizeof state->detail)) return nullptr;
      return member;
    }
    if (state->archive->detail[0] != 0) {
      text_compose(state->detail, sizeof state->detail, state->archive->detail, nullptr, nullptr);
      return nullptr;
    }
  }
  RunnerState::NeededSlot* slot = nullptr;
  for (auto& s : state->needed)
    if (s.name[0] == 0) {
      slot = &s;
      break;
    }
  if (slot == nullptr) {
    text_compose(state->detail, sizeof state->detail, "more than sixteen files are needed at once", nullptr, nullptr);
    return nullptr;
  }
  char path[2048];
  if (!search_image_path(state->search_directory, name, &slot->file, path, sizeof path)) return nullptr;
  if (!admit_image(slot->file.data, slot->file.size, name, state->policy, state->detail, sizeof state->detail)) {
    release_image_file(&slot->file);
    return nullptr;
  }
  text_compose(slot->name, sizeof slot->name, name, nullptr, nullptr);
  text_compose(slot->path, sizeof slot->path, path, nullptr, nullptr);
  *size = slot->file.size;
  return slot->file.data;
}

void close_needed(void const* bytes, uint64_t, void* context) {
  auto* state = static_cast<RunnerState*>(context);
  for (auto& slot : state->needed) {
    if (slot.name[0] == 0 || slot.file.data != bytes) continue;
    if (state->platform->announce != nullptr)
      state->platform->announce(slot.name, slot.file.data, slot.file.size, slot.path);
    release_image_file(&slot.file);
    slot.name[0] = 0;
    return;
  }
}

// The runner's map-file operation: maps from whichever held file the
// source bytes lie in (the image file, the prepared copy, a needed image,
// an expanded member), when it is a mapping of that file.
int map_file(void* region, uint64_t offset, uint64_t length, void const* source, uint64_t source_offset, uint32_t flags,
             void* context) {
  auto* state = static_cast<RunnerState*>(context);
  auto const* at = static_cast<uint8_t const*>(source) + source_offset;
  auto try_file = [&](ImageFile const& file, int* result) {
    if (file.data == nullptr || file.heap_capacity != 0 || !file.owned || at < file.data ||
        static_cast<uint64_t>(at - file.data) >= file.size)
      return false;
    uint64_t file_offset = static_cast<uint64_t>(at - file.data);
    *result = file_offset % IMAGE_PAGE == 0 && length <= file.size - file_offset
                  ? state->platform->map_part(region, offset, length, file.handle, file_offset, flags)
                  : 1;
    return true;
  };
  int result = 1;
  if (try_file(state->command_line_file, &result) || try_file(state->prepared_file, &result)) return result;
  for (auto const& slot : state->needed)
    if (slot.name[0] != 0 && try_file(slot.file, &result)) return result;
  if (state->archive != nullptr)
    for (auto const& slot : state->archive->slots)
      if (slot.member[0] != 0 && try_file(slot.file, &result)) return result;
  return 1;
}

void phase(RunnerState* state, char const* name) {
  if (state->platform->phase != nullptr) state->platform->phase(name);
}

void decide(RunnerState* state, char const* name, char const* text) {
  if (state->platform->decision != nullptr) state->platform->decision(name, text, 0);
}

// The variable's value is exactly text.

char const* placement_text() {
  if (variable_is("QVRUN_PLACE", "0")) return "anywhere (QVRUN_PLACE=0)";
  if (variable_is("QVRUN_PLACE", "sealed")) return "the sealed base (QVRUN_PLACE=sealed)";
  return "the sealed base or anywhere: no base of this boot";
}

bool is_archive(uint8_t const* bytes, uint64_t size) {
  return size >= 4 && bytes[0] == 0x50 && bytes[1] == 0x4B && bytes[2] == 0x03 && bytes[3] == 0x04;
}

// Returns only after a failure, with message filled.
void run_image(RunnerState* state, uint8_t const* bytes, uint64_t size, char const* name, int32_t argc,
               char const* const* argv, char* message, uint64_t capacity) {
  if (!admit_image(bytes, size, name, state->policy, message, capacity)) return;
  state->platform->record_invocation(argc, argv, name, state->policy != nullptr && state->policy->embedded != 0);
  // The host outlives this function's frame only in the loaded image, and
  // this function returns only after a failure.
  LoaderHost host = state->platform->host;
  host.open_needed = open_needed;
  host.close_needed = close_needed;
  if (state->platform->map_part != nullptr) host.map_file = map_file;
  host.context = state;
  // Debugger images when the policy or the platform asks for them (a
  // debugger may be attached), never for a payload linked into the runner.
  bool embedded = state->policy != nullptr && state->policy->embedded != 0;
  bool required = state->policy != nullptr && state->policy->debugger != 0;
  uint32_t wanted = required ? DEBUGGER_REQUIRED : state->platform->host.debugger;
  host.debugger = embedded ? 0 : wanted;
  if (snapshot_mode_is("make")) make_snapshot(state, &host, bytes, size, name);
  host.prefetch_mode = prefetch_mode();
  phase(state, "admitted");
  decide(state, "prefetch", prefetch_text(host.prefetch_mode));
  // A snapshot of this boot when there is a valid one; else this boot's
  // base, with the writable segments prepared for it; else the sealed base
  // where the host can place the image, else anywhere.
  bool const snapshots_off = snapshot_mode_is("0");
  PlacementRecord record{};
  bool const placed = boot_placement(state, bytes, size, &record);
  MappedImage* image = nullptr;
  PreparedDescriptor descriptor{};
  bool const restored =
      placed && !snapshots_off && snapshot_restore(state, record, &host, bytes, size, name, &image, &descriptor);
  char loader_text[LOADER_MESSAGE];
  if (!restored && placed) {
    if (!placement_segments(state, bytes, size, &record) ||
        load_prepared(bytes, size, name, &host, state->prepared_file.data, state->prepared_file.size, &image,
                      loader_text) != 0) {
      release_image_file(&state->prepared_file);
      state->detail[0] = 0;
      decide(state, "placement", "this boot's base could not be had");
    }
  } else if (!restored) {
    decide(state, "placement", placement_text());
  }
  if (image == nullptr && load_image(bytes, size, name, &host, nullptr, &image, loader_text) != 0) {
    text_compose(message, capacity, name, ": ", state->detail[0] != 0 ? state->detail : loader_text);
    if (record.owned) qrv_fs_close_dir(record.directory);
    return;
  }
  uint64_t entry = image_entry(image);
  if (entry == 0) {
    text_compose(message, capacity, name, ": the image has no entry", nullptr);
    return;
  }
  if (state->platform->announce != nullptr) {
    char const* path = bytes == state->command_line_file.data ? state->command_line_path : nullptr;
    if (state->archive != nullptr && path == nullptr) path = archive_member_path(state->archive, bytes);
    state->platform->announce(name, bytes, size, path);
  }
  phase(state, "loaded");
  // The image is loaded: its source bytes are no longer needed.
  release_image_files(state);
  if (!snapshots_off && placed && !restored && image_export(image, QRV_SNAPSHOT_RECORD_NAME) != 0) {
    decide(state, "snapshot", "none for this boot");
    snapshot_in_background(state, record);
  } else if (snapshots_off) {
    decide(state, "snapshot", "not used (QVRUN_SNAPSHOT=0)");
  }
  if (record.owned) qrv_fs_close_dir(record.directory);
  if (state->platform->started != nullptr) state->platform->started();
  if (restored)
    snapshot_resume(state, image, descriptor);
  else
    run_initialisers(image, state->platform->call, nullptr);
  phase(state, "initialised");
  int32_t status = state->platform->call_entry(entry);
  phase(state, "main");
  run_finalisers(image, state->platform->call, nullptr);
  state->platform->exit(status);
}

void run_archive_member(uint8_t const* bytes, uint64_t size, char const* name, int32_t argc, char const* const* argv,
                        char* message, uint64_t capacity, void* context) {
  run_image(static_cast<RunnerState*>(context), bytes, size, name, argc, argv, message, capacity);
}

void run_image_bytes(RunnerState* state, uint8_t const* bytes, uint64_t size, char const* name, int32_t argc,
                     char const* const* argv, char* message, uint64_t capacity) {
  char own[1024];
  int64_t own_length = 0;
  if (state->policy->embedded && state->platform->loader_path != nullptr)
    own_length = state->platform->loader_path(own, sizeof own - 1);
  if (own_length >= 1 && own_length <= 1023) {
    own[own_length] = 0;
    directory_of(own, state->search_directory, sizeof state->search_directory);
  } else {
    directory_of(name, state->search_directory, sizeof state->search_directory);
  }
  if (is_archive(bytes, size)) {
    // Large (its member slots), and one per process.
    static ArchiveState archive;
    archive = {};
    archive.policy = state->policy;
    archive.bytes = bytes;
    archive.size = size;
    archive.decision = state->platform->decision;
    if (bytes == state->command_line_file.data)
      text_compose(archive.path, sizeof archive.path, state->command_line_path, nullptr, nullptr);
    state->archive = &archive;
    // An embedded archive runs the member its payload is named for.
    run_archive(&archive, state->policy->embedded ? name : nullptr, name, argc, argv, message, capacity,
                run_archive_member, state);
    release_archive_state(&archive);
    state->archive = nullptr;
    return;
  }
  run_image(state, bytes, size, name, argc, argv, message, capacity);
}

void run_path(RunnerState* state, char const* path, int32_t argc, char const* const* argv, char* message,
              uint64_t capacity) {
  snapshot_start_request(state);
  if (state->platform->refusal != nullptr)
    if (char const* refusal = state->platform->refusal()) {
      text_compose(message, capacity, refusal, nullptr, nullptr);
      return;
    }
  if (!read_image_file(path, &state->command_line_file, message, capacity)) return;
  text_compose(state->command_line_path, sizeof state->command_line_path, path, nullptr, nullptr);
  run_image_bytes(state, state->command_line_file.data, state->command_line_file.size, path, argc, argv, message,
                  capacity);
  release_image_files(state);
}

}  // namespace

int runner_main(int argc, char const* const* argv, RunPlatform* platform) {
  char message[RUN_MESSAGE] = {};
  SignaturePolicy policy{};
  RunnerState* state = &the_state;
  state->policy = &policy;
  state->platform = platform;
  state->relaunch = {platform->loader_path, argc, argv};
  set_image_open(platform->open);
  set_cache_guard(&platform->cache);
  // Signatures verified in earlier runs of the same unchanged files.
  static SignatureMemory memory;
  memory = run_signature_memory(state);
  set_signature_memory(&memory);
  if (platform->payload_size != 0) {
    // The payload sees the whole argument vector: argument 0 is the runner.
    policy.embedded = 1;
    snapshot_start_request(state);
    char const* name = platform->payload_name != nullptr ? platform->payload_name : "";
    run_image_bytes(state, platform->payload, platform->payload_size, name, argc, argv, message, sizeof message);
    write_error(name, ": ", message);
    write_error("\n", nullptr, nullptr);
    return 127;
  }
  if (argc >= 2) {
    run_path(state, argv[1], argc - 1, argv + 1, message, sizeof message);
    write_error(argv[1], ": ", message);
    write_error("\n", nullptr, nullptr);
    return 127;
  }
  write_error("usage: ", argc >= 1 ? argv[0] : "qvrun", " <image|qvk> [arguments...]\n");
  return 2;
}

bool placement_allowed() { return !variable_is("QVRUN_PLACE", "0"); }

void release_image_files(RunnerState* state) {
  if (state->archive != nullptr) release_archive_state(state->archive);
  release_image_file(&state->prepared_file);
  for (auto& slot : state->needed) {
    if (slot.name[0] == 0) continue;
    release_image_file(&slot.file);
    slot.name[0] = 0;
  }
  release_image_file(&state->command_line_file);
}

void end_process(RunPlatform const* platform, int32_t status) {
  if (platform->end != nullptr) platform->end(status);
  platform->exit(status);
  qrv_exit(status);
  __builtin_trap();  // neither returns
}

}  // namespace runner
