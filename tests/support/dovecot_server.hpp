// Dovecot for the tests: two throwaway instances (full, and without MOVE/IDLE) on 127.0.0.1,
// started once per test process by tests/support/dovecot_harness.py and stopped at exit.
#pragma once

#include <cstdint>
#include <string>

namespace vyr::testing {

struct DovecotInstance {
  std::uint16_t imap = 0;   // STARTTLS port
  std::uint16_t imaps = 0;  // implicit TLS port
  std::string conf;         // for doveadm -c
};

struct DovecotServers {
  std::string root;
  std::string ca_file;  // the test CA (self-signed server certificate for localhost / 127.0.0.1)
  DovecotInstance full;
  DovecotInstance reduced;  // started by dovecot(true) only
};

// Starts the servers on first use (and sets SSL_CERT_FILE to the test CA); aborts the test
// program when they cannot start. The reduced server is started only when asked for; both use the
// same CA and users.
const DovecotServers& dovecot(bool with_reduced = false);

// Password of a harness user ("user01" .. "user40": "pw-" + name).
std::string password_of(const std::string& user);

}  // namespace vyr::testing
