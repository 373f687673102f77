/*
 * Implements the service transport over net::perform. Each operation builds a request and runs it
 * through a retry loop; the loop weighs the error kind, the attempt count, idempotency and the
 * stop flag to decide whether to wait and try again. Every failure becomes an AccountApiError. A
 * streaming post runs its request on a detached thread, which hands chunks to a ChunkReceiver
 * through a bounded shared queue once the reply head arrives. Free helpers clean error text, parse
 * Retry-After, map non-2xx replies and compute back-off delays.
 */
#include "mail-ai/transport/http_transport.hpp"

#include <algorithm>
#include <thread>

#include "libs/common/ascii.hpp"
#include "libs/common/utf8.hpp"
#include "mail-ai/corehost/frame_reader.hpp"

namespace vyr::ai {

AccountApiError AccountApiError::service(std::string code, std::string message) {
  AccountApiError e;
  e.kind = Kind::Service;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

AccountApiError AccountApiError::of(Kind kind, std::string message) {
  AccountApiError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

AccountApiError AccountApiError::rate_limited(std::optional<std::uint64_t> retry_after) {
  AccountApiError e;
  e.kind = Kind::RateLimited;
  e.retry_after_secs = retry_after;
  return e;
}

AccountApiError AccountApiError::http(std::uint16_t status, std::string body) {
  AccountApiError e;
  e.kind = Kind::Http;
  e.status = status;
  e.body = std::move(body);
  return e;
}

namespace {

// A timeout carries no message; every other failure kind becomes Transport with the failure text
// cleaned.
AccountApiError from_failure(const net::HttpFailure& f) {
  if (f.kind == net::HttpFailure::Kind::Timeout) return AccountApiError::of(AccountApiError::Kind::Timeout);
  return AccountApiError::of(AccountApiError::Kind::Transport, clean_error_text(f.message));
}

// RateLimited is retried, but run waits the back-off delay and does not consult retry_after_secs;
// Service, Unauthorized and 4xx statuses other than 408 are final.
bool retryable(const AccountApiError& e) {
  using K = AccountApiError::Kind;
  switch (e.kind) {
    case K::RateLimited:
    case K::Timeout:
    case K::Transport:
      return true;
    case K::Http:
      return e.status >= 500 || e.status == 408;
    default:
      return false;
  }
}

struct Attempt {
  std::expected<Bytes, AccountApiError> result;
  // Counts as possibly delivered unless a transport failure says otherwise; any reply with a
  // status was delivered.
  bool maybe_sent = true;
};

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport(HttpTimeouts timeouts, RetryPolicy retry, Sleeper& sleeper,
                std::shared_ptr<net::ConnectionPool> pool = std::make_shared<net::ConnectionPool>(),
                std::shared_ptr<const std::atomic<bool>> stop = nullptr)
      : timeouts_(timeouts), retry_(retry), sleeper_(&sleeper), pool_(std::move(pool)), stop_(std::move(stop)) {}

  // The copy shares this transport's connection pool and sleeper, so the sleeper must outlive
  // every copy as well.
  std::shared_ptr<HttpTransport> stoppable(std::shared_ptr<const std::atomic<bool>> stop) override {
    return std::make_shared<CurlTransport>(timeouts_, retry_, *sleeper_, pool_, std::move(stop));
  }

  std::expected<Bytes, AccountApiError> post_json(const std::string& url, const Headers& headers,
                                                  const json::Value& body) override {
    // The lambda rebuilds the request for each attempt, so a retry sends a freshly serialised
    // body.
    return run(true, headers, [&] { return once(request(net::HttpRequest::Method::Post, url, headers, &body)); });
  }

  std::expected<Bytes, AccountApiError> get_json(const std::string& url, const Headers& headers) override {
    return run(false, headers, [&] { return once(request(net::HttpRequest::Method::Get, url, headers, nullptr)); });
  }

  std::expected<ChunkReceiver, AccountApiError> post_streaming(const std::string& url, const Headers& headers,
                                                               const json::Value& body) override {
    std::optional<ChunkReceiver> receiver;
    // The receiver is stored only on the success path, so when run succeeds `receiver` always
    // holds a value at the dereference below.
    auto outcome = run(true, headers, [&]() -> Attempt {
      auto started = start_stream(request(net::HttpRequest::Method::Post, url, headers, &body));
      if (started.receiver) {
        receiver.emplace(std::move(*started.receiver));
        return Attempt{Bytes{}, true};
      }
      return Attempt{std::unexpected(started.error), started.maybe_sent};
    });
    if (!outcome) return std::unexpected(outcome.error());
    return std::move(*receiver);
  }

 private:
  net::HttpRequest request(net::HttpRequest::Method method, const std::string& url, const Headers& headers,
                           const json::Value* body) const {
    net::HttpRequest r;
    r.method = method;
    r.url = url;
    if (body) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = json::write(*body);  // serialised again for every attempt
    }
    r.headers.insert(r.headers.end(), headers.begin(), headers.end());
    r.connect_timeout = timeouts_.connect;
    r.total_timeout = timeouts_.total;
    r.max_body = kMaxReplyBody;
    r.pool = pool_;
    r.stop = stop_;
    return r;
  }

  static Attempt once(const net::HttpRequest& r) {
    auto res = net::perform(r);
    if (!res) return Attempt{std::unexpected(from_failure(res.error())), res.error().maybe_sent};
    // Only 2xx counts as success; 1xx, 3xx and error statuses all go through error_of.
    if (res->status >= 200 && res->status <= 299) return Attempt{std::move(res->body), true};
    return Attempt{std::unexpected(error_of(*res)), true};
  }

  static AccountApiError error_of(const net::HttpResponse& res) {
    auto retry_after = parse_retry_after(res.header("Retry-After"));
    // Clamping keeps an out-of-range status from wrapping in the uint16 cast; a negative one
    // becomes 0.
    return map_http_error(static_cast<std::uint16_t>(std::clamp<long>(res.status, 0, 65535)), retry_after, res.body);
  }

  template <typename F>
  std::expected<Bytes, AccountApiError> run(bool post, const Headers& headers, F&& attempt_once) {
    // A GET is always idempotent; a POST is idempotent only with an Idempotency-Key header,
    // matched without regard to ASCII case.
    bool idempotent = !post || std::any_of(headers.begin(), headers.end(), [](const auto& h) {
                        return ascii::iequals(h.first, "Idempotency-Key");
                      });
    // n counts attempts from 1. With max_attempts 3 and a 500 ms base, a failing exchange waits
    // 500 ms after attempt 1 and 1000 ms after attempt 2, then returns attempt 3's error. With
    // max_attempts 0 or 1 there is exactly one attempt.
    for (std::uint32_t n = 1;; ++n) {
      Attempt a = attempt_once();
      if (a.result) return std::move(a.result);
      // The stop flag is checked before sleeping, so an abandoned transport neither waits nor
      // connects again.
      bool again = n < retry_.max_attempts && retryable(a.result.error()) && (idempotent || !a.maybe_sent) &&
                   !stopped();
      if (!again) return std::unexpected(a.result.error());
      sleeper_->sleep_for(backoff_delay(retry_.base_delay, n));
    }
  }

  struct StreamStart {
    std::optional<ChunkReceiver> receiver;
    AccountApiError error;
    bool maybe_sent = true;
  };

  // Runs the request on a pump thread; returns once its head is in (2xx) or it has ended.
  static StreamStart start_stream(net::HttpRequest r) {
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      bool head = false;
      bool done = false;
      StreamStart outcome;
    };
    auto shared = std::make_shared<Shared>();
    auto queue = std::make_shared<ChunkReceiver::Queue>();
    r.on_head = [shared](long, const Headers&) {
      std::lock_guard lk(shared->mu);
      shared->head = true;
      shared->cv.notify_all();
    };
    r.on_chunk = [queue](std::string_view chunk) {
      std::unique_lock lk(queue->mu);
      // The pump thread blocks while kCapacity items are queued, so a slow reader throttles the
      // transfer; returning false once the receiver is gone tells net to stop reading.
      queue->cv.wait(lk, [&] { return queue->items.size() < ChunkReceiver::kCapacity || queue->receiver_gone; });
      if (queue->receiver_gone) return false;
      queue->items.emplace_back(Bytes(chunk));
      queue->cv.notify_all();
      return true;
    };
    // The detached thread owns shared pointers to both `shared` and `queue`, so both outlive this
    // call and the receiver.
    std::thread([shared, queue, r = std::move(r)]() mutable {
      auto res = net::perform(r);
      std::unique_lock lk(shared->mu);
      // Errors before the head go to the waiting caller through `outcome`; errors after it are
      // queued for the reader.
      bool streamed = shared->head;
      if (!streamed) {
        if (!res) {
          shared->outcome.error = from_failure(res.error());
          shared->outcome.maybe_sent = res.error().maybe_sent;
        } else {
          shared->outcome.error = error_of(*res);
        }
      }
      shared->done = true;
      shared->cv.notify_all();
      // The two mutexes are never held together, since the waiting caller and the reader each lock
      // only one of them.
      lk.unlock();
      std::lock_guard q(queue->mu);
      // An Aborted failure follows the reader's own drop, so nobody is left to read an error item
      // for it.
      if (streamed && !res && res.error().kind != net::HttpFailure::Kind::Aborted)
        queue->items.emplace_back(std::unexpected(from_failure(res.error())));
      // Closing last lets next drain every queued item before it reports the end.
      queue->closed = true;
      queue->cv.notify_all();
    }).detach();
    std::unique_lock lk(shared->mu);
    shared->cv.wait(lk, [&] { return shared->head || shared->done; });
    if (shared->head) {
      StreamStart s;
      s.receiver.emplace(queue);
      return s;
    }
    return std::move(shared->outcome);
  }

  bool stopped() const { return stop_ && stop_->load(); }

  HttpTimeouts timeouts_;
  RetryPolicy retry_;
  Sleeper* sleeper_;
  std::shared_ptr<net::ConnectionPool> pool_;
  std::shared_ptr<const std::atomic<bool>> stop_;  // none: never abandoned
};

}  // namespace

// Walks the text one scalar at a time. Control scalars (C0, DEL, C1) become a single space; other
// bytes are copied unchanged. `marks` records where each scalar starts in `spaced`, which lets
// trimming and the cap count scalars rather than bytes.
std::string clean_error_text(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  std::vector<std::pair<std::size_t, bool>> marks;  // start offset of each scalar in `spaced`, white space
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    auto cp = utf8::next(text, i);
    bool control = cp && (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F));
    marks.emplace_back(spaced.size(), control || (cp && utf8::is_white_space(*cp)));
    if (control)
      spaced.push_back(' ');
    else
      spaced.append(text.substr(start, i - start));
  }
  std::size_t first = 0, last = marks.size();
  while (first < last && marks[first].second) ++first;
  while (last > first && marks[last - 1].second) --last;
  // Text made only of white space or control characters yields an empty string.
  if (first == last) return {};
  // Byte offset in `spaced` where scalar k starts, or the end of `spaced` when k is past the last
  // scalar.
  auto end_of = [&](std::size_t k) { return k < marks.size() ? marks[k].first : spaced.size(); };
  std::size_t begin = marks[first].first;
  // Counts scalars between the trimmed ends, inner spaces included: 350 of them keep the first 300
  // plus "…".
  if (last - first > 300) return spaced.substr(begin, end_of(first + 300) - begin) + "\u2026";
  return spaced.substr(begin, end_of(last) - begin);
}

std::optional<std::uint64_t> parse_retry_after(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (char c : *value)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
  return corehost::parse_length_value(*value);  // trimmed, optional "+", decimal digits
}

// The order of checks matters. 401 is Unauthorized whatever the body says. A JSON error object
// whose string code starts with "VYR_" and whose message is a string wins over the status, so a
// 403 or 429 carrying one becomes Service. The remaining 403s become Unauthorized and 429s become
// RateLimited.
AccountApiError map_http_error(std::uint16_t status, std::optional<std::uint64_t> retry_after, std::string_view text) {
  if (status == 401) return AccountApiError::of(AccountApiError::Kind::Unauthorized);
  if (auto v = json::read(text); v && v->is_object()) {
    auto e = v->find("error");
    if (e != v->end() && e->is_object()) {
      auto code = e->find("code");
      auto message = e->find("message");
      if (code != e->end() && code->is_string() && message != e->end() && message->is_string()) {
        const auto& c = code->get_ref<const std::string&>();
        if (c.size() >= 4 && c.starts_with("VYR_"))
          return AccountApiError::service(c, clean_error_text(message->get_ref<const std::string&>()));
      }
    }
  }
  if (status == 403) return AccountApiError::of(AccountApiError::Kind::Unauthorized);
  if (status == 429) return AccountApiError::rate_limited(retry_after);
  return AccountApiError::http(status, clean_error_text(text));
}

ServiceTransports make_service_transports() {
  // Both use the default time-outs; the first allows 3 attempts, the second a single one.
  return {make_http_transport({}, {std::chrono::milliseconds(500), 3}), make_http_transport({}, {std::chrono::milliseconds(500), 1})};
}

// Attempt 0 is treated as attempt 1. With a 500 ms base: n=1 gives 500, n=2 gives 1000, n=3 gives
// 2000, and every n≥7 gives 32000. The shift check saturates at the maximum instead of
// overflowing, and a non-positive base gives zero.
std::chrono::milliseconds backoff_delay(std::chrono::milliseconds base, std::uint32_t failed_attempt) {
  std::uint32_t shift = std::min<std::uint32_t>(failed_attempt == 0 ? 0 : failed_attempt - 1, 6);
  auto b = base.count();
  if (b <= 0) return std::chrono::milliseconds(0);
  using Rep = std::chrono::milliseconds::rep;
  if (b > std::numeric_limits<Rep>::max() >> shift) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(b << shift);
}

// A moved-from receiver has no queue. Otherwise the receiver discards the pending items and wakes
// a pump blocked on a full queue, so its chunk callback returns false.
ChunkReceiver::~ChunkReceiver() {
  if (!queue_) return;
  std::lock_guard lk(queue_->mu);
  queue_->receiver_gone = true;
  queue_->items.clear();
  queue_->cv.notify_all();
}

std::optional<ChunkReceiver::Item> ChunkReceiver::next() {
  std::unique_lock lk(queue_->mu);
  // Queued items are handed out before the end is reported, even once the queue is closed.
  queue_->cv.wait(lk, [&] { return !queue_->items.empty() || queue_->closed; });
  if (queue_->items.empty()) return std::nullopt;
  Item item = std::move(queue_->items.front());
  queue_->items.pop_front();
  // Wakes a pump waiting for room in the queue.
  queue_->cv.notify_all();
  return item;
}

std::shared_ptr<HttpTransport> make_http_transport(HttpTimeouts timeouts, RetryPolicy retry, Sleeper& sleeper) {
  return std::make_shared<CurlTransport>(timeouts, retry, sleeper);
}

}  // namespace vyr::ai
