// The scriptable account/managed service stand-in (account_service.py) from C++ tests: start it,
// script answers per "METHOD /path", read back what it received (headers, bodies, arrival times).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/mail-core/network/http_request.hpp"
#include "tests/support/net/helper_process.hpp"

namespace vyr::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double t = 0;  // arrival, seconds on the service's monotonic clock
  // All values of a header (case-insensitive name).
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        out.push_back(v);
    return out;
  }
  // Returns the first value when a header was sent more than once, and `nullopt` when it is
  // absent.
  std::optional<std::string> header(std::string_view name) const {
    auto v = all(name);
    if (v.empty()) return std::nullopt;
    return v.front();
  }
};

class AccountService {
 public:
  // Starts the Python helper under `/usr/bin/python3`; with `tls` it passes `--tls`, and
  // `origin()` then uses https.
  explicit AccountService(bool tls = false)
      : process_(std::make_unique<HelperProcess>(tls ? std::vector<std::string>{"/usr/bin/python3", script(), "--tls"}
                                                     : std::vector<std::string>{"/usr/bin/python3", script()})),
        tls_(tls) {}

  static std::string script() { return VYR_SOURCE_DIR "/tests/support/account_service.py"; }
  // The helper reports port 0 until it is listening, so a false `ready()` means it never started.
  bool ready() const { return process_->port() != 0; }
  std::uint16_t port() const { return process_->port(); }
  const std::string& ca_file() const { return process_->extra(); }
  std::string origin() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()); }

  // Appends answers for "METHOD /path"; `sticky` answers every request once the queue is empty.
  void script(const std::string& key, const nlohmann::json& answers, std::optional<nlohmann::json> sticky = std::nullopt) {
    nlohmann::json req{{"key", key}, {"answers", answers}};
    if (sticky) req["sticky"] = *sticky;
    control(net::HttpRequest::Method::Post, "/__mock/script", req.dump());
  }
  void clear() { control(net::HttpRequest::Method::Post, "/__mock/clear", "{}"); }
  std::vector<RecordedRequest> log() {
    std::vector<RecordedRequest> out;
    // Parses with exceptions off, so an unreachable service or bad log body gives an empty list
    // instead of throwing.
    auto j = nlohmann::json::parse(control(net::HttpRequest::Method::Get, "/__mock/log", ""), nullptr, false);
    if (!j.is_array()) return out;
    for (const auto& e : j) {
      RecordedRequest r;
      r.method = e.value("method", "");
      r.path = e.value("path", "");
      r.body = e.value("body", "");
      r.t = e.value("t", 0.0);
      // Each header is a two-element array of name and value, which keeps repeated headers in
      // order.
      for (const auto& h : e["headers"]) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  // Returns an empty string on any transport failure, so callers cannot tell a failed request from
  // an empty answer; each call allows up to 10 s.
  std::string control(net::HttpRequest::Method method, const std::string& path, std::string body) {
    net::HttpRequest r;
    r.method = method;
    r.url = origin() + path;
    r.body = std::move(body);
    r.total_timeout = std::chrono::milliseconds(10'000);
    auto res = net::perform(r);
    return res ? res->body : std::string();
  }

  std::unique_ptr<HelperProcess> process_;
  bool tls_;
};

}  // namespace vyr::testing
