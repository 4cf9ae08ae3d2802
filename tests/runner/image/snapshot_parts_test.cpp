// The pieces of a snapshot: gathering non-zero memory into blocks and
// merging them down, the named values as written and checked again, the
// binding proof's scan, and the facts hash.
#include "runner/image/snapshot_parts.h"

#include "runner/image/initialiser.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace runner;

constexpr uint64_t K64 = 0x10000;

// Zeroed memory of n 64 KiB pieces, starting on a piece boundary.
struct Pieces {
  explicit Pieces(uint64_t n) : size(n * K64) {
    void* p = mmap(nullptr, size + K64, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    raw = static_cast<uint8_t*>(p);
    base = (reinterpret_cast<uint64_t>(p) + K64 - 1) & ~(K64 - 1);
  }
  ~Pieces() { munmap(raw, size + K64); }
  void mark(uint64_t offset) { reinterpret_cast<uint8_t*>(base)[offset] = 1; }
  uint8_t* raw;
  uint64_t base, size;
};

std::vector<std::pair<uint64_t, uint64_t>> relative(BlockList const& list, uint64_t base) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (uint32_t i = 0; i < list.count; ++i) out.emplace_back(list.blocks[i].target - base, list.blocks[i].size);
  return out;
}

TEST(SnapshotBlocks, NonZeroPiecesMergeAcrossGapsUpTo128KiB) {
  struct Case {
    char const* what;
    std::vector<uint64_t> marks;  // offsets of non-zero bytes
    std::vector<std::pair<uint64_t, uint64_t>> blocks;
  };
  std::vector<Case> const cases = {
      {"all zero", {}, {}},
      {"one piece", {3 * K64 + 5}, {{3 * K64, K64}}},
      {"0x20000 apart merge", {0, 3 * K64}, {{0, 4 * K64}}},
      {"0x30000 apart stay two", {0, 4 * K64}, {{0, K64}, {4 * K64, K64}}},
      {"a run of neighbours", {K64, 2 * K64 + 9, 3 * K64}, {{K64, 3 * K64}}},
  };
  for (Case const& c : cases) {
    Pieces memory(8);
    for (uint64_t m : c.marks) memory.mark(m);
    auto list = std::make_unique<BlockList>();
    collect_blocks(memory.base, memory.base + memory.size, 0, list.get());
    EXPECT_EQ(relative(*list, memory.base), c.blocks) << c.what;
  }

  // A range that starts and ends inside pieces: the first and last pieces
  // are only the range's part of them.
  Pieces memory(4);
  memory.mark(K64 - 1);
  memory.mark(2 * K64 + 10);
  auto list = std::make_unique<BlockList>();
  collect_blocks(memory.base + 100, memory.base + 2 * K64 + 20, 7, list.get());
  ASSERT_EQ(list->count, 1u);
  EXPECT_EQ(list->blocks[0].target, memory.base + 100);
  EXPECT_EQ(list->blocks[0].size, 2 * K64 + 20 - 100);
  EXPECT_EQ(list->tags[0], 7u);
}

TEST(SnapshotBlocks, ReducingMergesTheSmallestGapOfEqualTags) {
  auto list = std::make_unique<BlockList>();
  auto add = [&](uint64_t target, uint64_t size, uint64_t tag) {
    list->blocks[list->count] = {target, 0, size};
    list->tags[list->count++] = tag;
  };
  add(0x100000, 0x10000, 0);
  add(0x140000, 0x10000, 0);          // gap 0x30000 to the first
  add(0x160000, 0x10000, 0);          // gap 0x10000
  add(0x170000, 0x10000, ARENA_TAG);  // no gap, but another tag
  ASSERT_TRUE(reduce_blocks(list.get(), 3));
  EXPECT_EQ(relative(*list, 0), (std::vector<std::pair<uint64_t, uint64_t>>{
                                    {0x100000, 0x10000}, {0x140000, 0x30000}, {0x170000, 0x10000}}));
  ASSERT_TRUE(reduce_blocks(list.get(), 2));
  EXPECT_EQ(list->blocks[0].size, 0x70000u);
  // Only blocks of different tags remain: they never merge.
  EXPECT_FALSE(reduce_blocks(list.get(), 1));
  list->overflow = true;
  EXPECT_FALSE(reduce_blocks(list.get(), 256));
}

[[noreturn]] void no_refusal(char const* text) {
  ADD_FAILURE() << text;
  std::abort();
}

class SnapshotNamedValues : public testing::Test {
 protected:
  void SetUp() override { initialiser_setup({nullptr, nullptr, no_refusal, false}); }
  static int64_t read(char const* name) {
    auto env_var = reinterpret_cast<IMAGE_CALL int64_t (*)(char const*, uint64_t, char*, uint64_t)>(
        initialiser_lookup("qrv_env_var"));
    return env_var(name, std::strlen(name), nullptr, 0);
  }
};

TEST_F(SnapshotNamedValues, WrittenValuesCheckAgainstTheEnvironment) {
  read("PATH");
  read("QVRUN_TEST_SURELY_UNSET");
  uint64_t length = named_values_write(nullptr, 0);
  EXPECT_EQ(length, (24 + 8) + (24 + 24));
  std::vector<uint8_t> block(length);
  ASSERT_EQ(named_values_write(block.data(), block.size()), length);
  EXPECT_TRUE(named_values_check(block.data(), block.size()));

  // A value that differs, a damaged record, a record cut short.
  std::vector<uint8_t> changed = block;
  changed[16] ^= 1;  // the first record's hash
  EXPECT_FALSE(named_values_check(changed.data(), changed.size()));
  std::vector<uint8_t> long_name = block;
  long_name[0] = 128;
  EXPECT_FALSE(named_values_check(long_name.data(), long_name.size()));
  EXPECT_FALSE(named_values_check(block.data(), 20));
  EXPECT_FALSE(named_values_check(block.data(), 24 + 2));
  // The absent variable is compared by its status: once it has a value,
  // the record no longer holds.
  std::vector<uint8_t> absent(block.begin() + 32, block.end());
  EXPECT_TRUE(named_values_check(absent.data(), absent.size()));
  std::memcpy(absent.data() + 24, "PATH\0\0\0\0", 8);
  absent[0] = 4;
  EXPECT_FALSE(named_values_check(absent.data(), absent.size()));
}

TEST_F(SnapshotNamedValues, AWriteIntoTooSmallABufferStillGivesTheLength) {
  read("PATH");
  uint8_t small[8] = {};
  EXPECT_EQ(named_values_write(small, sizeof small), 32u);
  EXPECT_EQ(small[0], 0);
}

TEST(SnapshotBindingProof, OnlyTheBindingSlotsMayHoldARuntimeFunction) {
  initialiser_table_build();
  uint64_t open = initialiser_lookup("qrv_fs_open");
  alignas(8) uint64_t words[4] = {1, open, 2, open};
  SlotBinding entries[] = {{reinterpret_cast<uint64_t>(&words[3]), open, "qrv_fs_open"},
                           {reinterpret_cast<uint64_t>(&words[1]) - 64, open, "qrv_alloc"}};
  BindingProof proof{entries, 2, false, {}};
  binding_proof_sort(&proof);
  EXPECT_LT(proof.entries[0].slot, proof.entries[1].slot);

  kept_binding_check(reinterpret_cast<uint64_t>(&words[2]), reinterpret_cast<uint64_t>(&words[4]), &proof);
  EXPECT_FALSE(proof.found) << proof.finding;
  // A word cut by the end of the range is not read.
  kept_binding_check(reinterpret_cast<uint64_t>(&words[0]), reinterpret_cast<uint64_t>(&words[1]) + 7, &proof);
  EXPECT_FALSE(proof.found);

  kept_binding_check(reinterpret_cast<uint64_t>(&words[0]), reinterpret_cast<uint64_t>(&words[4]), &proof);
  ASSERT_TRUE(proof.found);
  char expected[256];
  std::snprintf(expected, sizeof expected, "an initialiser kept the address of a binding, 0x%016llx, at 0x%016llx",
                static_cast<unsigned long long>(open),
                static_cast<unsigned long long>(reinterpret_cast<uint64_t>(&words[1])));
  EXPECT_STREQ(proof.finding, expected);
}

TEST(SnapshotFacts, TheOptionalAnswersChangeTheHash) {
  EXPECT_EQ(facts_hash(0), facts_hash(0));
  EXPECT_NE(facts_hash(0), facts_hash(ANSWER_PARALLELISM));
  EXPECT_NE(facts_hash(ANSWER_PARALLELISM), facts_hash(ANSWER_PARALLELISM | ANSWER_CORES));
}

}  // namespace
