/*
 * Checks the update catalogue and picks the package the running application may use.
 * check_update_catalogue fetches the catalogue over HTTPS, from a URL that depends on the
 * configured channel, with a bearer token only for the dev channel and a size limit enforced while
 * the body arrives. parse_catalogue rejects the whole catalogue if any package is malformed.
 * filter_packages requires at most one package for the app key, platform and channel.
 * evaluate_package checks version, environment, bundle, URL rules, size and digest format, and
 * turns the package into an "available" or "current" status. With no configured channel, the test
 * host, test feed key and "sandbox" environment are used instead.
 */
#include "app/update/updates.hpp"

#include <algorithm>

#include "app/update/version.hpp"
#include "libs/mail-core/network/curl_easy.hpp"

namespace vyr::update {
namespace {

// Service and account names handed to read_credential when looking up the dev feed token.
constexpr std::string_view kFeedService = "com.brovane.mail.dev.updates";
constexpr std::string_view kFeedAccount = "read-only-feed";
// App key expected of test-feed packages; it also starts their file names.
constexpr std::string_view kTestFeedAppKey = "vyr-mail-dev-staging";

// The returned pointer refers into `o` and is valid only while `o` lives. A missing or non-text
// member gives null.
const std::string* text_member(const json::Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<CataloguePackage> read_package(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  CataloguePackage p;
  struct Field {
    const char* key;
    std::string* out;
  } fields[] = {{"appKey", &p.appKey},         {"platform", &p.platform},   {"channel", &p.channel},
                {"environment", &p.environment}, {"bundleId", &p.bundleId}, {"productVersion", &p.productVersion},
                {"fileUrl", &p.fileUrl},       {"sha256Hash", &p.sha256Hash}};
  // Every listed field must be present as text. One missing field rejects the package, and with it
  // the whole catalogue.
  for (auto& f : fields) {
    const std::string* s = text_member(v, f.key);
    if (!s) return std::nullopt;
    *f.out = *s;
  }
  auto notes = v.find("releaseNotes");
  // releaseNotes must be an array of strings; an empty array is allowed.
  if (notes == v.end() || !notes->is_array()) return std::nullopt;
  for (const auto& n : *notes) {
    if (!n.is_string()) return std::nullopt;
    p.releaseNotes.push_back(n.get<std::string>());
  }
  auto size = v.find("fileSize");
  if (size == v.end() || !size->is_number_integer()) return std::nullopt;  // floats are refused
  // Non-negative integers become the size, so -1 is refused and 0 passes here (evaluate_package
  // refuses it later).
  if (size->is_number_unsigned()) p.fileSize = size->get<std::uint64_t>();
  else if (size->get<std::int64_t>() < 0) return std::nullopt;
  else p.fileSize = static_cast<std::uint64_t>(size->get<std::int64_t>());
  return p;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct BodySink {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

// Returning 0 aborts the transfer with a write error. too_large lets the caller tell the size
// limit apart from other failures. With limit 1000 and 900 bytes held, a 200-byte chunk is
// refused.
size_t collect_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t len = size * n;
  // Enforced as each chunk arrives: an oversized answer is refused before it is complete.
  if (sink->body.size() + len > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

// An empty packages array gives an empty list, which later yields "unavailable".
std::optional<std::vector<CataloguePackage>> parse_catalogue(std::string_view body) {
  auto doc = json::read(body);  // duplicate keys refused
  if (!doc || !doc->is_object()) return std::nullopt;
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_object()) return std::nullopt;
  auto packages = data->find("packages");
  if (packages == data->end() || !packages->is_array()) return std::nullopt;
  std::vector<CataloguePackage> out;
  for (const auto& v : *packages) {
    auto p = read_package(v);
    if (!p) return std::nullopt;
    out.push_back(std::move(*p));
  }
  return out;
}

// No match gives an empty optional, and a second match gives invalid_metadata.
std::expected<std::optional<CataloguePackage>, UpdateError> filter_packages(
    const std::vector<CataloguePackage>& packages, std::string_view app_key, std::string_view platform,
    std::string_view channel) {
  std::optional<CataloguePackage> found;
  for (const auto& p : packages) {
    if (p.appKey != app_key || p.platform != platform || p.channel != channel) continue;
    if (found) return std::unexpected(code::kInvalidMetadata);  // ambiguous, even when identical
    found = p;
  }
  return found;
}

// The rest of the path must be "<id>/file/<name>". The id is a non-zero decimal with an optional
// leading '+'. The name is over 20 characters, starts with the test feed key and uses only
// letters, digits and "+._-". "+42/file/..." passes the id check, while "0/file/..." fails.
bool parse_version_id(std::string_view rest) {
  std::size_t cut = rest.find("/file/");
  if (cut == std::string_view::npos) return false;
  std::string_view id = rest.substr(0, cut);
  std::string_view name = rest.substr(cut + 6);
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return false;
  std::uint64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Refuses ids above UINT64_MAX before multiplying, so a 21-digit id fails instead of wrapping.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (v == 0) return false;
  if (name.size() <= 20 || !name.starts_with(kTestFeedAppKey)) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '.' ||
           c == '_' || c == '-';
  });
}

// Without a channel, only the test host and the versioned test path are allowed. The dev channel
// needs the API host, its dev path and ".dmg". Every other channel accepts any path on the
// download or API host.
bool check_package_url(const UpdateConfig& config, const std::optional<std::string>& channel, const PackageUrl& url) {
  if (!channel) {
    constexpr std::string_view prefix = "/api/v1/download/versions/";
    return url.host == config.test_api_host && !url.query && url.path.starts_with(prefix) &&
           parse_version_id(std::string_view(url.path).substr(prefix.size()));
  }
  if (*channel == "dev") {
    return url.host == config.api_host && !url.query &&
           url.path.starts_with("/api/v1/desktop-updates/vyr-mail/dev/versions/") && url.path.ends_with(".dmg");
  }
  return url.host == config.download_host || url.host == config.api_host;
}

// An unconfigured channel is named "dev", the same as the dev channel, for version and package
// matching.
std::string channel_name(const UpdateConfig& config) { return config.channel.value_or("dev"); }

// The catalogue URL per channel: the test host's dev packages, the stable list, the dev
// desktop-updates list, or a list named after the channel.
std::string catalogue_url(const UpdateConfig& config) {
  if (!config.channel) return "https://" + config.test_api_host + "/api/v1/download/channels/dev/packages";
  const std::string& c = *config.channel;
  std::string origin = "https://" + config.api_host;
  if (c == "stable") return origin + "/api/v1/download/packages";
  if (c == "dev") return origin + "/api/v1/desktop-updates/vyr-mail/dev/packages";
  return origin + "/api/v1/download/channels/" + c + "/packages";
}

std::string update_user_agent(std::string_view version) { return "VYR-Mail-Update/" + std::string(version); }

net::HttpsOptions update_client_options(const UpdateConfig& config, std::chrono::milliseconds timeout,
                                        bool follow_redirects, std::string_view version) {
  net::HttpsOptions o;
  o.timeout = timeout;
  o.follow_redirects = follow_redirects;
  o.user_agent = update_user_agent(version);
  o.ca_file = config.ca_file;
  o.resolve = config.resolve;
  return o;
}

std::expected<std::optional<std::string>, UpdateError> update_feed_token(const UpdateConfig& config) {
  // Any channel other than "dev", including none, needs no token and gets an empty optional.
  if (config.channel != std::optional<std::string>("dev")) return std::optional<std::string>();
  if (!config.read_credential) return std::unexpected(code::kAuthRequired);
  auto stored = config.read_credential(kFeedService, kFeedAccount);
  if (!stored || !*stored) return std::unexpected(code::kAuthRequired);
  const std::string& token = **stored;
  // An empty token is also blank (all_of over nothing is true), so it gives update_auth_required.
  bool blank = std::all_of(token.begin(), token.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
  if (blank) return std::unexpected(code::kAuthRequired);
  return std::optional<std::string>(token);  // used exactly as stored
}

std::expected<UpdateStatus, UpdateError> evaluate_package(const UpdateConfig& config, std::string_view bundle_id,
                                                          std::string_view running_version,
                                                          const CataloguePackage& p) {
  const std::string channel = channel_name(config);
  auto version = parse_version(p.productVersion);
  if (!version) return std::unexpected(code::kInvalidMetadata);
  auto url = parse_package_url(p.fileUrl);
  if (!url) return std::unexpected(code::kInvalidMetadata);
  // The environment must be "production" when a channel is configured and "sandbox" for the test
  // feed.
  if (p.environment != (config.channel ? "production" : "sandbox")) return std::unexpected(code::kEnvironmentMismatch);
  if (p.bundleId != bundle_id) return std::unexpected(code::kEnvironmentMismatch);
  if (version_channel(*version) != channel) return std::unexpected(code::kEnvironmentMismatch);
  // Beyond the host rules, the URL must be https on port 443, with no user name, password or
  // fragment.
  if (url->scheme != "https" || !check_package_url(config, config.channel, *url) || url->effective_port() != 443 ||
      !url->username.empty() || url->password || url->fragment)
    return std::unexpected(code::kInvalidMetadata);
  if (p.fileSize == 0) return std::unexpected(code::kInvalidMetadata);
  // The digest must be exactly 64 hex digits, in either case.
  if (p.sha256Hash.size() != 64 || !std::all_of(p.sha256Hash.begin(), p.sha256Hash.end(), is_hex))
    return std::unexpected(code::kInvalidMetadata);

  auto running = parse_version(running_version);
  if (!running) return std::unexpected(code::kInvalidMetadata);
  // Only a strictly newer version is "available"; the same or an older one is "current".
  bool newer = compare_versions(*version, *running) > 0;
  UpdateStatus s = UpdateStatus::initial(running_version, newer ? stage::kAvailable : stage::kCurrent);
  s.latestVersion = p.productVersion;
  s.releaseNotes = p.releaseNotes;
  // The parsed URL's text is stored, so the download parses the same form again.
  s.downloadUrl = url->text();
  s.totalBytes = p.fileSize;
  s.expected_size = p.fileSize;
  s.expected_sha256 = p.sha256Hash;
  return s;
}

std::expected<UpdateStatus, UpdateError> check_update_catalogue(const UpdateConfig& config,
                                                                std::string_view bundle_id,
                                                                std::string_view running_version) {
  // Redirects are followed for the catalogue, unlike the package download.
  auto client = net::CurlEasy::https(update_client_options(config, config.check_timeout, true, running_version));
  if (!client) return std::unexpected(code::kCheckFailed);
  auto token = update_feed_token(config);
  if (!token) return std::unexpected(token.error());
  if (*token && !client->add_header("Authorization", "Bearer " + **token)) return std::unexpected(code::kCheckFailed);

  const std::string url = catalogue_url(config);
  BodySink sink;
  sink.limit = config.catalogue_limit;
  CURL* c = client->get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A write error caused by the size limit passes on, so the HTTP status is judged first. An
  // oversized 404 still yields "unavailable".
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.too_large)) return std::unexpected(code::kCheckFailed);
  // A 404 means the channel has no catalogue, which is not an error.
  if (status == 404) return UpdateStatus::initial(running_version, stage::kUnavailable);
  // Other 4xx and 5xx answers fail the check. Any other status goes on to parsing the body.
  if (status >= 400 && status <= 599) return std::unexpected(code::kCheckFailed);
  if (sink.too_large) return std::unexpected(code::kInvalidMetadata);

  auto packages = parse_catalogue(sink.body);
  if (!packages) return std::unexpected(code::kInvalidMetadata);
  auto running = parse_version(running_version);
  if (!running) return std::unexpected(code::kInvalidMetadata);
  const std::string channel = channel_name(config);
  // The running version must belong to the configured channel, or the check reports
  // environment_mismatch before choosing a package.
  if (version_channel(*running) != channel) return std::unexpected(code::kEnvironmentMismatch);
  auto chosen = filter_packages(*packages, config.channel ? config.app_key : std::string(kTestFeedAppKey),
                                config.platform, channel);
  if (!chosen) return std::unexpected(chosen.error());
  // No package for this app key, platform and channel yields "unavailable".
  if (!*chosen) return UpdateStatus::initial(running_version, stage::kUnavailable);
  return evaluate_package(config, bundle_id, running_version, **chosen);
}

}  // namespace vyr::update
