/*
 * Runs one dictation through two blocking calls. start checks the id, the review ids and the
 * signed-in session, claims the empty voice slot, spawns a detached capture thread and waits on a
 * one-shot until that thread reports that recording began. finish swaps the slot's recording entry
 * for a finishing one, sends the control message that stops the recording, and runs the upload on
 * a second detached thread; the calling thread polls the shared UploadOutcome for a result, a
 * cancel or the upload deadline. The execution control's epoch read at start is compared again
 * before sending, so any change in between ends the dictation as unavailable.
 */
#include "mail-ai/voice/dictation.hpp"

#include <atomic>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/common/base64.hpp"
#include "libs/common/json.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::voice {

using ai::AccountApiError;
using Kind = ai::AccountApiError::Kind;

AiError voice_consent_error() { return {"VYR_MAIL_DATA_CONSENT_REQUIRED", "Review the voice data terms"}; }
AiError voice_pending_error() { return {"VYR_MANAGED_PENDING", "Voice transcription result could not be confirmed"}; }

// An HTTP 422 reply is reported as the empty-recording error; every other HTTP status and every
// unlisted kind becomes the generic unavailable error.
AiError voice_error(const AccountApiError& e) {
  switch (e.kind) {
    case Kind::Service: return {e.code, "Voice transcription unavailable"};
    case Kind::Unauthorized: return {"AUTH_INVALID_TOKEN", "Sign in to VYR again"};
    case Kind::Http:
      if (e.status == 422) return voice_empty_error();
      return voice_unavailable_error();
    default: return voice_unavailable_error();
  }
}

bool valid_reviews(const std::vector<std::string>& reviews) {
  if (reviews.empty()) return false;
  // Starts at size-1 to count the commas join_reviews inserts, so the limit applies to the header
  // value: {"a1","b2"} gives 1 + 2 + 2 = 5 bytes. An empty list or any empty id fails, and the
  // character set rules out commas inside an id.
  std::size_t joined = reviews.size() - 1;
  for (const auto& r : reviews) {
    if (r.empty()) return false;
    for (unsigned char c : r) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == ':' || c == '_';
      if (!ok) return false;
    }
    joined += r.size();
  }
  return joined <= kMaxReviewsBytes;
}

// Uses a non-empty `out` to tell the first id from the rest, which relies on every id being
// non-empty as valid_reviews requires.
static std::string join_reviews(const std::vector<std::string>& reviews) {
  std::string out;
  for (const auto& r : reviews) {
    if (!out.empty()) out += ',';
    out += r;
  }
  return out;
}

ai::Headers transcription_headers(std::string_view token, std::string_view id, const std::vector<std::string>& reviews) {
  auto h = ai::managed_headers(token, id);
  h.emplace_back("X-VYR-Mail-Data-Reviews", join_reviews(reviews));
  return h;
}

// Any shape mismatch gives nullopt; a text that is only whitespace trims to an empty string, which
// upload reports as the empty error rather than pending.
std::optional<std::string> read_transcript(std::string_view reply) {
  auto v = json::read(reply);
  if (!v || !v->is_object()) return std::nullopt;
  auto data = v->find("data");
  if (data == v->end() || !data->is_object()) return std::nullopt;
  auto text = data->find("text");
  if (text == data->end() || !text->is_string()) return std::nullopt;
  return std::string(utf8::trim(text->get_ref<const std::string&>()));
}

VoiceService::VoiceService(VoiceDeps deps) : deps_(std::move(deps)) {}

ai::ManagedClient VoiceService::client() const {
  return ai::ManagedClient(deps_.managed_origin, deps_.transport, deps_.account, deps_.session);
}

std::expected<void, AiError> VoiceService::start(std::string_view id_text, const std::vector<std::string>& reviews) {
  auto id = Uuid::parse(id_text);
  if (!id) return std::unexpected(voice_unavailable_error());
  if (!valid_reviews(reviews)) return std::unexpected(voice_consent_error());
  // Read before the session check and the slot claim, and stored in the entry, so an epoch change
  // at any later point is caught here or in upload.
  const std::uint64_t epoch = deps_.control->epoch.load();
  std::string user_id;
  {
    // Fetched before the slot lock is taken, so a token refresh never holds the slot; the user id
    // lets upload refuse to send under a different account.
    auto session = client().access_token();
    if (!session) return std::unexpected(voice_error(session.error()));
    user_id = session->user_id;
  }

  OneShotReceiver<ReadyResult> ready;
  {
    auto [slot, marked] = slot_->lock();
    if (marked || !slot->empty()) return std::unexpected(voice_unavailable_error());
    auto [ctl_tx, ctl_rx] = control_channel();
    auto [ready_tx, ready_rx] = oneshot<ReadyResult>();
    auto [result_tx, result_rx] = oneshot<PcmResult>();
    // The thread is spawned while the slot lock is held, so it cannot lock the slot before the
    // recording entry below is stored.
    try {
      std::thread thread([start = CaptureStart{std::move(ctl_rx), slot_, std::move(ready_tx), std::move(result_tx), *id},
                          audio = deps_.audio, clock = deps_.clock]() mutable {
        pthread_setname_np(pthread_self(), "mail-voice");
        run_voice_capture(std::move(start), *audio, *clock);
      });
      thread.detach();
    } catch (const std::system_error&) {
      return std::unexpected(voice_microphone_error());
    }
    slot->state = VoiceCapture{std::move(ctl_tx), std::move(user_id), reviews, epoch, *id, std::move(result_rx)};
    ready = std::move(ready_rx);
  }

  // Waits outside the slot lock so the capture thread can reach the slot; nullopt means the ready
  // sender was dropped without a value.
  auto answer = ready.recv();
  if (!answer) return std::unexpected(voice_microphone_error());
  if (!*answer) return std::unexpected(answer->error());
  if (deps_.control->epoch.load() != epoch) {
    // Removing the entry drops its ControlSender, which the capture thread sees as a cancel.
    take_voice_entry(*slot_, *id);
    return std::unexpected(voice_unavailable_error());
  }
  return {};
}

namespace {

// What the upload branch and the waiting finish share: when the deadline runs and the upload's
// result one way, and the other way the flag that abandons the upload once the finish has answered
// without it (cancel, sign-out, deadline), so that its transfer and the account lock are let go.
struct UploadOutcome {
  std::mutex mutex;
  // Set only once the request is about to go out; until then finish waits without a time limit for
  // the PCM and the refresh lock.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<std::expected<std::string, AiError>> result;
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
};

std::expected<std::string, AiError> upload(const VoiceDeps& deps, VoiceCapture capture, UploadOutcome& outcome) {
  // Blocks until the capture thread delivers the PCM or drops its sender without one.
  auto pcm = capture.result.recv();
  if (!pcm) return std::unexpected(voice_microphone_error());
  if (!*pcm) return std::unexpected(pcm->error());

  // Held across the whole upload, including any token refresh, so it never overlaps disclosures or
  // other users of the account refresh lock.
  std::lock_guard refreshing(*deps.refresh_lock);
  // Abandoned while it waited for the lock: nothing is sent.
  if (outcome.abandoned->load()) return std::unexpected(voice_unavailable_error());
  // Every request below (the uploads and a token refresh) ends soon after the finish gives up.
  std::shared_ptr<ai::HttpTransport> transport = deps.transport->stoppable(outcome.abandoned);
  ai::ManagedClient client(deps.managed_origin, transport, deps.account, deps.session);
  if (deps.control->epoch.load() != capture.epoch) return std::unexpected(voice_unavailable_error());
  auto session = client.access_token();
  if (!session) return std::unexpected(voice_error(session.error()));
  // The account signed in now must be the one that started the dictation.
  if (session->user_id != capture.user_id) return std::unexpected(voice_unavailable_error());

  json::Value body = json::Value::object();
  body["consent"] = true;
  body["pcm"] = base64_encode(std::string_view(reinterpret_cast<const char*>((*pcm)->data()), (*pcm)->size()));
  // Frees the raw PCM once its base64 copy is in the body.
  std::vector<std::uint8_t>().swap(**pcm);
  const std::string key = capture.id.to_string();
  const std::string url = client.base_url() + std::string(kTranscriptionPath);
  {
    std::lock_guard lock(outcome.mutex);
    // The 25 second limit counts from here on the injected clock, covering the requests and a
    // possible refresh.
    outcome.deadline = deps.clock->monotonic() + kUploadDeadline;
  }

  auto request = [&]() -> std::expected<ai::Bytes, AccountApiError> {
    auto s = client.access_token();
    if (!s) return std::unexpected(s.error());
    auto first = transport->post_json(url, transcription_headers(s->access_token, key, capture.reviews), body);
    // Only an Unauthorized reply is retried, once, after a session refresh; a second failure of
    // any kind goes through session_expired_error.
    if (first || first.error().kind != Kind::Unauthorized) return first;
    auto renewed = client.refresh_session(*s);
    if (!renewed) return std::unexpected(renewed.error());
    auto second = transport->post_json(url, transcription_headers(renewed->access_token, key, capture.reviews), body);
    if (!second) return std::unexpected(ai::session_expired_error(second.error()));
    return second;
  };
  auto reply = request();
  if (!reply) {
    // A timeout or transport failure leaves the outcome unknown, so it is reported as pending
    // rather than unavailable; an unreadable reply below is pending too.
    if (reply.error().kind == Kind::Timeout || reply.error().kind == Kind::Transport)
      return std::unexpected(voice_pending_error());
    return std::unexpected(voice_error(reply.error()));
  }
  auto text = read_transcript(*reply);
  if (!text) return std::unexpected(voice_pending_error());
  if (text->empty()) return std::unexpected(voice_empty_error());
  return *text;
}

}  // namespace

std::expected<std::string, AiError> VoiceService::finish(std::string_view id_text) {
  auto id = Uuid::parse(id_text);
  if (!id) return std::unexpected(voice_unavailable_error());

  auto [cancel_tx, cancel_rx] = oneshot<std::monostate>();
  std::optional<VoiceCapture> capture;
  {
    auto [slot, marked] = slot_->lock();
    // Only a recording entry with this id qualifies, so a second finish for the same id, or one
    // while finishing, is refused.
    auto* rec = marked ? nullptr : std::get_if<VoiceCapture>(&slot->state);
    if (rec == nullptr || !(rec->id == *id)) return std::unexpected(voice_unavailable_error());
    capture.emplace(std::move(*rec));
    // The finishing entry holds the cancel sender; cancel dropping this entry closes cancel_rx for
    // the loop below.
    slot->state = VoiceFinishing{*id, std::move(cancel_tx)};
  }
  ControlSender control = std::move(capture->control);
  // The upload runs on a thread of its own so that a cancel or the deadline can abandon it.
  auto outcome = std::make_shared<UploadOutcome>();
  // Sets the abandon flag first so the upload thread stops, then removes the entry (nothing
  // happens if cancel already removed it) and drops the control sender.
  auto finish_up = [&](std::expected<std::string, AiError> result) {
    outcome->abandoned->store(true);
    take_voice_entry(*slot_, *id);
    control.drop();
    return result;
  };
  // Fails when the capture thread's receiver is already gone.
  if (!control.send()) return finish_up(std::unexpected(voice_unavailable_error()));

  try {
    // The thread owns copies of deps and the outcome pointer, so both outlive finish returning
    // early.
    std::thread([deps = deps_, capture = std::move(*capture), outcome]() mutable {
      auto result = upload(deps, std::move(capture), *outcome);
      std::lock_guard lock(outcome->mutex);
      outcome->result.emplace(std::move(result));
    }).detach();
  } catch (const std::system_error&) {
    return finish_up(std::unexpected(voice_unavailable_error()));
  }
  // Each pass checks cancel before the result and the result before the deadline, so a cancel wins
  // over a finished upload and a result at the deadline is still returned. The sleep is real time
  // while the deadline is on the injected clock.
  for (;;) {
    if (cancel_rx.closed()) return finish_up(std::unexpected(voice_unavailable_error()));
    {
      std::lock_guard lock(outcome->mutex);
      if (outcome->result) return finish_up(std::move(*outcome->result));
      if (outcome->deadline && deps_.clock->monotonic() >= *outcome->deadline)
        return finish_up(std::unexpected(voice_pending_error()));
    }
    std::this_thread::sleep_for(kClockPoll);
  }
}

std::expected<std::vector<ai::MailDataDisclosure>, AiError> VoiceService::disclosures() const {
  // Held so this request never runs beside an upload's token refresh.
  std::lock_guard refreshing(*deps_.refresh_lock);
  auto reply = client().get_json(kTranscriptionPath);
  if (!reply) return std::unexpected(voice_error(reply.error()));
  auto list = ai::read_disclosures(*reply);
  if (!list) return std::unexpected(voice_unavailable_error());
  return std::move(*list);
}

void VoiceService::cancel(std::string_view id_text) {
  // An unparsable id is ignored. Dropping a recording entry cancels the capture thread; dropping a
  // finishing entry closes the receiver that finish polls, which then answers unavailable.
  if (auto id = Uuid::parse(id_text)) take_voice_entry(*slot_, *id);
}

}  // namespace vyr::voice
