// Voice dictation against the scriptable loopback managed service, with the scripted audio input
// and an injected clock: the upload's request, the token refresh, the reply's readings, the
// deadline, a cancel during the upload, and the refusals of start and finish.
#include "mail-ai/voice/dictation.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "libs/common/base64.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/mail-ai/voice/fake_audio.hpp"
#include "tests/support/account_service.hpp"
#include "tests/support/net/stalling_server.hpp"

namespace vyr::voice {
namespace {

using nlohmann::json;
using vyr::testing::AccountService;
using namespace std::chrono_literals;

// The service is allocated once and never deleted, so its helper process outlives every test in
// the binary, and each fixture reuses it instead of starting a new one.
AccountService& service() {
  static AccountService* s = new AccountService();
  return *s;
}

constexpr const char* kId = "67E55044-10B1-426F-9247-BB680E5FE0C8";
constexpr const char* kPath = "POST /api/v1/products/managed/v1/audio/transcriptions/mail";

// Builds one scripted answer in the form the service's script endpoint takes: status, raw body
// text, and how many milliseconds to wait before answering.
json reply(int status, std::string body, int delay_ms = 0) {
  return json{{"status", status}, {"body", std::move(body)}, {"delay_ms", delay_ms}};
}

class DictationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service().ready());
    // Drops the previous test's scripts and request log, so `uploads()` sees only this test's
    // requests.
    service().clear();
    transport = ai::make_http_transport({}, {1ms, 1});
    account = rig.account(service().origin(), transport);
    ai::testing::set_session(rig.host, ai::AccountSession{"a1", "r1", "dev", "u-1", "a@example.com"});
    // The service shares the fake audio and the injected `FakeClock`, so a test controls both what
    // is recorded and when the upload deadline passes.
    voice = std::make_unique<VoiceService>(VoiceDeps{service().origin(), transport, account, rig.host.session(),
                                                     rig.host.control(), std::make_shared<std::mutex>(), audio, &clock});
  }

  // Starts `kId` and records half a second of loud stereo audio at 48 kHz.
  void start_and_speak(float level = 0.5f) {
    auto s = voice->start(kId, {"r1"});
    ASSERT_TRUE(s) << s.error().code;
    // 48000 interleaved samples on two channels are 24000 frames, which is half a second at the
    // script's 48 kHz.
    std::vector<float> in(48000, level);
    ASSERT_TRUE(audio->deliver(in.data(), in.size()));
  }
  // Filters the service's full log down to transcription uploads, so token refreshes and other
  // calls are not counted.
  std::vector<vyr::testing::RecordedRequest> uploads() {
    std::vector<vyr::testing::RecordedRequest> out;
    for (auto& r : service().log())
      if (r.path == "/api/v1/products/managed/v1/audio/transcriptions/mail") out.push_back(r);
    return out;
  }
  // The slot holds the capture's state; empty means no dictation is left running or pending after
  // the call under test.
  bool slot_empty() {
    auto [v, marked] = voice->slot()->lock();
    return v->empty();
  }
  // The capture thread is detached: wait until it released the stream.
  bool released() {
    // Polls up to 200 times at 5 ms each, about one second, before deciding the stream was not
    // released.
    for (int i = 0; i < 200 && audio->streams_alive() != 0; ++i) std::this_thread::sleep_for(5ms);
    return audio->streams_alive() == 0;
  }

  ai::testing::HostRig rig;
  FakeClock clock;
  std::shared_ptr<testing::FakeAudio> audio = std::make_shared<testing::FakeAudio>();
  std::shared_ptr<ai::HttpTransport> transport;
  std::shared_ptr<ai::AccountContext> account;
  std::unique_ptr<VoiceService> voice;
};

TEST_F(DictationTest, UploadsThePcmAndReturnsTheTrimmedText) {
  service().script(kPath, json::array({reply(200, R"({"data":{"text":" \n hello there\t\u3000","lang":"en"},"id":7})")}));
  auto s = voice->start(kId, {"terms.v2:a_b-1", "R9"});
  ASSERT_TRUE(s) << s.error().code;
  // Half a second at 48 kHz becomes 8000 samples at 16 kHz, and two bytes each give the 16000
  // bytes checked below.
  std::vector<float> in(48000, 0.5f);  // 24000 frames of 0.5 on both channels
  ASSERT_TRUE(audio->deliver(in.data(), in.size()));
  auto text = voice->finish(kId);
  ASSERT_TRUE(text) << text.error().code;
  EXPECT_EQ(*text, "hello there");
  auto up = uploads();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].header("Authorization"), "Bearer a1");
  // The key is the session id in lower case, so a retry of the same dictation carries the same
  // key.
  EXPECT_EQ(up[0].header("Idempotency-Key"), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // Reviews are joined with commas in the order given to `start`.
  EXPECT_EQ(up[0].header("X-VYR-Mail-Data-Reviews"), "terms.v2:a_b-1,R9");
  // Checks the raw text, not the parsed JSON, so the field order `consent` then `pcm` is part of
  // what is tested.
  EXPECT_TRUE(up[0].body.starts_with(R"({"consent":true,"pcm":")")) << up[0].body.substr(0, 40);
  auto body = json::parse(up[0].body);
  auto pcm = base64_decode(body["pcm"].get<std::string>());
  ASSERT_TRUE(pcm);
  ASSERT_EQ(pcm->size(), 16000u);
  EXPECT_EQ(static_cast<unsigned char>((*pcm)[0]), 0x00);
  // 0.5 scaled by 32768 is 16384, which is 0x4000 and is stored low byte first as 0x00, 0x40.
  EXPECT_EQ(static_cast<unsigned char>((*pcm)[1]), 0x40);  // 16384, little-endian
  // A successful finish also clears the slot and lets the detached capture thread close the
  // stream.
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(released());
}

// The first upload gets a 401, the refresh returns new tokens, and the retry must be byte-for-byte
// the same request apart from the bearer token.
TEST_F(DictationTest, RejectedTokenIsRefreshedAndTheSameUploadSentAgain) {
  service().script(kPath, json::array({reply(401, "{}"), reply(200, R"({"data":{"text":"ok"}})")}));
  service().script("POST /api/v1/auth/refresh", json::array({reply(200, R"({"access_token":"a2","refresh_token":"r2"})")}));
  start_and_speak();
  auto text = voice->finish(kId);
  ASSERT_TRUE(text) << text.error().code;
  EXPECT_EQ(*text, "ok");
  auto up = uploads();
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0].header("Authorization"), "Bearer a1");
  EXPECT_EQ(up[1].header("Authorization"), "Bearer a2");
  // An identical key and body let the service treat the retry as the same transcription rather
  // than a second one.
  EXPECT_EQ(up[0].header("Idempotency-Key"), up[1].header("Idempotency-Key"));
  EXPECT_EQ(up[0].body, up[1].body);
}

TEST_F(DictationTest, RepliesAndFailuresMapToTheirCodes) {
  struct Case {
    const char* name;
    json answers;
    AiError want;
    std::optional<json> sticky = std::nullopt;
  };
  // Each case sets the upload's answers and the error `finish` must return; `sticky` answers every
  // request once the queue is used up.
  const std::vector<Case> cases = {
      {"422", json::array({reply(422, "{}")}), voice_empty_error()},
      {"blank text", json::array({reply(200, R"({"data":{"text":" \n "}})")}), voice_empty_error()},
      {"no text", json::array({reply(200, R"({"data":{"words":[]}})")}), voice_pending_error()},
      {"not json", json::array({reply(200, "<html>")}), voice_pending_error()},
      // Sticky: libcurl opens a fresh connection once when a reused one dies without an answer.
      {"connection reset", json::array(), voice_pending_error(), json{{"reset", true}}},
      {"rate limited", json::array({reply(429, "{}")}), voice_unavailable_error()},
      {"service code", json::array({reply(403, R"({"error":{"code":"VYR_NO_PLAN","message":"x"}})")}),
       AiError{"VYR_NO_PLAN", "Voice transcription unavailable"}},
      {"rejected twice", json::array({reply(401, "{}"), reply(401, "{}")}),
       AiError{"AUTH_INVALID_TOKEN", "Voice transcription unavailable"}},
  };
  for (const auto& c : cases) {
    // Every case starts from a cleared service and scripts a working refresh, so only the upload
    // answers differ between cases.
    service().clear();
    service().script(kPath, c.answers, c.sticky);
    service().script("POST /api/v1/auth/refresh", json::array({reply(200, R"({"access_token":"a2","refresh_token":"r2"})")}));
    start_and_speak();
    auto text = voice->finish(kId);
    // Every case must fail, and every failure must still empty the slot and release the
    // microphone.
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error(), c.want) << c.name << ": " << text.error().code << " " << text.error().message;
    EXPECT_TRUE(slot_empty()) << c.name;
    EXPECT_TRUE(released()) << c.name;
  }
}

// The reply is held back 3 s of real time, but the deadline is measured on the fake clock, so
// advancing it ends `finish` first.
TEST_F(DictationTest, NoAnswerWithinTheDeadlineIsPendingAndEmptiesTheSlot) {
  service().script(kPath, json::array({reply(200, R"({"data":{"text":"late"}})", 3000)}));
  start_and_speak();
  auto finishing = std::async(std::launch::async, [&] { return voice->finish(kId); });
  // Waits up to about 2 s of real time for the upload to reach the service, so the clock is only
  // advanced once the request is in flight.
  for (int i = 0; i < 400 && uploads().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(uploads().size(), 1u);
  // At 24 s the deadline has not passed, so `finish` must still be blocked.
  clock.advance(24s);
  EXPECT_EQ(finishing.wait_for(100ms), std::future_status::timeout);
  clock.advance(1s);
  // One more second reaches 25 s, and `finish` must then return within a real second, well before
  // the 3 s reply arrives.
  ASSERT_EQ(finishing.wait_for(1s), std::future_status::ready) << "the 25 s deadline passed on the clock";
  auto text = finishing.get();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), voice_pending_error());
  EXPECT_TRUE(slot_empty());
}

TEST_F(DictationTest, CancelDuringTheUploadReturnsAtOnce) {
  service().script(kPath, json::array({reply(200, R"({"data":{"text":"late"}})", 3000)}));
  start_and_speak();
  auto finishing = std::async(std::launch::async, [&] { return voice->finish(kId); });
  for (int i = 0; i < 400 && uploads().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(uploads().size(), 1u);
  const auto t0 = std::chrono::steady_clock::now();
  // The id is given in braces and lower case, and cancel still matches the running dictation.
  voice->cancel("{67e55044-10b1-426f-9247-bb680e5fe0c8}");
  ASSERT_EQ(finishing.wait_for(500ms), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  auto text = finishing.get();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), voice_unavailable_error());
  EXPECT_TRUE(slot_empty());
  // The cancelled finish does not retry, so the service logs exactly one upload.
  EXPECT_EQ(uploads().size(), 1u) << "nothing uploaded twice";
}

// A finish that gives up on its upload (cancel, the 25 s deadline) ends the transfer itself, also
// while a token refresh runs after a refused upload: against a peer that accepts and never answers,
// the account lock the upload holds is free again within a second, not after the transport's 20 s
// time-out (or three of them with a refresh).
TEST_F(DictationTest, AnAbandonedUploadLetsTheAccountLockGoWithinASecond) {
  // A complete 401 reply with an empty JSON body; in the refresh cases it answers the upload so
  // that the next request, the refresh, is the one that hangs.
  const std::string refused = "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // answers to the first requests; the next one hangs
    bool deadline;
    AiError want;
  } cases[] = {
      {"cancel during the upload", {}, false, voice_unavailable_error()},
      {"deadline during the upload", {}, true, voice_pending_error()},
      {"cancel during the token refresh", {refused}, false, voice_unavailable_error()},
      {"deadline during the token refresh", {refused}, true, voice_pending_error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vyr::testing::StallingServer peer(c.replies);
    // A lock owned by this test, so the test can check from outside whether the upload still holds
    // it.
    auto account_lock = std::make_shared<std::mutex>();
    voice = std::make_unique<VoiceService>(VoiceDeps{peer.origin(), transport, rig.account(peer.origin(), transport),
                                                     rig.host.session(), rig.host.control(), account_lock, audio, &clock});
    start_and_speak();
    auto finishing = std::async(std::launch::async, [&] { return voice->finish(kId); });
    // The peer answers the scripted requests, then accepts one more and never replies; this waits
    // until that hanging request has arrived.
    ASSERT_TRUE(peer.wait_requests(c.replies.size() + 1, 5s));
    const std::string hanging = peer.requests().back();
    EXPECT_TRUE(hanging.starts_with(c.replies.empty() ? "POST /api/v1/products/managed/v1/audio/transcriptions/mail"
                                                      : "POST /api/v1/auth/refresh"))
        << hanging;
    {
      // A `try_to_lock` that fails proves the upload or refresh is still holding the account lock
      // while it waits.
      std::unique_lock held(*account_lock, std::try_to_lock);
      EXPECT_FALSE(held.owns_lock()) << "the upload holds the account lock";
    }
    const auto t0 = std::chrono::steady_clock::now();
    // The deadline case moves the fake clock by exactly `kUploadDeadline`; the other case cancels
    // with the id in its original upper-case form.
    if (c.deadline)
      clock.advance(kUploadDeadline);
    else
      voice->cancel(kId);
    ASSERT_EQ(finishing.wait_for(1s), std::future_status::ready);
    auto text = finishing.get();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), c.want);
    bool free = false;
    // Polls for up to 3 s so that a lock held too long shows up as a long wait, not as a hang.
    while (!free && std::chrono::steady_clock::now() - t0 < 3s) {
      std::unique_lock held(*account_lock, std::try_to_lock);
      free = held.owns_lock();
      if (!free) std::this_thread::sleep_for(5ms);
    }
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(free) << "the account lock is still held 3 s after the finish gave up";
    // The lock must be free within one second of giving up, not only before the 3 s polling limit.
    EXPECT_LT(waited, 1s);
    EXPECT_TRUE(slot_empty());
    // Exactly the answered requests plus the hanging one, so nothing is retried after `finish`
    // returns.
    EXPECT_EQ(peer.requests().size(), c.replies.size() + 1) << "nothing sent after the finish gave up";
  }
}

TEST_F(DictationTest, StartRefusesBadIdsAndReviews) {
  // Two 2048-byte reviews joined with one comma make 4097 bytes, one over the 4096-byte limit
  // checked at the end.
  const std::string long_a(2048, 'a'), long_b(2048, 'b');
  struct Case {
    const char* id;
    std::vector<std::string> reviews;
    std::optional<AiError> want;
  } cases[] = {
      {"not-a-uuid", {"r1"}, voice_unavailable_error()},
      {kId, {}, voice_consent_error()},
      {kId, {long_a, long_b}, voice_consent_error()},  // 4097 bytes joined
      {kId, {"r 1"}, voice_consent_error()},
      {kId, {"r1", ""}, voice_consent_error()},
      {kId, {"r1", "é"}, voice_consent_error()},
  };
  for (const auto& c : cases) {
    auto s = voice->start(c.id, c.reviews);
    ASSERT_FALSE(s) << c.id;
    // No case may open the microphone, so every check runs before any stream is built.
    EXPECT_EQ(s.error(), *c.want);
  }
  EXPECT_EQ(audio->streams_built(), 0) << "the microphone was never opened";
  // 2048 + 2047 + 1 comma = 4096 bytes, the largest joined length that is accepted.
  EXPECT_TRUE(valid_reviews({long_a, long_b.substr(1)}));  // 4096 bytes joined
  EXPECT_TRUE(valid_reviews({"Az09-.:_"}));
}

TEST_F(DictationTest, SecondStartIsRefusedAndLeavesTheRunningOneAlone) {
  service().script(kPath, json::array({reply(200, R"({"data":{"text":"first"}})")}));
  start_and_speak();
  // A different id is refused while one dictation runs, and so is the same id again.
  auto again = voice->start("00000000-0000-4000-8000-000000000001", {"r1"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), voice_unavailable_error());
  auto same = voice->start(kId, {"r1"});
  ASSERT_FALSE(same);
  // Only the first start built a stream, and the running capture still finishes with its own text.
  EXPECT_EQ(audio->streams_built(), 1);
  auto text = voice->finish(kId);
  ASSERT_TRUE(text) << text.error().code;
  EXPECT_EQ(*text, "first");
}

TEST_F(DictationTest, SignedOutOrSignOutAfterStartUploadsNothing) {
  // With no session, `start` fails with the token error before touching the audio input.
  ai::testing::set_session(rig.host, std::nullopt);
  auto s = voice->start(kId, {"r1"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (AiError{"AUTH_INVALID_TOKEN", "Voice transcription unavailable"}));
  EXPECT_EQ(audio->streams_built(), 0);

  ai::testing::set_session(rig.host, ai::AccountSession{"a1", "r1", "dev", "u-1", "a@example.com"});
  start_and_speak();
  // Bumping the execution epoch after `start` makes the later `finish` refuse, with no upload.
  ai::bump_execution_epoch(rig.host);  // a sign-out
  auto text = voice->finish(kId);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), voice_unavailable_error());
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(released());

  // Another account signed in between start and upload.
  start_and_speak();
  // A different user's session replaces the one that started, and `finish` refuses instead of
  // uploading under the new account.
  ai::testing::set_session(rig.host, ai::AccountSession{"b1", "r1", "dev", "u-2", "b@example.com"});
  text = voice->finish(kId);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), voice_unavailable_error());
  EXPECT_TRUE(uploads().empty());
}

TEST_F(DictationTest, SignInDuringStartCancelsTheCapture) {
  // The hook runs inside `Stream::start`, so the epoch changes while `start` is opening the
  // microphone.
  audio = std::make_shared<testing::FakeAudio>(testing::FakeAudioScript{.on_start = [this] { ai::bump_execution_epoch(rig.host); }});
  voice = std::make_unique<VoiceService>(VoiceDeps{service().origin(), transport, account, rig.host.session(),
                                                   rig.host.control(), std::make_shared<std::mutex>(), audio, &clock});
  // `start` sees the changed epoch, fails, and still empties the slot and releases the stream it
  // built.
  auto s = voice->start(kId, {"r1"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), voice_unavailable_error());
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(released());
}

TEST_F(DictationTest, FinishRefusesUnknownCancelledAndRepeatedIds) {
  EXPECT_EQ(voice->finish("nope").error(), voice_unavailable_error());
  EXPECT_EQ(voice->finish(kId).error(), voice_unavailable_error());
  start_and_speak();
  // An id that does not parse is ignored, so the running dictation keeps its slot.
  voice->cancel("not a uuid");  // nothing happens
  EXPECT_FALSE(slot_empty());
  voice->cancel("67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(released());
  // A cancelled dictation cannot be finished afterwards.
  EXPECT_EQ(voice->finish(kId).error(), voice_unavailable_error());

  service().script(kPath, json::array({reply(200, R"({"data":{"text":"once"}})")}));
  start_and_speak();
  EXPECT_TRUE(voice->finish(kId));
  // A second finish of a completed id is refused without sending a second upload.
  EXPECT_EQ(voice->finish(kId).error(), voice_unavailable_error());
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(DictationTest, SilenceIsEmptyWithoutAnUpload) {
  // A level of 0.001 counts as silence: `finish` returns the empty error and never contacts the
  // service.
  start_and_speak(0.001f);
  auto text = voice->finish(kId);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), voice_empty_error());
  EXPECT_TRUE(uploads().empty());
}

}  // namespace
}  // namespace vyr::voice
