/*
 * Turns microphone buffers of any sample format into mono 16-bit little-endian PCM at kOutputRate,
 * and runs one recording from opening the default device to delivering the result. Each buffer is
 * averaged across channels and resampled by weighted accumulation into CaptureState. The stream
 * callbacks and finish_capture reach that state only through its lock, and change nothing when the
 * lock reports it marked. run_voice_capture answers the ready channel, waits on the control
 * channel for a message or a time limit, and stops the stream. It then sends the result and
 * finally clears its slot entry.
 */
#include "mail-ai/voice/capture.hpp"

#include <cstring>
#include <utility>

namespace vyr::voice {

AiError voice_microphone_error() { return {"VOICE_MICROPHONE", "Could not use the microphone"}; }
AiError voice_unavailable_error() { return {"VOICE_UNAVAILABLE", "Voice transcription unavailable"}; }
AiError voice_empty_error() { return {"VOICE_EMPTY", "No speech was recognized"}; }

std::shared_ptr<CaptureState> make_capture_state(std::uint32_t device_rate) {
  CaptureData data;
  // The byte cap is reserved up front for the buffer that the audio callback appends to.
  data.pcm.reserve(kMaxPcmBytes);
  data.device_rate = device_rate;
  return std::make_shared<CaptureState>(std::move(data));
}

namespace {

template <class Raw>
Raw load(const unsigned char* p) {
  Raw v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One sample of each format converted to a float: the exact quotient rounded once. Integers of up to
// 24 bits convert exactly, so their division by a power of two is exact; 32-bit integers go through
// double and 64-bit ones through long double (64-bit mantissa), both exact before the one rounding.
template <SampleFormat F>
struct Sample;
template <> struct Sample<SampleFormat::I8> {
  static constexpr std::size_t size = 1;
  static float read(const unsigned char* p) { return static_cast<float>(load<std::int8_t>(p)) / 128.0f; }
};
template <> struct Sample<SampleFormat::I16> {
  static constexpr std::size_t size = 2;
  static float read(const unsigned char* p) { return static_cast<float>(load<std::int16_t>(p)) / 32768.0f; }
};
// The sample is read as a 4-byte int32 and scaled by 2^23, so full scale is a value of magnitude
// 2^23 within that word.
template <> struct Sample<SampleFormat::I24> {
  static constexpr std::size_t size = 4;
  static float read(const unsigned char* p) {
    return static_cast<float>(static_cast<double>(load<std::int32_t>(p)) / 8388608.0);
  }
};
template <> struct Sample<SampleFormat::I32> {
  static constexpr std::size_t size = 4;
  static float read(const unsigned char* p) {
    return static_cast<float>(static_cast<double>(load<std::int32_t>(p)) / 2147483648.0);
  }
};
template <> struct Sample<SampleFormat::I64> {
  static constexpr std::size_t size = 8;
  static float read(const unsigned char* p) {
    return static_cast<float>(static_cast<long double>(load<std::int64_t>(p)) / 9223372036854775808.0L);
  }
};
// Flipping the top bit moves the unsigned midpoint to zero: 0x80 gives 0, 0x00 gives -1.0 and 0xFF
// gives 127/128.
template <> struct Sample<SampleFormat::U8> {
  static constexpr std::size_t size = 1;
  static float read(const unsigned char* p) {
    return static_cast<float>(static_cast<std::int8_t>(load<std::uint8_t>(p) ^ 0x80u)) / 128.0f;
  }
};
template <> struct Sample<SampleFormat::U16> {
  static constexpr std::size_t size = 2;
  static float read(const unsigned char* p) {
    return static_cast<float>(static_cast<std::int16_t>(load<std::uint16_t>(p) ^ 0x8000u)) / 32768.0f;
  }
};
template <> struct Sample<SampleFormat::U32> {
  static constexpr std::size_t size = 4;
  static float read(const unsigned char* p) {
    const auto v = static_cast<std::int32_t>(load<std::uint32_t>(p) ^ 0x80000000u);
    return static_cast<float>(static_cast<double>(v) / 2147483648.0);
  }
};
template <> struct Sample<SampleFormat::U64> {
  static constexpr std::size_t size = 8;
  static float read(const unsigned char* p) {
    const auto v = static_cast<std::int64_t>(load<std::uint64_t>(p) ^ 0x8000000000000000ull);
    return static_cast<float>(static_cast<long double>(v) / 9223372036854775808.0L);
  }
};
template <> struct Sample<SampleFormat::F32> {
  static constexpr std::size_t size = 4;
  static float read(const unsigned char* p) { return load<float>(p); }
};
template <> struct Sample<SampleFormat::F64> {
  static constexpr std::size_t size = 8;
  static float read(const unsigned char* p) { return static_cast<float>(load<double>(p)); }
};

// The largest level whose product with 32768 still fits an int16 (32767).
constexpr float kMaxOut = 32767.0f / 32768.0f;

template <SampleFormat F>
void capture_buffer(CaptureState& state, std::uint16_t channels, const void* data, std::size_t samples) {
  auto [d, marked] = state.lock();
  // A zero channel count would divide by zero below.
  if (marked || channels == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // A trailing partial frame (samples not a multiple of channels) is ignored.
  const std::size_t frames = samples / channels;
  const float c = static_cast<float>(channels);
  const std::uint32_t rate = d->device_rate;
  auto& pcm = d->pcm;
  for (std::size_t f = 0; f < frames; ++f) {
    if (pcm.size() >= kMaxPcmBytes) break;
    const unsigned char* frame = bytes + f * channels * Sample<F>::size;
    // -0.0f is the exact identity of float addition, so a one-channel frame's sum is its sample
    // bit for bit.
    float sum = -0.0f;
    for (std::uint16_t ch = 0; ch < channels; ++ch) sum = sum + Sample<F>::read(frame + ch * Sample<F>::size);
    const float mean = sum / c;
    // Each input frame contributes weight kOutputRate, and an output sample is emitted whenever
    // the accumulated weight reaches the device rate. At a device rate of 3 × kOutputRate, three
    // frames make one output sample, their mean. At kOutputRate / 2, each frame fills two output
    // samples.
    std::uint32_t remaining = kOutputRate;
    while (remaining > 0 && pcm.size() < kMaxPcmBytes) {
      // The weight never exceeds the room left in the current output sample, so pending_weight
      // lands on `rate` exactly, and a frame can be split across two outputs.
      const std::uint32_t w = std::min(rate - d->pending_weight, remaining);
      const float product = mean * static_cast<float>(w);
      d->pending_sum = d->pending_sum + product;
      d->pending_weight += w;
      if (d->pending_weight == rate) {
        // Clamped to [-1, kMaxOut] before scaling, and the cast truncates toward zero.
        float v = d->pending_sum / static_cast<float>(rate);
        if (v < -1.0f) v = -1.0f;
        if (v > kMaxOut) v = kMaxOut;
        const auto s = static_cast<std::int16_t>(v * 32768.0f);
        // These counts feed finish_capture's check for recordings without speech.
        if (s >= kLoudLevel || s <= -kLoudLevel) ++d->loud_samples;
        const auto u = static_cast<std::uint16_t>(s);
        pcm.push_back(static_cast<std::uint8_t>(u & 0xff));
        pcm.push_back(static_cast<std::uint8_t>(u >> 8));
        d->pending_weight = 0;
        d->pending_sum = 0.0f;
      }
      remaining -= w;
    }
  }
}

using BufferFn = void (*)(CaptureState&, std::uint16_t, const void*, std::size_t);

// A value outside the listed formats falls back to F32.
BufferFn buffer_fn(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return &capture_buffer<SampleFormat::I8>;
    case SampleFormat::I16: return &capture_buffer<SampleFormat::I16>;
    case SampleFormat::I24: return &capture_buffer<SampleFormat::I24>;
    case SampleFormat::I32: return &capture_buffer<SampleFormat::I32>;
    case SampleFormat::I64: return &capture_buffer<SampleFormat::I64>;
    case SampleFormat::U8: return &capture_buffer<SampleFormat::U8>;
    case SampleFormat::U16: return &capture_buffer<SampleFormat::U16>;
    case SampleFormat::U32: return &capture_buffer<SampleFormat::U32>;
    case SampleFormat::U64: return &capture_buffer<SampleFormat::U64>;
    case SampleFormat::F32: return &capture_buffer<SampleFormat::F32>;
    case SampleFormat::F64: return &capture_buffer<SampleFormat::F64>;
  }
  return &capture_buffer<SampleFormat::F32>;
}

}  // namespace

void capture_input(CaptureState& state, SampleFormat format, std::uint16_t channels, const void* data,
                   std::size_t samples) {
  buffer_fn(format)(state, channels, data, samples);
}

DataCallback capture_input_callback(std::shared_ptr<CaptureState> state, SampleFormat format,
                                    std::uint16_t channels) {
  // The format dispatch is chosen once, so the callback does no switch per buffer; the lambda
  // shares ownership of the state.
  const BufferFn fn = buffer_fn(format);
  return [state = std::move(state), fn, channels](const void* data, std::size_t samples) {
    fn(*state, channels, data, samples);
  };
}

ErrorCallback capture_error_callback(std::shared_ptr<CaptureState> state) {
  return [state = std::move(state)] {
    auto [d, marked] = state->lock();
    // The error callback only records the failure; finish_capture reports it as a microphone
    // error.
    if (!marked) d->failed = true;
  };
}

std::expected<std::vector<std::uint8_t>, AiError> finish_capture(CaptureState& state) {
  auto [d, marked] = state.lock();
  // A device failure outranks a short or quiet recording.
  if (marked || d->failed) return std::unexpected(voice_microphone_error());
  if (d->pcm.size() < kMinPcmBytes || d->loud_samples < kMinLoudSamples) return std::unexpected(voice_empty_error());
  // The bytes are moved out, so a second call sees an empty buffer and reports the empty error.
  return std::exchange(d->pcm, {});
}

// Clears the entry when it is recording or finishing under this id; another id or a marked slot
// leaves it alone.
bool take_voice_entry(VoiceSlot& slot, const Uuid& id) {
  auto [v, marked] = slot.lock();
  if (marked) return false;
  bool match = false;
  if (auto* rec = std::get_if<VoiceCapture>(&v->state)) match = rec->id == id;
  if (auto* fin = std::get_if<VoiceFinishing>(&v->state)) match = fin->id == id;
  if (match) v->state = std::monostate{};  // drops the entry under the lock
  return match;
}

// Unlike take_voice_entry, an entry that has moved on to finishing is left in place.
bool take_recording_entry(VoiceSlot& slot, const Uuid& id) {
  auto [v, marked] = slot.lock();
  if (marked) return false;
  auto* rec = std::get_if<VoiceCapture>(&v->state);
  if (rec == nullptr || !(rec->id == id)) return false;
  v->state = std::monostate{};
  return true;
}

void run_voice_capture(CaptureStart start, AudioInput& audio, const Clock& clock) {
  PcmResult result = std::unexpected(voice_unavailable_error());
  auto open = [&]() -> std::expected<void, AiError> {
    auto device = audio.default_device();
    if (!device) return std::unexpected(voice_microphone_error());
    auto config = (*device)->default_config();
    if (!config || config->sample_rate == 0 || config->channels == 0) return std::unexpected(voice_microphone_error());
    auto state = make_capture_state(config->sample_rate);
    auto stream = (*device)->build_stream(*config, capture_input_callback(state, config->format, config->channels),
                                          capture_error_callback(state));
    if (!stream) return std::unexpected(voice_microphone_error());
    if (!(*stream)->start()) return std::unexpected(voice_microphone_error());
    // With nobody waiting on ready, the stream stops and the result is unavailable without waiting
    // for control.
    if (!start.ready.send(ReadyResult{})) {
      stream->reset();
      result = std::unexpected(voice_unavailable_error());
      return {};
    }
    // The stream is stopped once the record limit passes. A timeout then allows kFinishGrace for
    // the stop message, without recording any more. Only a message yields the captured audio; any
    // other event yields unavailable.
    ControlEvent event = start.control.recv_for(clock, kRecordLimit);
    stream->reset();  // recording has ended; no callback runs after this
    if (event == ControlEvent::Timeout) event = start.control.recv_for(clock, kFinishGrace);
    if (event == ControlEvent::Message) {
      result = finish_capture(*state);
    } else {
      result = std::unexpected(voice_unavailable_error());
    }
    return {};
  };

  // A control event already pending means the caller gave up before the start: the device is never
  // opened, ready is dropped and the result stays unavailable.
  const ControlEvent waiting = start.control.try_recv();
  if (waiting == ControlEvent::Empty) {
    // Each failure path in open returns before ready is sent, so ready receives exactly one send
    // or drop.
    if (auto opened = open(); !opened) {
      start.ready.send(std::unexpected(opened.error()));
      result = std::unexpected(opened.error());
    }
  } else {
    start.ready.drop();
  }
  start.control.drop();
  start.result.send(std::move(result));
  // Runs after the result is sent and removes the entry only if it is still recording under this
  // id.
  take_recording_entry(*start.slot, start.id);
}

}  // namespace vyr::voice
