// Dovecot for the tests: two throwaway instances (full, and without MOVE/IDLE) on 127.0.0.1,
// started once per test process by tests/support/dovecot_harness.py and stopped at exit.
#pragma once

#include <cstddef>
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

// How `user`'s IMAP sessions on the full server ended so far, from its log: with LOGOUT, or cut off.
struct SessionEnds {
  std::size_t logged_out = 0, cut = 0;
};
SessionEnds imap_session_ends(const std::string& user);
// Waits up to `limit` for more LOGOUTs of `user` than `before` counted.
bool another_logout(const std::string& user, const SessionEnds& before, int limit_ms = 3000);

}  // namespace vyr::testing
