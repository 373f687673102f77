// The one place that builds libcurl easy handles. Every handle is for one HTTPS request: only the
// https scheme, no proxy (neither configured nor from the environment), redirects never followed,
// TLS 1.2 or later with the peer and its host name verified against the system trust store (or the
// CA file named by SSL_CERT_FILE, which the tests point at their test CA), no signals.
#pragma once

#include <memory>
#include <string_view>

#include <curl/curl.h>

namespace vyr::net {

struct CurlHandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;

// A configured handle, or nullptr when libcurl cannot be initialised or the handle not made.
CurlHandle new_https_handle();

// True when a header name or value may be handed to libcurl: no CR, LF or NUL.
bool header_text_safe(std::string_view text);

}  // namespace vyr::net
