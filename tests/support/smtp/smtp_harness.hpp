// The loopback SMTP server of tests/support/smtp_server.py (and tinyproxy) for one test executable:
// ports per profile, the test CA, the spool of received messages and the DNS-over-HTTPS mock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "libs/common/base64.hpp"
#include "libs/common/json.hpp"
#include "libs/mail-core/storage/account_config.hpp"
#include "tests/support/net/helper_process.hpp"

namespace vyr::testing {

// A message as the server spooled it; data holds the base64-decoded content and stays empty if
// decoding fails.
struct StoredMail {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::vector<std::string> mail_options;
  std::string auth_mech;
  std::string data;
};

class SmtpServers : public ::testing::Environment {
 public:
  // These statics are shared by every test in the executable; ensure and ensure_proxy create the
  // helpers, and TearDown deletes both.
  static inline HelperProcess* smtp = nullptr;
  static inline HelperProcess* proxy = nullptr;
  static inline json::Value info;

  // Nothing starts here, because servers start only through ensure.
  void SetUp() override {}
  // Starts the servers on first use (tests that need none pay nothing).
  static void ensure() {
    // smtp stays set even when its helper never became ready, so later calls do not retry and
    // ready() keeps returning false.
    if (smtp) return;
    smtp = new HelperProcess({"/usr/bin/python3", VYR_SOURCE_DIR "/tests/support/smtp_server.py"});
    if (smtp->ready()) {
      // info.json in the helper's folder gives the CA path, the ports per profile and the spool
      // folder; the CA path is exported as SSL_CERT_FILE so TLS clients in this process trust the
      // test CA.
      std::ifstream f(smtp->extra() + "/info.json");
      std::stringstream ss;
      ss << f.rdbuf();
      auto v = json::read(ss.str());
      if (v) info = *v;
      ::setenv("SSL_CERT_FILE", info["ca"].get<std::string>().c_str(), 1);
    }
  }
  void TearDown() override {
    delete smtp;
    delete proxy;
  }

  // The proxy starts separately from the SMTP server, the first time a test asks for it.
  static HelperProcess* ensure_proxy() {
    if (!proxy) proxy = new HelperProcess({"/usr/bin/python3", VYR_SOURCE_DIR "/tests/support/tinyproxy_server.py"});
    return proxy;
  }
  static bool ready() {
    ensure();
    // Checking info.is_object() covers an info.json that was missing or did not parse.
    return smtp && smtp->ready() && info.is_object();
  }
  // Profile names are keys of info["ports"]; for example, "doh" is the DNS-over-HTTPS mock used by
  // doh_origin.
  static std::uint16_t port(const std::string& profile) { return info["ports"][profile].get<std::uint16_t>(); }
  static std::string folder() { return smtp->extra(); }
  static std::string spool() { return info["spool"].get<std::string>(); }

  // Only .json files are counted, matching the numbered files that stored reads.
  static std::size_t spool_count() {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(spool()))
      if (e.path().extension() == ".json") ++n;
    return n;
  }

  // The n-th stored message (1-based), waiting up to 3 s for it.
  static std::optional<StoredMail> stored(std::size_t n) {
    // The file is polled every 10 ms up to 300 times, about 3 s; nullopt comes back if it never
    // appears or does not parse as JSON.
    auto path = spool() + "/" + std::to_string(n) + ".json";
    for (int i = 0; i < 300 && !std::filesystem::exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream f(path);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    auto v = json::read(ss.str());
    if (!v) return std::nullopt;
    StoredMail m;
    m.mail_from = (*v)["mail_from"].get<std::string>();
    m.rcpt_tos = (*v)["rcpt_tos"].get<std::vector<std::string>>();
    m.mail_options = (*v)["mail_options"].get<std::vector<std::string>>();
    m.auth_mech = (*v)["auth_mech"].get<std::string>();
    auto data = base64_decode((*v)["data"].get<std::string>());
    if (data) m.data = *data;
    return m;
  }

  // The DoH mock's reply is set through two files in the helper's folder, and each call overwrites
  // both.
  static void set_doh(int status, const std::string& body) {
    std::ofstream(folder() + "/doh_status") << status;
    std::ofstream(folder() + "/doh_body", std::ios::binary) << body;
  }
  static std::string doh_origin() { return "https://127.0.0.1:" + std::to_string(port("doh")); }

  static AccountConfig account(const std::string& profile) {
    AccountConfig a;
    a.id = "acct-" + profile;
    a.display_name = "Test User";
    a.email = "user@test.example";
    a.smtp_host = "localhost";
    a.smtp_port = port(profile);
    // A profile starting with "tls" (such as "tls") gets implicit TLS, and any other profile gets
    // STARTTLS.
    a.smtp_tls = profile.starts_with("tls") ? TlsMode::Ssl : TlsMode::StartTls;
    a.auth_method = AuthMethod::Password;
    return a;
  }
};

}  // namespace vyr::testing
