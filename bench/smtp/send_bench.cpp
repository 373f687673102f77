// Build and send a 25 MB message (three binary attachments) to the loopback SMTP server over
// implicit TLS, then send the same .eml with msmtp, round after round (interleaved, so machine load
// falls on both alike). Prints build time, send time, total, the bytes each side sent, and peak
// resident memory: ours above the baseline in this process (in copies of the message), msmtp's of
// its own process alone (run under /usr/bin/time). The .eml and msmtp's configuration (with the
// test password) live in a scratch folder that is removed at the end.
//
// Run: build/bench/smtp/smtp_send_bench [rounds]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/bench_support.hpp"
#include "libs/common/json.hpp"
#include "libs/mail-smtp/mime_builder.hpp"
#include "libs/mail-smtp/smtp_sender.hpp"
#include "tests/support/net/helper_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long rss_kib() {  // current resident set
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long peak_kib() {  // VmHWM, reset with clear_refs
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A private folder for the bench's files, removed with everything in it when the bench ends.
struct Scratch {
  std::string path;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vyr-smtp-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~Scratch() { std::filesystem::remove_all(path); }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  vyr::testing::HelperProcess server({"/usr/bin/python3", VYR_SOURCE_DIR "/tests/support/smtp_server.py"});
  if (!server.ready()) {
    std::fprintf(stderr, "SMTP server did not start\n");
    return 1;
  }
  std::stringstream ss;
  ss << std::ifstream(server.extra() + "/info.json").rdbuf();
  auto info = vyr::json::read(ss.str());
  std::string ca = (*info)["ca"].get<std::string>();
  auto port = (*info)["ports"]["tls"].get<std::uint16_t>();
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);

  vyr::AccountConfig account;
  account.id = "bench";
  account.display_name = "Bench";
  account.email = "user@test.example";
  account.smtp_host = "127.0.0.1";
  account.smtp_port = port;
  account.smtp_tls = vyr::TlsMode::Ssl;

  std::mt19937_64 rng(42);
  std::vector<vyr::smtp::AttachmentContent> files;
  for (int i = 0; i < 3; ++i) {
    std::string bytes(25'000'000 / 4 + (i == 0 ? 25'000'000 / 4 : 0), '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    files.push_back({"file-" + std::to_string(i) + ".bin", "application/octet-stream", std::move(bytes)});
  }
  std::size_t attach_bytes = 0;
  for (auto& f : files) attach_bytes += f.content.size();
  std::string body(20'000, 'b');

  std::vector<double> build_ms, send_ms, copies, msmtp_ms;
  long msmtp_peak = 0;
  std::size_t msg_size = 0;
  Scratch scratch;
  std::string eml = scratch.path + "/message.eml";
  std::string conf = scratch.path + "/msmtprc";
  for (int r = 0; r < rounds; ++r) {
    std::fprintf(stderr, "round %d of %d\n", r + 1, rounds);
    long base = rss_kib();
    reset_peak();
    auto t0 = Clock::now();
    auto msg = vyr::smtp::build_outgoing_message(account, "dest@dest.example", "", "", "25 MB", body, false, files);
    auto t1 = Clock::now();
    if (!msg) {
      std::fprintf(stderr, "build failed: %s\n", msg.error().to_string().c_str());
      std::filesystem::remove_all(scratch.path);
      return 1;
    }
    msg_size = msg->size();
    vyr::smtp::PreparedDelivery d{account, "secret-pass", std::move(*msg)};
    auto sent = vyr::smtp::send_outbound(d);
    auto t2 = Clock::now();
    if (!sent) {
      std::fprintf(stderr, "send failed: %s\n", sent.error().to_string().c_str());
      std::filesystem::remove_all(scratch.path);
      return 1;
    }
    long peak = peak_kib();
    build_ms.push_back(ms(t1 - t0));
    send_ms.push_back(ms(t2 - t1));
    copies.push_back(static_cast<double>(peak - base) * 1024.0 / static_cast<double>(msg_size));
    if (r == 0) std::ofstream(eml, std::ios::binary) << d.raw;

    // msmtp on the same .eml.
    if (r == 0) {
      int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) std::abort();
      ::close(fd);
      std::ofstream c(conf);
      c << "account bench\nhost 127.0.0.1\nport " << port << "\ntls on\ntls_starttls off\ntls_trust_file " << ca
        << "\nauth plain\nuser user@test.example\npassword secret-pass\nfrom user@test.example\naccount default : bench\n";
    }
    auto m = vyr::bench::run_measured({"msmtp", "-C", conf, "dest@dest.example"}, scratch.path, {}, eml);
    if (m.status != 0) std::fprintf(stderr, "msmtp failed (status %d)\n", m.status);
    msmtp_ms.push_back(m.ms);
    msmtp_peak = std::max(msmtp_peak, m.peak_kib);
  }
  const auto eml_bytes = std::filesystem::file_size(eml);
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("message: %.1f MB (attachments %.1f MB), rounds %d (ours and msmtp alternate), medians\n", msg_size / 1e6,
              attach_bytes / 1e6, rounds);
  std::printf("bytes sent: vyr %zu, msmtp %ju (the same .eml, as vyr built it in round 1)\n", msg_size,
              static_cast<std::uintmax_t>(eml_bytes));
  std::printf("vyr   build %.0f ms  send %.0f ms  total %.0f ms  peak above baseline %.2f message copies\n",
              med(build_ms), med(send_ms), med(build_ms) + med(send_ms), med(copies));
  std::printf("msmtp send %.0f ms  peak RSS of its own process %.1f MB (%.2f message copies)\n", med(msmtp_ms), msmtp_peak / 1024.0,
              msmtp_peak * 1024.0 / static_cast<double>(msg_size));
  std::printf("ratio send vyr/msmtp %.2f\n", med(send_ms) / med(msmtp_ms));
  return 0;
}
