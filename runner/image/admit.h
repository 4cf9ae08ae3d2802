// Admission: whether an image may run here at all, decided from its bytes
// before anything of it is mapped: the ELF view, its requirements note (the
// format version, the interfaces it needs), its architecture and the run's
// signature policy.
#pragma once

#include <cstdint>

namespace runner {

// The run's signature policy. The runner's main gives it all zero (embedded
// set for a payload linked into the runner): no signature is asked for.
struct SignaturePolicy {
  uint8_t require_signature;
  uint8_t embedded;
  uint8_t debugger;
  uint32_t trusted_key_count;
  uint8_t const (*trusted_keys)[32];
};

// True when the image may run; otherwise a refusal that starts with name.
bool admit_image(void const* bytes, uint64_t size, char const* name, SignaturePolicy const* policy, char* message,
                 uint64_t capacity);

}  // namespace runner
