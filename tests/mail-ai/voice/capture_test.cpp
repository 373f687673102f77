// Voice capture: the resampling data callback over every sample format, the finish checks, and the
// capture thread's life on an injected clock against a scripted audio input.
#include "mail-ai/voice/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "tests/mail-ai/voice/fake_audio.hpp"

namespace vyr::voice {
namespace {

using testing::FakeAudio;
using namespace std::chrono_literals;

// Reads the captured bytes as little-endian 16-bit samples; an odd trailing byte is dropped.
std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& pcm) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8)));
  return out;
}

// A snapshot after feeding: the output samples, the count of loud samples, and the resampler's
// leftover pending_weight.
struct Captured {
  std::vector<std::int16_t> out;
  std::uint32_t loud = 0;
  std::uint32_t pending = 0;
};

// Feeds the input through the data callback in pieces of `chunk` elements (the whole input when
// 0), so split and unsplit runs can be compared. Counts are elements of T across all channels.
template <class T>
Captured run(SampleFormat f, std::uint16_t channels, std::uint32_t rate, const std::vector<T>& in,
             std::size_t chunk = 0) {
  auto state = make_capture_state(rate);
  auto cb = capture_input_callback(state, f, channels);
  if (chunk == 0) chunk = in.size();
  for (std::size_t at = 0; at < in.size(); at += chunk) cb(in.data() + at, std::min(chunk, in.size() - at));
  auto [d, marked] = state->lock();
  return {samples_of(d->pcm), d->loud_samples, d->pending_weight};
}

TEST(VoiceResampler, SixteenKilohertzMonoPassesThroughTruncatedAndClamped) {
  // At 16 kHz mono, samples are scaled by 32768 and truncated toward zero: 0.5 → 16384 and 0.00299
  // → 97.98 → 97. Values of 1.0 and beyond clamp to 32767 or −32768.
  auto c = run<float>(SampleFormat::F32, 1, 16000, {0.5f, -0.25f, 1.0f, -1.0f, 2.0f, -3.0f, 0.00299f, -0.00299f});
  EXPECT_EQ(c.out, (std::vector<std::int16_t>{16384, -8192, 32767, -32768, 32767, -32768, 97, -97}));
}

TEST(VoiceResampler, LoudnessBorderIsNinetySeven) {
  auto c = run<std::int16_t>(SampleFormat::I16, 1, 16000, {96, -96, 97, -97, 0, 32767});
  EXPECT_EQ(c.out, (std::vector<std::int16_t>{96, -96, 97, -97, 0, 32767}));
  // Magnitudes of 97 and above count as loud: 97, −97 and 32767 make three.
  EXPECT_EQ(c.loud, 3u);
}

TEST(VoiceResampler, FortyEightKilohertzStereoAveragesThreeFrames) {
  std::vector<float> in;
  // The left channel is 0.5 and the right is 0, so the average is 0.25, i.e. 8192. 4800 frames at
  // 48 kHz are 0.1 s, which gives 1600 output samples.
  for (int i = 0; i < 4800; ++i) { in.push_back(0.5f); in.push_back(0.0f); }
  // 882 elements are 441 frames, and 441 is not a multiple of 3, so three-frame groups straddle
  // buffers.
  auto c = run(SampleFormat::F32, 2, 48000, in, 2 * 441);  // buffers that split the three-frame groups
  ASSERT_EQ(c.out.size(), 1600u);
  for (auto s : c.out) ASSERT_EQ(s, 8192);
}

TEST(VoiceResampler, FortyFourKilohertzGivesExactlySixteenThousandAcrossBufferBorders) {
  // One second at 44.1 kHz must give exactly 16000 samples with nothing pending, and the same
  // samples whatever the buffer size.
  std::vector<float> in(44100);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.6f * std::sin(static_cast<float>(i) * 0.01f);
  const auto whole = run(SampleFormat::F32, 1, 44100, in);
  EXPECT_EQ(whole.out.size(), 16000u);
  EXPECT_EQ(whole.pending, 0u);
  for (std::size_t chunk : {1u, 7u, 441u, 1000u}) {
    const auto split = run(SampleFormat::F32, 1, 44100, in, chunk);
    EXPECT_EQ(split.out, whole.out) << "buffers of " << chunk;
  }
  // A frame straddling two outputs is split by weight: constant input stays constant.
  const auto flat = run(SampleFormat::F32, 1, 44100, std::vector<float>(441, 0.25f), 100);
  // 441 frames are 10 ms, so 160 samples, each 0.25 → 8192.
  EXPECT_EQ(flat.out.size(), 160u);
  for (auto s : flat.out) ASSERT_EQ(s, 8192);
}

TEST(VoiceResampler, EightKilohertzWritesEachFrameTwice) {
  // At 8 kHz each frame is written twice: 0.5, 0.25 and −0.125 become 16384, 8192 and −4096, each
  // doubled.
  auto c = run<float>(SampleFormat::F32, 1, 8000, {0.5f, 0.25f, -0.125f});
  EXPECT_EQ(c.out, (std::vector<std::int16_t>{16384, 16384, 8192, 8192, -4096, -4096}));
}

TEST(VoiceResampler, TrailingPartialFrameIsIgnored) {
  // Five floats in stereo are two whole frames plus one lone sample.
  auto c = run<float>(SampleFormat::F32, 2, 16000, {0.5f, 0.5f, 0.25f, 0.25f, 0.9f});
  EXPECT_EQ(c.out, (std::vector<std::int16_t>{16384, 8192}));
}

TEST(VoiceResampler, EveryFormatConvertsItsHalfScaleAndFloor) {
  struct Case {
    SampleFormat f;
    std::vector<std::uint8_t> half, floor;  // one sample each, little-endian
  };
  // Returns the low n bytes of v, least significant first.
  auto le = [](std::uint64_t v, int n) {
    std::vector<std::uint8_t> b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
  };
  double half_d = 0.5, floor_d = -1.0;
  std::vector<std::uint8_t> hd(8), fd(8);
  std::memcpy(hd.data(), &half_d, 8);
  std::memcpy(fd.data(), &floor_d, 8);
  // Each format's positive half scale must map to 16384 and its minimum to −32768. Unsigned
  // formats are offset by half their range, so 0xC0 is U8's half scale and 0 its floor. I24 is
  // carried in 4 bytes with a sign-extended floor.
  const std::vector<Case> cases = {
      {SampleFormat::I8, le(0x40, 1), le(0x80, 1)},
      {SampleFormat::I16, le(0x4000, 2), le(0x8000, 2)},
      {SampleFormat::I24, le(0x400000, 4), le(0xFF800000, 4)},
      {SampleFormat::I32, le(0x40000000, 4), le(0x80000000, 4)},
      {SampleFormat::I64, le(0x4000000000000000ull, 8), le(0x8000000000000000ull, 8)},
      {SampleFormat::U8, le(0xC0, 1), le(0x00, 1)},
      {SampleFormat::U16, le(0xC000, 2), le(0x0000, 2)},
      {SampleFormat::U32, le(0xC0000000, 4), le(0, 4)},
      {SampleFormat::U64, le(0xC000000000000000ull, 8), le(0, 8)},
      {SampleFormat::F32, le(0x3F000000, 4), le(0xBF800000, 4)},
      {SampleFormat::F64, hd, fd},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> buf = c.half;
    buf.insert(buf.end(), c.floor.begin(), c.floor.end());
    auto state = make_capture_state(16000);
    // The count is in samples, so 2 covers the half-scale and floor samples in buf.
    capture_input(*state, c.f, 1, buf.data(), 2);
    auto [d, marked] = state->lock();
    EXPECT_EQ(samples_of(d->pcm), (std::vector<std::int16_t>{16384, -32768})) << static_cast<int>(c.f);
  }
}

TEST(VoiceResampler, StopsAtTwentySecondsAndLoudnessFreezes) {
  auto state = make_capture_state(16000);
  std::vector<float> second(16000, 0.5f);
  // 21 seconds of input against a 20 s limit: pcm stops at kMaxPcmBytes and loud_samples at 320000
  // (20 × 16000), so the extra second adds nothing.
  for (int i = 0; i < 21; ++i) capture_input(*state, SampleFormat::F32, 1, second.data(), second.size());
  auto [d, marked] = state->lock();
  EXPECT_EQ(d->pcm.size(), kMaxPcmBytes);
  EXPECT_EQ(d->loud_samples, 320000u);
  EXPECT_EQ(d->pcm.capacity(), kMaxPcmBytes);  // reserved up front: appending never reallocated
}

TEST(VoiceFinishChecks, ByteAndLoudnessFloors) {
  // Passing needs 8000 bytes (4000 samples) and at least 160 loud samples. 3839 + 160 samples make
  // only 7998 bytes, and 3841 + 159 samples have the bytes but too few loud ones.
  struct Case {
    std::size_t quiet, loud;
    std::optional<std::string> error;
  } cases[] = {
      {3840, 160, std::nullopt},       // 8000 bytes, 160 loud
      {3839, 160, "VOICE_EMPTY"},      // 7998 bytes
      {3841, 159, "VOICE_EMPTY"},      // 8000 bytes, 159 loud
      {0, 0, "VOICE_EMPTY"},
  };
  for (const auto& c : cases) {
    auto state = make_capture_state(16000);
    std::vector<std::int16_t> in(c.quiet, 5);
    in.insert(in.end(), c.loud, -200);
    capture_input(*state, SampleFormat::I16, 1, in.data(), in.size());
    auto r = finish_capture(*state);
    if (c.error) {
      ASSERT_FALSE(r) << c.quiet;
      EXPECT_EQ(r.error().code, *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().code;
      EXPECT_EQ(r->size(), 8000u);
    }
  }
  // After the error callback fires, finish fails with VOICE_MICROPHONE despite a second of loud
  // audio, and a second finish gives the same code.
  auto failed = make_capture_state(16000);
  std::vector<float> loud(16000, 0.5f);
  capture_input(*failed, SampleFormat::F32, 1, loud.data(), loud.size());
  capture_error_callback(failed)();
  ASSERT_FALSE(finish_capture(*failed));
  EXPECT_EQ(finish_capture(*failed).error().code, "VOICE_MICROPHONE");
}

// One capture thread against the fake audio input, with a Recording entry for its id in the slot.
struct CaptureRun {
  FakeClock clock;
  FakeAudio audio;
  std::shared_ptr<VoiceSlot> slot = std::make_shared<VoiceSlot>();
  Uuid id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  std::optional<ControlSender> control;
  OneShotReceiver<ReadyResult> ready;
  OneShotReceiver<PcmResult> result;
  std::thread thread;

  // finish_first queues a finish before the thread starts; drop_ready drops the ready receiver, so
  // the thread finds its starter gone.
  explicit CaptureRun(FakeAudio::Script script = {}, bool finish_first = false, bool drop_ready = false)
      : audio(script) {
    auto [ctl_tx, ctl_rx] = control_channel();
    auto [ready_tx, ready_rx] = oneshot<ReadyResult>();
    auto [result_tx, result_rx] = oneshot<PcmResult>();
    if (finish_first) ctl_tx.send();
    {
      auto [v, marked] = slot->lock();
      // The entry carries this run's id; the last test checks that the thread leaves an entry with
      // another id alone.
      v->state = VoiceCapture{ControlSender(nullptr), "user", {"r1"}, 1, id, OneShotReceiver<PcmResult>{}};
    }
    // The test holds the result receiver from the start: a capture that ends at once (a finish
    // already waiting) takes the slot's entry before the test could read the receiver out of it.
    result = std::move(result_rx);
    ready = std::move(ready_rx);
    if (drop_ready) ready.drop();
    // Kept optional so a test can reset it and drop the last sender, which the thread takes as a
    // cancel.
    control.emplace(std::move(ctl_tx));
    // The slot's entry gets the result receiver; the test reads it back out of the slot when needed.
    thread = std::thread([this, ctl = std::move(ctl_rx), r = std::move(ready_tx), res = std::move(result_tx)]() mutable {
      run_voice_capture(CaptureStart{std::move(ctl), slot, std::move(r), std::move(res), id}, audio, clock);
    });
  }
  // The thread captures `this`, so joining here keeps a failed assertion from leaving it running
  // against destroyed members.
  ~CaptureRun() { if (thread.joinable()) thread.join(); }

  OneShotReceiver<PcmResult> take_result() { return std::move(result); }
  bool slot_empty() {
    auto [v, marked] = slot->lock();
    return v->empty();
  }
  void feed_loud(std::size_t frames) {
    // frames counts stereo frames, so the buffer holds twice as many floats.
    std::vector<float> in(frames * 2, 0.5f);
    ASSERT_TRUE(audio.deliver(in.data(), in.size()));
  }
};

TEST(VoiceCaptureThread, FinishHandsOverThePcmAndClearsTheSlot) {
  CaptureRun r;
  auto result = r.take_result();
  auto ready = r.ready.recv();
  ASSERT_TRUE(ready && *ready);
  r.feed_loud(24000);  // half a second at 48 kHz
  ASSERT_TRUE(r.control->send());
  auto pcm = result.recv();
  ASSERT_TRUE(pcm && *pcm) << (pcm ? pcm->error().code : "closed");
  // 24000 frames at 48 kHz are 0.5 s: 8000 samples of 16 bits, i.e. 16000 bytes.
  EXPECT_EQ((*pcm)->size(), 16000u);
  r.thread.join();
  EXPECT_TRUE(r.slot_empty());
  // After the handover, the thread has cleared its slot entry and released the stream.
  EXPECT_EQ(r.audio.streams_alive(), 0);
}

TEST(VoiceCaptureThread, CancelEndsUnavailable) {
  CaptureRun r;
  auto result = r.take_result();
  ASSERT_TRUE(r.ready.recv());
  r.feed_loud(24000);
  r.control.reset();  // every sender dropped
  auto got = result.recv();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().code, "VOICE_UNAVAILABLE");
  r.thread.join();
  EXPECT_TRUE(r.slot_empty());
  EXPECT_EQ(r.audio.streams_alive(), 0);
}

// Advances the fake clock a second at a time until `done`; returns the seconds advanced.
template <class Done>
int advance_until(FakeClock& clock, Done done) {
  // Gives up after 120 steps and returns −1. The short real sleep lets the capture thread react to
  // each clock step before the next check.
  for (int s = 0; s < 120; ++s) {
    if (done()) return s;
    clock.advance(1s);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

TEST(VoiceCaptureThread, RecordingStopsAtTwentySecondsAndAFinishIsAcceptedForTenMore) {
  CaptureRun r;
  auto result = r.take_result();
  ASSERT_TRUE(r.ready.recv());
  r.feed_loud(24000);
  const int stopped = advance_until(r.clock, [&] { return r.audio.streams_alive() == 0; });
  EXPECT_GE(stopped, 20);
  EXPECT_LE(stopped, 23);  // the thread may reach its wait a little after the first advance
  // 8 s after the stop lies within the ten seconds for which a finish is still accepted, so the
  // PCM still comes back.
  r.clock.advance(8s);
  ASSERT_TRUE(r.control->send());
  auto pcm = result.recv();
  ASSERT_TRUE(pcm && *pcm);
  EXPECT_EQ((*pcm)->size(), 16000u);
}

TEST(VoiceCaptureThread, NoFinishWithinThirtySecondsEndsUnavailableAndClearsTheSlot) {
  CaptureRun r;
  auto result = r.take_result();
  ASSERT_TRUE(r.ready.recv());
  // With no finish sent, the result closes between 30 and 33 seconds of fake time.
  const int ended = advance_until(r.clock, [&] { return result.closed(); });
  EXPECT_GE(ended, 30);
  EXPECT_LE(ended, 33);
  auto got = result.recv();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().code, "VOICE_UNAVAILABLE");
  r.thread.join();
  EXPECT_TRUE(r.slot_empty());
}

TEST(VoiceCaptureThread, DeviceLostMidCaptureGivesMicrophoneErrorDespiteAudio) {
  CaptureRun r;
  auto result = r.take_result();
  ASSERT_TRUE(r.ready.recv());
  r.feed_loud(48000);
  // The failed stream turns the finish into a microphone error although a full second of loud
  // audio was captured.
  ASSERT_TRUE(r.audio.fail_stream());
  ASSERT_TRUE(r.control->send());
  auto got = result.recv();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().code, "VOICE_MICROPHONE");
  r.thread.join();
  EXPECT_EQ(r.audio.streams_alive(), 0);
}

TEST(VoiceCaptureThread, OpeningFailuresAnswerReadyAndResultWithMicrophoneError) {
  // Each way of failing to open the input must report VOICE_MICROPHONE on both ready and result,
  // leave no stream alive and clear the slot.
  const std::vector<std::pair<const char*, FakeAudio::Script>> cases = {
      {"no device", {.no_device = true}},
      {"no configuration", {.no_config = true}},
      {"rate 0", {.config = {2, 0, SampleFormat::F32}}},
      {"channels 0", {.config = {0, 48000, SampleFormat::F32}}},
      {"build fails", {.build_fails = true}},
      {"start fails", {.start_fails = true}},
  };
  for (const auto& [name, script] : cases) {
    CaptureRun r(script);
    auto result = r.take_result();
    auto ready = r.ready.recv();
    ASSERT_TRUE(ready && !*ready) << name;
    EXPECT_EQ(ready->error().code, "VOICE_MICROPHONE") << name;
    auto got = result.recv();
    ASSERT_TRUE(got && !*got) << name;
    EXPECT_EQ(got->error().code, "VOICE_MICROPHONE") << name;
    r.thread.join();
    EXPECT_EQ(r.audio.streams_alive(), 0) << name;
    EXPECT_TRUE(r.slot_empty()) << name;
  }
}

TEST(VoiceCaptureThread, FinishAlreadyWaitingNeverOpensTheDevice) {
  CaptureRun r({}, /*finish_first=*/true);
  auto result = r.take_result();
  // With a finish already queued, the ready channel closes without a value and no stream is ever
  // built.
  EXPECT_FALSE(r.ready.recv().has_value());  // closed without a value
  auto got = result.recv();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().code, "VOICE_UNAVAILABLE");
  r.thread.join();
  EXPECT_EQ(r.audio.streams_built(), 0);
}

TEST(VoiceCaptureThread, StarterGoneReleasesTheStream) {
  // The ready receiver is gone before the thread runs, so the capture ends unavailable and
  // releases its stream.
  CaptureRun r({}, false, /*drop_ready=*/true);
  auto result = r.take_result();
  auto got = result.recv();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().code, "VOICE_UNAVAILABLE");
  r.thread.join();
  EXPECT_EQ(r.audio.streams_alive(), 0);
}

TEST(VoiceCaptureThread, AnotherDictationsEntryIsLeftAlone) {
  CaptureRun r;
  auto result = r.take_result();
  ASSERT_TRUE(r.ready.recv());
  const Uuid other = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  {
    // Replace the entry with another dictation's id while the capture runs; cancelling must leave
    // that entry untouched.
    auto [v, marked] = r.slot->lock();
    v->state = VoiceFinishing{other, {}};
  }
  r.control.reset();
  r.thread.join();
  auto [v, marked] = r.slot->lock();
  ASSERT_TRUE(std::holds_alternative<VoiceFinishing>(v->state));
  EXPECT_EQ(std::get<VoiceFinishing>(v->state).id, other);
}

}  // namespace
}  // namespace vyr::voice
