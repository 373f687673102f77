/*
 * Tests the background claim lifecycle. `claim_background_work` books one "background" fact for
 * each message id of one mailbox that is not already held. `commit` runs a save callback and then
 * marks the given ids completed. `book_failed` lets a later claim take a message again with a
 * higher attempt. Tests read the booked states back from the rig's journal through `state_of`.
 * Revoking access, either by withdrawing the mailbox or by bumping the execution epoch, must stop
 * saves, and a failing save must leave facts dispatched.
 */
#include "mail-ai/background/background_scope.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mail-ai/corehost/core_pairing.hpp"
#include "tests/mail-ai/host_rig.hpp"

namespace vyr::ai {
namespace {

using testing::HostRig;

class BackgroundTest : public ::testing::Test {
 protected:
  // Both mailboxes start authorized; `RevokedScopeSavesNothing` later drops mb-1 from this list to
  // revoke the scope.
  BackgroundTest() { rig.mailboxes->set({"mb-1", "mb-2"}); }
  std::shared_ptr<BackgroundScope> claim(std::vector<std::string> ids) {
    // The membership predicate accepts only ids starting with "mb1-", so one id outside it makes
    // the whole claim fail, as `MessageOfAnotherMailboxRefusesTheClaim` shows.
    auto s = claim_background_work(rig.host, "mb-1", ids, [](const std::string& id) { return id.starts_with("mb1-"); });
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    // A failed claim is logged by the EXPECT above and returned as nullptr.
    return s ? *s : nullptr;
  }
  FactState state_of(const Scope& s, const std::string& message) {
    // The key is built the same way a claim books it: for "mb1-a" it is "classify-" followed by
    // the 64-hex-digit SHA-256 of "mb1-a".
    auto f = rig.journal->get(s.principal, s.resource, "classify-" + corehost::sha256_hex(message));
    EXPECT_TRUE(f);
    // Cancelled is only a fallback, so a missing fact also shows up as a mismatched state in the
    // caller's comparison.
    return f ? f->state : FactState::Cancelled;
  }
  HostRig rig;
  // Counts calls, so tests can tell whether commit actually reached the save step.
  std::function<std::expected<void, AiError>()> saved_ok = [this]() -> std::expected<void, AiError> {
    ++saves;
    return {};
  };
  int saves = 0;
};

TEST_F(BackgroundTest, ClaimRecordsEachMessageOnceAndCommitMarksTheFinished) {
  auto first = claim({"mb1-a", "mb1-b"});
  ASSERT_EQ(first->claimed_facts().size(), 2u);
  EXPECT_EQ(first->claimed_facts()[0].kind, "background");
  EXPECT_EQ(first->claimed_facts()[0].operation, "classify_mail");
  // mb1-a is still held by first, so only mb1-c yields a new fact.
  auto again = claim({"mb1-a", "mb1-c"});
  ASSERT_EQ(again->claimed_facts().size(), 1u) << "a message claimed before gets no second fact";
  Scope s = *first->scope();
  EXPECT_EQ(s.resource, "mailbox:mb-1");
  // "unknown" was never claimed; the commit still succeeds, saves once and marks only mb1-a.
  ASSERT_TRUE(first->commit({"mb1-a", "unknown"}, saved_ok));
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(state_of(s, "mb1-a"), FactState::Completed);
  EXPECT_EQ(state_of(s, "mb1-b"), FactState::Dispatched);
  ASSERT_TRUE(first->commit({}, saved_ok));
  EXPECT_EQ(saves, 2) << "an empty commit still saves";
}

TEST_F(BackgroundTest, AClaimBookedFailedIsTakenAgainAndACompletedOneNever) {
  auto first = claim({"mb1-a", "mb1-b", "mb1-c"});
  Scope s = *first->scope();
  ASSERT_TRUE(first->commit({"mb1-a"}, saved_ok));
  // mb1-a is already completed and "unknown" was never claimed, so among these ids only mb1-b
  // changes state.
  ASSERT_TRUE(first->book_failed({"mb1-b", "mb1-a", "unknown"}));
  EXPECT_EQ(state_of(s, "mb1-a"), FactState::Completed) << "a completed claim keeps its state";
  EXPECT_EQ(state_of(s, "mb1-b"), FactState::Failed);
  EXPECT_EQ(state_of(s, "mb1-c"), FactState::Dispatched);

  // Only the failed mb1-b can be taken again: mb1-a is completed and mb1-c is still dispatched
  // under first.
  auto second = claim({"mb1-a", "mb1-b", "mb1-c"});
  ASSERT_EQ(second->claimed_facts().size(), 1u) << "only the failed message is taken again";
  EXPECT_EQ(second->claimed_facts()[0].request_hash, corehost::sha256_hex("mb1-b"));
  // The attempt rises with each retake: 1 after one failure, and 2 for the third run below.
  EXPECT_EQ(second->claimed_facts()[0].attempt, 1u);
  EXPECT_EQ(state_of(s, "mb1-b"), FactState::Dispatched);
  EXPECT_TRUE(claim({"mb1-b"})->claimed_facts().empty()) << "the retaken claim holds it again";
  // Failed twice: a third run takes it once more, and its completion sticks.
  ASSERT_TRUE(second->book_failed({"mb1-b"}));
  auto third = claim({"mb1-b"});
  ASSERT_EQ(third->claimed_facts().size(), 1u);
  EXPECT_EQ(third->claimed_facts()[0].attempt, 2u);
  ASSERT_TRUE(third->commit({"mb1-b"}, saved_ok));
  EXPECT_EQ(state_of(s, "mb1-b"), FactState::Completed);
  EXPECT_TRUE(claim({"mb1-b"})->claimed_facts().empty());
}

TEST_F(BackgroundTest, MessageOfAnotherMailboxRefusesTheClaim) {
  auto s = claim_background_work(rig.host, "mb-1", {"mb1-a", "mb2-x"}, [](const std::string& id) { return id.starts_with("mb1-"); });
  // mb2-x fails the predicate, so nothing is booked for mb1-a either and the claim as a whole is
  // refused.
  EXPECT_EQ(s.error(), (AiError{"AI_SCOPE_DENIED", "A model batch must belong to one mailbox"}));
}

TEST_F(BackgroundTest, RevokedScopeSavesNothing) {
  auto scope = claim({"mb1-a"});
  Scope s = *scope->scope();
  rig.mailboxes->set({"mb-2"});  // the mailbox was withdrawn from the assistant
  EXPECT_EQ(scope->scope().error(), (AiError{"AI_SCOPE_DENIED", "Background mailbox is no longer authorized"}));
  bool ran = false;
  std::function<std::expected<int, AiError>()> work = [&]() -> std::expected<int, AiError> {
    ran = true;
    return 1;
  };
  // The work callback is never run once the scope no longer resolves.
  EXPECT_EQ(scope->ensure_authorized(work).error().code, "AI_SCOPE_DENIED");
  // commit reports cancellation rather than scope denial, and neither the save nor the fact update
  // happens.
  EXPECT_EQ(scope->commit({"mb1-a"}, saved_ok).error(), (AiError{"AI_CANCELLED", "Background execution revoked"}));
  EXPECT_FALSE(ran);
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(state_of(s, "mb1-a"), FactState::Dispatched);
}

TEST_F(BackgroundTest, SignOutDuringTheSaveWaitsForTheCommit) {
  auto scope = claim({"mb1-a"});
  Scope s = *scope->scope();
  std::atomic<bool> in_save{false}, bumped{false};
  std::thread signout;
  auto slow_save = [&]() -> std::expected<void, AiError> {
    in_save = true;
    // The sign-out thread is started from inside the save, so the epoch bump is attempted while
    // commit is mid-save; the test expects it to block until commit returns.
    signout = std::thread([&] {
      bump_execution_epoch(rig.host);
      bumped = true;
    });
    // 100 ms gives the other thread time to finish the bump if nothing held it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bumped.load()) << "the revocation waits for the save";
    return {};
  };
  ASSERT_TRUE(scope->commit({"mb1-a"}, slow_save));
  signout.join();
  EXPECT_EQ(state_of(s, "mb1-a"), FactState::Completed);
  // After the bump has gone through, the scope no longer resolves.
  EXPECT_FALSE(scope->scope());
}

TEST_F(BackgroundTest, FailingSaveMarksNothing) {
  auto scope = claim({"mb1-a"});
  Scope s = *scope->scope();
  auto failing = []() -> std::expected<void, AiError> { return std::unexpected(AiError{"INTERNAL", "disk full"}); };
  EXPECT_EQ(scope->commit({"mb1-a"}, failing).error(), (AiError{"INTERNAL", "disk full"}));
  EXPECT_EQ(state_of(s, "mb1-a"), FactState::Dispatched);
  // With the journal lock broken the completion cannot be written, so commit fails with AI_FACTS
  // even though saved_ok returns success.
  rig.journal->mark_lock_broken();
  EXPECT_EQ(scope->commit({"mb1-a"}, saved_ok).error(), (AiError{"AI_FACTS", "Cannot save classification watermark"}));
}

}  // namespace
}  // namespace vyr::ai
