// The initialiser table, its permitted answers, the arena and the named
// values. The table's functions are called by image code, so each takes the
// image's calling convention; the runtime answers they pass on come from
// this process's own runtime functions.
#include "runner/image/initialiser.h"

#include "runner/image/text.h"
#include "runtime/interface/catalogue.h"
#include "runtime/interface/qrv.h"
#include "runtime/interface/snapshot.h"

#include <utility>

namespace runner {

namespace {

// Answers what image code asks for while a snapshot is made. The table starts with a refusal under
// each name and the permitted answers are then written over them, so a name without one ends the
// making when called. Memory requests end in arena_alloc, and environment reads leave a record in
// values. State is global and unlocked. initialiser_setup must run first because the table's
// length depends on the host, and arena_setup must run before image code allocates.
constexpr uint64_t GRANULE = 0x10000;
constexpr uint64_t ARENA_BOUNDARY = 0x10000000;  // 256 MiB
// Caps the whole reserved range, with the parts below and above the starting boundary counted
// together.
constexpr uint64_t ARENA_SPAN = 0x40000000;      // 1 GiB
// The longest value that can be recorded, as the hash is taken over the bytes held in
// value_scratch.
constexpr uint64_t VALUE_SCRATCH = 0x10000;
constexpr uint64_t FNV64_BASIS = 0xcbf29ce484222325ull;
constexpr uint64_t FNV64_PRIME = 0x100000001b3ull;

InitialiserHost the_host{};

// [low, high) is reserved and [down, up) is the part already used, gaps from alignment included.
// All four start at one boundary; down moves towards limit and up moves away from the image.
struct Arena {
  uint64_t limit;  // L: the image's end rounded up to 64 KiB
  uint64_t low, high;
  uint64_t down, up;
} arena{};

// ANSWER_ bits, set when an initialiser asks and cleared only by initialiser_setup.
uint8_t flags = 0;

// Only the first value_count entries hold records. Their names have no terminator, so name_length
// marks the end.
NamedValue values[NAMED_VALUES_MAX];
uint32_t value_count = 0;
char value_scratch[VALUE_SCRATCH];

[[noreturn]] void refuse(char const* text) {
  the_host.refuse(text);
  // Keeps the noreturn promise even if the host's function comes back.
  __builtin_trap();
}

// unit must be a power of two, and value + unit - 1 must not overflow. With unit 0x10000, 0x12345
// becomes 0x20000 here and 0x10000 in align_down.
uint64_t align_up(uint64_t value, uint64_t unit) { return (value + unit - 1) & ~(unit - 1); }
uint64_t align_down(uint64_t value, uint64_t unit) { return value & ~(unit - 1); }
bool power_of_two(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Extends the reserved range to [new_low, new_high): both ends are granule
// multiples and enclose the present range. The range stays one piece, so
// every byte of [low, high) can be read when the snapshot gathers it.
bool extend_arena(uint64_t new_low, uint64_t new_high) {
  if (new_high - new_low > ARENA_SPAN) return false;
  if (the_host.reserve_at == nullptr) return false;
  // Reserves only the missing piece. If the upper piece then fails, the lower one stays reserved
  // and low already counts it, so a later call does not ask for it again.
  if (new_low < arena.low) {
    void* at = the_host.reserve_at(new_low, arena.low - new_low, the_host.context);
    // Memory at another address is no use, because a later start must find the arena in the same
    // place.
    if (at != reinterpret_cast<void*>(new_low)) return false;
    arena.low = new_low;
  }
  if (new_high > arena.high) {
    void* at = the_host.reserve_at(arena.high, new_high - arena.high, the_host.context);
    if (at != reinterpret_cast<void*>(arena.high)) return false;
    arena.high = new_high;
  }
  return true;
}

// The last number is what is reserved so far, not the most the arena could reach. The text is at
// most 149 characters with three 20-digit numbers, so it fits the buffer.
[[noreturn]] void refuse_arena(uint64_t size, uint64_t alignment) {
  char text[256];
  TextBuffer t = text_start(text, sizeof text);
  text_add(&t, "the initialisers asked for ");
  text_add_decimal(&t, size);
  text_add(&t, " bytes aligned to ");
  text_add_decimal(&t, alignment);
  text_add(&t, ", and the arena, of ");
  text_add_decimal(&t, arena.high - arena.low);
  text_add(&t, " bytes, cannot hold them");
  refuse(text);
}

// ---- The permitted functions, in the image's convention

IMAGE_CALL uint64_t mode_alloc(uint64_t size, uint64_t alignment) { return arena_alloc(size, alignment); }

// The arena only moves its two edges and keeps no record of single blocks, so there is nothing to
// give back.
IMAGE_CALL void mode_free(void*, uint64_t, uint64_t) {}

uint64_t memory_granularity() {
  uint64_t g = qrv_memory_granularity();
  // align_up works only with powers of two, so any other answer is replaced by 64 KiB.
  return power_of_two(g) ? g : GRANULE;
}

IMAGE_CALL uint64_t mode_region_reserve(uint64_t size, uint64_t alignment, uint64_t) {
  uint64_t g = memory_granularity();
  // Tested first so that rounding the size up to g cannot wrap to a small number.
  if (size > UINT64_MAX - g) refuse_arena(size, alignment);
  return arena_alloc(align_up(size, g), alignment > g ? alignment : g);
}

// Arena memory is readable and writable from the moment it is reserved.
IMAGE_CALL qrv_status mode_region_commit(void*, uint64_t) { return QRV_OK; }

// Zeros the range inside the arena; memory the arena never gave is not the
// initialisers' to clear.
qrv_status zero_range(void* address, uint64_t size) {
  auto start = reinterpret_cast<uint64_t>(address);
  // Compares size with what remains after start, so a huge size cannot wrap past the test. An
  // empty range ending exactly at high is accepted.
  if (start < arena.low || start > arena.high || size > arena.high - start) return QRV_EINVAL;
  auto* bytes = static_cast<uint8_t volatile*>(address);
  for (uint64_t i = 0; i < size; ++i) bytes[i] = 0;
  return QRV_OK;
}

// The memory stays reserved; zeroing it gives the image the cleared pages it would expect on
// reading the range again.
IMAGE_CALL qrv_status mode_region_decommit(void* address, uint64_t size) { return zero_range(address, size); }
IMAGE_CALL qrv_status mode_region_discard(void* address, uint64_t size) { return zero_range(address, size); }
IMAGE_CALL void mode_region_release(void*, uint64_t) {}

// A fixed identifier, the same for every call while the snapshot is made.
IMAGE_CALL uint64_t mode_task_current() { return QRV_SNAPSHOT_CONTEXT; }
IMAGE_CALL void mode_task_yield() {}
IMAGE_CALL int32_t mode_prof_active() { return 0; }

IMAGE_CALL uint64_t mode_task_parallelism() {
  // Leaves a mark that the snapshot's contents may depend on this answer, which answer_flags later
  // reports.
  flags |= ANSWER_PARALLELISM;
  return qrv_task_parallelism();
}
IMAGE_CALL uint64_t mode_task_cores() {
  flags |= ANSWER_CORES;
  return qrv_task_cores();
}
IMAGE_CALL int32_t mode_env_resources() {
  flags |= ANSWER_RESOURCES;
  return qrv_env_resources();
}

bool same_name(NamedValue const& v, char const* name, uint64_t length) {
  if (v.name_length != length) return false;
  for (uint64_t i = 0; i < length; ++i)
    if (v.name[i] != name[i]) return false;
  return true;
}

// Records a variable on the first request for its name, then answers from the runtime. Repeated
// requests add no second record.
IMAGE_CALL int64_t mode_env_var(char const* name, uint64_t name_length, char* buffer, uint64_t capacity) {
  bool known = false;
  for (uint32_t i = 0; i < value_count && !known; ++i) known = same_name(values[i], name, name_length);
  if (!known && (name != nullptr || name_length == 0)) {
    // A name of exactly 127 bytes still fits. Testing the count before the write keeps
    // value_count++ inside the array.
    if (name_length > NAMED_VALUE_NAME_MAX || value_count == NAMED_VALUES_MAX)
      refuse("the initialisers asked for more named values, or a longer name, than a snapshot records");
    // Read into the scratch buffer, not the caller's, so the hash covers the full value even when
    // the caller passes a small buffer or none.
    int64_t length = qrv_env_var(name, name_length, value_scratch, VALUE_SCRATCH);
    // Past this length the scratch buffer cannot hold the whole value, and the hash would not
    // stand for it.
    if (length > static_cast<int64_t>(VALUE_SCRATCH))
      refuse("an initialiser asked for a named value longer than a snapshot compares");
    NamedValue& v = values[value_count++];
    for (uint64_t i = 0; i < name_length; ++i) v.name[i] = name[i];
    v.name_length = static_cast<uint32_t>(name_length);
    v.value_length = length;
    // An absent variable has a negative length and hashes as no bytes, which gives FNV64_BASIS. An
    // empty value has the same hash, so only value_length tells them apart.
    v.hash = fnv1a64(value_scratch, length > 0 ? static_cast<uint64_t>(length) : 0);
  }
  return qrv_env_var(name, name_length, buffer, capacity);
}

// A constant answer of the runtime, passed on unchanged.
template <auto F>
struct Forward;
// F is a template argument, so each runtime function gets its own entry with the image's calling
// convention, and no pointer has to be stored.
template <class R, R (*F)()>
struct Forward<F> {
  IMAGE_CALL static R call() { return F(); }
};
IMAGE_CALL int64_t mode_env_system(char* buffer, uint64_t capacity) { return qrv_env_system(buffer, capacity); }

// Every other name refuses with its own.
#define QRV_NAME(number, name, interface, result, binding) #name,
// The order matters: the space names come last, so leaving them out only means a shorter
// table_count.
constexpr char const* NAMES[] = {QRV_CATALOGUE(QRV_NAME) QRV_SPACE_CATALOGUE(QRV_NAME)};
#undef QRV_NAME
constexpr uint32_t NAME_COUNT = sizeof NAMES / sizeof NAMES[0];
static_assert(NAME_COUNT == QRV_FUNCTION_COUNT + 2);

// One function per index, because a table entry is called without being told its own name.
template <uint32_t N>
IMAGE_CALL void refuse_entry() {
  initialiser_refusal(NAMES[N]);
}

IMAGE_CALL uint64_t mode_space_props() { return 0; }

struct Entry {
  char const* name;
  uint64_t function;
};

// Takes each function's own type, so entries with different signatures can share one integer
// field.
template <class F>
uint64_t address_of(F function) {
  return reinterpret_cast<uint64_t>(function);
}

// Matched to the table by name, so the order here is free. A name missing from the table would be
// passed over silently.
Entry const PERMITTED[] = {
    {"qrv_alloc", address_of(&mode_alloc)},
    {"qrv_free", address_of(&mode_free)},
    {"qrv_region_reserve", address_of(&mode_region_reserve)},
    {"qrv_region_commit", address_of(&mode_region_commit)},
    {"qrv_region_decommit", address_of(&mode_region_decommit)},
    {"qrv_region_discard", address_of(&mode_region_discard)},
    {"qrv_region_release", address_of(&mode_region_release)},
    {"qrv_task_current", address_of(&mode_task_current)},
    {"qrv_task_yield", address_of(&mode_task_yield)},
    {"qrv_prof_active", address_of(&mode_prof_active)},
    {"qrv_task_parallelism", address_of(&mode_task_parallelism)},
    {"qrv_task_cores", address_of(&mode_task_cores)},
    {"qrv_env_resources", address_of(&mode_env_resources)},
    {"qrv_env_var", address_of(&mode_env_var)},
    {"qrv_interfaces", address_of(&Forward<&qrv_interfaces>::call)},
    {"qrv_version", address_of(&Forward<&qrv_version>::call)},
    {"qrv_memory_granularity", address_of(&Forward<&qrv_memory_granularity>::call)},
    {"qrv_exec_granularity", address_of(&Forward<&qrv_exec_granularity>::call)},
    {"qrv_exec_props", address_of(&Forward<&qrv_exec_props>::call)},
    {"qrv_region_props", address_of(&Forward<&qrv_region_props>::call)},
    {"qrv_time_props", address_of(&Forward<&qrv_time_props>::call)},
    {"qrv_time_monotonic_granularity", address_of(&Forward<&qrv_time_monotonic_granularity>::call)},
    {"qrv_timeout_granularity", address_of(&Forward<&qrv_timeout_granularity>::call)},
    {"qrv_random_props", address_of(&Forward<&qrv_random_props>::call)},
    {"qrv_process_props", address_of(&Forward<&qrv_process_props>::call)},
    {"qrv_task_props", address_of(&Forward<&qrv_task_props>::call)},
    {"qrv_net_props", address_of(&Forward<&qrv_net_props>::call)},
    {"qrv_datagram_props", address_of(&Forward<&qrv_datagram_props>::call)},
    {"qrv_prof_props", address_of(&Forward<&qrv_prof_props>::call)},
    {"qrv_debug_props", address_of(&Forward<&qrv_debug_props>::call)},
    {"qrv_fs_max_name", address_of(&Forward<&qrv_fs_max_name>::call)},
    {"qrv_env_system", address_of(&mode_env_system)},
};
static_assert(sizeof PERMITTED / sizeof PERMITTED[0] == 32);

// Expands to one assignment per index, pairing each name with the refusal that reports it.
template <uint32_t... N>
constexpr void refusals(Entry* out, std::integer_sequence<uint32_t, N...>) {
  ((out[N] = {NAMES[N], address_of(&refuse_entry<N>)}), ...);
}

Entry table[NAME_COUNT];
uint32_t table_count = 0;
uint64_t sorted[NAME_COUNT];
bool sorted_built = false;

}  // namespace

// Leaves the table alone: once built, it keeps the length chosen from the first host's
// extra_table.
void initialiser_setup(InitialiserHost const& host) {
  the_host = host;
  arena = {};
  flags = 0;
  value_count = 0;
}

void initialiser_table_build() {
  if (table_count != 0) return;
  // Refusals go in first; the loops below then replace only the permitted names.
  refusals(table, std::make_integer_sequence<uint32_t, NAME_COUNT>{});
  table_count = the_host.extra_table ? NAME_COUNT : QRV_FUNCTION_COUNT;
  for (Entry const& p : PERMITTED)
    for (uint32_t i = 0; i < table_count; ++i)
      if (text_equal(table[i].name, p.name)) table[i].function = p.function;
  if (the_host.extra_table)
    for (uint32_t i = QRV_FUNCTION_COUNT; i < table_count; ++i)
      if (text_equal(table[i].name, "qrv_space_props")) table[i].function = address_of(&mode_space_props);
}

uint64_t initialiser_lookup(char const* name) {
  initialiser_table_build();
  if (name == nullptr) return 0;
  for (uint32_t i = 0; i < table_count; ++i)
    if (text_equal(table[i].name, name)) return table[i].function;
  return 0;
}

uint64_t initialiser_lookup(char const* name, void*) { return initialiser_lookup(name); }

bool is_initialiser_function(uint64_t value) {
  initialiser_table_build();
  // Sorts the addresses by insertion on the first call. This relies on the table not changing
  // after it is built.
  if (!sorted_built) {
    for (uint32_t i = 0; i < table_count; ++i) {
      uint32_t at = i;
      for (; at > 0 && sorted[at - 1] > table[i].function; --at) sorted[at] = sorted[at - 1];
      sorted[at] = table[i].function;
    }
    sorted_built = true;
  }
  // Finds the first address not below value. Refusing entries count as table functions too.
  uint32_t lo = 0, hi = table_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (sorted[mid] < value)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < table_count && sorted[lo] == value;
}

uint64_t arena_setup(uint64_t image_end) {
  initialiser_table_build();
  arena.limit = align_up(image_end, GRANULE);
  // Starting on a 256 MiB boundary leaves room below for small blocks. An image ending at 0x12345
  // gives limit 0x20000 and a start of 0x10000000.
  uint64_t p = align_up(image_end, ARENA_BOUNDARY);
  arena.low = arena.high = arena.down = arena.up = p;
  return arena.limit;
}

uint64_t arena_alloc(uint64_t size, uint64_t alignment) {
  // Alignments up to 16 all become 16, even 0 or 3, while 17 is kept and refused as no power of
  // two.
  uint64_t a = alignment >= 17 ? alignment : 16;
  if (!power_of_two(a) || size > UINT64_MAX - 15) refuse_arena(size, a);
  // An empty request still takes 16 bytes, so it gets an address of its own.
  uint64_t n = size == 0 ? 16 : align_up(size, 16);
  // Small alignments grow down from the boundary towards the image.
  if (alignment < GRANULE && arena.down >= n) {
    // For the first block of 100 bytes, n is 112 and r is 0x10000000 - 0x70 = 0x0FFFFF90, so the
    // 64 KiB from 0x0FFF0000 are reserved.
    uint64_t r = align_down(arena.down - n, a);
    if (r >= arena.limit) {
      uint64_t low = align_down(r, GRANULE);
      uint64_t high = align_up(arena.down, GRANULE);
      if (extend_arena(low < arena.low ? low : arena.low, high > arena.high ? high : arena.high)) {
        // Moved only once the range is reserved, so a failed attempt leaves the edge in place for
        // the upward try.
        arena.down = r;
        return r;
      }
    }
  }
  // Large alignments, or a full downward side, grow up from the boundary.
  if (arena.up <= UINT64_MAX - a) {
    uint64_t r = align_up(arena.up, a);
    if (r <= UINT64_MAX - n - GRANULE) {
      uint64_t high = align_up(r + n, GRANULE);
      if (extend_arena(arena.low, high > arena.high ? high : arena.high)) {
        arena.up = r + n;
        return r;
      }
    }
  }
  refuse_arena(size, a);
}

// Gives the reserved range, which can reach past the blocks handed out. Either pointer may be
// null.
void arena_bounds(uint64_t* low, uint64_t* high) {
  if (low != nullptr) *low = arena.low;
  if (high != nullptr) *high = arena.high;
}

uint64_t answer_flags() { return flags; }

NamedValue const* named_values(uint32_t* count) {
  if (count != nullptr) *count = value_count;
  return values;
}

// Each byte is mixed in by XOR before the multiplication, which wraps modulo 2^64 by design.
uint64_t fnv1a64(void const* bytes, uint64_t length) {
  uint64_t h = FNV64_BASIS;
  auto const* b = static_cast<uint8_t const*>(bytes);
  for (uint64_t i = 0; i < length; ++i) h = (h ^ b[i]) * FNV64_PRIME;
  return h;
}

void initialiser_refusal(char const* name) {
  char text[160];
  text_compose(text, 159, "an initialiser asked for ", name, ", which is the start's own");
  refuse(text);
}

}  // namespace runner
