// Descriptions of this and other processes, and of a process's threads.
#include "zuvolibs/os/process.h"

#include <atomic>
#include <charconv>
#include <format>
#include <map>
#include <set>
#include <vector>

#include "zuvolibs/os/end_request.h"
#include "zuvolibs/os/fs.h"
#include "zuvolibs/os/handle.h"
#include "zuvolibs/os/platform.h"
#include "zuvolibs/os/process_state.h"

namespace os::process {

namespace {

constexpr std::uint32_t ALL_PROCESS_INFO = 127;

// Everything the runtime tells of the process behind the handle.
std::expected<qrv_process_info_record, os::error> info_of(os::detail::owned_process const& handle,
                                                          std::string_view what) {
  // Zeroed first, so a field the runtime leaves alone reads as 0; for the start time, gone() takes
  // 0 as unknown.
  qrv_process_info_record record{};
  record.size = detail::PROCESS_INFO_SIZE;
  qrv_status status = qrv_process_info(handle.get(), ALL_PROCESS_INFO, &record);
  if (status != QRV_OK) return std::unexpected(os::from_qrv(status, what));
  return record;
}

}  // namespace

std::expected<program, os::error> self() {
  os::detail::owned_process handle;
  qrv_status status = qrv_process_self(handle.out());
  if (status != QRV_OK) return std::unexpected(os::from_qrv(status, "naming this program"));
  auto record = info_of(handle, "naming this program");
  if (!record) return std::unexpected(record.error());
  return program{record->id, record->start};
}

// The flag is loaded anew on each call, so a loop may poll this. A null pointer from the runtime
// counts as no request.
bool end_requested() {
  auto const* flag = reinterpret_cast<std::atomic<std::uint32_t> const*>(qrv_process_stop_requested());
  return flag != nullptr && flag->load() != 0;
}

// Opens the process by id only for the length of the call. Failing to open it and failing to query
// it both come back as errors with the same text, and gone() looks at their condition.
std::expected<description, os::error> describe(std::uint64_t id) {
  std::string what = std::format("asking about program {}", id);
  os::detail::owned_process handle;
  qrv_status status = qrv_process_open_id(id, handle.out());
  if (status != QRV_OK) return std::unexpected(os::from_qrv(status, what));
  auto record = info_of(handle, what);
  if (!record) return std::unexpected(record.error());
  return description{record->id, record->start, record->cpu, record->exited != 0};
}

bool gone(program const& p) {
  auto described = describe(p.id);
  if (!described) return described.error().condition == static_cast<int>(os::condition::not_found);
  if (described->ended) return true;
  // An id can be used again after its process ends, so the start times decide: a remembered start
  // of 500 against a described 900 means another process. If either is 0 there is nothing to
  // compare and the program counts as running.
  return p.started != 0 && described->started != 0 && described->started != p.started;
}

namespace {

// from_chars takes no sign for an unsigned value, so only digits pass whole.
std::optional<std::uint64_t> digits_only(std::string_view text) {
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text and a value too large for 64 bits set `ec`; "12a" parses as 12 but stops short of
  // the end, so it is refused too.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A clock tick of the stat file, taken as 10 ms.
constexpr std::uint64_t TICK_NS = 10000000;

// The fields after the command's closing parenthesis, the state first; none
// when the line is malformed.
std::optional<std::vector<std::string_view>> stat_fields(std::string_view text, std::size_t& open, std::size_t& close) {
  // The command may itself hold spaces and parentheses, so it runs from the first '(' to the last
  // ')'. In "42 (a) b) S 1" these are at 3 and 8, and the fields start at 10 with "S".
  open = text.find('(');
  close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  // Callers take the id as `open - 1` characters, which would wrap at 0, and substr(close + 2)
  // throws when it starts past the end of the text.
  if (open == 0 || text.size() - (close + 1) < 2) return std::nullopt;
  std::vector<std::string_view> pieces;
  std::string_view rest = text.substr(close + 2);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find(' ', start);
    if (end == std::string_view::npos) end = rest.size();
    if (end > start) pieces.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  // The pieces are views into `text`, which must outlive them.
  return pieces;
}

// Clock ticks as nanoseconds, saturating.
std::optional<std::uint64_t> ticks_ns(std::string_view a, std::string_view b) {
  auto x = digits_only(a);
  auto y = digits_only(b);
  if (!x || !y) return std::nullopt;
  // An unsigned sum that wrapped is smaller than either operand. The limit is then checked by
  // division, before multiplying could wrap: 150 and 50 ticks give 2000000000 ns.
  std::uint64_t ticks = *x + *y;
  if (ticks < *x) ticks = UINT64_MAX;
  return ticks > UINT64_MAX / TICK_NS ? UINT64_MAX : ticks * TICK_NS;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

}  // namespace

std::optional<process_cpu> parse_process_stat(std::string_view text) {
  std::size_t open = 0, close = 0;
  auto pieces = stat_fields(text, open, close);
  // Piece 0 is the state, the line's third field, so piece i is field i + 3. The highest index
  // read below is 14, hence at least 15 pieces.
  if (!pieces || pieces->size() < 15) return std::nullopt;
  auto id = digits_only(text.substr(0, open - 1));
  auto parent = digits_only((*pieces)[1]);
  auto own = ticks_ns((*pieces)[11], (*pieces)[12]);
  auto children = ticks_ns((*pieces)[13], (*pieces)[14]);
  if (!id || !parent || !own || !children) return std::nullopt;
  return process_cpu{*id, *parent, *own, *children};
}

// Walks down from `id` with an explicit stack. With 10 (own 5, children 2), its child 11 (own 3)
// and grandchild 12 (own 4, children 1) the sum is 7 + 3 + 5 = 15. An `id` missing from the list
// adds nothing itself, but its listed children still count.
std::uint64_t tree_cpu(std::uint64_t id, std::span<process_cpu const> processes) {
  std::map<std::uint64_t, std::vector<process_cpu const*>> by_parent;
  for (process_cpu const& p : processes)
    if (p.id != p.parent) by_parent[p.parent].push_back(&p);
  std::uint64_t sum = 0;
  std::set<std::uint64_t> seen;
  std::vector<std::uint64_t> next{id};
  for (process_cpu const& p : processes)
    if (p.id == id) sum = saturating_add(p.own, p.children);
  seen.insert(id);
  while (!next.empty()) {
    std::uint64_t const parent = next.back();
    next.pop_back();
    auto children = by_parent.find(parent);
    if (children == by_parent.end()) continue;
    for (process_cpu const* child : children->second) {
      // Each id is counted once, so a duplicate entry or a loop of parents can neither inflate the
      // sum nor keep the walk going.
      if (!seen.insert(child->id).second) continue;
      sum = saturating_add(sum, saturating_add(child->own, child->children));
      next.push_back(child->id);
    }
  }
  return sum;
}

std::optional<std::uint64_t> tree_cpu(std::uint64_t id) {
  if (os::host() != os::platform::linux || id == 0) return std::nullopt;
  auto entries = os::fs::detail::list_directory(os::fs::from_utf8("/proc"));
  if (!entries) return std::nullopt;
  std::vector<process_cpu> processes;
  bool found = false;
  for (std::string const& entry : *entries) {
    // Only numeric names are processes; "self" would list this one a second time.
    if (!digits_only(entry)) continue;
    auto text = os::fs::read(os::fs::from_utf8("/proc/" + entry + "/stat"));
    // A process may end between the listing and this read; it is left out and the rest still
    // count.
    if (!text) continue;
    if (auto cpu = parse_process_stat(*text)) {
      found = found || cpu->id == id;
      processes.push_back(*cpu);
    }
  }
  // Without this check the sum would be a number even for a program that is not there.
  if (!found) return std::nullopt;
  return tree_cpu(id, processes);
}

std::optional<thread_info> parse_thread_stat(std::string_view text) {
  std::size_t open = 0, close = 0;
  auto pieces = stat_fields(text, open, close);
  // Reads up to piece 12 only, so 13 pieces are enough here.
  if (!pieces || pieces->size() < 13) return std::nullopt;
  auto id = digits_only(text.substr(0, open - 1));
  auto cpu = ticks_ns((*pieces)[11], (*pieces)[12]);
  if (!id || !cpu) return std::nullopt;
  // The name is copied, since `text` may go before the result does, as it does in threads().
  return thread_info{*id, std::string(text.substr(open + 1, close - open - 1)), *cpu};
}

std::vector<thread_info> threads(std::uint64_t id) {
  std::vector<thread_info> out;
  if (os::host() != os::platform::linux || id == 0) return out;
  std::string directory = std::format("/proc/{}/task", id);
  auto entries = os::fs::detail::list_directory(os::fs::from_utf8(directory));
  if (!entries) return out;
  for (std::string const& entry : *entries) {
    auto text = os::fs::read(os::fs::from_utf8(directory + "/" + entry + "/stat"));
    // A thread that ended since the listing is skipped, so the list may be shorter than the
    // directory was.
    if (!text) continue;
    if (auto info = parse_thread_stat(*text)) out.push_back(std::move(*info));
  }
  return out;
}

}  // namespace os::process
