// A self-signed server certificate for localhost, 127.0.0.1 and imap.mail.me.com, made once per
// process with the openssl tool in a temporary folder (removed at exit). Clients trust it through
// the certificate file itself.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vyr::testing {

struct TestCert {
  std::string dir, cert, key;
  ~TestCert() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  static const TestCert& get() {
    static TestCert c = [] {
      TestCert t;
      char tmpl[] = "/tmp/vyr-test-cert-XXXXXX";
      t.dir = mkdtemp(tmpl);
      t.cert = t.dir + "/cert.pem";
      t.key = t.dir + "/key.pem";
      std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + t.key +
                        " -out " + t.cert +
                        " -days 2 -subj /CN=localhost -addext "
                        "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:imap.mail.me.com >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) std::abort();
      return t;
    }();
    return c;
  }
};

}  // namespace vyr::testing
