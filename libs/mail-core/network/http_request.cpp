/*
 * Runs one HTTP request through libcurl and returns its status, headers and body, or a classified
 * failure. perform checks header names and values, builds a handle through CurlEasy::https, and
 * installs on_header and on_body with an Exchange that carries their state. It then runs the
 * transfer directly, or through perform_stoppable when a stop flag is given. A 2xx reply to a
 * request with on_chunk is streamed to the caller; any other reply is buffered up to max_body. A
 * ConnectionPool shares connections, DNS results and TLS sessions across the handles that name it.
 */
#include "libs/mail-core/network/http_request.hpp"
#include "libs/mail-core/network/curl_easy.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "libs/common/ascii.hpp"

namespace vyr::net {

namespace {

// Removes every occurrence. The search restarts at the erase point, so text joined by a removal is
// checked again. An empty pattern would never advance, hence the early return.
void erase_all(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) text.erase(pos, what.size());
}

// State shared by perform and both callbacks for one transfer. head_reported makes the head be
// handled only once, and too_large and aborted record why a callback ended the transfer.
struct Exchange {
  const HttpRequest* request = nullptr;
  CURL* handle = nullptr;
  HeaderList headers;
  std::string body;
  bool head_reported = false;
  bool too_large = false;
  bool aborted = false;
  bool streaming = false;  // the final reply is 2xx and the caller takes its chunks
};

// 0 until a status line has been received.
long status_of(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Called once per header line, including status lines and the blank line after each block.
// Example: with "HTTP/1.1 100 Continue", a blank line, "HTTP/1.1 200 OK", "Content-Type:
// text/plain" and a blank line, the second status line clears the list, and the last blank line,
// now with status 200, reports the head.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    ex->headers.clear();  // a new response (after 1xx): only the final one's headers count
    return line.size();
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long status = status_of(ex->handle);
    // A status under 200 is an interim reply whose blank line must not count; a final 3xx or 4xx
    // reply is buffered, not streamed.
    if (status >= 200 && !ex->head_reported) {
      ex->head_reported = true;
      if (status <= 299 && ex->request->on_chunk) {
        ex->streaming = true;
        if (ex->request->on_head) ex->request->on_head(status, ex->headers);
      }
    }
    return size * n;
  }
  auto colon = line.find(':');
  // Lines without a colon are dropped.
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ex->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

// Returning fewer bytes than offered makes libcurl end the transfer with a write error; the flags
// tell perform which cause it was.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  if (ex->streaming) {
    if (!ex->request->on_chunk(std::string_view(data, len))) {
      ex->aborted = true;
      return 0;
    }
    return len;
  }
  // The check compares against the room left, so the sum cannot overflow. With max_body 1000, 900
  // bytes held and a 200-byte chunk, 200 exceeds 100 and the chunk is refused.
  if (len > ex->request->max_body - ex->body.size()) {
    ex->too_large = true;
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

// Runs the transfer on a multi handle of its own so that the stop flag is read between waits of
// at most kStopCheckInterval, whatever the peer does. `stopped` tells a stop from other failures.
CURLcode perform_stoppable(CURL* h, const std::atomic<bool>& stop, bool& stopped) {
  if (stop.load()) {
    stopped = true;
    return CURLE_ABORTED_BY_CALLBACK;
  }
  // Every failure of the multi interface is reported as CURLE_OUT_OF_MEMORY.
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == h) {
        result = m->data.result;
        done = true;
      }
    }
    if (done) break;
    // The flag is checked both before and after the wait, so a stop raised while polling ends the
    // loop without another perform step.
    if (stop.load()) {
      stopped = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(kStopCheckInterval.count()), nullptr) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (stop.load()) {
      stopped = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
  }
  // Removing the unfinished transfer closes its connection.
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);
  return result;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// One mutex for each kind of data libcurl may lock, so DNS, connection and TLS session access do
// not block each other.
struct ConnectionPool::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }
};

ConnectionPool::ConnectionPool() : impl_(std::make_unique<Impl>()) {
  // When the global set-up or curl_share_init fails, share stays null and perform runs requests
  // without sharing.
  if (!curl_global_ready()) return;
  impl_->share = curl_share_init();
  if (!impl_->share) return;
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  // The user pointer is the Impl, which keeps one address for as long as impl_ owns it.
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ConnectionPool::~ConnectionPool() {
  if (impl_ && impl_->share) curl_share_cleanup(impl_->share);
}

bool header_value_safe(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Accepts only HTTP token characters: letters, digits and !#$%&'*+-.^_`|~. An empty name is
// refused.
bool header_name_safe(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The match ignores case; when a header repeats, the first one wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii::iequals(n, name)) return v;
  return std::nullopt;
}

std::expected<HttpResponse, HttpFailure> perform(const HttpRequest& request) {
  auto build_failure = [](std::string text) {
    return std::unexpected(HttpFailure{HttpFailure::Kind::Build, std::move(text), false});
  };
  for (const auto& [name, value] : request.headers) {
    if (!header_name_safe(name)) return build_failure("invalid HTTP header name");
    if (!header_value_safe(value)) return build_failure("invalid HTTP header value");
  }
  // Plain http reaches only the hosts the callers admit (loopback); proxies come from the environment.
  HttpsOptions options;
  // No overall limit is set here; the request's connect_timeout and total_timeout are applied
  // further down.
  options.timeout = std::chrono::milliseconds(0);
  options.allow_plain_http = true;
  options.environment_proxy = true;
  auto easy = CurlEasy::https(options);
  if (!easy) return build_failure("HTTP client unavailable");
  CURL* h = easy->get();

  std::unique_ptr<curl_slist, SlistFree> list;
  // Same ownership pattern as in CurlEasy: curl_slist_append returns the existing head, so release
  // must come before reset.
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's form for a header with an empty value ("Name:" would remove it).
    if (!add(value.empty() ? name + ";" : name + ": " + value)) return build_failure("HTTP client unavailable");
  }
  // No "Expect: 100-continue" round trip before large bodies.
  if (!add("Expect:")) return build_failure("HTTP client unavailable");

  Exchange ex;
  ex.request = &request;
  ex.handle = h;
  // libcurl writes its detail text here on failure; the buffer stays in scope for the whole
  // transfer.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (request.pool && request.pool->impl()->share) curl_easy_setopt(h, CURLOPT_SHARE, request.pool->impl()->share);
  if (request.method == HttpRequest::Method::Post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy the data, so the request body must stay unchanged until the
    // transfer ends, which holds while perform runs.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  bool stopped = false;
  CURLcode rc = request.stop ? perform_stoppable(h, *request.stop, stopped) : curl_easy_perform(h);
  // Any status counts as success here, including 4xx and 5xx, and judging it is up to the caller.
  // A streamed reply leaves body empty.
  if (rc == CURLE_OK) {
    HttpResponse res;
    res.status = status_of(h);
    res.headers = std::move(ex.headers);
    res.body = std::move(ex.body);
    return res;
  }
  HttpFailure failure;
  long sent_bytes = 0;
  // A nonzero request size means at least part of the request went out, so repeating the request
  // could send it twice.
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent_bytes);
  failure.maybe_sent = sent_bytes > 0;
  // The flags set by the callbacks or by a stop are checked before the result code, because
  // libcurl reports all of them as generic failures.
  if (ex.too_large) {
    failure.kind = HttpFailure::Kind::TooLarge;
    failure.message = "response body too large";
    return std::unexpected(failure);
  }
  if (ex.aborted) {
    failure.kind = HttpFailure::Kind::Aborted;
    failure.message = "transfer stopped by the reader";
    return std::unexpected(failure);
  }
  if (stopped) {
    failure.kind = HttpFailure::Kind::Aborted;
    failure.message = "transfer stopped";
    return std::unexpected(failure);
  }
  failure.kind = rc == CURLE_OPERATION_TIMEDOUT ? HttpFailure::Kind::Timeout : HttpFailure::Kind::Transport;
  // A malformed URL, or a scheme outside the allowed protocols, counts as a build fault rather
  // than a transport one.
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) failure.kind = HttpFailure::Kind::Build;
  std::string message = curl_easy_strerror(rc);
  std::string detail = errbuf;
  // Strips the request URL from both texts so the message never carries it. The detail is added
  // only when the message does not already contain it.
  erase_all(message, request.url);
  erase_all(detail, request.url);
  if (!detail.empty() && message.find(detail) == std::string::npos) message += ": " + detail;
  failure.message = std::move(message);
  return std::unexpected(failure);
}

}  // namespace vyr::net
