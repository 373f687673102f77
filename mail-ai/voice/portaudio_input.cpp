/*
 * Provides AudioInput over PortAudio. default_device initializes the library and picks the default
 * input; a Device reports a 32-bit float configuration of at most two channels at the device's
 * default rate; build_stream opens an unstarted Stream whose callbacks pass interleaved samples to
 * the data callback and report lost input to the error callback. Each device and stream shares one
 * Library through shared_ptr, so Pa_Terminate runs only after the last of them is destroyed, and
 * each library call outside the stream callbacks holds one recursive mutex.
 */
#include "mail-ai/voice/portaudio_input.hpp"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

namespace vyr::voice {
namespace {

// PortAudio's calls are not safe from two threads at once (a cancelled capture may still be closing
// its stream while the next one opens): every call outside the stream callbacks holds this lock.
std::recursive_mutex& library_mutex() {
  // Recursive because default_device holds it while Library::open locks it again.
  static std::recursive_mutex m;
  return m;
}

// One Pa_Initialize, undone when the last device or stream using it is gone.
class Library {
 public:
  static std::expected<std::shared_ptr<Library>, std::string> open() {
    std::lock_guard lock(library_mutex());
    // Each Library pairs one successful Pa_Initialize with one Pa_Terminate; on failure no object
    // exists and nothing is terminated.
    if (PaError e = Pa_Initialize(); e != paNoError) return std::unexpected(std::string(Pa_GetErrorText(e)));
    return std::shared_ptr<Library>(new Library());
  }
  ~Library() {
    std::lock_guard lock(library_mutex());
    Pa_Terminate();
  }

 private:
  // Private so that only open can create one, keeping the init and terminate pairing.
  Library() = default;
};

std::optional<PaSampleFormat> pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return paInt8;
    case SampleFormat::U8: return paUInt8;
    case SampleFormat::I16: return paInt16;
    case SampleFormat::I32: return paInt32;
    case SampleFormat::F32: return paFloat32;
    // build_stream turns nullopt into "sample format not supported".
    default: return std::nullopt;  // PortAudio has no such format (its 24-bit one is packed in 3 bytes)
  }
}

class Stream final : public InputStream {
 public:
  Stream(std::shared_ptr<Library> lib, std::uint16_t channels, DataCallback data, ErrorCallback error)
      : lib_(std::move(lib)), channels_(channels), data_(std::move(data)), error_(std::move(error)) {}

  ~Stream() override {
    // stopping_ is set before the abort so on_finished, which the abort triggers, does not report
    // an error. The body runs before the lib_ member is released, so the stream is closed before
    // the library can be terminated.
    std::lock_guard lock(library_mutex());
    if (stream_ != nullptr) {
      stopping_.store(true);
      Pa_AbortStream(stream_);
      Pa_CloseStream(stream_);
    }
  }

  PaError open(PaDeviceIndex device, PaSampleFormat format, double rate) {
    std::lock_guard lock(library_mutex());
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = channels_;
    in.sampleFormat = format;
    in.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
    // `this` is the callback's user data, so the Stream must keep its address while open;
    // build_stream allocates it on the heap.
    PaError e = Pa_OpenStream(&stream_, &in, nullptr, rate, paFramesPerBufferUnspecified, paNoFlag, &Stream::on_data, this);
    if (e != paNoError) {
      // Cleared so the destructor skips abort and close for a stream that never opened.
      stream_ = nullptr;
      return e;
    }
    // A stream that ends without being stopped here lost its device.
    Pa_SetStreamFinishedCallback(stream_, &Stream::on_finished);
    return paNoError;
  }

  std::expected<void, std::string> start() override {
    std::lock_guard lock(library_mutex());
    if (PaError e = Pa_StartStream(stream_); e != paNoError) return std::unexpected(std::string(Pa_GetErrorText(e)));
    return {};
  }

 private:
  static int on_data(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                     PaStreamCallbackFlags, void* self) {
    auto* s = static_cast<Stream*>(self);
    if (input == nullptr) {
      s->error_();
      return paAbort;
    }
    // Converts frames to interleaved samples: 512 frames of stereo are 1024 samples.
    s->data_(input, static_cast<std::size_t>(frames) * s->channels_);
    return paContinue;
  }
  static void on_finished(void* self) {
    auto* s = static_cast<Stream*>(self);
    if (!s->stopping_.load()) s->error_();
  }

  std::shared_ptr<Library> lib_;
  std::uint16_t channels_;
  DataCallback data_;
  ErrorCallback error_;
  PaStream* stream_ = nullptr;
  std::atomic<bool> stopping_{false};
};

class Device final : public InputDevice {
 public:
  Device(std::shared_ptr<Library> lib, PaDeviceIndex index) : lib_(std::move(lib)), index_(index) {}

  // PortAudio converts to the format asked for; the 32-bit float instance is the one used.
  std::expected<InputConfig, std::string> default_config() override {
    std::lock_guard lock(library_mutex());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (info == nullptr || info->maxInputChannels <= 0) return std::unexpected(std::string("no input channels"));
    InputConfig c;
    // A four-channel device is opened with two channels.
    c.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
    // Truncated toward zero and floored at 0: 44100.0 gives 44100, 47999.9 gives 47999.
    c.sample_rate = static_cast<std::uint32_t>(std::trunc(std::max(0.0, info->defaultSampleRate)));
    c.format = SampleFormat::F32;
    return c;
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_stream(const InputConfig& config, DataCallback data,
                                                                        ErrorCallback error) override {
    auto format = pa_format(config.format);
    if (!format) return std::unexpected(std::string("sample format not supported"));
    auto stream = std::make_unique<Stream>(lib_, config.channels, std::move(data), std::move(error));
    // The stream is returned opened but not started; start() runs it.
    if (PaError e = stream->open(index_, *format, config.sample_rate); e != paNoError)
      return std::unexpected(std::string(Pa_GetErrorText(e)));
    return stream;
  }

 private:
  std::shared_ptr<Library> lib_;
  PaDeviceIndex index_;
};

class PortAudioInput final : public AudioInput {
 public:
  std::expected<std::unique_ptr<InputDevice>, std::string> default_device() override {
    std::lock_guard lock(library_mutex());
    auto lib = Library::open();
    if (!lib) return std::unexpected(lib.error());
    const PaDeviceIndex index = Pa_GetDefaultInputDevice();
    // Returning here drops lib, which terminates the library again.
    if (index == paNoDevice) return std::unexpected(std::string("no default input device"));
    return std::make_unique<Device>(std::move(*lib), index);
  }
};

}  // namespace

std::shared_ptr<AudioInput> make_portaudio_input() { return std::make_shared<PortAudioInput>(); }

}  // namespace vyr::voice
