#include "base/fiber.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MARNEL_FIBER_ASAN 1
#include <sanitizer/common_interface_defs.h>
#endif
#if __has_feature(thread_sanitizer)
#define MARNEL_FIBER_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif
#endif

// The switch saves what the System V x86-64 calling convention has a callee
// keep (rbx, rbp, r12-r15, the SSE control word and the x87 control word) on
// the stack it leaves, stores that stack pointer, and takes up the other
// stack where its own switch left it. A new stack is laid out as if it had
// been left by a switch whose return goes to the start routine, which calls
// the entry (r13) with the fiber (r12).
extern "C" {
__attribute__((visibility("hidden"))) void marnel_fiber_switch(void** save, void* load);
__attribute__((visibility("hidden"))) void marnel_fiber_start();
}

asm(R"(
  .text
  .p2align 4
  .globl marnel_fiber_switch
  .hidden marnel_fiber_switch
  .type marnel_fiber_switch,@function
marnel_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size marnel_fiber_switch, .-marnel_fiber_switch

  .p2align 4
  .globl marnel_fiber_start
  .hidden marnel_fiber_start
  .type marnel_fiber_start,@function
marnel_fiber_start:
  movq %r12, %rdi
  callq *%r13
  ud2
  .size marnel_fiber_start, .-marnel_fiber_start
)");

namespace base {

namespace {

thread_local Fiber* CURRENT = nullptr;

// Written at the far end of every stack and looked at whenever its fiber
// gives the thread back: a body that ran past its stack has overwritten
// memory that is not its own, and nothing it does after can be trusted.
constexpr std::size_t GUARD_BYTES = 256;
constexpr unsigned char GUARD = 0xA5;

constexpr std::uint32_t MXCSR_DEFAULT = 0x1F80;
constexpr std::uint16_t X87_DEFAULT = 0x037F;

void check_guard(std::byte const* stack) {
  for (std::size_t i = 0; i < GUARD_BYTES; ++i) {
    if (std::to_integer<unsigned char>(stack[i]) == GUARD) continue;
    std::fputs("marnel: a fiber ran past the end of its stack\n", stderr);
    std::abort();
  }
}

}  // namespace

Fiber::Fiber(std::function<void()> body, std::size_t stack_bytes)
    : body_(std::move(body)), stack_(new std::byte[stack_bytes]), stack_bytes_(stack_bytes) {
  std::memset(stack_.get(), GUARD, GUARD_BYTES);
  auto top = reinterpret_cast<std::uintptr_t>(stack_.get() + stack_bytes_) & ~std::uintptr_t{15};
  auto* slot = reinterpret_cast<std::uint64_t*>(top);
  // From the top down: padding, the start routine as the return address,
  // rbp, rbx, r12, r13, r14, r15, the two control words.
  slot[-1] = 0;
  slot[-2] = 0;
  slot[-3] = reinterpret_cast<std::uint64_t>(&marnel_fiber_start);
  slot[-4] = 0;                                                // rbp: the end of the frame chain
  slot[-5] = 0;                                                // rbx
  slot[-6] = reinterpret_cast<std::uint64_t>(this);            // r12
  slot[-7] = reinterpret_cast<std::uint64_t>(&Fiber::enter_);  // r13
  slot[-8] = 0;                                                // r14
  slot[-9] = 0;                                                // r15
  slot[-10] = MXCSR_DEFAULT | (std::uint64_t{X87_DEFAULT} << 32);
  own_sp_ = &slot[-10];
#ifdef MARNEL_FIBER_TSAN
  // ThreadSanitizer keeps a call stack per fiber, told of every switch.
  tsan_fiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#ifdef MARNEL_FIBER_TSAN
  __tsan_destroy_fiber(tsan_fiber_);
#endif
}

Fiber* Fiber::current() { return CURRENT; }

void Fiber::resume() {
  if (done_ || CURRENT == this) return;
  resumer_fiber_ = CURRENT;
  CURRENT = this;
  started_ = true;
#ifdef MARNEL_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, stack_.get(), stack_bytes_);
#endif
#ifdef MARNEL_FIBER_TSAN
  resumer_tsan_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
  marnel_fiber_switch(&resumer_sp_, own_sp_);
#ifdef MARNEL_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  CURRENT = resumer_fiber_;
  check_guard(stack_.get());
  if (done_ && failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void Fiber::suspend() {
  Fiber* self = CURRENT;
  if (self == nullptr) return;
  self->switch_out_();
}

void Fiber::switch_out_() {
#ifdef MARNEL_FIBER_ASAN
  // A finished fiber's stack is left for good: no record of it is kept.
  __sanitizer_start_switch_fiber(done_ ? nullptr : &fake_stack_, resumer_bottom_, resumer_size_);
#endif
#ifdef MARNEL_FIBER_TSAN
  __tsan_switch_to_fiber(resumer_tsan_, 0);
#endif
  marnel_fiber_switch(&own_sp_, resumer_sp_);
#ifdef MARNEL_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake_stack_, &resumer_bottom_, &resumer_size_);
#endif
}

void Fiber::enter_(Fiber* self) {
#ifdef MARNEL_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &self->resumer_bottom_, &self->resumer_size_);
#endif
  try {
    self->body_();
  } catch (...) {
    self->failure_ = std::current_exception();
  }
  self->body_ = nullptr;
  self->done_ = true;
  self->switch_out_();
  // A finished fiber is never resumed.
  std::abort();
}

}  // namespace base
