/*
 * Runs one provider request for the core and passes the answer back over a one-message channel.
 * run_transport_worker checks for revocation and obtains or renews a managed token through the
 * job's transport slot. It then holds the path, mode, headers and URL against the allow-lists and
 * the pinned origin, runs the pre-send check, adds credentials and performs one POST. Every exit
 * goes through finish, which books the fact's state in the fact store and sends the answer,
 * replacing it with the job's pending answer when booking fails. Call preparation uses the same
 * origin helpers to validate endpoints.
 */
#include "mail-ai/callbacks/transport_worker.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/sha.h>

#include <algorithm>

#include "libs/common/ascii.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/network/http_request.hpp"
#include "mail-ai/callbacks/managed_credentials.hpp"

namespace vyr::corehost {

// An answer is stored only while a receiver remains; a second send before the receiver takes the
// first replaces it.
bool AnswerChannel::send(json::Value answer) {
  std::lock_guard lk(mu_);
  if (receiver_gone_) return false;
  answer_ = std::move(answer);
  cv_.notify_all();
  return true;
}

void AnswerChannel::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// A waiting answer wins over the closed flag, so an answer sent just before close is still
// delivered. Otherwise the result tells a closed sender apart from a slice that simply ran out.
AnswerChannel::Wait AnswerChannel::receive(std::chrono::milliseconds slice, json::Value& out) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, slice, [&] { return answer_.has_value() || closed_; });
  if (answer_) {
    out = std::move(*answer_);
    answer_.reset();
    return Wait::Answer;
  }
  return closed_ ? Wait::Closed : Wait::TimedOut;
}

// From here on send returns false, and any answer not yet taken is discarded.
void AnswerChannel::release_receiver() {
  std::lock_guard lk(mu_);
  receiver_gone_ = true;
  answer_.reset();
}

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii::lower);
  return out;
}

std::string_view trim_end_slash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The host of a canonical origin: between "://" and the port (IPv6 literals keep their brackets).
std::string_view host_of_origin(std::string_view origin) {
  auto start = origin.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = origin.substr(start + 3);
  if (rest.starts_with("[")) return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr addr{};
  std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// The server request id: visible ASCII, spaces and tabs only.
std::optional<std::string> usable_request_id(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  for (char c : *v)
    if (!(c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E))) return std::nullopt;
  return v;
}

json::Value rejected_auth() { return json::Value{{"outcome", "rejected"}, {"reason", "auth_expired"}}; }

// Steps that end the worker early: the fact's state and the answer.
struct Ending {
  ai::FactState state;
  json::Value answer;
  std::optional<std::uint16_t> http_status;
};

bool revoked(const CoreBinding& b) { return b.execution && !b.execution->check_gate(); }

// Whether the request carries a key or token: all but an own provider's request without a key.
bool carries_credentials(const CoreHostContext& ctx) {
  // A managed request always carries a token; an own-key request carries one unless its key is
  // blank after trimming.
  return ctx.authorization != "byok" || !utf8::trim(ctx.provider_key).empty();
}

// A request the host refused before anything was sent: booked "rejected" and answered with a
// refusal the core reports as such, so nobody is told the request may have reached the provider.
Ending refused(const char* reason) {
  return Ending{ai::FactState::Rejected, json::Value{{"outcome", "rejected"}, {"reason", reason}}, std::nullopt};
}

// Obtains the managed token (attempt 1) or renews it (later attempts). Nothing: go on.
std::optional<Ending> managed_credentials_step(TransportJob& job) {
  // A marked slot lock, or a failure that coincides with a revoked execution, ends as a plain
  // "forbidden" refusal. Any other token failure ends as an expired credential with status 401.
  Ending unconfirmed = refused("forbidden");
  Ending expired{ai::FactState::Rejected, rejected_auth(), 401};
  auto& ctx = job.host_context;
  if (!ctx.managed_credentials) {
    // Without a credential source, the token set at preparation is used for the first attempt
    // only, because a retry has nothing to renew with.
    if (job.attempt >= 2) return expired;
    return std::nullopt;
  }
  std::optional<std::string> stored;
  {
    auto [guard, marked] = job.transport_slot->lock();
    if (marked) return unconfirmed;
    // The slot holds the last token this request's attempts handed out, which is the token the
    // provider refused when a later attempt arrives.
    stored = *guard;
  }
  std::expected<std::string, std::string> token = std::unexpected(std::string());
  if (job.attempt <= 1) {
    token = ctx.managed_credentials->access_token();
  } else {
    if (!stored) return expired;
    token = ctx.managed_credentials->refresh(*stored);
  }
  if (!token) return revoked(job.binding) ? unconfirmed : expired;
  {
    // The token is kept in the transport slot so that a later attempt can pass it to refresh as
    // the refused one.
    auto [guard, marked] = job.transport_slot->lock();
    if (marked) return unconfirmed;
    *guard = *token;
  }
  ctx.managed_token = *token;
  return std::nullopt;
}

// Path, mode, headers, URL and origin; the URL, or the refusal's reason.
std::expected<std::string, const char*> checked_url(const TransportJob& job) {
  const auto invalid = std::unexpected("invalid_request");
  const auto elsewhere = std::unexpected("origin_violation");
  const std::string& path = job.path;
  if (path != "/messages" && path != "/chat/completions" && path != "/responses") return invalid;
  if (job.response_mode != "sse" && job.response_mode != "json") return invalid;
  bool has_version = false;
  // Header names compare case-insensitively and values compare exactly. A content type other than
  // JSON, a version header on any path but messages, or any other header name refuses the request.
  for (const auto& [name, value] : job.headers) {
    std::string n = lowered(name);
    if (n == "content-type") {
      if (value != "application/json") return invalid;
    } else if (n == "anthropic-version") {
      if (value != "2023-06-01" || path != "/messages") return invalid;
      has_version = true;
    } else {
      return invalid;
    }
  }
  if (path == "/messages" && !has_version) return invalid;
  std::string url = provider_url(job.host_context.pinned_origin, job.host_context.path_prefix, path);
  auto origin = canonical_origin(url);
  // The built URL must keep the pinned origin, compared without trailing slashes, so a prefix or
  // path cannot move the request to another host.
  if (!origin || *origin != trim_end_slash(job.host_context.pinned_origin)) return elsewhere;
  // A credential never travels over plain HTTP to anything but this machine.
  if (carries_credentials(job.host_context) && !origin_may_carry_credentials(*origin)) return elsewhere;
  return url;
}

}  // namespace

bool origin_may_carry_credentials(std::string_view origin) {
  if (origin.starts_with("https://")) return true;
  return origin.starts_with("http://") && loopback_host(host_of_origin(origin));
}

std::string provider_url(std::string_view origin, std::string_view path_prefix, std::string_view path) {
  std::string url(trim_end_slash(origin));
  std::string_view prefix = path_prefix;
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  prefix = trim_end_slash(prefix);
  if (!prefix.empty()) url += "/" + std::string(prefix);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  url += "/" + std::string(path);
  return url;
}

std::optional<std::string> canonical_origin(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.get(), which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  std::string origin = lowered(*scheme) + "://" + lowered(*host);
  if (auto port = part(CURLUPART_PORT)) {
    bool is_default = (lowered(*scheme) == "https" && *port == "443") || (lowered(*scheme) == "http" && *port == "80");
    if (!is_default) origin += ":" + *port;
  }
  return origin;
}

std::string managed_idempotency_key(std::string_view key) {
  std::string input = "vyr-managed-idempotency-v1";
  input.push_back('\0');
  input.append(key);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // These two lines set the version nibble to 5 and the variant bits, as a name-based UUID
  // requires.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Only the first 16 of the digest's 20 bytes are used. They are printed as 8-4-4-4-12 hex
  // digits, with a dash before bytes 4, 6, 8 and 10.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0F]);
  }
  return out;
}

std::chrono::milliseconds worker_time_limit(std::uint64_t timeout_ms) {
  // Example: 0 becomes 1 ms, and 900000 becomes 600000 ms.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms, 1, 600000));
}

void run_transport_worker(TransportJob job) {
  auto finish = [&](Ending end) {
    job.fact.state = end.state;
    if (end.http_status) job.fact.http_status = end.http_status;
    json::Value answer = std::move(end.answer);
    // When there is no fact store or the fact cannot be booked, the core gets the pending answer
    // instead, so the answer never states an outcome the journal does not hold. Without a channel,
    // the outcome is booked but nobody is told.
    if (!job.binding.fact_store || !job.binding.fact_store->record_outcome(job.fact)) answer = job.pending_answer;
    if (job.reply_to) job.reply_to->send(std::move(answer));
  };
  Ending unconfirmed{ai::FactState::PendingUnknown, job.pending_answer, std::nullopt};
  Ending forbidden = refused("forbidden");

  if (revoked(job.binding)) return finish(forbidden);
  if (job.host_context.authorization == "managed")
    if (auto end = managed_credentials_step(job)) return finish(std::move(*end));
  // Revocation is checked again because the credential step may wait on the refresh lock and the
  // account service, and the execution's gate can close meanwhile.
  if (revoked(job.binding)) return finish(forbidden);

  auto url = checked_url(job);
  if (!url) return finish(refused(url.error()));
  // The pre-send check runs last before the request is built, so it sees the consent state as late
  // as possible.
  if (job.host_context.pre_send_check && !job.host_context.pre_send_check()) return finish(forbidden);

  const auto& ctx = job.host_context;
  net::HttpRequest request;
  request.method = net::HttpRequest::Method::Post;
  request.url = *url;
  request.body = job.body;
  request.total_timeout = worker_time_limit(job.timeout_ms);
  request.max_body = kMaxProviderBody;
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", job.response_mode == "sse" ? "text/event-stream" : "application/json");
  for (const auto& [name, value] : job.headers) request.headers.emplace_back(name, value);
  if (ctx.authorization == "byok") {
    std::string_view key = utf8::trim(ctx.provider_key);
    if (key.empty()) {
      // Only a plain http endpoint (a model server on the local network) is used without a key.
      if (!url->starts_with("http://")) return finish(forbidden);
    } else if (job.path == "/messages")
      request.headers.emplace_back("x-api-key", std::string(key));
    else
      request.headers.emplace_back("Authorization", "Bearer " + std::string(key));
  } else if (ctx.authorization == "managed") {
    std::string_view token = utf8::trim(ctx.managed_token);
    if (token.empty()) return finish(forbidden);
    request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
    request.headers.emplace_back("X-VYR-Product", ctx.product_key);
    std::string reviews;
    // Example: review ids {"a","b"} give the header value "a,b", and no ids give an empty value.
    for (const auto& id : ctx.data_review_ids) reviews += (reviews.empty() ? "" : ",") + id;
    request.headers.emplace_back("X-VYR-Mail-Data-Reviews", reviews);
    request.headers.emplace_back("Idempotency-Key", managed_idempotency_key(job.idempotency_key));
  } else {
    // Any other authorization kind is refused, so a request never leaves without a known
    // credential scheme.
    return finish(forbidden);
  }

  auto response = net::perform(request);
  if (!response) {
    const net::HttpFailure& failure = response.error();
    // A request that could not even be built counts as the host's refusal, not as a delivery
    // failure.
    if (failure.kind == net::HttpFailure::Kind::Build) return finish(refused("invalid_request"));
    // No byte of the request left this machine (connection refused, unknown host, a TLS handshake
    // that failed before the request): a definite failure, never a request that may have arrived.
    const bool before_request =
        failure.kind == net::HttpFailure::Kind::Transport || failure.kind == net::HttpFailure::Kind::Timeout;
    if (before_request && !failure.maybe_sent) return finish(refused("unreachable"));
    // Any other failure, including a connect failure that may already have sent bytes, leaves it
    // open whether the provider got the request.
    return finish(unconfirmed);
  }
  job.fact.server_request_id = usable_request_id(response->header("X-VYR-Request-ID"));
  // A primary id that is present but unusable leaves the server id empty; it does not fall back to
  // the second header.
  if (!response->header("X-VYR-Request-ID")) job.fact.server_request_id = usable_request_id(response->header("X-Request-ID"));
  // The status is clamped to 0..65535 so that the cast cannot wrap.
  auto status = static_cast<std::uint16_t>(std::clamp<long>(response->status, 0, 65535));
  json::Value answer{{"outcome", "completed"},
                     {"response", {{"status", status}, {"response_mode", job.response_mode}, {"body", std::move(response->body)}}}};
  // The answer travels to the core in one frame; a reply that would not fit becomes a provider
  // error the core can report, never a frame it refuses.
  if (json::write(answer).size() + 64 > kCoreFrameLimit)
    answer = json::Value{{"outcome", "completed"},
                         {"response", {{"status", 502},
                                       {"response_mode", "json"},
                                       {"body", R"({"error":{"message":"provider reply too large to relay"}})"}}}};
  // Every HTTP status, error statuses included, is booked as a received response together with
  // that status.
  finish(Ending{ai::FactState::ResponseReceived, std::move(answer), status});
}

}  // namespace vyr::corehost
