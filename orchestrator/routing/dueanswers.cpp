#include "orchestrator/routing/dueanswers.h"

#include <utility>

namespace orchestrator {

void DueAnswers::leave() {
  if (--turns_ == 0 && !steps_.empty()) settle();
}

void DueAnswers::add(std::function<void()> step) {
  steps_.push_back(std::move(step));
  if (turns_ == 0) settle();
}

void DueAnswers::settle() {
  ++turns_;
  while (!steps_.empty()) {
    std::function<void()> give = std::move(steps_.front());
    steps_.pop_front();
    give();
  }
  --turns_;
}

}  // namespace orchestrator
