// Initialiser mode: the table's refusals and permitted answers, the arena's
// two directions and its limits, the named values and the answer flags.
#include "runner/image/initialiser.h"

#include "runtime/interface/catalogue.h"
#include "runtime/interface/qrv.h"
#include "runtime/interface/snapshot.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace runner;

// A refusal jumps back to the test with its text.
std::jmp_buf* refusal_jump = nullptr;
char refused[512];

[[noreturn]] void catch_refusal(char const* text) {
  if (refusal_jump == nullptr) {
    std::fprintf(stderr, "a refusal no test waited for: %s\n", text);
    std::abort();
  }
  std::strncpy(refused, text, sizeof refused - 1);
  std::jmp_buf* jump = refusal_jump;
  refusal_jump = nullptr;
  std::longjmp(*jump, 1);
}

struct Reservation {
  uint64_t address, size;
};
std::vector<Reservation> reservations;

void* reserve_at(uint64_t address, uint64_t size, void*) {
  void* p = mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  reservations.push_back({reinterpret_cast<uint64_t>(p), size});
  return p;
}

// An image end just above a 256 MiB boundary, low in the address space:
// the sanitizers keep most of the high part for themselves.
constexpr uint64_t IMAGE_END = 0x10001234;
constexpr uint64_t BOUNDARY = 0x20000000;  // IMAGE_END rounded up to 256 MiB

class InitialiserMode : public testing::Test {
 protected:
  void SetUp() override {
    initialiser_setup({reserve_at, nullptr, catch_refusal, false});
    ASSERT_EQ(arena_setup(IMAGE_END), 0x10010000u);
  }
  void TearDown() override {
    for (Reservation const& r : reservations) munmap(reinterpret_cast<void*>(r.address), r.size);
    reservations.clear();
  }

  template <class R, class... A>
  static auto function(char const* name) {
    return reinterpret_cast<IMAGE_CALL R (*)(A...)>(initialiser_lookup(name));
  }

  // The refusal text of f, or "no refusal".
  template <class F>
  static std::string refusal_of(F f) {
    std::jmp_buf jump;
    refusal_jump = &jump;
    refused[0] = 0;
    if (setjmp(jump) == 0) {
      f();
      refusal_jump = nullptr;
      return "no refusal";
    }
    return refused;
  }

  static uint64_t span() {
    uint64_t low = 0, high = 0;
    arena_bounds(&low, &high);
    return high - low;
  }
};

TEST_F(InitialiserMode, EveryNameHasAnEntryAndOnlyTheStartsOwnRefuse) {
#define QRV_NAME(number, name, interface, result, binding) #name,
  char const* const names[] = {QRV_CATALOGUE(QRV_NAME)};
#undef QRV_NAME
  for (char const* name : names) {
    uint64_t f = initialiser_lookup(name);
    ASSERT_NE(f, 0u) << name;
    EXPECT_TRUE(is_initialiser_function(f)) << name;
    EXPECT_FALSE(is_initialiser_function(f + 1)) << name;
  }
  EXPECT_EQ(initialiser_lookup("qrv_space_props"), 0u);  // no extra table
  EXPECT_EQ(initialiser_lookup("qrv_fs_ope"), 0u);

  for (char const* name : {"qrv_fs_open", "qrv_task_start", "qrv_env_arg", "qrv_time_wall", "qrv_env_var_count"})
    EXPECT_EQ(refusal_of([&] { function<void>(name)(); }),
              std::string("an initialiser asked for ") + name + ", which is the start's own");
}

TEST_F(InitialiserMode, PermittedFunctionsAnswerWithoutTheStart) {
  EXPECT_EQ(function<uint64_t>("qrv_task_current")(), QRV_SNAPSHOT_CONTEXT);
  EXPECT_EQ(function<int32_t>("qrv_prof_active")(), 0);
  EXPECT_EQ(function<uint64_t>("qrv_version")(), qrv_version());
  EXPECT_EQ(function<uint64_t>("qrv_interfaces")(), qrv_interfaces());
  EXPECT_EQ(function<uint64_t>("qrv_fs_max_name")(), qrv_fs_max_name());
  char system[32] = {}, expected[32] = {};
  EXPECT_EQ((function<int64_t, char*, uint64_t>("qrv_env_system")(system, sizeof system)),
            qrv_env_system(expected, sizeof expected));
  EXPECT_STREQ(system, expected);
  EXPECT_EQ(refusal_of([] {
              function<void>("qrv_task_yield")();
              function<void, void*, uint64_t, uint64_t>("qrv_free")(nullptr, 8, 8);
            }),
            "no refusal");

  EXPECT_EQ(answer_flags(), 0u);
  EXPECT_EQ(function<uint64_t>("qrv_task_parallelism")(), qrv_task_parallelism());
  EXPECT_EQ(answer_flags(), ANSWER_PARALLELISM);
  EXPECT_EQ(function<uint64_t>("qrv_task_cores")(), qrv_task_cores());
  EXPECT_EQ(function<int32_t>("qrv_env_resources")(), qrv_env_resources());
  EXPECT_EQ(answer_flags(), ANSWER_PARALLELISM | ANSWER_CORES | ANSWER_RESOURCES);
}

TEST_F(InitialiserMode, SmallAllocationsGrowDownLargeAlignmentsUp) {
  auto alloc = function<uint64_t, uint64_t, uint64_t>("qrv_alloc");
  EXPECT_EQ(alloc(100, 8), BOUNDARY - 112);
  EXPECT_EQ(alloc(0, 1), BOUNDARY - 128);
  EXPECT_EQ(alloc(64, 64), BOUNDARY - 192);
  EXPECT_EQ(alloc(4096, 65536), BOUNDARY);
  EXPECT_EQ(alloc(16, 65536), BOUNDARY + 65536);
  uint64_t low = 0, high = 0;
  arena_bounds(&low, &high);
  EXPECT_EQ(low, BOUNDARY - 65536);
  EXPECT_EQ(high, BOUNDARY + 2 * 65536);
  // The memory is there, zeroed, and the initialisers' to write.
  auto* bytes = reinterpret_cast<uint8_t*>(BOUNDARY - 112);
  EXPECT_EQ(bytes[0] | bytes[99], 0);
  bytes[99] = 7;

  // Regions round to the memory granularity and come from the arena too;
  // decommitting them writes zeros.
  auto reserve = function<uint64_t, uint64_t, uint64_t, uint64_t>("qrv_region_reserve");
  uint64_t region = reserve(1, 0, 1);
  EXPECT_EQ(region % qrv_memory_granularity(), 0u);
  EXPECT_GT(region, IMAGE_END);
  auto* r = reinterpret_cast<uint8_t*>(region);
  r[0] = 1;
  EXPECT_EQ((function<qrv_status, void*, uint64_t>("qrv_region_decommit")(r, 1)), QRV_OK);
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ((function<qrv_status, void*, uint64_t>("qrv_region_commit")(r, 1)), QRV_OK);
  // Memory the arena never gave is not the initialisers' to clear.
  static uint8_t outside[16];
  EXPECT_EQ((function<qrv_status, void*, uint64_t>("qrv_region_discard")(outside, 1)), QRV_EINVAL);
}

TEST_F(InitialiserMode, TheDownwardSideStopsAtTheImageAndTheArenaAtOneGiB) {
  auto alloc = function<uint64_t, uint64_t, uint64_t>("qrv_alloc");
  // Below the boundary lies less than 256 MiB down to the image's end: a
  // larger block goes up instead.
  uint64_t big = alloc(0x10000000, 16);
  EXPECT_EQ(big, BOUNDARY);
  EXPECT_EQ(span(), 0x10000000u);
  EXPECT_EQ(refusal_of([&] { alloc(0x40000000, 16); }),
            "the initialisers asked for 1073741824 bytes aligned to 16, and the arena, of 268435456 bytes, "
            "cannot hold them");
  EXPECT_EQ(refusal_of([&] { alloc(0x30000000, 16); }), "no refusal");
  EXPECT_EQ(span(), 0x40000000u);
}

TEST_F(InitialiserMode, AlignmentsThatAreNoPowerOfTwoRefuse) {
  EXPECT_EQ(refusal_of([] { function<uint64_t, uint64_t, uint64_t>("qrv_alloc")(64, 24); }),
            "the initialisers asked for 64 bytes aligned to 24, and the arena, of 0 bytes, cannot hold them");
  EXPECT_EQ(refusal_of([] { arena_alloc(UINT64_MAX, 16); }),
            "the initialisers asked for 18446744073709551615 bytes aligned to 16, and the arena, of 0 bytes, "
            "cannot hold them");
}

TEST_F(InitialiserMode, EnvironmentVariablesAreRecordedOnceWithTheirAnswer) {
  auto env_var = function<int64_t, char const*, uint64_t, char*, uint64_t>("qrv_env_var");
  char const* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  char buffer[8];
  EXPECT_EQ(env_var("PATH", 4, buffer, sizeof buffer), static_cast<int64_t>(std::strlen(path)));
  EXPECT_EQ(env_var("PATH", 4, nullptr, 0), static_cast<int64_t>(std::strlen(path)));
  EXPECT_LT(env_var("QVRUN_TEST_SURELY_UNSET", 23, buffer, sizeof buffer), 0);

  uint32_t count = 0;
  NamedValue const* values = named_values(&count);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::string(values[0].name, values[0].name_length), "PATH");
  EXPECT_EQ(values[0].value_length, static_cast<int64_t>(std::strlen(path)));
  EXPECT_EQ(values[0].hash, fnv1a64(path, std::strlen(path)));
  EXPECT_EQ(values[1].value_length, -QRV_ENOENT);
  EXPECT_EQ(values[1].hash, 0xcbf29ce484222325u);
}

TEST_F(InitialiserMode, NamedValuesAreBoundedInLengthAndNumber) {
  auto env_var = function<int64_t, char const*, uint64_t, char*, uint64_t>("qrv_env_var");
  std::string const longest(127, 'N'), too_long(128, 'N');
  char const* const limit = "the initialisers asked for more named values, or a longer name, than a snapshot records";
  EXPECT_EQ(refusal_of([&] { env_var(longest.data(), 127, nullptr, 0); }), "no refusal");
  EXPECT_EQ(refusal_of([&] { env_var(too_long.data(), 128, nullptr, 0); }), limit);

  static char names[128][8];
  for (int i = 1; i < 128; ++i) {
    std::snprintf(names[i], sizeof names[i], "V%03d", i);
    ASSERT_EQ(refusal_of([&] { env_var(names[i], 4, nullptr, 0); }), "no refusal");
  }
  // A name read again is not a new record; a new one is the 129th.
  EXPECT_EQ(refusal_of([&] { env_var(names[5], 4, nullptr, 0); }), "no refusal");
  EXPECT_EQ(refusal_of([&] { env_var("V999", 4, nullptr, 0); }), limit);
}

}  // namespace
