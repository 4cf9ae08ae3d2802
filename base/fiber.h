// A body of work with a stack of its own that runs on the thread that
// resumes it, and gives that thread back when it suspends itself: how the
// thread that owns a kernel keeps several tool calls going side by side
// without another thread ever touching what it owns, and without one call's
// wait holding another call's frames on its stack.
//
// resume() runs the body until it calls suspend() or returns, then comes
// back; the next resume() goes on where it stopped. Only the thread that
// made a fiber resumes it, and never from inside the same fiber. A body
// that throws ends there; the exception leaves through the resume() that
// was running it. A fiber still suspended when it is destroyed was never
// finished: its owner lets every fiber end before it goes (a fiber's frames
// are not unwound for it).
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace base {

class Fiber {
 public:
  // The bytes of a fiber's stack: room for the deepest tool call (queries,
  // JSON, the review's rules), reserved, and touched only as deep as used.
  static constexpr std::size_t STACK_BYTES = std::size_t{8} << 20;

  explicit Fiber(std::function<void()> body, std::size_t stack_bytes = STACK_BYTES);
  ~Fiber();
  Fiber(Fiber const&) = delete;
  Fiber& operator=(Fiber const&) = delete;

  void resume();
  bool done() const { return done_; }

  // The fiber whose body runs on this thread now, or none.
  static Fiber* current();
  // From inside a body: back to the resume() that runs it.
  static void suspend();

 private:
  static void enter_(Fiber* self);
  void switch_out_();

  std::function<void()> body_;
  std::unique_ptr<std::byte[]> stack_;
  std::size_t stack_bytes_;
  void* own_sp_ = nullptr;
  void* resumer_sp_ = nullptr;
  Fiber* resumer_fiber_ = nullptr;
  bool started_ = false;
  bool done_ = false;
  std::exception_ptr failure_;
  // The sanitizer's record of the stack left, while this one runs.
  [[maybe_unused]] void* fake_stack_ = nullptr;
  [[maybe_unused]] void const* resumer_bottom_ = nullptr;
  [[maybe_unused]] std::size_t resumer_size_ = 0;
  // ThreadSanitizer's fibers: this one's, and the one that resumed it.
  [[maybe_unused]] void* tsan_fiber_ = nullptr;
  [[maybe_unused]] void* resumer_tsan_ = nullptr;
};

}  // namespace base
