// The transport worker: performs one provider (or managed model service) request on behalf of the
// core. It holds the request against the allow-lists (path, response mode, header names and
// values) and the pinned origin, adds the user's key or the account token, sends exactly one POST,
// books the outcome on the request's fact and hands one answer to the waiting callback handler.
//
// Answers: {"outcome":"completed","response":{...}} for any HTTP status; {"outcome":"rejected",
// "reason":"auth_expired"} when the managed credential cannot be renewed (fact "rejected", 401);
// a refusal before anything was sent (allow-lists: "invalid_request"; URL or origin:
// "origin_violation"; revoked execution, pre-send check, no key or token: "forbidden"; the
// provider could not be reached before any byte of the request left: "unreachable") is booked
// "rejected" and answered {"outcome":"rejected","reason":..}, so it is never reported as a request
// that may have reached the provider; a failure once sending began is the prepared unconfirmed
// answer. An own provider's request without a key is sent only to a plain http endpoint (a model
// server on the local network), without credentials. Nothing is retried and nothing is logged;
// credentials never reach an answer or a fact.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/common/json.hpp"
#include "libs/common/marked_mutex.hpp"
#include "mail-ai/corehost/core_connection.hpp"
#include "mail-ai/journal/facts.hpp"

namespace vyr::corehost {

// A one-message channel from the worker to the handler that waits for it. The handler may stop
// waiting; the worker's answer is then dropped.
class AnswerChannel {
 public:
  // False when the receiver is gone.
  bool send(json::Value answer);
  // Marks the sender finished without an answer (the receiver then stops waiting).
  void close();
  enum class Wait { Answer, Closed, TimedOut };
  // Waits up to `slice` for the answer.
  Wait receive(std::chrono::milliseconds slice, json::Value& out);
  void release_receiver();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<json::Value> answer_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

struct TransportJob {
  ai::FactRecord fact;  // booked "dispatched", kind "model"
  std::shared_ptr<AnswerChannel> reply_to;
  CoreHostContext host_context;
  CoreBinding binding;
  std::string path;
  std::string response_mode;
  std::string body;  // compact JSON text of the core's request body
  std::string idempotency_key;
  json::Value pending_answer;
  std::shared_ptr<MarkedMutex<std::optional<std::string>>> transport_slot;
  std::uint64_t attempt = 1;
  std::uint64_t timeout_ms = 300000;
  std::map<std::string, std::string> headers;
};

inline constexpr std::size_t kMaxProviderBody = 16u * 1024 * 1024;
// The largest frame the core reads.
inline constexpr std::size_t kCoreFrameLimit = 16u * 1024 * 1024;

void run_transport_worker(TransportJob job);

// The whole-request limit of a worker: the core's timeout_ms clamped to 1 ms .. 600000 ms.
std::chrono::milliseconds worker_time_limit(std::uint64_t timeout_ms);

// The Idempotency-Key of a managed request (and the idempotency_uuid of its fact): a name-based
// UUID (SHA-1, version 5) of "vyr-managed-idempotency-v1", a NUL byte and the key.
std::string managed_idempotency_key(std::string_view key);

// The URL of a provider request: origin, optional prefix and path, one "/" at each join.
std::string provider_url(std::string_view origin, std::string_view path_prefix, std::string_view path);

// The origin of a URL as scheme://host[:port] (lower-case scheme and host, default port dropped),
// or nothing when it does not parse or has no host.
std::optional<std::string> canonical_origin(std::string_view url);

// True for https origins, and for http origins of this machine (127.0.0.0/8, ::1, localhost):
// a key or token never travels over plain HTTP to another host.
bool origin_may_carry_credentials(std::string_view canonical_origin);

}  // namespace vyr::corehost
