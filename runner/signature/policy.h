// The signature policy's tests: whether a key is trusted, the check of an
// image's signature note (Ed25519 over the whole file with the note's
// 96-byte descriptor read as zeros), and admission's decision on it: a
// signature that is present is verified under every policy, so an image
// changed after signing never runs.
#pragma once

#include "runner/image/admit.h"

#include <cstdint>

namespace runner {

// Signatures are checked under a policy that asks for them or lists keys.
bool policy_checks_signatures(SignaturePolicy const* policy);

// True without a policy, when it lists no key, or when key is one it lists.
bool key_is_trusted(SignaturePolicy const* policy, uint8_t const* key);

// 1 valid; 0 unsigned (no signature note, a descriptor under 96 bytes, or
// 96 zero bytes); -1 not an image the ELF view accepts; -2 the note's key
// does not decode; -3 the signature does not hold. key (32 bytes, when
// given) receives the note's key unless the result is 0 or -1.
int image_signature_check(void const* bytes, uint64_t size, uint8_t* key);

// What the run remembers of signatures verified before: held_before is true
// when the signature of these bytes (the note's descriptor at descriptor)
// held in an earlier run and the file they come from is unchanged since;
// held records that it held now. Both are called on the run's thread.
struct SignatureMemory {
  bool (*held_before)(void const* bytes, uint64_t size, uint64_t descriptor, void* context);
  void (*held)(void const* bytes, uint64_t size, uint64_t descriptor, void* context);
  void* context;
};
// The memory for the rest of the process (null: none, every signature is
// verified).
void set_signature_memory(SignatureMemory const* memory);

// Admission's signature decision: a signature that is present must hold
// (verified unless the memory vouches for it), an unsigned image passes
// unless the policy asks for signatures, and a signer must be a trusted
// key. False with name and the refusal in message.
bool signature_admits(SignaturePolicy const* policy, void const* bytes, uint64_t size, char const* name, char* message,
                      uint64_t capacity);

}  // namespace runner
