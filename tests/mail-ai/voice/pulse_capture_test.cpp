// Voice capture through PortAudio from a real sound server: a private PulseAudio whose default
// input plays a tone and a spoken sentence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "mail-ai/voice/capture.hpp"
#include "mail-ai/voice/portaudio_input.hpp"
#include "tests/support/pulse_server.hpp"

namespace vyr::voice {
namespace {

using namespace std::chrono_literals;

vyr::testing::PulseServer& pulse() {
  static auto* p = [] {
    auto* s = new vyr::testing::PulseServer();
    if (s->ready()) ::setenv("PULSE_SERVER", s->server().c_str(), 1);
    return s;
  }();
  return *p;
}

TEST(VoicePulseCapture, RecordsTheDefaultInputAsSixteenKilohertzPcm) {
  ASSERT_TRUE(pulse().ready());
  auto audio = make_portaudio_input();
  auto slot = std::make_shared<VoiceSlot>();
  auto [ctl_tx, ctl_rx] = control_channel();
  auto [ready_tx, ready_rx] = oneshot<ReadyResult>();
  auto [result_tx, result_rx] = oneshot<PcmResult>();
  const Uuid id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  std::thread t([&, ctl = std::move(ctl_rx), r = std::move(ready_tx), res = std::move(result_tx)]() mutable {
    run_voice_capture(CaptureStart{std::move(ctl), slot, std::move(r), std::move(res), id}, *audio, Clock::system());
  });
  auto ready = ready_rx.recv();
  ASSERT_TRUE(ready && *ready) << (ready ? ready.value().error().code : "closed");
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(ctl_tx.send());
  auto pcm = result_rx.recv();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t.join();
  ASSERT_TRUE(pcm && *pcm) << (pcm ? pcm->error().code : "closed");
  // 16000 samples of two bytes per second of recording, give or take the stream's start-up.
  const double recorded = static_cast<double>((*pcm)->size()) / 32000.0;
  EXPECT_GT(recorded, 1.0);
  EXPECT_LT(recorded, seconds + 0.3);
  std::size_t loud = 0;
  for (std::size_t i = 0; i + 1 < (*pcm)->size(); i += 2) {
    auto s = static_cast<std::int16_t>((**pcm)[i] | ((**pcm)[i + 1] << 8));
    if (s >= 97 || s <= -97) ++loud;
  }
  EXPECT_GT(loud, 4000u);
}

}  // namespace
}  // namespace vyr::voice
