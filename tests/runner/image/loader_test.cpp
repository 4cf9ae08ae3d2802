// The loader and binding in this process, through the Linux test loader's
// host: shared records, placement at the sealed base, relocations and
// bindings, exports of needed images, the list of loaded images.
#include "runner/image/loader.h"
#include "runner/image/admit.h"
#include "runner/image/prepared.h"
#include "runner/image/sources.h"
#include "runner/images.h"
#include "runner/linux/host.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string const IMAGES = MARNEL_TEST_IMAGES;
constexpr uint64_t SEALED_BASE = 0x7e5a00000000;

// Whether the sealed base is free in this process (a sanitizer's runtime
// may hold it); a loader that finds it taken reserves anywhere.
bool sealed_base_free(uint64_t size) {
  void* p = mmap(reinterpret_cast<void*>(SEALED_BASE), size, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, size);
  return p == reinterpret_cast<void*>(SEALED_BASE);
}

std::string read_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Host {
  runner::RunPlatform platform;
  std::string greet = read_file(IMAGES + "/greet.qvso");
  Host(bool place = true) {
    runner::linux_platform(&platform);
    if (!place) platform.host.reserve_at = nullptr;
    platform.host.context = this;
    platform.host.open_needed = [](char const* name, uint64_t* size, void* context) -> void const* {
      auto* self = static_cast<Host*>(context);
      if (std::string(name) != "greet.qvso") return nullptr;
      *size = self->greet.size();
      return self->greet.data();
    };
  }
  runner::LoaderHost const* host() const { return &platform.host; }
};

runner::MappedImage* load(std::string const& bytes, char const* name, Host const& host,
                          std::string* message = nullptr) {
  runner::MappedImage* image = nullptr;
  char text[runner::LOADER_MESSAGE] = {};
  int status = runner::load_image(bytes.data(), bytes.size(), name, host.host(), nullptr, &image, text);
  if (message != nullptr) *message = text;
  EXPECT_EQ(status == 0, image != nullptr);
  return image;
}

std::vector<std::string> loaded_names() {
  std::vector<std::string> names;
  runner::loader_each_image(
      [](uint64_t, void const*, uint32_t, char const* name, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(name);
        return 0;
      },
      &names);
  return names;
}

std::vector<std::string> violations(std::string const& bytes) {
  std::vector<std::string> out;
  int count = runner::elf_validate(
      bytes.data(), bytes.size(), nullptr, nullptr,
      [](char const* text, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(text); }, &out);
  EXPECT_EQ(count, static_cast<int>(out.size()));
  return out;
}

TEST(ImageRules, a_bare_header_breaks_three_rules) {
  std::string header = read_file(IMAGES + "/hello.qve").substr(0, 64);
  header[56] = header[57] = 0;  // no program headers
  EXPECT_EQ(violations(header), (std::vector<std::string>{"has no loadable segment",
                                                          "has no dynamic section: an image is linked -shared or -pie",
                                                          "has no requirements note (QUARVEL, type 1; SPEC 12.4)"}));
  EXPECT_TRUE(violations(read_file(IMAGES + "/hello.qve")).empty());
  EXPECT_TRUE(violations(read_file(IMAGES + "/placed.qve")).empty());
}

TEST(ImageRules, notes_as_the_producer_writes_them) {
  std::string placed = read_file(IMAGES + "/placed.qve");
  uint64_t base = 0;
  uint32_t count = 0;
  ASSERT_TRUE(runner::placement_note_facts(placed.data(), placed.size(), &base, &count));
  EXPECT_EQ(base, SEALED_BASE);
  EXPECT_EQ(count, 2u);
  runner::TouchRange ranges[4];
  ASSERT_EQ(runner::touch_ranges(placed.data(), placed.size(), ranges, 4), 2u);
  EXPECT_EQ(ranges[1].first, 1u);
  EXPECT_EQ(ranges[1].count, 2u);
  runner::ImageSummary summary;
  char message[256];
  ASSERT_EQ(runner::image_facts(placed.data(), placed.size(), &summary, message), 0);
  EXPECT_EQ(summary.required_interfaces, 0x1dfu);
  EXPECT_EQ(summary.format_minor, 1u);
  EXPECT_FALSE(summary.is_signed);
  std::string hello = read_file(IMAGES + "/hello.qve");
  EXPECT_FALSE(runner::placement_note_facts(hello.data(), hello.size(), &base, &count));
  EXPECT_EQ(runner::touch_ranges(hello.data(), hello.size(), nullptr, 0), 0u);
}

TEST(Admission, the_signature_policy) {
  std::string hello = read_file(IMAGES + "/hello.qve");
  char message[256];
  // No policy, or one that asks for nothing, admits an unsigned image.
  EXPECT_TRUE(runner::admit_image(hello.data(), hello.size(), "h", nullptr, message, sizeof message));
  runner::SignaturePolicy policy{};
  EXPECT_TRUE(runner::admit_image(hello.data(), hello.size(), "h", &policy, message, sizeof message));
  policy.require_signature = 1;
  EXPECT_FALSE(runner::admit_image(hello.data(), hello.size(), "h", &policy, message, sizeof message));
  EXPECT_STREQ(message, "h: it is not signed, and a signature is required");
  // A refusal is cut at the caller's buffer.
  char small[8];
  EXPECT_FALSE(runner::admit_image(hello.data(), hello.size(), "h", &policy, small, sizeof small));
  EXPECT_STREQ(small, "h: it i");
}

TEST(ImageSources, search_directories_and_joined_paths) {
  struct Case {
    char const* path;
    char const* directory;
  };
  Case const cases[] = {{"app", "."}, {"/app", "/"}, {"", "."}, {"a/b/c.qve", "a/b"}, {"x:\\dir\\c.qve", "x:\\dir"}};
  for (Case const& c : cases) {
    char out[1024];
    runner::directory_of(c.path, out, sizeof out);
    EXPECT_STREQ(out, c.directory) << c.path;
  }
  char joined[16];
  EXPECT_TRUE(runner::join_path(joined, sizeof joined, "a/", "lib", "b.qvso"));
  EXPECT_STREQ(joined, "a/lib/b.qvso");
  EXPECT_TRUE(runner::join_path(joined, sizeof joined, "", "b", nullptr));
  EXPECT_STREQ(joined, "b");
  EXPECT_FALSE(runner::join_path(joined, sizeof joined, "abcdefgh", "ijklmnop", nullptr));
  EXPECT_TRUE(runner::join_path(joined, sizeof joined, "abcdefg", "ijklmno", nullptr));  // 15 and the NUL
}

TEST(Loader, one_record_per_name_with_references) {
  Host host;
  std::string hello = read_file(IMAGES + "/hello.qve");
  runner::MappedImage* first = load(hello, "shared-name", host);
  runner::MappedImage* second = load(hello, "shared-name", host);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->references, 2u);
  runner::unload_image(second);
  EXPECT_EQ(first->references, 1u);
  runner::unload_image(first);
  // The name is free again: a new load makes a new record.
  runner::MappedImage* again = load(hello, "shared-name", host);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->references, 1u);
  runner::unload_image(again);
}

TEST(Loader, relocates_and_binds_in_place_or_at_the_sealed_base) {
  for (char const* file : {"/hello.qve", "/placed.qve"}) {
    for (bool place : {false, true}) {
      Host host(place);
      bool free_base = sealed_base_free(1 << 20);
      runner::MappedImage* image = load(read_file(IMAGES + file), file, host);
      ASSERT_NE(image, nullptr) << file;
      bool sealed = place && std::string(file) == "/placed.qve";
      if (sealed && free_base) EXPECT_EQ(runner::image_base(image), SEALED_BASE) << file;
      if (!sealed) EXPECT_NE(runner::image_base(image), SEALED_BASE) << file;
      uint64_t addresses = runner::image_symbol(image, "addresses");
      ASSERT_NE(addresses, 0u);
      auto const* slots = reinterpret_cast<uint64_t const*>(addresses);
      // say, relocated to this base; qrv_stdout, bound to the runtime.
      EXPECT_GE(slots[0], runner::image_base(image)) << file << place;
      EXPECT_LT(slots[0], runner::image_base(image) + image->size) << file << place;
      EXPECT_EQ(slots[1], host.platform.host.resolve("qrv_stdout", nullptr)) << file << place;
      std::vector<std::string> names;
      runner::each_binding(
          image,
          [](uint64_t, uint64_t value, char const* name, void* context) {
            // The weak import nobody provides binds to nothing.
            if (std::string(name) == "nobody_provides")
              EXPECT_EQ(value, 0u);
            else
              EXPECT_NE(value, 0u) << name;
            static_cast<std::vector<std::string>*>(context)->push_back(name);
            return 0;
          },
          &names);
      EXPECT_NE(std::find(names.begin(), names.end(), "qrv_env_arg"), names.end());
      runner::unload_image(image);
    }
  }
}

TEST(Loader, binds_imports_to_a_needed_image) {
  Host host;
  runner::MappedImage* image = load(read_file(IMAGES + "/uses_greet.qve"), "uses_greet.qve", host);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->needed_count, 1u);
  EXPECT_STREQ(runner::image_name(image->needed[0]), "greet.qvso");
  EXPECT_NE(runner::image_export(image->needed[0], "greet"), 0u);
  EXPECT_EQ(runner::image_export(image->needed[0], "start"), 0u);  // local
  EXPECT_EQ(runner::image_export(image->needed[0], "absent"), 0u);
  // Both are in the process's list of loaded images, the needed one first.
  std::vector<std::string> names;
  runner::loader_each_image(
      [](uint64_t, void const* headers, uint32_t count, char const* name, void* context) {
        EXPECT_NE(headers, nullptr);
        EXPECT_GT(count, 0u);
        static_cast<std::vector<std::string>*>(context)->push_back(name);
        return 0;
      },
      &names);
  auto at = std::find(names.begin(), names.end(), "uses_greet.qve");
  ASSERT_NE(at, names.end());
  ASSERT_NE(at, names.begin());
  EXPECT_EQ(at[-1], "greet.qvso");
  uint64_t base = runner::image_base(image), needed_base = runner::image_base(image->needed[0]);
  runner::unload_image(image);
  // Unloading takes both out: nothing names a gone image.
  names = loaded_names();
  EXPECT_EQ(std::find(names.begin(), names.end(), "uses_greet.qve"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "greet.qvso"), names.end());
  EXPECT_EQ(runner::loader_image_at(base), nullptr);
  EXPECT_EQ(runner::loader_image_at(needed_base), nullptr);
}

TEST(LoadedImages, removal_keeps_the_others_in_order) {
  // Bases no mapping of this process uses.
  constexpr uint64_t BASE = 0x7f0000000000;
  char const* names[] = {"removal-a", "removal-b", "removal-c"};
  for (uint64_t i = 0; i < 3; ++i)
    ASSERT_TRUE(runner::loaded_image_add(BASE + i * 0x10000, 0x1000, nullptr, 0, names[i]));
  EXPECT_TRUE(runner::loaded_image_remove(BASE + 0x10000));
  EXPECT_FALSE(runner::loaded_image_remove(BASE + 0x10000));
  EXPECT_FALSE(runner::loaded_image_remove(BASE + 0x800));  // inside an image, not its base
  std::vector<std::string> left;
  for (auto const& name : loaded_names())
    if (name.starts_with("removal-")) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"removal-a", "removal-c"}));
  EXPECT_EQ(runner::loader_image_at(BASE + 0x10800), nullptr);
  EXPECT_STREQ(runner::image_name(runner::loader_image_at(BASE + 0x20800)), "removal-c");
  EXPECT_TRUE(runner::loaded_image_remove(BASE));
  EXPECT_TRUE(runner::loaded_image_remove(BASE + 0x20000));
  // A list kept full by images that were never taken out is not a list
  // that refuses new ones.
  for (int round = 0; round < 2 * static_cast<int>(runner::MAX_LOADED_IMAGES); ++round) {
    ASSERT_TRUE(runner::loaded_image_add(BASE, 0x1000, nullptr, 0, "removal-again")) << round;
    ASSERT_TRUE(runner::loaded_image_remove(BASE));
  }
}

}  // namespace

// A host that maps by copying and records what it was asked to map.
struct MappingHost : Host {
  struct Call {
    uint64_t offset, length, source_offset;
    uint32_t flags;
  };
  std::vector<Call> calls;
  explicit MappingHost(uint32_t prefetch) {
    platform.host.prefetch_mode = prefetch;
    platform.host.map_file = [](void* region, uint64_t offset, uint64_t length, void const* source,
                                uint64_t source_offset, uint32_t flags, void* context) {
      auto* self = static_cast<MappingHost*>(context);
      self->calls.push_back({offset, length, source_offset, flags});
      std::memcpy(static_cast<uint8_t*>(region) + offset, static_cast<uint8_t const*>(source) + source_offset, length);
      return 0;
    };
  }
};

TEST(Loader, maps_whole_pieces_read_ahead_as_the_prefetch_mode_asks) {
  std::string const image = read_file(IMAGES + "/large_touched.qve");
  constexpr uint64_t BASE = 0x7e9000000000;
  if (!sealed_base_free(1 << 20)) GTEST_SKIP() << "the bases are taken in this process";
  char text[runner::LOADER_MESSAGE];
  auto const* bytes = reinterpret_cast<uint8_t const*>(image.data());
  std::vector<uint8_t> copy(runner::placement_copy_write(bytes, image.size(), BASE, nullptr, nullptr, 0, text));
  ASSERT_FALSE(copy.empty()) << text;
  ASSERT_EQ(runner::placement_copy_write(bytes, image.size(), BASE, nullptr, copy.data(), copy.size(), text),
            copy.size());
  runner::PreparedDescriptor d;
  runner::PreparedBlock blocks[8];
  ASSERT_EQ(runner::prepared_copy_read(copy.data(), copy.size(), &d, blocks, 8), 0);
  // The touch note names pieces 0, 3, 4 and 40 of the file.
  auto touched = [](uint64_t piece) { return piece == 0 || piece == 3 || piece == 4 || piece == 40; };
  for (uint32_t mode : {0u, 1u, 2u}) {
    SCOPED_TRACE(mode);
    MappingHost host(mode);
    runner::MappedImage* loaded = nullptr;
    ASSERT_EQ(runner::load_prepared(image.data(), image.size(), "large", host.host(), copy.data(), copy.size(), &loaded,
                                    text),
              0)
        << text;
    int read_only_runs = 0, block_runs = 0;
    for (auto const& call : host.calls) {
      EXPECT_EQ(call.offset % 65536, 0u);
      EXPECT_EQ(call.source_offset % 65536, 0u);
      bool const prefetched = (call.flags & runner::MAP_PREFETCH) != 0;
      if ((call.flags & runner::MAP_PRIVATE_WRITABLE) == 0) {
        // A run of the image file: read ahead exactly when touched, and
        // every piece of a run alike.
        ++read_only_runs;
        bool first = touched(call.source_offset / 65536);
        EXPECT_EQ(prefetched, mode != 0 && first) << call.source_offset;
        for (uint64_t at = call.source_offset; at < call.source_offset + call.length; at += 65536)
          if (mode != 0) EXPECT_EQ(touched(at / 65536), first) << at;
        continue;
      }
      // Prepared data: whole pieces inside one block, read ahead only for
      // mode 2; the block's tail is never mapped.
      ++block_runs;
      EXPECT_EQ(prefetched, mode == 2);
      bool inside = false;
      for (uint32_t b = 0; b < d.block_count; ++b)
        inside = inside || (call.source_offset >= blocks[b].file_offset &&
                            call.source_offset + call.length <= blocks[b].file_offset + blocks[b].byte_count);
      EXPECT_TRUE(inside) << call.source_offset;
    }
    // The data and the instructions are one run each without touch
    // pieces; with them the data splits into pieces 0, 1-2, 3-4 and 5 on
    // (piece 40 lies in the writable data, which the copy gives).
    EXPECT_EQ(read_only_runs, mode == 0 ? 2 : 5);
    EXPECT_EQ(block_runs, 2);
    auto const* fixed = reinterpret_cast<uint64_t const*>(runner::image_symbol(loaded, "fixed"));
    auto const* changing = reinterpret_cast<uint64_t const*>(runner::image_symbol(loaded, "changing"));
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed[0], changing[65535]);
    EXPECT_EQ(fixed[196607], fixed[0]);
    EXPECT_GE(fixed[0], BASE);
    runner::unload_image(loaded);
  }
}
