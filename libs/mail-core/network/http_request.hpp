// The application's one builder of libcurl requests: one HTTP(S) exchange with a URL, header
// lines, an optional body, time-outs and a cap on the reply body, turned into a response (any
// status) or a failure. Header names and values are checked before libcurl sees them: a CR, LF or
// NUL (or a name that is not an HTTP token) makes the request unbuildable, so no caller can split a
// header line. Redirects are never followed; only http and https are spoken.
//
// Reuse of connections across requests goes through a `ConnectionPool` (libcurl's shared
// connection and DNS caches); a request without one opens its own connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyr::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Shared connection and DNS caches; thread-safe, shared by reference count.
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

struct HttpRequest {
  enum class Method { Get, Post };
  Method method = Method::Get;
  std::string url;
  HeaderList headers;  // sent in order; a name given twice is sent twice
  std::string body;    // POST only
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  std::chrono::milliseconds total_timeout{0};    // whole exchange, body included; 0: none
  std::size_t max_body = std::numeric_limits<std::size_t>::max();  // longer bodies fail TooLarge
  // With it, the body of a 2xx reply goes here chunk by chunk and is not kept; false stops the
  // transfer (failure Aborted). Other statuses keep their body as usual.
  std::function<bool(std::string_view chunk)> on_chunk;
  // Called once the status line and headers of a 2xx reply are in, before its first chunk.
  std::function<void(long status, const HeaderList& headers)> on_head;
  std::shared_ptr<ConnectionPool> pool;
  // With it, the exchange looks at the flag at least every 50 ms, also while it waits on a peer
  // that sends nothing: once the flag reads true the transfer is abandoned and its connection
  // closed (failure Aborted), and a request whose flag is already set never connects.
  std::shared_ptr<const std::atomic<bool>> stop;
};

// How often a stoppable exchange looks at its stop flag while nothing happens on its connection.
inline constexpr std::chrono::milliseconds kStopCheckInterval{50};

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // of the final response, names as received
  std::string body;
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpFailure {
  enum class Kind { Build, Timeout, Transport, TooLarge, Aborted };
  Kind kind = Kind::Transport;
  // libcurl's texts (the general one, then the detail when it adds something); never the URL.
  std::string message;
  // False only when no byte of the request can have reached the server (unbuildable request,
  // DNS or connection failure, TLS handshake failure).
  bool maybe_sent = true;
};

// True when the text may stand in a header value: no CR, LF or NUL.
bool header_value_safe(std::string_view value);
// True when the text is a non-empty HTTP token (RFC 9110 tchar).
bool header_name_safe(std::string_view name);

std::expected<HttpResponse, HttpFailure> perform(const HttpRequest& request);

}  // namespace vyr::net
