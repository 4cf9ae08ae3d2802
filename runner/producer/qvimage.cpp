// qvimage: the post-link step that makes an image of a linked shared
// object. It writes the image's notes (requirements, and on request the
// placement and touch records) into a note segment at the end of the file,
// in the program-header slot the linker gave the stack note (which an image
// has no use for); with a sealed base it also appends, for every writable
// segment with file bytes, a copy already relocated for that base, placed
// so that it can be mapped at the segment's address. With a key it signs
// the image (a signature note over the whole file); with --manifest it
// signs a qvk archive's qvk.json instead, writing the qvk.sig member.
//
//   qvimage [--format MAJOR.MINOR] [--interfaces MASK] [--base ADDRESS]
//           [--touch FIRST:COUNT,...] [--sign KEYFILE] input output
//   qvimage --sign KEYFILE --manifest qvk.json qvk.sig
#include "runner/image/elf.h"
#include "runner/image/prepared.h"
#include "runner/producer/sign.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using runner::load32;
using runner::load64;

int usage() {
  std::fputs(
      "usage: qvimage [--format MAJOR.MINOR] [--interfaces MASK] [--base ADDRESS] [--touch FIRST:COUNT,...] "
      "[--sign KEYFILE] input output\n"
      "       qvimage --sign KEYFILE --manifest qvk.json qvk.sig\n",
      stderr);
  return 2;
}

int fail(std::string const& text) {
  std::fprintf(stderr, "qvimage: %s\n", text.c_str());
  return 1;
}

bool number(char const* text, uint64_t* out) {
  if (text == nullptr || *text == 0) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != 0) return false;
  *out = value;
  return true;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(v >> 32));
}

void note(std::vector<uint8_t>& out, uint32_t type, std::vector<uint8_t> const& desc) {
  put32(out, 8);
  put32(out, static_cast<uint32_t>(desc.size()));
  put32(out, type);
  for (char c : std::string("QUARVEL", 8)) out.push_back(static_cast<uint8_t>(c));
  out.insert(out.end(), desc.begin(), desc.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

struct Options {
  uint32_t major = 1, minor = 1;
  uint64_t interfaces = 0;
  uint64_t base = 0;
  std::vector<runner::TouchRange> touch;
  char const* key = nullptr;
  bool manifest = false;
  char const* input = nullptr;
  char const* output = nullptr;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    char const* value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t n = 0;
    if (a == "--format" && value != nullptr) {
      unsigned major = 0, minor = 0;
      if (std::sscanf(value, "%u.%u", &major, &minor) != 2) return false;
      o.major = major;
      o.minor = minor;
      ++i;
    } else if (a == "--interfaces" && number(value, &n)) {
      o.interfaces = n;
      ++i;
    } else if (a == "--base" && number(value, &n)) {
      o.base = n;
      ++i;
    } else if (a == "--touch" && value != nullptr) {
      for (char const* p = value; *p != 0;) {
        unsigned first = 0, count = 0;
        int used = 0;
        if (std::sscanf(p, "%u:%u%n", &first, &count, &used) != 2) return false;
        o.touch.push_back({first, count});
        p += used;
        if (*p == ',') ++p;
      }
      ++i;
    } else if (a == "--sign" && value != nullptr) {
      o.key = value;
      ++i;
    } else if (a == "--manifest") {
      o.manifest = true;
    } else if (o.input == nullptr && a[0] != '-') {
      o.input = argv[i];
    } else if (o.output == nullptr && a[0] != '-') {
      o.output = argv[i];
    } else {
      return false;
    }
  }
  return o.input != nullptr && o.output != nullptr && (!o.manifest || o.key != nullptr);
}

bool read_whole(char const* path, std::vector<uint8_t>* bytes) {
  std::FILE* in = std::fopen(path, "rb");
  if (in == nullptr) return false;
  uint8_t buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) bytes->insert(bytes->end(), buffer, buffer + n);
  bool failed = std::ferror(in) != 0;
  std::fclose(in);
  return !failed;
}

bool write_whole(char const* path, std::vector<uint8_t> const& bytes) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

// The signing seed from the key file; the bytes read are wiped.
bool load_seed(char const* path, uint8_t* seed, std::string* reason) {
  std::vector<uint8_t> bytes;
  if (!read_whole(path, &bytes)) {
    *reason = std::string(path) + " cannot be read";
    return false;
  }
  std::string text(bytes.begin(), bytes.end());
  std::memset(bytes.data(), 0, bytes.size());
  bool ok = producer::read_seed(text, seed, reason);
  std::memset(text.data(), 0, text.size());
  if (!ok) *reason = std::string(path) + " " + *reason;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return usage();
  uint8_t seed[32] = {};
  std::string reason;
  if (o.key != nullptr && !load_seed(o.key, seed, &reason)) return fail(reason);
  std::vector<uint8_t> bytes;
  if (!read_whole(o.input, &bytes)) return fail(std::string(o.input) + " cannot be opened");
  if (o.manifest) {
    std::vector<uint8_t> signature(96);
    producer::sign_manifest(seed, bytes.data(), bytes.size(), signature.data());
    std::memset(seed, 0, sizeof seed);
    if (!write_whole(o.output, signature)) return fail(std::string(o.output) + " cannot be written");
    return 0;
  }

  runner::ElfImage view;
  char text[256];
  if (!runner::elf_view(bytes.data(), bytes.size(), &view, text, sizeof text))
    return fail(o.input + std::string(": ") + text);
  if (runner::find_note(view, nullptr, runner::NOTE_REQUIREMENTS, nullptr) != nullptr)
    return fail(std::string(o.input) + " already carries image notes");
  uint64_t slot = UINT64_MAX;
  for (uint64_t i = 0; i < runner::elf_phnum(view); ++i)
    if (runner::elf_phdr(view, i).type == runner::PT_GNU_STACK) slot = i;
  if (slot == UINT64_MAX) return fail(std::string(o.input) + " has no stack note header to hold the image notes");
  if (o.base % runner::IMAGE_PAGE != 0) return fail("the sealed base must be a multiple of 65536");
  if (o.touch.size() > runner::NOTE_TOUCH_RANGES) return fail("at most 512 touch ranges");

  std::vector<uint8_t> out = bytes;
  std::vector<uint8_t> placement;
  if (o.base != 0) {
    std::vector<runner::PlacementSegment> segments;
    for (uint64_t i = 0; i < runner::elf_phnum(view); ++i) {
      runner::ProgramHeader ph = runner::elf_phdr(view, i);
      if (ph.type != runner::PT_LOAD || (ph.flags & runner::PF_W) == 0 || ph.filesz == 0) continue;
      if (!runner::fits(view.size, ph.offset, ph.filesz)) return fail("a writable segment extends beyond the file");
      std::vector<uint8_t> copy(view.bytes + ph.offset, view.bytes + ph.offset + ph.filesz);
      runner::relocate_segment_copy(view, ph, o.base, copy.data());
      uint64_t at = (out.size() + runner::IMAGE_PAGE - 1) / runner::IMAGE_PAGE * runner::IMAGE_PAGE +
                    (ph.vaddr & (runner::IMAGE_PAGE - 1));
      out.resize(at, 0);
      out.insert(out.end(), copy.begin(), copy.end());
      segments.push_back({ph.vaddr, at, ph.filesz});
    }
    if (segments.empty() || segments.size() > runner::NOTE_PLACEMENT_SLOTS)
      return fail("a placed image has one to eight writable segments with file bytes");
    put64(placement, o.base);
    put32(placement, static_cast<uint32_t>(segments.size()));
    put32(placement, 0);
    for (uint64_t i = 0; i < runner::NOTE_PLACEMENT_SLOTS; ++i) {
      runner::PlacementSegment s = i < segments.size() ? segments[i] : runner::PlacementSegment{};
      put64(placement, s.address);
      put64(placement, s.prepared_offset);
      put64(placement, s.byte_count);
    }
  }

  std::vector<uint8_t> notes;
  std::vector<uint8_t> requirements;
  put32(requirements, o.major);
  put32(requirements, o.minor);
  put64(requirements, o.interfaces);
  note(notes, runner::NOTE_REQUIREMENTS, requirements);
  // The signature note is written with zeros and filled once the whole
  // file is known.
  uint64_t signature_at = UINT64_MAX;
  if (o.key != nullptr) {
    signature_at = notes.size() + 20;
    note(notes, runner::NOTE_SIGNATURE, std::vector<uint8_t>(96, 0));
  }
  if (!placement.empty()) note(notes, runner::NOTE_PLACEMENT, placement);
  if (!o.touch.empty()) {
    std::vector<uint8_t> touch;
    put32(touch, static_cast<uint32_t>(o.touch.size()));
    put32(touch, 0);
    for (uint64_t i = 0; i < runner::NOTE_TOUCH_RANGES; ++i) {
      runner::TouchRange r = i < o.touch.size() ? o.touch[i] : runner::TouchRange{};
      put32(touch, r.first);
      put32(touch, r.count);
    }
    note(notes, runner::NOTE_TOUCH, touch);
  }
  while (out.size() % 8 != 0) out.push_back(0);
  uint64_t notes_at = out.size();
  out.insert(out.end(), notes.begin(), notes.end());

  uint8_t* ph = out.data() + runner::elf_phoff(view) + runner::PHDR_SIZE * slot;
  std::memset(ph, 0, runner::PHDR_SIZE);
  auto set32 = [](uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  };
  set32(ph, runner::PT_NOTE);
  set32(ph + 4, runner::PF_R);
  runner::store64(ph + 8, notes_at);
  runner::store64(ph + 32, notes.size());
  runner::store64(ph + 40, notes.size());
  runner::store64(ph + 48, 4);

  if (signature_at != UINT64_MAX) {
    producer::sign_image(seed, out.data(), out.size(), notes_at + signature_at);
    std::memset(seed, 0, sizeof seed);
  }
  if (!write_whole(o.output, out)) return fail(std::string(o.output) + " cannot be written");
  return 0;
}
