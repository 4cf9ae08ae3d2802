// Admission of an image against its requirements and the signature policy.
#include "runner/image/admit.h"

#include "runner/image/elf.h"
#include "runner/image/text.h"
#include "runner/signature/policy.h"
#include "runtime/interface/qrv.h"

namespace runner {

namespace {

constexpr char const* INTERFACE_NAMES[QRV_IF_COUNT] = {
    "abort",    "stream", "memory",   "env",   "time",    "random", "fs",     "process", "task", "exec",
    "terminal", "net",    "datagram", "space", "timeout", "map",    "region", "prof",    "debug"};

bool refuse(char* message, uint64_t capacity, char const* name, char const* text) {
  text_compose(message, capacity, name, text, nullptr);
  return false;
}

// The interfaces an image may require: every one of the Windows layer's
// (all but space), with the profiler and debugger ones. No extra binding
// table exists in this build, so the space bit stays off; both loaders
// admit by this one mask.
uint64_t admitted_interfaces() {
  return QRV_WINDOWS_INTERFACES | QRV_INTERFACE_BIT(QRV_IF_PROF) | QRV_INTERFACE_BIT(QRV_IF_DEBUG);
}

}  // namespace

bool admit_image(void const* bytes, uint64_t size, char const* name, SignaturePolicy const* policy, char* message,
                 uint64_t capacity) {
  if (name == nullptr) name = "";
  ImageSummary summary;
  char text[256];
  if (image_facts(bytes, size, &summary, text) != 0) {
    TextBuffer t = text_start(message, capacity);
    text_add(&t, name);
    text_add(&t, ": ");
    text_add(&t, text);
    return false;
  }
  if (!summary.has_requirements)
    return refuse(message, capacity, name, ": no requirements note (SPEC 12.4); not an image");
  if (summary.format_major >= 2)
    return refuse(message, capacity, name, ": written to a later version of the format than this runner reads");
  if (summary.machine != EM_X86_64) {
    TextBuffer t = text_start(message, capacity);
    text_add(&t, name);
    text_add(&t, ": an image of ");
    text_add(&t, summary.machine == EM_AARCH64 ? "aarch64" : "another architecture");
    text_add(&t, ", and this machine is x86_64");
    return false;
  }
  uint64_t missing = summary.required_interfaces & ~admitted_interfaces();
  if (missing != 0) {
    TextBuffer t = text_start(message, capacity);
    text_add(&t, name);
    text_add(&t, " requires");
    for (int bit = 0; bit < 64; ++bit) {
      if (((missing >> bit) & 1) == 0) continue;
      text_add(&t, " ");
      if (bit < QRV_IF_COUNT) {
        text_add(&t, "quarvel.");
        text_add(&t, INTERFACE_NAMES[bit]);
      } else {
        text_add(&t, "an interface this runner does not know");
      }
    }
    text_add(&t, ", which this system's quarvel does not provide");
    return false;
  }
  return signature_admits(policy, bytes, size, name, message, capacity);
}

}  // namespace runner
