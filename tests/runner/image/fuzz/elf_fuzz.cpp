// libFuzzer target for the image checks and the loader: any bytes go
// through the ELF view, every reading primitive, the format rules and
// admission; those that pass the rules are loaded (never run) into memory
// of an mmap host, some with debugger images, and unloaded again.
#include "runner/image/admit.h"
#include "runner/image/elf.h"
#include "runner/image/loader.h"
#include "runner/images.h"
#include "tests/runner/image/fuzz/mmap_host.h"

#include <cstdint>

namespace {

void ignore(char const*, void*) {}
bool any(char const*, void*) { return true; }
void each(uint64_t, uint64_t, char const* name, void*) {
  char volatile first = name[0];
  (void)first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  runner::ElfImage view;
  char text[256];
  if (runner::elf_view(data, size, &view, text, sizeof text)) {
    runner::dynamic_symbol_count(view);
    if (uint8_t const* symbols = runner::dynamic_symbols(view)) {
      uint64_t count = runner::dynamic_symbol_count(view);
      for (uint64_t i = 0; i < count && i < 4096; ++i) runner::dynamic_name(view, runner::load32(symbols + 24 * i));
    }
    for (uint32_t type = 1; type <= 5; ++type) runner::find_note(view, nullptr, type, nullptr);
    runner::placement note;
    runner::placement_note_check(view, &note);
    runner::TouchRange ranges[512];
    runner::touch_ranges(data, size, ranges, 512);
    runner::elf_each_symbol(data, size, each, nullptr);
  }
  runner::ImageSummary summary;
  runner::image_facts(data, size, &summary, text);
  runner::admit_image(data, size, "fuzz", nullptr, text, sizeof text);
  if (runner::elf_validate(data, size, nullptr, any, ignore, nullptr) != 0) return 0;
  // Only images whose reservation stays small are loaded.
  if (summary.extent > (uint64_t{64} << 20)) return 0;
  runner::LoaderHost host = fuzz_host::make();
  // Half the inputs are loaded with debugger images: built, registered and
  // unregistered again.
  host.debugger = size % 2;
  runner::MappedImage* image = nullptr;
  char message[runner::LOADER_MESSAGE];
  if (runner::load_image(data, size, nullptr, &host, nullptr, &image, message) == 0) {
    runner::image_export(image, "qv_main");
    runner::each_binding(image, [](uint64_t, uint64_t, char const*, void*) { return 0; }, nullptr);
    runner::unload_image(image);
  }
  return 0;
}
