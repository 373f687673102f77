// Voice capture: records the default microphone on the thread "mail-voice" into one block of 16-bit
// signed little-endian PCM, mono, 16000 samples per second, at most 640000 bytes (20 seconds).
//
// The data callback mixes each frame to mono and resamples by weights: every input frame carries
// 16000 units and every output sample collects `device_rate` units, so the output is exactly 16000
// samples per second at any device rate, with weights carried across buffers. All arithmetic is in
// 32-bit floats in channel order (this file is built with -ffp-contract=off so no fused multiply-add
// changes the rounding).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/common/clock.hpp"
#include "libs/common/marked_mutex.hpp"
#include "libs/common/uuid.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "mail-ai/voice/audio_input.hpp"
#include "mail-ai/voice/channels.hpp"

namespace vyr::voice {

inline constexpr std::size_t kMaxPcmBytes = 640000;
inline constexpr std::size_t kMinPcmBytes = 8000;
inline constexpr std::uint32_t kMinLoudSamples = 160;
inline constexpr std::int16_t kLoudLevel = 97;
inline constexpr std::uint32_t kOutputRate = 16000;
inline constexpr std::chrono::seconds kRecordLimit{20};
inline constexpr std::chrono::seconds kFinishGrace{10};

AiError voice_microphone_error();
AiError voice_unavailable_error();
AiError voice_empty_error();

struct CaptureData {
  std::vector<std::uint8_t> pcm;
  std::uint32_t device_rate = 0;
  std::uint32_t pending_weight = 0;
  float pending_sum = 0.0f;
  std::uint32_t loud_samples = 0;
  bool failed = false;
};

// Shared by the capture thread and the stream's callbacks.
using CaptureState = MarkedMutex<CaptureData>;

std::shared_ptr<CaptureState> make_capture_state(std::uint32_t device_rate);

// One buffer of `samples` interleaved samples of `format` with `channels` channels.
void capture_input(CaptureState& state, SampleFormat format, std::uint16_t channels, const void* data,
                   std::size_t samples);
// The data callback for a format (captures the state and the channel count).
DataCallback capture_input_callback(std::shared_ptr<CaptureState> state, SampleFormat format,
                                    std::uint16_t channels);
ErrorCallback capture_error_callback(std::shared_ptr<CaptureState> state);

// The checks at finish: the PCM moved out, or VOICE_MICROPHONE / VOICE_EMPTY.
std::expected<std::vector<std::uint8_t>, AiError> finish_capture(CaptureState& state);

using PcmResult = std::expected<std::vector<std::uint8_t>, AiError>;
using ReadyResult = std::expected<void, AiError>;

// One running dictation, held by the voice slot while it records.
struct VoiceCapture {
  ControlSender control;
  std::string user_id;
  std::vector<std::string> reviews;
  std::uint64_t epoch = 0;
  Uuid id;
  OneShotReceiver<PcmResult> result;
};

struct VoiceFinishing {
  Uuid id;
  OneShotSender<std::monostate> cancel;
};

struct VoiceSlotValue {
  std::variant<std::monostate, VoiceCapture, VoiceFinishing> state;
  bool empty() const { return std::holds_alternative<std::monostate>(state); }
};

using VoiceSlot = MarkedMutex<VoiceSlotValue>;

// Removes the slot's entry (recording or finishing) with this id, dropping it under the lock.
// True when an entry was removed.
bool take_voice_entry(VoiceSlot& slot, const Uuid& id);
// Removes the slot's entry only while it is this capture's recording (the capture thread's last step).
bool take_recording_entry(VoiceSlot& slot, const Uuid& id);

struct CaptureStart {
  ControlReceiver control;
  std::shared_ptr<VoiceSlot> slot;
  OneShotSender<ReadyResult> ready;
  OneShotSender<PcmResult> result;
  Uuid id;
};

// The body of the thread "mail-voice".
void run_voice_capture(CaptureStart start, AudioInput& audio, const Clock& clock);

}  // namespace vyr::voice
