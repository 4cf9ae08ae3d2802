// Editor files held back from clangd until it has read an engine database
// that has them, each with the requests on it that wait with it. clangd
// given a file before its command would build it with a guessed one and
// keep that build. A hold ends when the database has the file, or after
// HOLD_FOR; the engine then opens the file and sends or declines its
// requests. Keys are path keys. Session thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/clangd/guard.h"
#include "engine/clangd/waiting.h"

namespace engine::clangd {

struct HeldFile {
  GuardTime held_at;
  // It was open in clangd before (a restart or a new plan): it does not
  // wait for the database.
  bool returning = false;
  std::vector<Waiting> requests;
};

class HeldFiles {
 public:
  static constexpr std::chrono::seconds HOLD_FOR{15};
  using Map = std::map<std::string, HeldFile, std::less<>>;

  bool contains(std::string_view key) const { return files_.contains(key); }
  bool empty() const { return files_.empty(); }
  std::size_t size() const { return files_.size(); }
  HeldFile const* find(std::string_view key) const;
  // Holds `key` from `now` unless it is held already; whether the hold is new.
  std::pair<HeldFile const*, bool> hold(std::string const& key, GuardTime now, bool returning);
  // Ends the hold of `key`; the requests that waited on it, in the order they came.
  std::vector<Waiting> release(std::string_view key);
  // Keeps a request on a held file with it; false when the file is not held.
  bool wait(std::string_view key, Waiting waiting);
  // Every file held now was open before the plan that comes.
  void all_returning();
  // Changes when the held files become returning: with the database's
  // revision it tells whether a look at every held file can find one ready.
  // A file newly held was judged as it was held, so holding one leaves it.
  std::uint64_t revision() const { return revision_; }

  // The holds whose time is up at `now`, in key order.
  std::vector<std::string> expired(GuardTime now) const;
  // The earliest end of a hold, and the earliest deadline of a held request.
  std::optional<GuardTime> next_hold_end() const;
  std::optional<GuardTime> next_request_deadline() const;

  std::vector<std::string> keys() const;
  std::size_t request_count() const;
  // Every held request, the files staying held.
  std::vector<Waiting> take_all_requests();

  // For the engine's sweeps over held requests (cancel, deadlines): the
  // files that had requests waiting, in key order, and those requests.
  std::vector<std::string> keys_with_requests() const { return {with_requests_.begin(), with_requests_.end()}; }
  std::vector<Waiting>* requests_of(std::string_view key);

 private:
  Map files_;
  // (hold start, key) of every hold, and the keys that were given requests:
  // the turns of the session thread cost what is due or waiting, not a walk
  // over every held file. A request taken from outside may leave its key
  // here with no requests; the walks skip it.
  std::set<std::pair<GuardTime, std::string>> starts_;
  std::set<std::string, std::less<>> with_requests_;
  std::uint64_t revision_ = 0;
};

}  // namespace engine::clangd
