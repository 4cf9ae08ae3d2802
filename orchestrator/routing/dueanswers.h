// The answers engines give, and the changes they tell, while a workspace
// operation is in progress, held until the outermost operation of the turn
// has returned.
//
// An engine may answer from inside request or cancel, and tell a status
// change from inside any call the workspace makes of it. Were those taken at
// once, they would change the workspace under the operation that called the
// engine (a job ended while the route that asked still holds it, kept
// completions evicted while they are being walked). So each is queued here
// as a step; every operation the workspace is called for from outside is one
// Turn, and when the outermost Turn ends the steps are given in the order
// they came. A step added outside every turn (an engine's own timer, say)
// has nothing to wait for and is given at once.
//
// A part of the workspace; used on the session thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

namespace orchestrator {

class DueAnswers {
 public:
  // One workspace operation called from outside; not copyable.
  class Turn {
   public:
    explicit Turn(DueAnswers& due) : due_(due) { due_.enter(); }
    ~Turn() { due_.leave(); }
    Turn(Turn const&) = delete;
    Turn& operator=(Turn const&) = delete;

   private:
    DueAnswers& due_;
  };

  // A turn begins; leave() ends it and, when it was the outermost, gives
  // what came meanwhile. An enter() never left (a workspace going away)
  // keeps every later step from being given.
  void enter() { ++turns_; }
  void leave();
  // Queues the step; gives it at once when no turn is in progress.
  void add(std::function<void()> step);

  bool in_turn() const { return turns_ > 0; }
  std::size_t waiting() const { return steps_.size(); }

 private:
  // Gives every queued step in order, inside a turn of its own, so that
  // steps added meanwhile follow in the same loop instead of nesting.
  void settle();

  std::deque<std::function<void()>> steps_;
  std::int32_t turns_ = 0;
};

}  // namespace orchestrator
