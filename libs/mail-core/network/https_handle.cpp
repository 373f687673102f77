/*
 * Builds libcurl easy handles with one fixed HTTPS-only setup, and checks header text before
 * libcurl sees it.
 */
#include "libs/mail-core/network/https_handle.hpp"

#include <cstdlib>

namespace vyr::net {

CurlHandle new_https_handle() {
  // This function-local static runs libcurl's global init once, on the first call; a failure is
  // remembered, and every later call returns nullptr.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return nullptr;
  CurlHandle h(curl_easy_init());
  if (!h) return nullptr;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  return h;
}

// The explicit length 3 puts the NUL in the set; the literal alone would end before it.
bool header_text_safe(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace vyr::net
