// The catalogue check against nginx on 127.0.0.1:443: each outcome and each code, the package
// checks, the size limit, the development feed's token, and the location allow-list per channel.
#include <gtest/gtest.h>

#include "app/update/updates.hpp"
#include "tests/app/update/update_servers.hpp"

namespace vyr::update {
namespace {

using namespace testing;

const std::string kSha = std::string(32, 'a') + std::string(32, 'B');
const std::string kUrl = "https://download.test/packages/vyr-mail-0.4.0.dmg";
const fs::path kStablePath = "api/v1/download/packages";

struct Catalogue : ::testing::Test {
  // Runs once for the whole suite, because every test here talks to the one shared nginx instance
  // and its document root.
  static void SetUpTestSuite() { ASSERT_TRUE(Nginx::get().ready()); }
  // Gtest builds a new fixture for each test, so a test can change this config (channel, hosts,
  // credential reader) without the change reaching the next test.
  UpdateConfig config = loopback_config(Nginx::get().ca_file());

  // Files written under the nginx root stay there after the test ends, so each test serves its own
  // catalogue before it calls check().
  void serve(const fs::path& rel, std::string_view body) { write_file(Nginx::get().root() / rel, body); }
  void serve(std::string_view body) { serve(kStablePath, body); }
  void serve_package(const json::Ordered& p) { serve(catalogue_json({p})); }
  void unserve(const fs::path& rel = kStablePath) { fs::remove(Nginx::get().root() / rel); }
  // The default running version 0.3.0 is older than the 0.4.0 packages most tests serve, and the
  // bundle identifier must equal the package's bundleId (the "other bundle" case shows a different
  // one is refused).
  std::expected<UpdateStatus, UpdateError> check(std::string_view running = "0.3.0") {
    return check_update_catalogue(config, "com.brovane.mail", running);
  }
};

TEST_F(Catalogue, NewerPackageIsAvailableWithItsDescription) {
  serve(catalogue_json({package_json("0.4.0", "https://DOWNLOAD.test:443/packages/vyr-mail-0.4.0.dmg", kSha, 1234)}));
  // Counts the access-log lines before the check, so the lines that follow can be tied to this one
  // request.
  const std::size_t mark = Nginx::get().log_with(0).size();
  auto s = check();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->stage, "available");
  EXPECT_EQ(s->currentVersion, "0.3.0");
  EXPECT_EQ(s->latestVersion, "0.4.0");
  EXPECT_EQ(s->releaseNotes, (std::vector<std::string>{"修复若干问题", "Faster search"}));
  EXPECT_EQ(s->downloadUrl, kUrl);  // normalised: host lower case, default port dropped
  EXPECT_EQ(s->totalBytes, 1234u);
  EXPECT_EQ(s->receivedBytes, 0u);
  EXPECT_EQ(s->expected_size, 1234u);
  EXPECT_EQ(s->expected_sha256, kSha);  // as the catalogue gave it
  EXPECT_EQ(s->errorCode, "");
  // The request carried the update user agent and no token (stable channel).
  auto log = Nginx::get().log_with(mark + 1);
  // Exactly one new log line means the check made one request and did not follow a redirect or
  // retry.
  ASSERT_EQ(log.size(), mark + 1);
  // The expected line is the path, "-" for no Range header, status 200, the bytes sent (the
  // catalogue file's whole size), the user agent carrying the running version, and "no" for no
  // token sent.
  EXPECT_EQ(log.back(), R"(/api/v1/download/packages "-" 200 )" + std::to_string(fs::file_size(Nginx::get().root() / kStablePath)) +
                            R"( "VYR-Mail-Update/0.3.0" "no")");
}

TEST_F(Catalogue, SameOrOlderVersionIsCurrent) {
  for (const char* v : {"0.3.0", "0.2.9", "0.3.0-rc.1"}) {
    json::Ordered p = package_json(v, kUrl, kSha, 10);
    if (std::string_view(v).find('-') != std::string_view::npos) p["channel"] = "stable";
    serve_package(p);
    auto s = check();
    if (std::string_view(v) == "0.3.0-rc.1") {
      // A pre-release of the stable channel is another channel's package.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), "environment_mismatch");
      continue;
    }
    ASSERT_TRUE(s) << v << " " << s.error();
    EXPECT_EQ(s->stage, "current") << v;
    // latestVersion reports the catalogue's version even when it is not newer, so the UI can show
    // what the server has.
    EXPECT_EQ(s->latestVersion, v);
  }
}

TEST_F(Catalogue, MissingCatalogueAndEmptySelectionAreUnavailable) {
  unserve();
  auto s = check();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, UpdateStatus::initial("0.3.0", "unavailable"));
  // Each pass spoils one selection field, setting appKey or channel to "other" and platform to
  // "darwin-arm64", so no package matches; the result is the same initial "unavailable" status as
  // a missing catalogue, not an error.
  for (const char* key : {"appKey", "platform", "channel"}) {
    json::Ordered p = package_json("0.4.0", kUrl, kSha, 10);
    p[key] = key == std::string("platform") ? "darwin-arm64" : "other";
    serve_package(p);
    s = check();
    ASSERT_TRUE(s) << key;
    EXPECT_EQ(*s, UpdateStatus::initial("0.3.0", "unavailable")) << key;
  }
}

TEST_F(Catalogue, PackageChecksGiveTheirCodes) {
  // Each row changes one or two fields of an otherwise valid package; the last two rows pin which
  // check runs first when two fail.
  struct Case {
    const char* what;
    std::function<void(json::Ordered&)> change;
    std::string code;  // empty: accepted
  } cases[] = {
      {"plain http", [](auto& p) { p["fileUrl"] = "http://download.test/packages/a.dmg"; }, "invalid_metadata"},
      {"port 8443", [](auto& p) { p["fileUrl"] = "https://download.test:8443/packages/a.dmg"; }, "invalid_metadata"},
      {"explicit 443", [](auto& p) { p["fileUrl"] = "https://download.test:443/packages/a.dmg"; }, ""},
      {"user name", [](auto& p) { p["fileUrl"] = "https://u@download.test/packages/a.dmg"; }, "invalid_metadata"},
      {"password", [](auto& p) { p["fileUrl"] = "https://u:pw@download.test/a.dmg"; }, "invalid_metadata"},
      {"fragment", [](auto& p) { p["fileUrl"] = "https://download.test/a.dmg#x"; }, "invalid_metadata"},
      {"other host", [](auto& p) { p["fileUrl"] = "https://evil.test/a.dmg"; }, "invalid_metadata"},
      {"api host", [](auto& p) { p["fileUrl"] = "https://api.test/a.dmg?x=1"; }, ""},
      {"relative url", [](auto& p) { p["fileUrl"] = "/packages/a.dmg"; }, "invalid_metadata"},
      {"bad version", [](auto& p) { p["productVersion"] = "0.4"; }, "invalid_metadata"},
      {"beta version", [](auto& p) { p["productVersion"] = "2.0.0-beta.1"; }, "environment_mismatch"},
      {"sandbox", [](auto& p) { p["environment"] = "sandbox"; }, "environment_mismatch"},
      {"other bundle", [](auto& p) { p["bundleId"] = "com.brovane.mail.beta"; }, "environment_mismatch"},
      {"size 0", [](auto& p) { p["fileSize"] = 0; }, "invalid_metadata"},
      {"negative size", [](auto& p) { p["fileSize"] = -1; }, "invalid_metadata"},
      {"fractional size", [](auto& p) { p["fileSize"] = 1.5; }, "invalid_metadata"},
      {"sha 63", [](auto& p) { p["sha256Hash"] = std::string(63, 'a'); }, "invalid_metadata"},
      {"sha 65", [](auto& p) { p["sha256Hash"] = std::string(65, 'a'); }, "invalid_metadata"},
      {"sha g", [](auto& p) { p["sha256Hash"] = std::string(63, 'a') + "g"; }, "invalid_metadata"},
      {"sha upper", [](auto& p) { p["sha256Hash"] = std::string(64, 'F'); }, ""},
      {"no notes", [](auto& p) { p.erase("releaseNotes"); }, "invalid_metadata"},
      {"note not text", [](auto& p) { p["releaseNotes"] = json::Ordered::array({1}); }, "invalid_metadata"},
      {"extra key", [](auto& p) { p["minimumOs"] = "x"; }, ""},
      // The first failing check decides: version before location.
      {"two faults", [](auto& p) { p["productVersion"] = "x"; p["fileUrl"] = "http://a"; }, "invalid_metadata"},
      {"env before url", [](auto& p) { p["environment"] = "sandbox"; p["fileUrl"] = "http://a/b"; }, "environment_mismatch"},
  };
  // Every case starts again from a fresh valid package, so only that row's change decides the
  // outcome.
  for (const auto& c : cases) {
    json::Ordered p = package_json("0.4.0", kUrl, kSha, 10);
    c.change(p);
    serve_package(p);
    auto s = check();
    if (c.code.empty()) {
      // The error is streamed only when s holds one, because calling error() on a value would be
      // invalid.
      EXPECT_TRUE(s && s->stage == "available") << c.what << " " << (s ? "" : s.error());
    } else {
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error(), c.code) << c.what;
    }
  }
}

TEST_F(Catalogue, MalformedCataloguesAreInvalidMetadata) {
  const std::string good = json::write(package_json("0.4.0", kUrl, kSha, 10));
  // Refused bodies are an empty one, two matching packages even when identical, a duplicate "data"
  // key, packages as an object, data as an array, a top-level array, and text after the document.
  for (const std::string& body : {
           std::string(),
           std::string("{\"data\":{\"packages\":[") + good + "," + good + "]}}",  // two matching, identical
           std::string("{\"data\":{\"packages\":[]},\"data\":{\"packages\":[]}}"),  // duplicate key
           std::string("{\"data\":{\"packages\":{}}}"),
           std::string("{\"data\":[]}"),
           std::string("[]"),
           std::string("{\"data\":{\"packages\":[]}} x"),
       }) {
    serve(body);
    auto s = check();
    ASSERT_FALSE(s) << body;
    EXPECT_EQ(s.error(), "invalid_metadata") << body;
  }
  // Trailing white space, unlike the trailing "x" above, still parses as a catalogue with no
  // packages.
  serve("{\"data\":{\"packages\":[]}}\n\t ");  // white space after the document is fine
  EXPECT_TRUE(check());
}

TEST_F(Catalogue, BodyLimitIsOneMebibyte) {
  std::string doc = catalogue_json({package_json("0.4.0", kUrl, kSha, 10)});
  std::string exact = doc + std::string(1048576 - doc.size(), ' ');
  serve(exact);
  auto s = check();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stage, "available");
  serve(exact + " ");
  s = check();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "invalid_metadata");
}

// The package is newer, yet a running pre-release version under the stable-channel config is
// refused before it is compared.
TEST_F(Catalogue, RunningPreReleaseInTheStableBuildIsAMismatch) {
  serve_package(package_json("0.4.0", kUrl, kSha, 10));
  auto s = check("0.3.0-dev.4");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "environment_mismatch");
}

TEST_F(Catalogue, UnreachableServerIsCheckFailed) {
  // The resolve entry has the form "host:port:address", pinning the API host on port 443 to the
  // loopback server.
  config.resolve = {std::string(kApiHost) + ":443:127.0.0.1"};
  config.api_host = "api.test";
  config.ca_file = "/nonexistent/ca.pem";  // the TLS handshake cannot succeed
  auto s = check();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "check_failed");
}

TEST_F(Catalogue, DevFeedNeedsItsTokenBeforeAnyRequest) {
  config.channel = "dev";
  const fs::path dev_path = "api/v1/desktop-updates/vyr-mail/dev/packages";
  json::Ordered p = package_json("0.4.0-dev.1", "https://api.test/api/v1/desktop-updates/vyr-mail/dev/versions/7.dmg",
                                 kSha, 10);
  p["channel"] = "dev";
  serve(dev_path, catalogue_json({p}));
  int reads = 0;
  std::optional<std::string> stored;
  // Counts its calls and checks the keychain-style service and account it is asked for, then
  // returns whatever the test put in stored.
  config.read_credential = [&](std::string_view service, std::string_view account)
      -> std::expected<std::optional<std::string>, std::string> {
    ++reads;
    EXPECT_EQ(service, "com.brovane.mail.dev.updates");
    EXPECT_EQ(account, "read-only-feed");
    return stored;
  };
  // Both a missing token and one made only of white space count as no token.
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>(" \t\n")}) {
    stored = token;
    std::size_t before = Nginx::get().log_with(0).size();
    auto s = check("0.3.0-dev.1");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "update_auth_required");
    // The log did not grow, so the credential is checked before any connection is made.
    EXPECT_EQ(Nginx::get().log_with(before).size(), before);  // nothing was sent
  }
  // An error from the credential store gives the same code as a missing token, not check_failed.
  config.read_credential = [](std::string_view, std::string_view)
      -> std::expected<std::optional<std::string>, std::string> { return std::unexpected("vault locked"); };
  EXPECT_EQ(check("0.3.0-dev.1").error(), "update_auth_required");

  // A token with spaces around it is accepted; the "yes" at the end of the log line at 312 shows a
  // token went with the request.
  config.read_credential = [](std::string_view, std::string_view)
      -> std::expected<std::optional<std::string>, std::string> { return std::string(" tok "); };
  const std::size_t mark = Nginx::get().log_with(0).size();
  auto s = check("0.3.0-dev.1");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->stage, "available");
  EXPECT_TRUE(Nginx::get().log_with(mark + 1).back().ends_with(R"("VYR-Mail-Update/0.3.0-dev.1" "yes")"));
  // A dev package URL with a query or outside the dev path is refused.
  p["fileUrl"] = "https://api.test/api/v1/desktop-updates/vyr-mail/dev/versions/7.dmg?a=1";
  serve(dev_path, catalogue_json({p}));
  EXPECT_EQ(check("0.3.0-dev.1").error(), "invalid_metadata");
  // The reader ran at least for the two tokenless attempts at the top, so they were refused after
  // a lookup rather than before one.
  EXPECT_GE(reads, 2);
}

// Stable and beta accept download_host or api_host with any path or query, and refuse the staging
// host. Dev accepts only api_host under the dev versions path, with a .dmg name and no query. With
// no channel, only test_api_host is accepted, with a numeric version segment and a file named
// vyr-mail-dev-staging followed by a version; zero, non-digits, 2^64 (one past the largest 64-bit
// value), a slash, a percent escape, a query or another host are refused.
TEST(PackageLocation, AllowListPerChannel) {
  UpdateConfig config;
  config.api_host = "api.test";
  config.download_host = "download.test";
  config.test_api_host = "api-staging.test";
  const std::string dev = "https://api.test/api/v1/desktop-updates/vyr-mail/dev/versions/";
  const std::string feed = "https://api-staging.test/api/v1/download/versions/";
  struct Case {
    std::optional<std::string> channel;
    std::string url;
    bool allowed;
  } cases[] = {
      {"stable", "https://download.test/anything?x", true},
      {"beta", "https://api.test/x", true},
      {"stable", "https://api-staging.test/x", false},
      {"dev", dev + "3.dmg", true},
      {"dev", dev + "3.zip", false},
      {"dev", dev + "3.dmg?x=1", false},
      {"dev", "https://download.test/api/v1/desktop-updates/vyr-mail/dev/versions/3.dmg", false},
      {"dev", "https://api.test/api/v1/desktop-updates/vyr-mail/dev/3.dmg", false},
      {std::nullopt, feed + "12/file/vyr-mail-dev-staging-1.2.dmg", true},
      {std::nullopt, feed + "+12/file/vyr-mail-dev-staging_1.2+b.dmg", true},
      {std::nullopt, feed + "0/file/vyr-mail-dev-staging-1.2.dmg", false},
      {std::nullopt, feed + "12/file/vyr-mail-dev-staging", false},
      {std::nullopt, feed + "12/file/vyr-mail-dev-staging-1/2.dmg", false},
      {std::nullopt, feed + "12/file/vyr-mail-dev-staging-1%20.dmg", false},
      {std::nullopt, feed + "18446744073709551616/file/vyr-mail-dev-staging-1.2.dmg", false},
      {std::nullopt, feed + "1a/file/vyr-mail-dev-staging-1.2.dmg", false},
      {std::nullopt, feed + "12/file/other-app-vyr-mail-dev-staging.dmg", false},
      {std::nullopt, feed + "12/file/vyr-mail-dev-staging-1.2.dmg?x", false},
      {std::nullopt, "https://api.test/api/v1/download/versions/12/file/vyr-mail-dev-staging-1.2.dmg", false},
  };
  for (const auto& c : cases) {
    auto url = parse_package_url(c.url);
    // Every URL here must parse, so a false result comes from the allow-list alone.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(check_package_url(config, c.channel, *url), c.allowed) << c.channel.value_or("<none>") << " " << c.url;
  }
}

TEST(PackageLocation, CatalogueLocationPerChannel) {
  UpdateConfig c;
  c.api_host = "api.test";
  c.test_api_host = "api-staging.test";
  c.channel = "stable";
  // Stable uses the download path on api_host, dev its own desktop-updates path, and beta a
  // channels/<name> path.
  EXPECT_EQ(catalogue_url(c), "https://api.test/api/v1/download/packages");
  c.channel = "dev";
  EXPECT_EQ(catalogue_url(c), "https://api.test/api/v1/desktop-updates/vyr-mail/dev/packages");
  c.channel = "beta";
  EXPECT_EQ(catalogue_url(c), "https://api.test/api/v1/download/channels/beta/packages");
  c.channel.reset();
  // With no channel the staging host serves the "dev" channel of the generic download API.
  EXPECT_EQ(catalogue_url(c), "https://api-staging.test/api/v1/download/channels/dev/packages");
}

}  // namespace
}  // namespace vyr::update
