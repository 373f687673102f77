/*
 * Builds libcurl easy handles under fixed transport rules and owns the lists that libcurl keeps
 * pointers to. https applies HttpsOptions to a new handle after the one-time global set-up;
 * add_header then grows the request's header list on that handle.
 */
#include "libs/mail-core/network/curl_easy.hpp"

#include <cstdlib>

namespace vyr::net {

bool curl_global_ready() {
  // A function-local static runs curl_global_init once, even with concurrent callers, and a
  // failure stays remembered for the life of the process.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

std::optional<CurlEasy> CurlEasy::https(const HttpsOptions& options) {
  if (!curl_global_ready()) return std::nullopt;
  CurlEasy e;
  e.handle_.reset(curl_easy_init());
  if (!e.handle_) return std::nullopt;
  CURL* c = e.handle_.get();
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.allow_plain_http ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (!options.environment_proxy) {
    // An empty proxy together with a no-proxy pattern of "*" keeps libcurl from taking proxies
    // from the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  } else if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  }
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  for (const auto& r : options.resolve) {
    // curl_slist_append returns the head of the list, which is the same pointer once the list
    // exists. Releasing first keeps reset from freeing the list that is still in use. A failed
    // append leaves the old list owned and freed with the handle.
    curl_slist* next = curl_slist_append(e.resolve_.get(), r.c_str());
    if (!next) return std::nullopt;
    (void)e.resolve_.release();
    e.resolve_.reset(next);
  }
  // libcurl keeps the list pointer rather than a copy, so resolve_ must live as long as the
  // handle.
  if (e.resolve_) curl_easy_setopt(c, CURLOPT_RESOLVE, e.resolve_.get());
  return e;
}

bool header_text_safe(std::string_view text) {
  // The length of 3 makes NUL one of the searched characters; a plain literal would end at it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool CurlEasy::add_header(std::string_view name, std::string_view value) {
  if (!header_text_safe(name) || !header_text_safe(value) || name.empty()) return false;
  std::string line = std::string(name) + ": " + std::string(value);
  curl_slist* next = curl_slist_append(headers_.get(), line.c_str());
  if (!next) return false;
  (void)headers_.release();
  headers_.reset(next);
  // Set again after each append so the handle sees the current head of the list.
  curl_easy_setopt(handle_.get(), CURLOPT_HTTPHEADER, headers_.get());
  return true;
}

}  // namespace vyr::net
