// Prepared copies: the file layout the writer makes, what the reader
// refuses, placement copies relocated for a base, and loading an image from
// a copy through the Linux test loader's host.
#include "runner/image/prepared.h"

#include "runner/image/run.h"
#include "runner/linux/host.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string const IMAGES = MARNEL_TEST_IMAGES;
// Away from the sealed base the loader tests use.
constexpr uint64_t BASE = 0x7e6b00000000;

std::string read_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

uint8_t const* bytes_of(std::string const& s) { return reinterpret_cast<uint8_t const*>(s.data()); }

// Answers a block's bytes from a buffer indexed by the block's target.
struct Source {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4096, 0x5a);
  static uint8_t const* at(uint64_t, uint64_t count, void* context) {
    auto* self = static_cast<Source*>(context);
    return count <= self->bytes.size() ? self->bytes.data() : nullptr;
  }
};

std::vector<uint8_t> write_copy(runner::PreparedDescriptor descriptor, std::vector<runner::PreparedBlock> blocks,
                                std::string const& named = {}) {
  Source source;
  descriptor.block_count = static_cast<uint32_t>(blocks.size());
  auto const* values = reinterpret_cast<uint8_t const*>(named.data());
  uint64_t size =
      runner::prepared_copy_write(&descriptor, blocks.data(), Source::at, &source, values, named.size(), nullptr, 0);
  std::vector<uint8_t> out(size, 0xee);
  EXPECT_EQ(runner::prepared_copy_write(&descriptor, blocks.data(), Source::at, &source, values, named.size(),
                                        out.data(), out.size()),
            size);
  return out;
}

runner::PreparedDescriptor placement_descriptor() {
  runner::PreparedDescriptor d{};
  d.version = runner::PREPARED_VERSION;
  d.image_base = 0x10000;
  return d;
}

TEST(PreparedCopy, blocks_lie_congruent_to_their_targets) {
  runner::PreparedDescriptor d = placement_descriptor();
  d.flags = runner::PREPARED_SNAPSHOT;
  d.facts_hash = 0x01020304;
  d.arena_start = 0x7000000000;
  d.arena_size = 0x20000;
  d.context = runner::SNAPSHOT_CONTEXT;
  d.start_offset = 0x1230;
  d.record_offset = 0x4560;
  d.digest[0] = 0xab;
  d.digest[31] = 0xcd;
  struct Case {
    std::string named;
    uint64_t size, named_at;
  };
  for (Case const& c : {Case{"", 65636, 0}, Case{"0123456789", 65650, 65640}}) {
    std::vector<uint8_t> file = write_copy(d, {{0x10000, 0, 100}}, c.named);
    ASSERT_EQ(file.size(), c.size);
    runner::PreparedDescriptor read{};
    runner::PreparedBlock blocks[4];
    ASSERT_EQ(runner::prepared_copy_read(file.data(), file.size(), &read, blocks, 4), 0);
    EXPECT_EQ(blocks[0].target, 0x10000u);
    EXPECT_EQ(blocks[0].file_offset, 65536u);  // 164 + (0x10000 - 164) mod 65536
    EXPECT_EQ(blocks[0].byte_count, 100u);
    EXPECT_EQ(file[65536], 0x5a);
    EXPECT_EQ(file[65535], 0);  // the gap is zero
    EXPECT_EQ(file[164], 0);
    EXPECT_EQ(read.named_values_offset, c.named_at);
    EXPECT_EQ(read.named_values_length, c.named.size());
    if (!c.named.empty())
      EXPECT_EQ(std::string(reinterpret_cast<char const*>(file.data() + c.named_at), c.named.size()), c.named);
    EXPECT_EQ(read.flags, d.flags);
    EXPECT_EQ(read.image_base, d.image_base);
    EXPECT_EQ(0, std::memcmp(read.digest, d.digest, 32));
    EXPECT_EQ(read.facts_hash, d.facts_hash);
    EXPECT_EQ(read.arena_start, d.arena_start);
    EXPECT_EQ(read.arena_size, d.arena_size);
    EXPECT_EQ(read.context, d.context);
    EXPECT_EQ(read.start_offset, d.start_offset);
    EXPECT_EQ(read.record_offset, d.record_offset);
  }
  // Two blocks: the second follows the first's bytes at its own residue.
  std::vector<uint8_t> two = write_copy(d, {{0x10010, 0, 0x20}, {0x30008, 0, 8}});
  runner::PreparedDescriptor read{};
  runner::PreparedBlock blocks[2];
  ASSERT_EQ(runner::prepared_copy_read(two.data(), two.size(), &read, blocks, 2), 0);
  EXPECT_EQ(blocks[0].file_offset, 0x10010u);
  EXPECT_EQ(blocks[1].file_offset, 0x20008u);
  EXPECT_EQ(two.size(), 0x20010u);
}

TEST(PreparedCopy, the_writer_refuses_what_it_cannot_write) {
  runner::PreparedDescriptor d = placement_descriptor();
  d.block_count = 1;
  runner::PreparedBlock block{0x10000, 0, 100};
  Source source;
  uint8_t named = 1;
  EXPECT_EQ(runner::prepared_copy_write(nullptr, &block, Source::at, &source, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(runner::prepared_copy_write(&d, &block, nullptr, &source, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(runner::prepared_copy_write(&d, nullptr, Source::at, &source, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(runner::prepared_copy_write(&d, &block, Source::at, &source, nullptr, 4, nullptr, 0), 0u);
  EXPECT_EQ(runner::prepared_copy_write(&d, &block, Source::at, &source, &named, 1, nullptr, 0), 65640u + 1);
  // A block the source has no bytes for.
  block.byte_count = 5000;
  std::vector<uint8_t> out(80000);
  EXPECT_EQ(runner::prepared_copy_write(&d, &block, Source::at, &source, nullptr, 0, out.data(), out.size()), 0u);
  // A layout past 64 bits.
  block.byte_count = UINT64_MAX - 100;
  EXPECT_EQ(runner::prepared_copy_write(&d, &block, Source::at, &source, nullptr, 0, nullptr, 0), 0u);
}

void put32(std::vector<uint8_t>& file, uint64_t at, uint32_t value) { std::memcpy(file.data() + at, &value, 4); }
void put64(std::vector<uint8_t>& file, uint64_t at, uint64_t value) { std::memcpy(file.data() + at, &value, 8); }

TEST(PreparedCopy, the_reader_refuses_damaged_copies) {
  std::vector<uint8_t> const good = write_copy(placement_descriptor(), {{0x10000, 0, 100}}, "named");
  struct Case {
    char const* what;
    void (*damage)(std::vector<uint8_t>&);
  };
  Case const cases[] = {
      {"139 bytes", [](std::vector<uint8_t>& f) { f.resize(139); }},
      {"name size 7", [](std::vector<uint8_t>& f) { put32(f, 0, 7); }},
      {"type 4", [](std::vector<uint8_t>& f) { put32(f, 8, 4); }},
      {"another owner", [](std::vector<uint8_t>& f) { f[12] = 'q'; }},
      {"owner without its NUL", [](std::vector<uint8_t>& f) { f[19] = 'X'; }},
      {"descriptor below 120", [](std::vector<uint8_t>& f) { put32(f, 4, 119); }},
      {"descriptor past the file", [](std::vector<uint8_t>& f) { put32(f, 4, 0xffffffff); }},
      {"version 2", [](std::vector<uint8_t>& f) { put32(f, 20, 2); }},
      {"120 with a count of 1", [](std::vector<uint8_t>& f) { put32(f, 4, 120); }},
      {"a count past the descriptor", [](std::vector<uint8_t>& f) { put32(f, 68, 0xffffffff); }},
      {"named values past the end", [](std::vector<uint8_t>& f) { put64(f, 132, 6); }},
      {"named values wrapping", [](std::vector<uint8_t>& f) { put64(f, 124, UINT64_MAX - 2); }},
      {"a block past the end", [](std::vector<uint8_t>& f) { put64(f, 156, 65536 - 100 + f.size()); }},
      {"a block wrapping", [](std::vector<uint8_t>& f) { put64(f, 148, UINT64_MAX); }},
  };
  runner::PreparedDescriptor read{};
  runner::PreparedBlock blocks[8];
  ASSERT_EQ(runner::prepared_copy_read(good.data(), good.size(), &read, blocks, 8), 0);
  EXPECT_EQ(runner::prepared_copy_read(nullptr, good.size(), &read, blocks, 8), -1);
  EXPECT_EQ(runner::prepared_copy_read(good.data(), good.size(), nullptr, blocks, 8), -1);
  for (Case const& c : cases) {
    std::vector<uint8_t> file = good;
    c.damage(file);
    EXPECT_EQ(runner::prepared_copy_read(file.data(), file.size(), &read, blocks, 8), -1) << c.what;
  }
}

TEST(PreparedCopy, the_reader_judges_only_the_blocks_it_copies_out) {
  std::vector<runner::PreparedBlock> nine;
  for (uint64_t i = 0; i < 9; ++i) nine.push_back({0x10000 * (i + 1), 0, 16});
  std::vector<uint8_t> file = write_copy(placement_descriptor(), nine);
  put64(file, runner::PREPARED_HEADER + 8 * runner::PREPARED_BLOCK + 8, file.size());  // the ninth, past the end
  runner::PreparedDescriptor read{};
  runner::PreparedBlock blocks[9];
  EXPECT_EQ(runner::prepared_copy_read(file.data(), file.size(), &read, blocks, 8), 0);
  EXPECT_EQ(read.block_count, 9u);
  EXPECT_EQ(runner::prepared_copy_read(file.data(), file.size(), &read, blocks, 9), -1);
}

// The base is free in this process (a sanitizer's runtime may hold it).
bool base_free(uint64_t base, uint64_t size) {
  void* p =
      mmap(reinterpret_cast<void*>(base), size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, size);
  return p == reinterpret_cast<void*>(base);
}

std::vector<uint8_t> placement_copy(std::string const& image, uint64_t base, std::string* message = nullptr) {
  char text[runner::LOADER_MESSAGE] = {};
  uint64_t size = runner::placement_copy_write(bytes_of(image), image.size(), base, nullptr, nullptr, 0, text);
  if (message != nullptr) *message = text;
  if (size == 0) return {};
  std::vector<uint8_t> out(size);
  EXPECT_EQ(runner::placement_copy_write(bytes_of(image), image.size(), base, nullptr, out.data(), size, text), size);
  return out;
}

struct Platform {
  runner::RunPlatform platform{};
  explicit Platform(bool place = true) {
    runner::linux_platform(&platform);
    if (!place) platform.host.reserve_at = nullptr;
  }
  int load(std::string const& image, std::vector<uint8_t> const& copy, runner::MappedImage** out,
           std::string* message) const {
    char text[runner::LOADER_MESSAGE] = {};
    int status = runner::load_prepared(image.data(), image.size(), "prepared", &platform.host, copy.data(), copy.size(),
                                       out, text);
    *message = text;
    return status;
  }
};

// The slot of the image's first RELA entry that needs a symbol, made a
// RELATIVE entry with the given addend.
uint64_t make_relative(std::string& image, uint64_t addend) {
  runner::ElfImage view;
  EXPECT_TRUE(runner::elf_view(image.data(), image.size(), &view, nullptr, 0));
  uint64_t offset = 0;
  EXPECT_TRUE(runner::elf_offset_of(view, runner::dynamic_value(view, runner::DT_RELA, 0), &offset));
  auto* entry = reinterpret_cast<uint8_t*>(image.data()) + offset;
  uint64_t slot = runner::load64(entry);
  runner::store64(entry + 8, 8);  // R_X86_64_RELATIVE, no symbol
  runner::store64(entry + 16, addend);
  return slot;
}

TEST(PlacementCopy, relocated_for_its_base_and_loaded_there) {
  std::string image = read_file(IMAGES + "/hello.qve");
  uint64_t slot = make_relative(image, 0x1234);
  std::vector<uint8_t> copy = placement_copy(image, BASE);
  ASSERT_FALSE(copy.empty());
  runner::PreparedDescriptor read{};
  runner::PreparedBlock blocks[8];
  ASSERT_EQ(runner::prepared_copy_read(copy.data(), copy.size(), &read, blocks, 8), 0);
  EXPECT_EQ(read.flags, 0u);
  EXPECT_EQ(read.image_base, BASE);
  ASSERT_GE(read.block_count, 1u);
  // The RELATIVE entry's value is in the copy already.
  bool found = false;
  for (uint32_t i = 0; i < read.block_count; ++i) {
    uint64_t at = slot + BASE;
    if (at < blocks[i].target || at - blocks[i].target + 8 > blocks[i].byte_count) continue;
    EXPECT_EQ(runner::load64(copy.data() + blocks[i].file_offset + (at - blocks[i].target)), BASE + 0x1234);
    found = true;
  }
  EXPECT_TRUE(found);

  if (!base_free(BASE, 1 << 22)) GTEST_SKIP() << "the base is taken in this process";
  Platform platform;
  runner::MappedImage* placed = nullptr;
  std::string message;
  ASSERT_EQ(platform.load(image, copy, &placed, &message), 0) << message;
  EXPECT_EQ(runner::image_base(placed), BASE);
  // The loader did no relative work: these values come from the copy.
  EXPECT_EQ(*reinterpret_cast<uint64_t const*>(BASE + slot), BASE + 0x1234);
  auto const* addresses = reinterpret_cast<uint64_t const*>(runner::image_symbol(placed, "addresses"));
  ASSERT_NE(addresses, nullptr);
  EXPECT_GE(addresses[0], BASE);
  EXPECT_LT(addresses[0], BASE + placed->size);
  auto const* many = reinterpret_cast<uint64_t const*>(runner::image_symbol(placed, "many"));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(many[i], addresses[0]) << i;
  // The same image loaded from its file puts say at the same offset.
  runner::unload_image(placed);
  std::string plain_image = read_file(IMAGES + "/hello.qve");
  runner::MappedImage* plain = nullptr;
  char text[runner::LOADER_MESSAGE];
  ASSERT_EQ(runner::load_image(plain_image.data(), plain_image.size(), "plain", &platform.platform.host, nullptr,
                               &plain, text),
            0)
      << text;
  auto const* plain_addresses = reinterpret_cast<uint64_t const*>(runner::image_symbol(plain, "addresses"));
  uint64_t expected = plain_addresses[0] - runner::image_base(plain) + BASE;
  runner::unload_image(plain);
  // Loaded again from the copy (its first load is gone).
  ASSERT_EQ(platform.load(image, copy, &placed, &message), 0) << message;
  addresses = reinterpret_cast<uint64_t const*>(runner::image_symbol(placed, "addresses"));
  EXPECT_EQ(addresses[0], expected);
  runner::unload_image(placed);
}

TEST(PlacementCopy, refusals) {
  std::string const hello = read_file(IMAGES + "/hello.qve");
  std::string message;
  EXPECT_TRUE(placement_copy(hello, 0x10000 + 0x1000, &message).empty());
  EXPECT_EQ(message, "a base that is not a multiple of 65536");
  EXPECT_TRUE(placement_copy(hello, 0, &message).empty());
  EXPECT_EQ(message, "a base that is not a multiple of 65536");
  EXPECT_TRUE(placement_copy("not an image", BASE, &message).empty());
  EXPECT_FALSE(message.empty());

  // Every writable segment all bss.
  std::string bss = hello;
  runner::ElfImage view;
  ASSERT_TRUE(runner::elf_view(bss.data(), bss.size(), &view, nullptr, 0));
  for (uint64_t i = 0; i < runner::elf_phnum(view); ++i) {
    runner::ProgramHeader ph = runner::elf_phdr(view, i);
    if (ph.type == runner::PT_LOAD && (ph.flags & runner::PF_W) != 0)
      runner::store64(reinterpret_cast<uint8_t*>(bss.data()) + runner::elf_phoff(view) + runner::PHDR_SIZE * i + 32, 0);
  }
  EXPECT_TRUE(placement_copy(bss, BASE, &message).empty());
  EXPECT_EQ(message, "the image has no writable segment with bytes in the file");
}

TEST(LoadPrepared, refusals) {
  std::string const hello = read_file(IMAGES + "/hello.qve");
  std::vector<uint8_t> copy = placement_copy(hello, BASE);
  ASSERT_FALSE(copy.empty());
  Platform platform;
  runner::MappedImage* image = nullptr;
  std::string message;

  EXPECT_EQ(platform.load(hello, std::vector<uint8_t>(200, 0), &image, &message), -1);
  EXPECT_EQ(message, "not a prepared copy of an image (SPEC 12.4, type 5)");

  Platform anywhere(false);
  EXPECT_EQ(anywhere.load(hello, copy, &image, &message), -1);
  EXPECT_EQ(message, "the prepared copy's base cannot be reserved here");

  std::vector<uint8_t> odd = copy;
  put64(odd, 28, BASE + 0x800);
  EXPECT_EQ(platform.load(hello, odd, &image, &message), -1);
  EXPECT_EQ(message, "the prepared copy's base cannot be reserved here");

  void* taken =
      mmap(reinterpret_cast<void*>(BASE), 1 << 16, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (taken == reinterpret_cast<void*>(BASE)) {
    EXPECT_EQ(platform.load(hello, copy, &image, &message), -1);
    EXPECT_EQ(message, "the prepared copy's base is not free");
    munmap(taken, 1 << 16);
  }
  if (!base_free(BASE, 1 << 22)) GTEST_SKIP() << "the base is taken in this process";

  // A block aimed at the image's instructions.
  runner::ElfImage view;
  ASSERT_TRUE(runner::elf_view(hello.data(), hello.size(), &view, nullptr, 0));
  uint64_t text_address = 0;
  for (uint64_t i = 0; i < runner::elf_phnum(view); ++i) {
    runner::ProgramHeader ph = runner::elf_phdr(view, i);
    if (ph.type == runner::PT_LOAD && (ph.flags & runner::PF_X) != 0) text_address = ph.vaddr;
  }
  std::vector<uint8_t> stray = copy;
  put64(stray, runner::PREPARED_HEADER, BASE + text_address);
  EXPECT_EQ(platform.load(hello, stray, &image, &message), -1);
  EXPECT_EQ(message, "a block of the prepared data lies outside the image's writable segments");

  // A snapshot of an image that needs another.
  std::string const uses = read_file(IMAGES + "/uses_greet.qve");
  std::vector<uint8_t> snapshot = placement_copy(uses, BASE);
  ASSERT_FALSE(snapshot.empty());
  put32(snapshot, 24, runner::PREPARED_SNAPSHOT);
  EXPECT_EQ(platform.load(uses, snapshot, &image, &message), -1);
  EXPECT_EQ(message,
            "a snapshot of an image that needs 'greet.qvso' is refused: that image would start without its own");
}

TEST(LoadPrepared, a_snapshot_fills_its_arena_and_is_initialised) {
  std::string const greet = read_file(IMAGES + "/greet.qvso");
  constexpr uint64_t ARENA = 0x7e7c00000000;
  if (!base_free(BASE, 1 << 22) || !base_free(ARENA, 1 << 20)) GTEST_SKIP() << "the bases are taken in this process";
  std::vector<uint8_t> placement = placement_copy(greet, BASE);
  runner::PreparedDescriptor d{};
  runner::PreparedBlock blocks[9];
  ASSERT_EQ(runner::prepared_copy_read(placement.data(), placement.size(), &d, blocks, 8), 0);
  // The placement copy's blocks and one more for the arena.
  struct Context {
    std::vector<uint8_t> const* copy;
    runner::PreparedBlock const* blocks;
    uint32_t count;
    std::vector<uint8_t> arena = std::vector<uint8_t>(100, 0x77);
  } context{&placement, blocks, d.block_count};
  auto source = [](uint64_t target, uint64_t, void* c) -> uint8_t const* {
    auto* self = static_cast<Context*>(c);
    for (uint32_t i = 0; i < self->count; ++i)
      if (self->blocks[i].target == target) return self->copy->data() + self->blocks[i].file_offset;
    return self->arena.data();
  };
  runner::PreparedBlock all[9];
  for (uint32_t i = 0; i < d.block_count; ++i) all[i] = blocks[i];
  all[d.block_count] = {ARENA + 0x100, 0, 100};
  d.block_count += 1;
  d.flags = runner::PREPARED_SNAPSHOT;
  d.arena_start = ARENA;
  d.arena_size = 1 << 20;
  d.context = runner::SNAPSHOT_CONTEXT;
  uint64_t size = runner::prepared_copy_write(&d, all, source, &context, nullptr, 0, nullptr, 0);
  std::vector<uint8_t> snapshot(size);
  ASSERT_EQ(runner::prepared_copy_write(&d, all, source, &context, nullptr, 0, snapshot.data(), size), size);

  Platform platform;
  runner::MappedImage* image = nullptr;
  std::string message;
  ASSERT_EQ(platform.load(greet, snapshot, &image, &message), 0) << message;
  EXPECT_EQ(runner::image_base(image), BASE);
  EXPECT_EQ(image->initialised, 1);
  auto const* arena = reinterpret_cast<uint8_t const*>(ARENA);
  EXPECT_EQ(arena[0x100], 0x77);
  EXPECT_EQ(arena[0x100 + 99], 0x77);
  EXPECT_EQ(arena[0x100 + 100], 0);
  runner::unload_image(image);
  // The arena went with the image.
  EXPECT_TRUE(base_free(ARENA, 1 << 20));
}

}  // namespace
