// IMAP throughput against a local Dovecot:
//  1. 10,000 messages of 2 KB to 200 KB fetched with fetch_messages in batches, and the same
//     mailbox pulled by mbsync (isync) into a maildir, in the same run;
//  2. a flag refresh of a 50,000-message folder in chunks of 128 UIDs, as the sync pass does it.
// Prints medians of three runs. Usage: imap_fetch_bench [messages] [flag-folder-size]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libs/mail-imap/mail_network.hpp"
#include "libs/mail-imap/pool.hpp"
#include "tests/support/dovecot_server.hpp"

using namespace vyr;
using namespace vyr::imap;
using Clock = std::chrono::steady_clock;

namespace {

AccountConfig account(const std::string& id, std::uint16_t port) {
  AccountConfig c;
  c.id = id;
  c.imap_host = "localhost";
  c.imap_port = port;
  c.imap_tls = TlsMode::Ssl;
  return c;
}

std::string make_message(std::mt19937& rng, std::size_t i, std::size_t size) {
  std::string m = "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) + "@example.test>\r\n"
                  "To: me@example.test\r\nSubject: Message " + std::to_string(i) + "\r\n"
                  "Message-ID: <bench-" + std::to_string(i) + "@example.test>\r\n"
                  "Date: Mon, 7 Dec 2026 10:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz      ";
  std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
  std::size_t col = 0;
  while (m.size() < size) {
    if (col == 76) {
      m += "\r\n";
      col = 0;
    } else {
      m.push_back(alphabet[pick(rng)]);
      ++col;
    }
  }
  m += "\r\n";
  return m;
}

// Writes the messages straight into the user's maildir (as the mail owner); Dovecot indexes them
// on the first SELECT, which happens before any timing starts.
std::size_t fill_mailbox(const vyr::testing::DovecotServers& s, const std::string& user, std::size_t count,
                         bool small) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(0, 1);
  const std::string home = s.root + "/mail/" + user;
  const std::string cur = home + "/Maildir/cur";
  std::filesystem::create_directories(cur);
  std::filesystem::create_directories(home + "/Maildir/new");
  std::filesystem::create_directories(home + "/Maildir/tmp");
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // 90% between 2 and 20 KB, 10% between 20 and 200 KB.
    std::size_t size = small ? 400 : (u(rng) < 0.9 ? 2048 + static_cast<std::size_t>(u(rng) * 18 * 1024)
                                                    : 20480 + static_cast<std::size_t>(u(rng) * 180 * 1024));
    std::string m = make_message(rng, i, size);
    bytes += m.size();
    char name[64];
    std::snprintf(name, sizeof name, "/%zu.M%zuP1.bench:2,S", 1700000000 + i, i);
    std::ofstream(cur + name, std::ios::binary) << m;
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) chown(e.path().c_str(), 65534, 65534);
  chown(home.c_str(), 65534, 65534);
  return bytes;
}

// Opens the mailbox once so that Dovecot builds its index outside the timings.
void warm_up(const vyr::testing::DovecotServers& s, const std::string& user) {
  ImapPool pool;
  if (!pool.login_password(account("w", s.full.imaps), user, vyr::testing::password_of(user))) std::abort();
  FolderRecord inbox;
  inbox.account_id = "w";
  inbox.path = "INBOX";
  if (!pool.folder_state_blocking("w", inbox)) std::abort();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_fetch = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const std::size_t n_flags = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50000;
  const auto& s = vyr::testing::dovecot();

  auto t0 = Clock::now();
  std::size_t bytes = fill_mailbox(s, "user01", n_fetch, false);
  warm_up(s, "user01");
  std::printf("setup: %zu messages (%.1f MB) in %.1f s\n", n_fetch, bytes / 1e6, seconds_since(t0));

  // --- ours ---
  std::vector<double> ours;
  for (int run = 0; run < 3; ++run) {
    ImapPool pool;
    auto start = Clock::now();
    if (!pool.login_password(account("b", s.full.imaps), "user01", vyr::testing::password_of("user01"))) std::abort();
    FolderRecord inbox;
    inbox.account_id = "b";
    inbox.path = "INBOX";
    auto st = pool.folder_state_blocking("b", inbox);
    std::size_t got = 0, got_bytes = 0;
    for (std::uint32_t first = 1; first <= st->second; first += 500) {
      auto batch = pool.fetch_messages_blocking("b", inbox, first, std::min<std::uint32_t>(first + 499, st->second));
      if (!batch) std::abort();
      got += batch->size();
      for (const auto& m : *batch) got_bytes += m.raw.size();
    }
    ours.push_back(seconds_since(start));
    if (got != n_fetch) std::fprintf(stderr, "fetched %zu of %zu\n", got, n_fetch);
  }

  // --- mbsync on the same mailbox ---
  std::vector<double> peer;
  std::string work = s.root + "/mbsync";
  for (int run = 0; run < 3; ++run) {
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work + "/maildir");
    std::ofstream(work + "/pass") << vyr::testing::password_of("user01");
    std::ofstream conf(work + "/mbsyncrc");
    conf << "FSync no\n\nIMAPAccount bench\nHost localhost\nPort " << s.full.imaps << "\nUser user01\nPassCmd \"cat " << work
         << "/pass\"\nSSLType IMAPS\nCertificateFile " << s.ca_file << "\n\n"
         << "IMAPStore remote\nAccount bench\n\nMaildirStore local\nPath " << work << "/maildir/\nInbox " << work
         << "/maildir/INBOX\n\nChannel bench\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync Pull\n"
         << "SyncState *\n";
    conf.close();
    auto start = Clock::now();
    std::string cmd = "mbsync -q -c " + work + "/mbsyncrc bench > " + work + "/out 2>&1";
    int rc = std::system(cmd.c_str());
    peer.push_back(seconds_since(start));
    if (rc != 0) {
      std::ifstream out(work + "/out");
      std::string text((std::istreambuf_iterator<char>(out)), {});
      std::fprintf(stderr, "mbsync failed (rc %d): %s\n", rc, text.c_str());
    }
  }
  double o = median(ours), p = median(peer);
  std::printf("fetch %zu messages (%.1f MB): ours %.2f s (%.0f msg/s, %.1f MB/s); mbsync %.2f s (%.0f msg/s, %.1f MB/s); "
              "ratio mbsync/ours %.2f\n",
              n_fetch, bytes / 1e6, o, n_fetch / o, bytes / 1e6 / o, p, n_fetch / p, bytes / 1e6 / p, p / o);

  // --- flag refresh ---
  t0 = Clock::now();
  fill_mailbox(s, "user02", n_flags, true);
  warm_up(s, "user02");
  std::printf("setup: %zu small messages in %.1f s\n", n_flags, seconds_since(t0));
  std::vector<double> refresh;
  for (int run = 0; run < 3; ++run) {
    ImapPool pool;
    if (!pool.login_password(account("f", s.full.imaps), "user02", vyr::testing::password_of("user02"))) std::abort();
    FolderRecord inbox;
    inbox.account_id = "f";
    inbox.path = "INBOX";
    auto st = pool.folder_state_blocking("f", inbox);
    inbox.uid_validity = st->first;
    auto start = Clock::now();
    std::size_t seen = 0;
    std::vector<std::uint32_t> chunk;
    for (std::uint32_t uid = 1; uid <= st->second; ++uid) {
      chunk.push_back(uid);
      if (chunk.size() == 128 || uid == st->second) {
        auto flags = pool.fetch_flags_blocking("f", inbox, chunk);
        if (!flags) std::abort();
        seen += flags->size();
        chunk.clear();
      }
    }
    refresh.push_back(seconds_since(start));
    if (seen != n_flags) std::fprintf(stderr, "refreshed %zu of %zu\n", seen, n_flags);
  }
  std::printf("flag refresh of %zu messages in chunks of 128: %.2f s\n", n_flags, median(refresh));
  return 0;
}
