// Send a 34 MB composed message (a short text and three binary attachments, 25 MB in all, stored
// in the store beforehand) through the application's own compose-send path to the loopback SMTP
// server over implicit TLS: attachments read from the store, the Sent-archive row recorded, the
// message sent. A second figure sends the same message built as a stream from the stored
// attachments straight to the SMTP sender, without the Sent-archive row (the road of accounts
// whose server files sent mail itself). Then msmtp sends the same bytes (the .eml as the server received ours in round 1)
// to the same server. Ours and msmtp alternate round after round, so machine load falls on both
// alike. Prints the median time of each, the bytes each sent, and peak resident memory: ours above
// what the process held right before the send (freed memory returned with malloc_trim and VmHWM
// reset just before it), msmtp's of its own
// process alone (run under /usr/bin/time). The store, the .eml and msmtp's configuration (with the
// test password) live in a scratch folder that is removed at the end.
//
// Run: build/bench/smtp/smtp_send_bench [rounds]
#include <fcntl.h>
#include <malloc.h>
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

#include "app/compose/compose_send.hpp"
#include "app/compose/outgoing_attachments.hpp"
#include "app/compose/stored_message.hpp"
#include "libs/mail-core/storage/drafts.hpp"
#include "libs/mail-smtp/mime_builder.hpp"
#include "app/state.hpp"
#include "bench/common/bench_support.hpp"
#include "libs/common/base64.hpp"
#include "libs/common/json.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "libs/mail-smtp/smtp_sender.hpp"
#include "tests/support/net/helper_process.hpp"

namespace {

using Steady = std::chrono::steady_clock;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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

// The newest message in the server's spool, as the server received it.
std::string last_spooled(const std::string& spool) {
  std::filesystem::path newest;
  long best = -1;
  for (auto& e : std::filesystem::directory_iterator(spool)) {
    if (e.path().extension() != ".json") continue;
    long n = std::atol(e.path().stem().c_str());
    if (n > best) best = n, newest = e.path();
  }
  std::stringstream ss;
  ss << std::ifstream(newest).rdbuf();
  auto v = vyr::json::read(ss.str());
  if (!v) return {};
  auto data = vyr::base64_decode((*v)["data"].get<std::string>());
  return data ? *data : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vyr;
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  testing::HelperProcess server({"/usr/bin/python3", VYR_SOURCE_DIR "/tests/support/smtp_server.py"});
  if (!server.ready()) {
    std::fprintf(stderr, "SMTP server did not start\n");
    return 1;
  }
  std::stringstream ss;
  ss << std::ifstream(server.extra() + "/info.json").rdbuf();
  auto info = json::read(ss.str());
  std::string ca = (*info)["ca"].get<std::string>();
  std::string spool = (*info)["spool"].get<std::string>();
  auto port = (*info)["ports"]["tls"].get<std::uint16_t>();
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);

  Scratch scratch;
  AccountConfig account;
  account.id = "bench";
  account.display_name = "Bench";
  account.email = "user@test.example";
  account.smtp_host = "127.0.0.1";
  account.smtp_port = port;
  account.smtp_tls = TlsMode::Ssl;
  auto conn = store::open_store(scratch.path + "/vyr-mail.db");
  if (!conn) return 1;
  auto state = std::make_shared<AppState>(std::move(*conn));
  {
    auto [g, marked] = state->store.lock();
    if (!store::upsert_account(*g, account)) return 1;
  }

  // The attachments, stored as the composer stores them (each added from its base64 text).
  std::mt19937_64 rng(42);
  std::vector<std::string> ids;
  std::size_t attach_bytes = 0;
  for (int i = 0; i < 3; ++i) {
    std::string bytes(25'000'000 / 4 + (i == 0 ? 25'000'000 / 4 : 0), '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    attach_bytes += bytes.size();
    auto added = compose::add_outgoing_attachment(state->store, "bench", "file-" + std::to_string(i) + ".bin",
                                                  base64_encode(bytes));
    if (!added) {
      std::fprintf(stderr, "attachment not stored: %s\n", added.error().to_string().c_str());
      return 1;
    }
    ids.push_back(added->id);
  }
  ::malloc_trim(0);

  compose::ComposeSendServices services;
  services.delivery.store = &state->store;
  services.delivery.stored_secret = [](const AccountConfig&) -> asio::awaitable<MailResult<std::string>> {
    co_return std::string("secret-pass");
  };
  services.sender = std::make_shared<smtp::SmtpSender>(Runtime::shared());

  std::vector<double> send_ms, above_mb, msmtp_ms, stream_ms, stream_mb;
  long msmtp_peak = 0;
  std::size_t sent_bytes = 0;
  std::string eml = scratch.path + "/message.eml";
  std::string conf = scratch.path + "/msmtprc";
  for (int r = 0; r < rounds; ++r) {
    std::fprintf(stderr, "round %d of %d\n", r + 1, rounds);
    compose::ComposeRequest req{"bench", "dest@dest.example", "", "34 MB", std::string(20'000, 'b'), {}};
    req.options.attachment_ids = ids;
    ::malloc_trim(0);  // what earlier rounds freed goes back, so the baseline is what is held
    long base = rss_kib();
    reset_peak();
    auto t0 = Steady::now();
    auto sent = Runtime::shared().block_on(compose::compose_send(services, std::move(req)));
    auto t1 = Steady::now();
    long peak = peak_kib();
    if (!sent) {
      std::fprintf(stderr, "send failed: %s\n", sent.error().to_string().c_str());
      return 1;
    }
    send_ms.push_back(ms(t1 - t0));
    above_mb.push_back(static_cast<double>(peak - base) / 1024.0);
    {
      // Each round records a Sent-archive row; removed so every round starts alike.
      auto [g, marked] = state->store.lock();
      (void)store::execute(*g, "DELETE FROM sent_archives");
    }

    if (r == 0) {
      // msmtp sends the bytes the server received from us.
      std::string received = last_spooled(spool);
      sent_bytes = received.size();
      std::ofstream(eml, std::ios::binary) << received;
      received.clear();
      received.shrink_to_fit();
      int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) std::abort();
      ::close(fd);
      std::ofstream c(conf);
      c << "account bench\nhost 127.0.0.1\nport " << port << "\ntls on\ntls_starttls off\ntls_trust_file " << ca
        << "\nauth plain\nuser user@test.example\npassword secret-pass\nfrom user@test.example\naccount default : bench\n";
    }
    {
      // The stream alone: built from the stored attachments and sent, nothing recorded.
      std::string path;
      {
        auto [g, marked] = state->store.lock();
        path = store::database_path(*g);
      }
      std::vector<smtp::AttachmentRef> refs;
      {
        auto [g, marked] = state->store.lock();
        for (const auto& id : ids) {
          auto a = store::outgoing_attachment_info(*g, id, "bench");
          if (!a || !*a) return 1;
          refs.push_back({(*a)->filename, (*a)->mime, (*a)->size, (*a)->rowid});
        }
      }
      ::malloc_trim(0);
      long base2 = rss_kib();
      reset_peak();
      auto s0 = Steady::now();
      auto built = smtp::build_outgoing_stream(account, "dest@dest.example", "", "", "34 MB", std::string(20'000, 'b'),
                                               false, std::move(refs), compose::stored_attachment_opener(state->store, path));
      if (!built) return 1;
      smtp::PreparedDelivery d{account, "secret-pass", std::move(built->header), std::move(built->body)};
      auto r2 = smtp::send_outbound(d);
      auto s1 = Steady::now();
      long peak2 = peak_kib();
      if (!r2) {
        std::fprintf(stderr, "stream send failed: %s\n", r2.error().to_string().c_str());
        return 1;
      }
      stream_ms.push_back(ms(s1 - s0));
      stream_mb.push_back(static_cast<double>(peak2 - base2) / 1024.0);
    }
    auto m = bench::run_measured({"msmtp", "-C", conf, "dest@dest.example"}, scratch.path, {}, eml);
    if (m.status != 0) std::fprintf(stderr, "msmtp failed (status %d)\n", m.status);
    msmtp_ms.push_back(m.ms);
    msmtp_peak = std::max(msmtp_peak, m.peak_kib);
  }
  const auto eml_bytes = std::filesystem::file_size(eml);
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("message: %.1f MB (attachments %.1f MB, from the store), rounds %d (ours and msmtp alternate), medians\n",
              sent_bytes / 1e6, attach_bytes / 1e6, rounds);
  std::printf("bytes sent: vyr %zu, msmtp %ju (the .eml is what the server received from vyr in round 1)\n", sent_bytes,
              static_cast<std::uintmax_t>(eml_bytes));
  std::printf("vyr   compose-send %.0f ms (attachments read, Sent copy recorded, sent)  peak above baseline %.1f MB (max %.1f)\n",
              med(send_ms), med(above_mb), *std::max_element(above_mb.begin(), above_mb.end()));
  std::printf("vyr   stream send %.0f ms (built from the stored attachments and sent, no Sent record)  peak above baseline %.1f MB (max %.1f)\n",
              med(stream_ms), med(stream_mb), *std::max_element(stream_mb.begin(), stream_mb.end()));
  std::printf("msmtp send %.0f ms  peak RSS of its own process %.1f MB\n", med(msmtp_ms), msmtp_peak / 1024.0);
  std::printf("ratio time vyr/msmtp %.2f (compose-send), %.2f (stream send)\n", med(send_ms) / med(msmtp_ms),
              med(stream_ms) / med(msmtp_ms));
  state.reset();
  Runtime::shared().shutdown();
  return 0;
}
