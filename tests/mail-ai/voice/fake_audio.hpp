// A scripted audio input for the capture's timing tests: a configurable default device, failures on
// demand at each opening step, and a running stream the test feeds buffers into or fails. It counts
// the streams alive so a test can check that the microphone is released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "mail-ai/voice/audio_input.hpp"

namespace vyr::voice::testing {

struct FakeAudioScript {
  bool no_device = false;
  bool no_config = false;
  bool build_fails = false;
  bool start_fails = false;
  InputConfig config{2, 48000, SampleFormat::F32};
  std::function<void()> on_start = nullptr;  // runs when a stream starts playing
};

class FakeAudio final : public AudioInput {
 public:
  using Script = FakeAudioScript;
  explicit FakeAudio(Script script = {}) : script_(script) {}

  std::expected<std::unique_ptr<InputDevice>, std::string> default_device() override {
    if (script_.no_device) return std::unexpected("no default input device");
    return std::make_unique<Device>(*this);
  }

  // Blocks until a stream is playing (or `limit` passes); false on time-out.
  bool wait_playing(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return playing_; });
  }
  // Delivers one buffer to the playing stream; false when none plays.
  bool deliver(const void* data, std::size_t samples) {
    std::lock_guard lock(mutex_);
    if (!playing_) return false;
    data_(data, samples);
    return true;
  }
  bool fail_stream() {
    std::lock_guard lock(mutex_);
    if (!playing_) return false;
    error_();
    return true;
  }
  int streams_alive() const { return alive_.load(); }
  int streams_built() const { return built_.load(); }

 private:
  class Stream final : public InputStream {
   public:
    explicit Stream(FakeAudio& a) : a_(a) { ++a_.alive_; ++a_.built_; }
    ~Stream() override {
      std::lock_guard lock(a_.mutex_);
      a_.playing_ = false;
      a_.data_ = nullptr;
      a_.error_ = nullptr;
      --a_.alive_;
    }
    std::expected<void, std::string> start() override {
      if (a_.script_.start_fails) return std::unexpected("start failed");
      if (a_.script_.on_start) a_.script_.on_start();
      std::lock_guard lock(a_.mutex_);
      a_.playing_ = true;
      a_.changed_.notify_all();
      return {};
    }

   private:
    FakeAudio& a_;
  };

  class Device final : public InputDevice {
   public:
    explicit Device(FakeAudio& a) : a_(a) {}
    std::expected<InputConfig, std::string> default_config() override {
      if (a_.script_.no_config) return std::unexpected("no configuration");
      return a_.script_.config;
    }
    std::expected<std::unique_ptr<InputStream>, std::string> build_stream(const InputConfig&, DataCallback data,
                                                                          ErrorCallback error) override {
      if (a_.script_.build_fails) return std::unexpected("build failed");
      std::lock_guard lock(a_.mutex_);
      a_.data_ = std::move(data);
      a_.error_ = std::move(error);
      return std::make_unique<Stream>(a_);
    }

   private:
    FakeAudio& a_;
  };

  Script script_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool playing_ = false;
  DataCallback data_;
  ErrorCallback error_;
  std::atomic<int> alive_{0};
  std::atomic<int> built_{0};
};

}  // namespace vyr::voice::testing
