/*
 * Decides when a completion may be asked ahead, from the times passed in and one stored wake time.
 * A due tick() leads to pace(), and its go leads to engine(). asked() then blocks further requests
 * until came_back() clears the way and sets the next wake.
 */
#include "orchestrator/routing/prefetchpace.h"

namespace orchestrator {

void PrefetchPace::note_request(Time at, std::string uri, std::optional<base::Position> position) {
  last_at_ = at;
  last_uri_ = std::move(uri);
  if (position) last_position_ = *position;
}

bool PrefetchPace::tick(Time now, bool enabled) {
  // An armed wake is not moved here, and a question marked spent stays unarmed until one with
  // another time is noted.
  if (!wake_ && !stopped_ && last_at_ && enabled && (!spent_for_ || *spent_for_ != *last_at_)) wake_ = now + QUIET;
  return wake_ && *wake_ <= now;
}

PrefetchPace::Step PrefetchPace::pace(Time now, bool available, bool idle) {
  wake_.reset();
  if (!available || in_flight_ || stopped_ || !last_at_ || last_uri_.empty()) return Step::none;
  if (now - *last_at_ < QUIET || !idle) {
    wake_ = now + QUIET;
    return Step::wait;
  }
  while (!times_.empty() && times_.front() < now - WINDOW) times_.pop_front();
  if (times_.size() >= MOST) {
    wake_ = times_.front() + WINDOW;
    return Step::wait;
  }
  return Step::go;
}

PrefetchPace::Step PrefetchPace::engine(Time now, std::uint64_t restarts, bool ready) {
  // The first count seen is the baseline, so restarts before it do not stop prefetching.
  if (!restarts_) restarts_ = restarts;
  if (restarts != *restarts_) {
    stopped_ = true;
    return Step::stop;
  }
  if (!ready) {
    wake_ = now + NOT_READY;
    return Step::wait;
  }
  return Step::go;
}

void PrefetchPace::asked(Time now) {
  in_flight_ = true;
  times_.push_back(now);
}

void PrefetchPace::came_back(Time now) {
  in_flight_ = false;
  wake_ = now + NEXT;
}

}  // namespace orchestrator
