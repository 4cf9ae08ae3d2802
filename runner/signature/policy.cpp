#include "runner/signature/policy.h"

#include "runner/image/elf.h"
#include "runner/image/text.h"
#include "runner/signature/ed25519.h"

#include <cstring>

namespace runner {

bool policy_checks_signatures(SignaturePolicy const* policy) {
  return policy != nullptr && (policy->require_signature != 0 || policy->trusted_key_count != 0);
}

bool key_is_trusted(SignaturePolicy const* policy, uint8_t const* key) {
  if (policy == nullptr || policy->trusted_key_count == 0) return true;
  for (uint32_t i = 0; i < policy->trusted_key_count; ++i)
    if (std::memcmp(policy->trusted_keys[i], key, 32) == 0) return true;
  return false;
}

namespace {

SignatureMemory const* the_memory = nullptr;

// 1 with the offset of a signature note's 96 descriptor bytes, 0 unsigned,
// -1 not an image the ELF view accepts.
int signature_note(void const* bytes, uint64_t size, uint64_t* descriptor) {
  ElfImage view;
  if (!elf_view(bytes, size, &view, nullptr, 0)) return -1;
  uint64_t descsz = 0;
  uint8_t const* note = find_note(view, nullptr, NOTE_SIGNATURE, &descsz);
  if (note == nullptr || descsz < 96) return 0;
  bool any = false;
  for (int i = 0; i < 96; ++i) any = any || note[i] != 0;
  if (!any) return 0;
  *descriptor = static_cast<uint64_t>(note - static_cast<uint8_t const*>(bytes));
  return 1;
}

bool refuse(char* message, uint64_t capacity, char const* name, char const* text) {
  text_compose(message, capacity, name, text, nullptr);
  return false;
}

}  // namespace

int image_signature_check(void const* bytes, uint64_t size, uint8_t* key) {
  uint64_t descriptor = 0;
  int const note = signature_note(bytes, size, &descriptor);
  if (note <= 0) return note;
  if (key != nullptr) std::memcpy(key, static_cast<uint8_t const*>(bytes) + descriptor, 32);
  return ed25519_verify_image(bytes, size, descriptor);
}

void set_signature_memory(SignatureMemory const* memory) { the_memory = memory; }

bool signature_admits(SignaturePolicy const* policy, void const* bytes, uint64_t size, char const* name, char* message,
                      uint64_t capacity) {
  uint64_t descriptor = 0;
  int const note = signature_note(bytes, size, &descriptor);
  if (note == 0) {
    if (!policy_checks_signatures(policy)) return true;
    return refuse(message, capacity, name, ": it is not signed, and a signature is required");
  }
  if (note < 0) return refuse(message, capacity, name, ": its signature does not hold");
  SignatureMemory const* memory = the_memory;
  if (memory == nullptr || !memory->held_before(bytes, size, descriptor, memory->context)) {
    if (ed25519_verify_image(bytes, size, descriptor) != 1)
      return refuse(message, capacity, name, ": its signature does not hold");
    if (memory != nullptr) memory->held(bytes, size, descriptor, memory->context);
  }
  if (!key_is_trusted(policy, static_cast<uint8_t const*>(bytes) + descriptor))
    return refuse(message, capacity, name, ": it is signed by a key that is not trusted");
  return true;
}

}  // namespace runner
