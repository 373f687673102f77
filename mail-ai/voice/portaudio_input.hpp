// The application's audio input over PortAudio (which reaches PulseAudio or PipeWire through ALSA,
// or ALSA directly). Each default_device() call initialises PortAudio afresh so that the current
// default input is found; the library stays initialised while a device or stream from it lives.
#pragma once

#include <memory>

#include "mail-ai/voice/audio_input.hpp"

namespace vyr::voice {

std::shared_ptr<AudioInput> make_portaudio_input();

}  // namespace vyr::voice
