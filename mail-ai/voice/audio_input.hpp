// The platform's audio input as the voice capture sees it: the default input device, its default
// configuration, and an input stream that calls a data callback per delivered buffer and an error
// callback when the running stream fails. Dropping a stream stops it; after that neither callback
// runs again. The application uses the PortAudio implementation; tests script a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace vyr::voice {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // frames per second
  SampleFormat format = SampleFormat::F32;
};

// One buffer of `samples` interleaved samples of the stream's format (I24 is held in 4 bytes).
using DataCallback = std::function<void(const void* data, std::size_t samples)>;
using ErrorCallback = std::function<void()>;

class InputStream {
 public:
  virtual ~InputStream() = default;  // stops the stream; no callback runs after it returns
  virtual std::expected<void, std::string> start() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual std::expected<InputConfig, std::string> default_config() = 0;
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_stream(const InputConfig& config,
                                                                                DataCallback data,
                                                                                ErrorCallback error) = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  virtual std::expected<std::unique_ptr<InputDevice>, std::string> default_device() = 0;
};

}  // namespace vyr::voice
