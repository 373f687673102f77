// The one place that builds libcurl easy handles: HTTPS only (unless the caller admits plain HTTP and
// checks itself which hosts may get it), TLS 1.2 or newer with peer and host verification, no proxy
// (unless the caller asks for the environment's), no signals, and the trust store of the system (or
// SSL_CERT_FILE, or a CA file the caller names). Header lines are refused when they carry CR, LF or
// NUL, before curl sees them.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::net {

struct HttpsOptions {
  std::chrono::milliseconds timeout{30'000};  // whole request; 0 = none
  bool follow_redirects = false;              // when set: up to 10, HTTPS only
  std::string user_agent;                     // empty: none sent
  std::string ca_file;                        // empty: SSL_CERT_FILE when set, else the system store
  std::vector<std::string> resolve;           // CURLOPT_RESOLVE entries ("host:port:address")
  bool allow_plain_http = false;              // also http:// (the caller decides which hosts)
  bool environment_proxy = false;             // honour https_proxy, http_proxy and no_proxy
};

// libcurl's global set-up, done once for the process; false when it failed.
bool curl_global_ready();

// True when a header name or value may be handed to libcurl: no CR, LF or NUL.
bool header_text_safe(std::string_view text);

class CurlEasy {
 public:
  // A configured handle, or none when libcurl cannot be set up.
  static std::optional<CurlEasy> https(const HttpsOptions& options);

  CURL* get() const { return handle_.get(); }
  // Adds "Name: value" to the request; false (nothing added) when either part holds CR, LF or NUL.
  bool add_header(std::string_view name, std::string_view value);

 private:
  struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<CURL, EasyFree> handle_;
  std::unique_ptr<curl_slist, ListFree> resolve_;
  std::unique_ptr<curl_slist, ListFree> headers_;
};

}  // namespace vyr::net
