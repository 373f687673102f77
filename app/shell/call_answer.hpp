// The answer of one call from the page, given at most once and from any thread.
//
// The shell replies to the page's message from inside its message handler only: the script values
// of that reply belong to the engine's shared context, which the engine may drop and replace once
// the handler has returned, so no such value or context may be kept for later. An answer that is
// there before the handler returns goes back as the message's own reply; one that comes later is
// handed to `late`, which the shell delivers to the page by the call's id on its main loop.
//
// Kept free of GTK so that it is testable on its own.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace vyr::shell {

struct Answer {
  bool resolved = true;  // true: `text` is the reply; false: the rejection's text
  std::string text;
};

class CallAnswer {
 public:
  using Late = std::function<void(Answer)>;
  explicit CallAnswer(Late late) : late_(std::move(late)) {}
  CallAnswer(const CallAnswer&) = delete;
  CallAnswer& operator=(const CallAnswer&) = delete;

  // The first answer wins; later ones are dropped. Returns whether this one was taken.
  bool give(Answer answer);

  // Called once by the message handler when the command has been started: the answer if it came
  // already (to reply with now). From then on an answer goes to `late`.
  std::optional<Answer> close_handler();

 private:
  std::mutex mu_;
  bool answered_ = false;
  bool handler_open_ = true;
  std::optional<Answer> early_;
  Late late_;
};

}  // namespace vyr::shell
