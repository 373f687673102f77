#include "app/shell/call_answer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using vyr::shell::Answer;
using vyr::shell::CallAnswer;

namespace {

struct Deliveries {
  std::atomic<int> count{0};
  std::string text;
  bool resolved = false;
};

CallAnswer::Late record(Deliveries& d) {
  return [&d](Answer a) {
    d.text = a.text;
    d.resolved = a.resolved;
    d.count.fetch_add(1);
  };
}

}  // namespace

// An answer given while the message handler runs goes back with the message's own reply: nothing is
// left for later, so no script value outlives the handler.
TEST(CallAnswer, AnAnswerBeforeTheHandlerReturnsIsRepliedAtOnce) {
  Deliveries late;
  CallAnswer answer(record(late));
  EXPECT_TRUE(answer.give(Answer{true, R"({"ok":true})"}));
  EXPECT_FALSE(answer.give(Answer{false, "second"}));
  auto now = answer.close_handler();
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(now->resolved);
  EXPECT_EQ(now->text, R"({"ok":true})");
  EXPECT_FALSE(answer.give(Answer{true, "third"}));
  EXPECT_EQ(late.count.load(), 0);
}

// A later answer (a connection test that ran for a minute) goes to the late path once; the repeats
// (a second answer, the "ended without an answer" of the dropped reply function) are dropped.
TEST(CallAnswer, ALaterAnswerIsDeliveredOnceByTheLatePath) {
  Deliveries late;
  CallAnswer answer(record(late));
  EXPECT_FALSE(answer.close_handler().has_value());
  std::thread worker([&] {
    EXPECT_TRUE(answer.give(Answer{true, "late reply"}));
    EXPECT_FALSE(answer.give(Answer{false, "command ended without an answer"}));
  });
  worker.join();
  EXPECT_EQ(late.count.load(), 1);
  EXPECT_TRUE(late.resolved);
  EXPECT_EQ(late.text, "late reply");
  EXPECT_FALSE(answer.close_handler().has_value());
}

// Answers racing the end of the handler from other threads: each call is answered exactly once,
// either with the reply or later, never both and never twice.
TEST(CallAnswer, RacingAnswersAreDeliveredExactlyOnce) {
  for (int round = 0; round < 300; ++round) {
    Deliveries late;
    CallAnswer answer(record(late));
    std::atomic<bool> go{false};
    std::vector<std::thread> givers;
    std::atomic<int> taken{0};
    for (int i = 0; i < 3; ++i) {
      givers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        if (answer.give(Answer{true, std::to_string(i)})) taken.fetch_add(1);
      });
    }
    go.store(true);
    auto now = answer.close_handler();
    for (auto& t : givers) t.join();
    ASSERT_EQ(taken.load(), 1);
    ASSERT_EQ((now.has_value() ? 1 : 0) + late.count.load(), 1) << "round " << round;
  }
}
