#include "app/shell/call_answer.hpp"

#include <utility>

namespace vyr::shell {

bool CallAnswer::give(Answer answer) {
  {
    std::lock_guard lk(mu_);
    if (answered_) return false;
    answered_ = true;
    if (handler_open_) {
      early_ = std::move(answer);
      return true;
    }
  }
  // Outside the lock: `late` may run the delivery at once.
  if (late_) late_(std::move(answer));
  return true;
}

std::optional<Answer> CallAnswer::close_handler() {
  std::lock_guard lk(mu_);
  handler_open_ = false;
  return std::exchange(early_, std::nullopt);
}

}  // namespace vyr::shell
