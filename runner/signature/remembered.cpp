#include "runner/signature/remembered.h"

#include "core/sha256.h"
#include "runner/archive/member_cache.h"
#include "runner/archive/run_archive.h"
#include "runner/image/cache.h"
#include "runner/image/run.h"
#include "runner/image/text.h"

namespace runner {

namespace {

// Signature markers end so; the other markers of the folder are digits.
constexpr char const* SUFFIX = "-s";
constexpr uint64_t MARKER = 64 + 2 + 1;

// The file the bytes were taken from: its path and bytes, and where in it
// the image lies (its offset, or the archive member expanded from it).
struct source {
  char const* path;
  uint8_t const* file;
  uint64_t file_size;
  char const* member;
  uint64_t offset;
};

bool source_of(runner_state const* state, void const* bytes, source* out) {
  auto const* at = static_cast<uint8_t const*>(bytes);
  image_file const& command_line = state->command_line_file;
  if (at == command_line.data && state->command_line_path[0] != 0) {
    *out = {state->command_line_path, command_line.data, command_line.size, nullptr, 0};
    return true;
  }
  for (auto const& slot : state->needed)
    if (slot.file.data != nullptr && slot.file.data == at && slot.path[0] != 0) {
      *out = {slot.path, slot.file.data, slot.file.size, nullptr, 0};
      return true;
    }
  archive_state const* archive = state->archive;
  if (archive == nullptr || archive->path[0] == 0) return false;
  for (auto const& slot : archive->slots)
    if (slot.member[0] != 0 && slot.file.data == at) {
      *out = {archive->path, archive->bytes, archive->size, slot.member, 0};
      return true;
    }
  if (at >= archive->bytes && at < archive->bytes + archive->size) {
    *out = {archive->path, archive->bytes, archive->size, nullptr, static_cast<uint64_t>(at - archive->bytes)};
    return true;
  }
  return false;
}

// The marker's name and the stamp it must hold; false when the bytes come
// from no file whose identity can be had.
bool marker_for(runner_state const* state, void const* bytes, uint64_t size, uint64_t descriptor, char* name,
                char* stamp, uint64_t stamp_capacity) {
  source from{};
  if (!source_of(state, bytes, &from) || !file_stamp(from.path, from.file, from.file_size, stamp, stamp_capacity))
    return false;
  core::sha256_context context;
  core::sha256_init(&context);
  core::sha256_update(&context, stamp, text_length(stamp));
  char place[CACHE_NAME];
  text_buffer where = text_start(place, sizeof place);
  text_add_decimal(&where, from.offset);
  text_add(&where, " ");
  text_add_decimal(&where, size);
  text_add(&where, " ");
  core::sha256_update(&context, place, text_length(place));
  if (from.member != nullptr) core::sha256_update(&context, from.member, text_length(from.member) + 1);
  core::sha256_update(&context, static_cast<uint8_t const*>(bytes) + descriptor, 96);
  uint8_t digest[32];
  core::sha256_final(&context, digest);
  hex_digits(digest, 32, name);
  text_buffer named = text_start(name + 64, MARKER - 64);
  text_add(&named, SUFFIX);
  return true;
}

bool held_before(void const* bytes, uint64_t size, uint64_t descriptor, void* context) {
  char name[MARKER], stamp[128];
  if (!marker_for(static_cast<runner_state const*>(context), bytes, size, descriptor, name, stamp, sizeof stamp))
    return false;
  cache_dir admitted{};
  if (!system_cache_dir("qvrun", "admitted", &admitted)) return false;
  char held[sizeof stamp];
  int64_t const length = read_small_file(admitted.directory, name, held, sizeof held);
  close_cache_dir(&admitted);
  return length > 0 && text_equal(held, stamp);
}

void held(void const* bytes, uint64_t size, uint64_t descriptor, void* context) {
  char name[MARKER], stamp[128];
  if (!marker_for(static_cast<runner_state const*>(context), bytes, size, descriptor, name, stamp, sizeof stamp))
    return;
  cache_dir admitted{};
  if (!system_cache_dir("qvrun", "admitted", &admitted)) return;
  admitted_write(admitted.directory, name, stamp);
  close_cache_dir(&admitted);
}

}  // namespace

signature_memory run_signature_memory(runner_state* state) { return {held_before, held, state}; }

}  // namespace runner
