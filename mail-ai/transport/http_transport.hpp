// The HTTPS client of the maker's own services (account service, managed model service): one
// request per operation to a full URL with the caller's headers, transient failures retried with
// exponential back-off, every failure turned into an `AccountApiError`.
//
// Operations block the calling thread (callers run them on blocking worker threads). A POST is
// retried only when it cannot have reached the service (the request was never built, or the
// connection was never made), or when it carries an "Idempotency-Key" header; GETs follow the
// retry rules below without that restriction. Reply bodies are capped at 16 MiB.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/common/clock.hpp"
#include "libs/common/json.hpp"
#include "libs/mail-core/network/http_request.hpp"

namespace vyr::ai {

// The failure of every request to the maker's services. The transport makes Service,
// Unauthorized, RateLimited, Timeout, Transport and Http; the service clients add the others.
struct AccountApiError {
  enum class Kind { Service, Unauthorized, RateLimited, Timeout, Transport, Http, Decode, Rejected, Unsupported };
  Kind kind = Kind::Transport;
  std::string code;                               // Service
  std::string message;                            // Service, Transport, Decode, Rejected, Unsupported
  std::optional<std::uint64_t> retry_after_secs;  // RateLimited
  std::uint16_t status = 0;                       // Http
  std::string body;                               // Http (cleaned)

  static AccountApiError service(std::string code, std::string message);
  static AccountApiError of(Kind kind, std::string message = {});
  static AccountApiError rate_limited(std::optional<std::uint64_t> retry_after);
  static AccountApiError http(std::uint16_t status, std::string body);
  friend bool operator==(const AccountApiError&, const AccountApiError&) = default;
};

using Headers = net::HeaderList;
using Bytes = std::string;  // a reply body, raw bytes

// Control characters become spaces, the text is trimmed and cut to 300 characters plus "…".
std::string clean_error_text(std::string_view text);
// Whole seconds of a Retry-After value: printable, trimmed, an optional "+" and decimal digits.
std::optional<std::uint64_t> parse_retry_after(std::optional<std::string_view> value);
// A non-2xx reply as an error (401 Unauthorized; a "VYR_" service code; 403; 429; else Http).
AccountApiError map_http_error(std::uint16_t status, std::optional<std::uint64_t> retry_after, std::string_view text);

// The receiving end of a streamed reply body: at most 16 items queued; each item is one chunk or
// one error. `next` blocks until an item or the end (nullopt). Dropping it stops the reader.
class ChunkReceiver {
 public:
  using Item = std::expected<Bytes, AccountApiError>;
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> items;
    bool closed = false;         // the sender is done
    bool receiver_gone = false;  // the reader stops at its next chunk
  };
  explicit ChunkReceiver(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  ChunkReceiver(ChunkReceiver&&) = default;
  ChunkReceiver& operator=(ChunkReceiver&&) = default;
  ~ChunkReceiver();
  std::optional<Item> next();

  static constexpr std::size_t kCapacity = 16;

 private:
  std::shared_ptr<Queue> queue_;
};

struct HttpTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{20'000};  // one whole attempt, body included
};

struct RetryPolicy {
  std::chrono::milliseconds base_delay{500};
  std::uint32_t max_attempts = 3;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // On a 2xx reply, returns at once with the body arriving through the receiver.
  virtual std::expected<ChunkReceiver, AccountApiError> post_streaming(const std::string& url, const Headers& headers,
                                                                       const json::Value& body) = 0;
  virtual std::expected<Bytes, AccountApiError> post_json(const std::string& url, const Headers& headers,
                                                          const json::Value& body) = 0;
  virtual std::expected<Bytes, AccountApiError> get_json(const std::string& url, const Headers& headers) = 0;
  // The same transport (its connections, time-outs and retries) for work that may be abandoned:
  // once `stop` reads true, an exchange in flight ends within net::kStopCheckInterval with a
  // Transport failure, and no later attempt or retry connects.
  virtual std::shared_ptr<HttpTransport> stoppable(std::shared_ptr<const std::atomic<bool>> stop) = 0;
};

inline constexpr std::size_t kMaxReplyBody = 16u * 1024 * 1024;

// The libcurl implementation: one connection pool for every operation and caller. `sleeper`
// serves the back-off waits (tests inject their own).
std::shared_ptr<HttpTransport> make_http_transport(HttpTimeouts timeouts, RetryPolicy retry,
                                                   Sleeper& sleeper = Sleeper::system());

// The two transports the setup hook builds for the maker's services: connect 10 s, 20 s per
// attempt, 500 ms base delay, with 3 attempts and with 1.
struct ServiceTransports {
  std::shared_ptr<HttpTransport> retrying;
  std::shared_ptr<HttpTransport> single;
};
ServiceTransports make_service_transports();

// The wait after failed attempt n (1-based): base × 2^min(n−1, 6), saturating.
std::chrono::milliseconds backoff_delay(std::chrono::milliseconds base, std::uint32_t failed_attempt);

}  // namespace vyr::ai
