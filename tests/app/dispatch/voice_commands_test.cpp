// The voice and managed-service commands through the dispatcher and the assistant hooks: recording
// from a private PulseAudio server through PortAudio, uploads and status against the loopback
// managed service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/state.hpp"
#include "libs/common/base64.hpp"
#include "mail-ai/hooks/mail_ai_hooks.hpp"
#include "mail-ai/voice/portaudio_input.hpp"
#include "tests/app/dispatch/harness.hpp"
#include "tests/mail-ai/host_rig.hpp"
#include "tests/mail-ai/voice/fake_audio.hpp"
#include "tests/support/account_service.hpp"
#include "tests/support/pulse_server.hpp"

namespace vyr {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Created on first use, shared by every test in the binary, and never deleted, so it stays alive
// through static destruction; each test clears it in SetUp.
testing::AccountService& service() {
  static auto* s = new testing::AccountService();
  return *s;
}

// Sets PULSE_SERVER, overwriting any inherited value, only once the private server is ready, so
// PortAudio streams opened later in this process reach it; SetUp checks pulse() before making the
// PortAudio input for that reason.
testing::PulseServer& pulse() {
  static auto* p = [] {
    auto* s = new testing::PulseServer();
    if (s->ready()) ::setenv("PULSE_SERVER", s->server().c_str(), 1);
    return s;
  }();
  return *p;
}

// One scripted response for service().script; a script's entries answer successive requests in
// order.
json reply(int status, std::string body) { return json{{"status", status}, {"body", std::move(body)}}; }

// Each test gets new hooks with real PortAudio input and a signed-in session, installed as the
// assistant of a fresh AppState that the harness's dispatcher manages.
class VoiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service().ready());
    ASSERT_TRUE(pulse().ready());
    // The service outlives each test, so scripts and the request log of earlier tests must be
    // dropped.
    service().clear();
    ai::HooksInputs in;
    in.account_origin = service().origin();
    in.transport = ai::make_http_transport({}, {1ms, 1});
    in.credentials = std::make_shared<ai::testing::MemorySecrets>();
    in.audio = voice::make_portaudio_input();
    hooks = std::make_shared<ai::MailAiHooks>(std::move(in));
    // The session's first field becomes the bearer token: DisclosuresInTheFixedKeyOrder expects
    // "Bearer a1".
    ai::testing::set_session(hooks->host(), ai::AccountSession{"a1", "r1", "dev", "u-1", "a@example.com"});
    auto state = std::make_shared<AppState>();
    state->assistant = hooks;
    h.dispatcher.manage(state);
  }

  // Keeps only the JSON text of the outcome, which the tests compare as exact strings.
  std::string call(std::string_view name, std::string payload = "{}") { return h.call(name, std::move(payload)).text; }

  std::shared_ptr<ai::MailAiHooks> hooks;
  test::Harness h;
};

// A start needs the dictation id and at least one reviewed terms id; an empty review list is
// refused with a consent error.
constexpr const char* kStart = R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","reviews":["terms.v1"]})";
constexpr const char* kFinish = R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})";

TEST_F(VoiceCommands, DictationRecordsTheSoundServerAndReturnsTheTranscript) {
  service().script("POST /api/v1/products/managed/v1/audio/transcriptions/mail",
                   json::array({reply(200, R"({"data":{"text":" please reply by friday \n"}})")}));
  ASSERT_EQ(call("ai_voice_start", kStart), R"({"ok":true,"data":null})");
  // Records for 1.2 s so that the upload holds more than a second of audio, which the size check
  // below relies on.
  std::this_thread::sleep_for(1200ms);
  // Surrounding spaces and the newline of the service's text are trimmed.
  EXPECT_EQ(call("ai_voice_finish", kFinish), R"({"ok":true,"data":"please reply by friday"})");
  auto log = service().log();
  ASSERT_EQ(log.size(), 1u);
  // The review ids given at start travel with the upload as a header.
  EXPECT_EQ(log[0].header("X-VYR-Mail-Data-Reviews"), "terms.v1");
  auto pcm = base64_decode(json::parse(log[0].body)["pcm"].get<std::string>());
  ASSERT_TRUE(pcm);
  // At 16 kHz mono with two bytes per sample, one second is 16000 × 2 = 32000 bytes; an odd size
  // would mean a split sample.
  EXPECT_GT(pcm->size(), 32000u) << "over a second of 16 kHz mono";
  EXPECT_EQ(pcm->size() % 2, 0u);
  // The slot is free again: a new dictation starts and can be cancelled.
  ASSERT_EQ(call("ai_voice_start", kStart), R"({"ok":true,"data":null})");
  EXPECT_EQ(call("ai_voice_cancel", kFinish), R"({"ok":true,"data":null})");
}

TEST_F(VoiceCommands, CancelAcceptsBracedAndUpperCaseIdsAndIgnoresOthers) {
  // A fresh id per dictation, as the page makes them: a cancelled capture clears its own id from the
  // slot when its thread ends.
  struct Case {
    const char* id;
    const char* cancel_form;
  } cases[] = {{"67e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}"},
               {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E"}};
  for (const auto& c : cases) {
    const std::string start = std::string(R"({"id":")") + c.id + R"(","reviews":["terms.v1"]})";
    const std::string finish = std::string(R"({"id":")") + c.id + R"("})";
    ASSERT_EQ(call("ai_voice_start", start), R"({"ok":true,"data":null})");
    // Cancels whose id is malformed or belongs to no dictation still answer ok but leave the
    // recording running, as the refused start below proves.
    EXPECT_EQ(call("ai_voice_cancel", R"({"id":"not-a-uuid"})"), R"({"ok":true,"data":null})");
    EXPECT_EQ(call("ai_voice_cancel", R"({"id":"00000000-0000-4000-8000-000000000001"})"), R"({"ok":true,"data":null})");
    EXPECT_EQ(call("ai_voice_start", R"({"id":"00000000-0000-4000-8000-000000000002","reviews":["terms.v1"]})"),
              R"({"ok":false,"error":{"code":"VOICE_UNAVAILABLE","message":"Voice transcription unavailable"}})")
        << "still recording";
    // The id is matched ignoring braces and letter case, so this cancel does stop the capture.
    EXPECT_EQ(call("ai_voice_cancel", std::string(R"({"id":")") + c.cancel_form + R"("})"), R"({"ok":true,"data":null})");
    // After a cancel the same id has nothing to finish.
    EXPECT_EQ(call("ai_voice_finish", finish),
              R"({"ok":false,"error":{"code":"VOICE_UNAVAILABLE","message":"Voice transcription unavailable"}})");
  }
  EXPECT_TRUE(service().log().empty()) << "nothing uploaded";
}

TEST_F(VoiceCommands, StartAndFinishRefusals) {
  EXPECT_EQ(call("ai_voice_start", R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","reviews":[]})"),
            R"({"ok":false,"error":{"code":"VYR_MAIL_DATA_CONSENT_REQUIRED","message":"Review the voice data terms"}})");
  // With no recording, even an empty id answers unavailable instead of an argument error.
  EXPECT_EQ(call("ai_voice_finish", R"({"id":""})"),
            R"({"ok":false,"error":{"code":"VOICE_UNAVAILABLE","message":"Voice transcription unavailable"}})");
}

TEST_F(VoiceCommands, DisclosuresInTheFixedKeyOrder) {
  const std::string path = "GET /api/v1/products/managed/v1/audio/transcriptions/mail";
  // Four replies for four calls: unknown keys ("extra", "more") are dropped, an empty list passes,
  // and a disclosure missing "deletion" or a reply missing "data" makes the whole answer
  // unavailable.
  service().script(path, json::array({
      reply(200, R"({"data":[{"processingRegion":"eu","deletion":"30 days","retention":"none","termsUrl":"https://t.example/v1","provider":"P","reviewId":"terms.v1","extra":1}],"more":true})"),
      reply(200, R"({"data":[]})"),
      reply(200, R"({"data":[{"reviewId":"a","provider":"P","termsUrl":"u","retention":"r","processingRegion":"x"}]})"),
      reply(200, R"({"items":[]})"),
  }));
  EXPECT_EQ(call("ai_voice_disclosures"),
            R"({"ok":true,"data":[{"reviewId":"terms.v1","provider":"P","termsUrl":"https://t.example/v1","retention":"none","deletion":"30 days","processingRegion":"eu"}]})");
  EXPECT_EQ(call("ai_voice_disclosures"), R"({"ok":true,"data":[]})");
  const std::string unavailable = R"({"ok":false,"error":{"code":"VOICE_UNAVAILABLE","message":"Voice transcription unavailable"}})";
  EXPECT_EQ(call("ai_voice_disclosures"), unavailable) << "a disclosure without \"deletion\"";
  EXPECT_EQ(call("ai_voice_disclosures"), unavailable) << "no \"data\"";
  EXPECT_EQ(service().log()[0].header("Authorization"), "Bearer a1");
  // Signed out, the command answers AUTH_INVALID_TOKEN before sending a request, so the log stays
  // at four.
  ai::testing::set_session(hooks->host(), std::nullopt);
  EXPECT_EQ(call("ai_voice_disclosures"),
            R"({"ok":false,"error":{"code":"AUTH_INVALID_TOKEN","message":"Voice transcription unavailable"}})");
  EXPECT_EQ(service().log().size(), 4u) << "no request while signed out";
}

TEST_F(VoiceCommands, ManagedStatusInTheFixedKeyOrder) {
  service().script("GET /api/v1/products/managed/credits", json::array({reply(200, R"({"data":{
      "enabled":true,"summary":{"available_micro":1500,"reserved_micro":20,"debt_micro":0},
      "buckets":[{"expires_at":"2027-01-01T00:00:00Z","approved_micro":100,"spent_micro":30,"reserved_micro":20,"usable":true},
                 {"expires_at":"gone","approved_micro":5,"spent_micro":0,"reserved_micro":0,"usable":false}],
      "next_grants":[{"at":"2027-02-01","credits_micro":5000000}]}})")}));
  service().script("GET /api/v1/products/managed/v1/models", json::array({reply(200, R"({"data":[
      {"id":"m1","name":"Model One","supports_tools":true,"max_input_tokens":1000,"max_output_tokens":200,
       "rates":{"input":1,"output":2,"cache_read":3,"cache_write":4}}]})")}));
  // remainingMicro is approved minus spent minus reserved: 100 − 30 − 20 = 50. The unusable bucket
  // is left out, snake_case keys become camelCase, and each model gets an empty dataPolicy.
  EXPECT_EQ(call("ai_managed_status"),
            R"({"ok":true,"data":{"enabled":true,"availableMicro":1500,"reservedMicro":20,"debtMicro":0,)"
            R"("models":[{"id":"m1","dataPolicy":[],"name":"Model One","supportsTools":true,"maxInputTokens":1000,)"
            R"("maxOutputTokens":200,"inputRate":1,"outputRate":2,"cacheReadRate":3,"cacheWriteRate":4}],)"
            R"("buckets":[{"expiresAt":"2027-01-01T00:00:00Z","remainingMicro":50}],)"
            R"("nextGrants":[{"at":"2027-02-01","creditsMicro":5000000}]}})");
}

// The commands and the account commands share the hooks' one capture slot: a sign-out through its
// command while the user dictates ends the recording, and the finish command then answers
// VOICE_UNAVAILABLE without uploading anything.
TEST(VoiceCommandsSignOut, ASignOutDuringARecordingMakesTheFinishUnavailable) {
  ASSERT_TRUE(service().ready());
  service().clear();
  // Fake audio instead of PortAudio lets the test feed samples itself and count open streams.
  auto audio = std::make_shared<voice::testing::FakeAudio>();
  ai::HooksInputs in;
  in.account_origin = service().origin();
  in.transport = ai::make_http_transport({}, {1ms, 1});
  in.credentials = std::make_shared<ai::testing::MemorySecrets>();
  in.audio = audio;
  auto hooks = std::make_shared<ai::MailAiHooks>(std::move(in));
  ai::testing::set_session(hooks->host(), ai::AccountSession{"a1", "r1", "dev", "u-1", "a@example.com"});
  auto state = std::make_shared<AppState>();
  state->assistant = hooks;
  test::Harness h;
  h.dispatcher.manage(state);

  ASSERT_EQ(h.call("ai_voice_start", kStart).text, R"({"ok":true,"data":null})");
  // 48000 constant non-zero samples, so the capture holds data that a finish would otherwise
  // upload.
  std::vector<float> speech(48000, 0.5f);
  ASSERT_TRUE(audio->deliver(speech.data(), speech.size()));
  ASSERT_EQ(h.call("ai_logout").text, R"({"ok":true,"data":true})");
  EXPECT_EQ(h.call("ai_voice_finish", kFinish).text,
            R"({"ok":false,"error":{"code":"VOICE_UNAVAILABLE","message":"Voice transcription unavailable"}})");
  // The stream may close after the finish answers, so this polls for up to 200 × 5 ms = 1 s before
  // checking.
  for (int i = 0; i < 200 && audio->streams_alive() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(audio->streams_alive(), 0) << "the microphone is released";
  EXPECT_TRUE(service().log().empty()) << "nothing uploaded";
}

// With no assistant on the state, finish reports unavailable while cancel still answers ok.
TEST(VoiceCommandsUnwired, AnswerUnavailableWithoutTheAssistant) {
  test::Harness h;
  h.dispatcher.manage(std::make_shared<AppState>());
  EXPECT_EQ(h.call("ai_voice_finish", kFinish).text,
            R"({"ok":false,"error":{"code":"VOICE_UNAVAILABLE","message":"Voice transcription unavailable"}})");
  EXPECT_EQ(h.call("ai_voice_cancel", kFinish).text, R"({"ok":true,"data":null})");
}

}  // namespace
}  // namespace vyr
