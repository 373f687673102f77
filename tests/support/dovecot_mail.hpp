// What the tests that sync against the harness Dovecot build alike: a small test message, the
// account of a harness user, and the folders of the second session ("inject") that puts mail on the
// server as the same user.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "libs/mail-core/storage/account_config.hpp"
#include "libs/mail-core/storage/folders.hpp"

namespace vyr::testing {

// Trusts Dovecot's test CA together with another server's (one bundle as SSL_CERT_FILE), for tests
// that talk to both.
inline void trust_dovecot_ca_with(const std::string& dovecot_ca, const std::string& other_ca) {
  std::string bundle =
      (std::filesystem::temp_directory_path() / ("vyr-two-cas-" + std::to_string(::getpid()) + ".pem")).string();
  std::ofstream out(bundle, std::ios::binary);
  for (const std::string& file : {dovecot_ca, other_ca}) out << std::ifstream(file, std::ios::binary).rdbuf() << "\n";
  out.close();
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  // The bundle goes with the test process.
  static const bool removed_at_exit = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(std::filesystem::temp_directory_path() /
                                  ("vyr-two-cas-" + std::to_string(::getpid()) + ".pem"),
                              ec);
    });
    return true;
  }();
  (void)removed_at_exit;
}

// A plain message whose Message-ID is made from its subject.
inline std::string subject_message(const std::string& subject, const std::string& from = "Sender <s@example.test>") {
  return "From: " + from + "\r\nTo: r@example.test\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
         "@example.test>\r\n\r\nBody of " + subject + "\r\n";
}

// The account `id` of a harness user on 127.0.0.1, IMAP over implicit TLS on `port`.
inline AccountConfig imaps_account(const std::string& id, const std::string& email, std::uint16_t port,
                                   const std::string& display_name = "Test") {
  AccountConfig c;
  c.id = id;
  c.email = email;
  c.display_name = display_name;
  c.imap_host = c.smtp_host = "127.0.0.1";
  c.imap_port = port;
  c.imap_tls = TlsMode::Ssl;
  return c;
}

// A folder of the injector session (account "inject").
inline store::FolderRecord inject_folder(const std::string& path) {
  store::FolderRecord f;
  f.id = "inject:" + path;
  f.account_id = "inject";
  f.name = f.path = path;
  return f;
}

}  // namespace vyr::testing
