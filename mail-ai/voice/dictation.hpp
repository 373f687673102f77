// Voice dictation: start a capture for a dictation id, finish it (upload the 16 kHz PCM to the
// managed transcription service and return the recognised text) or cancel it. At most one dictation
// exists at a time; it lives in the voice slot. `VoiceService` holds the slot and what the
// operations need; the assistant hooks object owns the one service and its voice operations are
// this service's.
// Every operation blocks its calling thread (the commands run them on worker threads).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/clock.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "mail-ai/account/account.hpp"
#include "mail-ai/execution/execution.hpp"
#include "mail-ai/managed/managed_client.hpp"
#include "mail-ai/managed/managed_status.hpp"
#include "mail-ai/voice/capture.hpp"

namespace vyr::voice {

inline constexpr std::string_view kTranscriptionPath = "/api/v1/products/managed/v1/audio/transcriptions/mail";
inline constexpr std::chrono::seconds kUploadDeadline{25};
inline constexpr std::size_t kMaxReviewsBytes = 4096;

AiError voice_consent_error();
AiError voice_pending_error();

// The service failure as the dictation reports it.
AiError voice_error(const ai::AccountApiError& e);
// managed_headers (token, id as idempotency key) then the data reviews joined with ",".
ai::Headers transcription_headers(std::string_view token, std::string_view id, const std::vector<std::string>& reviews);
// Non-empty, at most 4096 bytes joined with ",", each id non-empty of [A-Za-z0-9-.:_].
bool valid_reviews(const std::vector<std::string>& reviews);
// The trimmed text of {"data": {"text": ...}}; nothing when the reply does not read.
std::optional<std::string> read_transcript(std::string_view reply);

struct VoiceDeps {
  std::string managed_origin;  // the managed service's base URL
  std::shared_ptr<ai::HttpTransport> transport;
  std::shared_ptr<const ai::AccountContext> account;
  std::shared_ptr<ai::SessionSlot> session;
  std::shared_ptr<ai::ExecutionControl> control;
  std::shared_ptr<std::mutex> refresh_lock;  // account_refresh_lock
  std::shared_ptr<AudioInput> audio;
  const Clock* clock = &Clock::system();
};

class VoiceService {
 public:
  explicit VoiceService(VoiceDeps deps);

  // Opens the microphone for dictation `id`; returns once it records (or failed).
  std::expected<void, AiError> start(std::string_view id, const std::vector<std::string>& reviews);
  // Stops the recording, uploads it and returns the recognised text.
  std::expected<std::string, AiError> finish(std::string_view id);
  // Removes the dictation with this id, recording or finishing; always succeeds.
  void cancel(std::string_view id);
  // The transcription service's data-handling terms, under the account refresh lock.
  std::expected<std::vector<ai::MailDataDisclosure>, AiError> disclosures() const;

  std::shared_ptr<VoiceSlot> slot() const { return slot_; }

 private:
  ai::ManagedClient client() const;

  VoiceDeps deps_;
  std::shared_ptr<VoiceSlot> slot_ = std::make_shared<VoiceSlot>();
};

}  // namespace vyr::voice
