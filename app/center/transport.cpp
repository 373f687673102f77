// Texts and errors, the origin check, records in their JSON forms, the HTTPS transport, PKCE, the
// allow-list and the cache keys.
#include <openssl/sha.h>

#include <charconv>
#include <cstdio>

#include "app/center/center.hpp"
#include "libs/common/base64.hpp"
#include "libs/common/uuid.hpp"
#include "libs/mail-core/network/curl_easy.hpp"

namespace vyr::center {

// Maps a code to its fixed user-facing text. Any other code, such as MAIL_UNAVAILABLE,
// MAIL_PROTOCOL or MESSAGE_TOO_LARGE, keeps the code with the generic text.
AppError center_error_message(std::string_view code) {
  std::string_view text = kGenericText;
  if (code == "MAIL_AUTH_REQUIRED") text = kAuthText;
  else if (code == "MAIL_ACCESS_DENIED") text = kDeniedText;
  else if (code == "MAIL_NOT_FOUND") text = kNotFoundText;
  else if (code == "MAIL_CONFLICT") text = kConflictText;
  return AppError{std::string(code), std::string(text)};
}
AppError network_error() { return AppError{"MAIL_NETWORK", std::string(kNetworkText)}; }
AppError storage_error() { return AppError{"STORAGE", std::string(kGenericText)}; }
AppError invalid_argument() { return AppError{"INVALID_ARGUMENT", std::string(kGenericText)}; }
AppError auth_required() { return center_error_message("MAIL_AUTH_REQUIRED"); }
AppError access_denied() { return center_error_message("MAIL_ACCESS_DENIED"); }
AppError not_found() { return center_error_message("MAIL_NOT_FOUND"); }
AppError protocol_error() { return center_error_message("MAIL_PROTOCOL"); }

AppError redact_app_error(const AppError& error) { return redact_error_message(AiError{error.code, error.message}); }

Result<std::string> validate_center_origin(std::string_view origin) {
  // Only the compiled-in origin is accepted, compared text for text, so a trailing slash or
  // different letter case is refused.
  if (origin != mail_center_origin()) return std::unexpected(invalid_argument());
  return std::string(origin);
}

// The method must be one of three verbs and the path may be any string. The query may be absent,
// null, or an object of strings. Any body other than null is kept as given.
std::expected<Request, std::string> request_from_json(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected struct Request"));
  Request r;
  auto m = v.find("method");
  if (m == v.end()) return std::unexpected(std::string("missing field `method`"));
  if (!m->is_string()) return std::unexpected(std::string("invalid type for `method`"));
  r.method = m->get<std::string>();
  if (r.method != "GET" && r.method != "POST" && r.method != "PATCH")
    return std::unexpected("unknown variant `" + r.method + "`, expected one of `GET`, `POST`, `PATCH`");
  auto p = v.find("path");
  if (p == v.end()) return std::unexpected(std::string("missing field `path`"));
  if (!p->is_string()) return std::unexpected(std::string("invalid type for `path`"));
  r.path = p->get<std::string>();
  if (auto q = v.find("query"); q != v.end() && !q->is_null()) {
    if (!q->is_object()) return std::unexpected(std::string("invalid type for `query`"));
    for (const auto& [k, val] : q->items()) {
      if (!val.is_string()) return std::unexpected("invalid type for query `" + k + "`, expected a string");
      r.query[k] = val.get<std::string>();
    }
  }
  if (auto b = v.find("body"); b != v.end() && !b->is_null()) r.body = *b;
  return r;
}

// The data is written to text and parsed into the ordered form. The outer members always come in
// the order data, offline, cachedAt.
json::Ordered cached_to_json(const Cached& c) {
  json::Ordered o = json::Ordered::object();
  o["data"] = json::Ordered::parse(json::write(c.data));
  o["offline"] = c.offline;
  o["cachedAt"] = c.cached_at;
  return o;
}

// Reads the form that cached_to_json writes. All three members must be present, with offline a
// boolean and cachedAt a string; data may be any type. Anything else gives nullopt.
std::optional<Cached> cached_from_text(std::string_view text) {
  auto v = json::read(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto d = v->find("data");
  auto o = v->find("offline");
  auto t = v->find("cachedAt");
  if (d == v->end() || o == v->end() || t == v->end() || !o->is_boolean() || !t->is_string()) return std::nullopt;
  Cached c;
  c.data = std::move(*d);
  c.offline = o->get<bool>();
  c.cached_at = t->get<std::string>();
  return c;
}

// Formats a UTC time ending in "+00:00", with only as many fraction digits (3, 6 or 9) as needed.
// For example, 1.5 s after the epoch gives "1970-01-01T00:00:01.500+00:00", and a whole second
// gives no fraction.
std::string format_cached_at(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  // Before the epoch, % gives a negative remainder, and borrowing one second keeps frac in [0,
  // 1e9). For example, -0.25 s becomes secs -1 and frac 750000000, which is
  // 1969-12-31T23:59:59.750.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  auto day = floor<days>(sys_seconds(seconds(secs)));
  year_month_day ymd(day);
  hh_mm_ss hms(seconds(secs) - day.time_since_epoch());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    if (frac % 1'000'000 == 0) std::snprintf(f, sizeof f, ".%03lld", static_cast<long long>(frac / 1'000'000));
    else if (frac % 1'000 == 0) std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac / 1'000));
    else std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    out += f;
  }
  return out + "+00:00";
}

// ---- Transport ----

namespace {

// Shared by perform and on_body for one transfer. The handle lets the callback read the status,
// and the flags record why the callback stopped the transfer.
struct Sink {
  CURL* handle = nullptr;
  std::string body;
  bool too_large = false;
  bool refused_status = false;  // headers of a non-2xx answer arrived: the body is not read
  bool status_only = false;
};

long status_of(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// When this libcurl write callback returns fewer bytes than it was given, libcurl aborts the
// transfer with a write error. That is how non-2xx bodies, status-only sends and oversized bodies
// are cut off.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  long status = status_of(sink->handle);
  if (sink->status_only || status < 200 || status > 299) {
    sink->refused_status = true;
    return 0;
  }
  // On overflow the partial body is freed and too_large is set. fetch_center_body checks that flag
  // before the status.
  if (sink->body.size() + len > kBodyLimit) {
    sink->too_large = true;
    sink->body.clear();
    sink->body.shrink_to_fit();
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

// Any status not listed, such as 429 or 500, becomes MAIL_UNAVAILABLE.
AppError status_error(long status) {
  switch (status) {
    case 401: return center_error_message("MAIL_AUTH_REQUIRED");
    case 403: return center_error_message("MAIL_ACCESS_DENIED");
    case 404: return center_error_message("MAIL_NOT_FOUND");
    case 409: return center_error_message("MAIL_CONFLICT");
    default: return center_error_message("MAIL_UNAVAILABLE");
  }
}

// Runs the request; answers the transfer's outcome and the status (0 when no answer arrived).
Result<std::pair<CURLcode, long>> perform(const HttpRequest& request, Sink& sink) {
  net::HttpsOptions options;
  // The whole transfer may take 30 s, and of that the connection must be made within 5 s.
  options.timeout = std::chrono::milliseconds(30000);
  auto easy = net::CurlEasy::https(options);
  if (!easy) return std::unexpected(network_error());
  CURL* c = easy->get();
  sink.handle = c;
  for (const auto& [name, value] : request.headers) {
    if (!easy->add_header(name, value)) return std::unexpected(network_error());
  }
  // No "Expect: 100-continue" round trip for large bodies; a request without body has no content type.
  // (A header named with nothing after its colon tells libcurl to leave that header out.)
  if (!easy->add_header("Expect", "")) return std::unexpected(network_error());
  if (!request.body && !easy->add_header("Content-Type", "")) return std::unexpected(network_error());
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // The status is whatever libcurl recorded, including when on_body aborted the transfer.
  CURLcode rc = curl_easy_perform(c);
  return std::pair{rc, status_of(c)};
}

}  // namespace

// The checks run in a fixed order: an over-limit body wins, then any non-2xx status (even though
// on_body aborted), then a transport failure. For example, a 403 gives access denied, not a
// network error.
Result<std::string> fetch_center_body(const HttpRequest& request) {
  Sink sink;
  auto done = perform(request, sink);
  if (!done) return std::unexpected(done.error());
  auto [rc, status] = *done;
  if (sink.too_large) return std::unexpected(center_error_message("MESSAGE_TOO_LARGE"));
  if (status != 0 && (status < 200 || status > 299)) return std::unexpected(status_error(status));
  if (rc != CURLE_OK) return std::unexpected(network_error());
  return std::move(sink.body);
}

// Only the status code is reported and the body is never kept. An abort by on_body still counts
// when a status arrived. No status, or any other transport failure, is a network error.
Result<long> send_for_status(const HttpRequest& request) {
  Sink sink;
  sink.status_only = true;
  auto done = perform(request, sink);
  if (!done) return std::unexpected(done.error());
  auto [rc, status] = *done;
  if (status == 0 || (rc != CURLE_OK && !sink.refused_status)) return std::unexpected(network_error());
  return status;
}

// The service's answer must be a JSON object with a "data" member. That member's value, of any
// type including null, is returned alone.
Result<json::Value> parse_center_envelope(std::string_view body) {
  auto v = json::read(body);
  if (!v || !v->is_object()) return std::unexpected(protocol_error());
  auto it = v->find("data");
  if (it == v->end()) return std::unexpected(protocol_error());
  return std::move(*it);
}

Result<json::Value> send_center_request(const HttpRequest& request) {
  auto body = fetch_center_body(request);
  if (!body) return std::unexpected(body.error());
  return parse_center_envelope(*body);
}

// Letters, digits and * - . _ pass through, a space becomes '+', and every other byte becomes %XX
// in upper-case hex. For example, "a b/ü" becomes "a+b%2F%C3%BC".
std::string form_urlencode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '*' || ch == '-' ||
        ch == '.' || ch == '_') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

// ---- PKCE ----

std::string pkce_challenge(std::string_view verifier) {
  // The challenge is the base64url form of the SHA-256 digest of the verifier's bytes.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<Pkce> make_pkce(Entropy& entropy) {
  Pkce p;
  // The verifier is two random v4 UUIDs with their hyphens removed, which gives 64 hex characters.
  for (int i = 0; i < 2; ++i) {
    auto u = Uuid::v4(entropy);
    if (!u) return std::unexpected(AppError{"INTERNAL", std::string(kGenericText)});
    std::string text = u->to_string();
    for (char ch : text)
      if (ch != '-') p.verifier.push_back(ch);
  }
  p.challenge = pkce_challenge(p.verifier);
  return p;
}

// ---- Allow-list and cache keys ----

bool is_uuid_text(std::string_view text) { return Uuid::parse(text).has_value(); }

namespace {

// Splits on every '/' and keeps empty pieces. For example, "/messages/x" gives ["", "messages",
// "x"], and a trailing slash adds an empty last piece.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return pieces;
}

// Accepts an unsigned decimal that fits in 32 bits, with one optional '+'. "007" passes, while "",
// "-1" and "4294967296" do not.
bool attachment_index(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Every query key must be one of the ten listed names, and the method and path must match one of
// the allowed shapes. Message paths need a UUID as the second segment, and attachment paths also
// need a numeric index.
Result<void> classify_center_request(const Request& request) {
  static constexpr std::string_view kKeys[] = {"q",      "id",     "page",    "trash",     "folder",
                                                "status", "thread", "is_read", "page_size", "attachment"};
  for (const auto& [key, value] : request.query) {
    bool known = false;
    for (auto k : kKeys) known = known || key == k;
    if (!known) return std::unexpected(invalid_argument());
  }
  const auto pieces = split_path(request.path);
  // The path starts with "/messages/<uuid>". Three pieces name the message itself, and five name
  // one of its attachments.
  const bool names_message = pieces.size() >= 3 && pieces[0].empty() && pieces[1] == "messages" && is_uuid_text(pieces[2]);
  const std::string& p = request.path;
  bool allowed = false;
  if (request.method == "GET") {
    allowed = p == "/messages" || p == "/outbound" || p == "/unread-counts" || (names_message && pieces.size() == 3) ||
              (names_message && pieces.size() == 5 && pieces[3] == "attachments" && attachment_index(pieces[4]));
  } else if (request.method == "POST") {
    allowed = p == "/outbound" || p == "/message-actions" || p == "/outbound-actions";
  } else if (request.method == "PATCH") {
    allowed = names_message && pieces.size() == 3;
  }
  if (!allowed) return std::unexpected(invalid_argument());
  return {};
}

// Builds the text that the cache key hashes, with members in a fixed order and the query fed in
// std::map key order. Requests that differ only in how their query map was built therefore give
// the same text.
Result<std::string> canonical_request_text(const Request& request) {
  try {
    std::string text = "{\"method\":";
    text += json::write(json::Value(request.method));
    text += ",\"path\":";
    text += json::write(json::Value(request.path));
    text += ",\"query\":";
    json::Value q = json::Value::object();
    for (const auto& [k, v] : request.query) q[k] = v;
    text += json::write(q);
    text += ",\"body\":";
    text += request.body ? json::write(*request.body) : std::string("null");
    text += "}";
    return text;
  } catch (const std::exception&) {
    return std::unexpected(invalid_argument());
  }
}

std::string account_data_prefix(std::string_view account_id) {
  return "mail-center:data:" + std::string(account_id) + ":";
}
std::string account_cache_prefix(std::string_view account_id) { return account_data_prefix(account_id) + "cache:"; }
std::string drafts_prefix(std::string_view account_id) { return account_data_prefix(account_id) + "drafts:"; }

// The key is the account's cache prefix followed by the base64url SHA-256 of the canonical text.
// Every cached answer of the account therefore shares the prefix that the offline search visits.
Result<std::string> center_cache_key(std::string_view account_id, const Request& request) {
  auto text = canonical_request_text(request);
  if (!text) return std::unexpected(text.error());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text->data()), text->size(), digest);
  return account_cache_prefix(account_id) +
         base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace vyr::center
