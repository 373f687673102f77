// IMAP throughput against a local Dovecot:
//  1. 10,000 messages of 2 KB to 200 KB fetched with fetch_messages in windows of UIDs, and the
//     same mailbox pulled by mbsync (isync) into a maildir, in the same run. Fair by: the same
//     mailbox and server, runs alternating between the two clients, both writing every message to
//     a file of its own while the download goes on (ours fetches the next window on a second
//     thread while the last one is written, as the sync pass stores a batch while the next one
//     downloads, with the FETCH of the window after it sent ahead; each window is dropped once
//     written: at most two windows are held, a window being 100 UIDs by default), messages and
//     bytes of both printed, and the peak memory of each: ours above what this process held before
//     the fetch, mbsync's of its own process (under /usr/bin/time). The mailbox's files are named
//     as Dovecot's own delivery names them, with the size and virtual size (",S=...,W=..."):
//     without them this Dovecot rescanned the whole maildir in every session on the first message
//     opened (0.3 to 0.8 s of the server's time in each run of either client);
//  2. a flag refresh of a 50,000-message folder in chunks of 128 UIDs, as the sync pass does it.
// Prints medians of three runs. Usage: imap_fetch_bench [messages] [flag-folder-size] [uids-per-fetch]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/common/bench_support.hpp"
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
    // The messages end lines with CR LF, so the virtual size is the size.
    std::snprintf(name, sizeof name, "/%zu.M%zuP1.bench,S=%zu,W=%zu:2,S", 1700000000 + i, i, m.size(), m.size());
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

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
double rss_mb(const char* key) {  // "VmHWM:" (peak since the reset) or "VmRSS:"
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  return 0;
}

// Messages and bytes in a maildir folder tree.
std::pair<std::size_t, std::size_t> maildir_count(const std::string& dir) {
  std::size_t n = 0, bytes = 0;
  if (!std::filesystem::exists(dir)) return {0, 0};
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto parent = e.path().parent_path().filename();
    if (parent != "cur" && parent != "new") continue;
    ++n;
    bytes += e.file_size();
  }
  return {n, bytes};
}

// Downloads UIDs 1..highest in windows of `window` UIDs and writes each message to a file of its
// own in `dir`: a second thread fetches the next window while this one writes the last, and starts
// a window only once the writer has taken the one before (at most two windows held at a time).
// Messages and bytes fetched.
std::pair<std::size_t, std::size_t> fetch_to_files(ImapPool& pool, const FolderRecord& folder, std::uint32_t highest,
                                                   std::uint32_t window, const std::string& dir) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::vector<FetchedMessage>> ready;
  bool done = false;
  std::thread fetcher([&] {
    auto last_of = [&](std::uint64_t first) {
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(first + window - 1, highest));
    };
    for (std::uint64_t first = 1; first <= highest; first += window) {
      {
        // The writer has taken the last window: this one and that one are all that is held.
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !ready; });
      }
      const std::uint64_t next = first + window;
      // The next window's FETCH goes out before this one's answer is read (the last one alone).
      auto batch = next <= highest
                       ? pool.fetch_messages_ahead_blocking(folder.account_id, folder, static_cast<std::uint32_t>(first),
                                                            last_of(first), static_cast<std::uint32_t>(next),
                                                            last_of(next))
                       : pool.fetch_messages_blocking(folder.account_id, folder, static_cast<std::uint32_t>(first),
                                                      last_of(first));
      if (!batch) {
        std::fprintf(stderr, "fetch failed: %s\n", batch.error().to_string().c_str());
        std::abort();
      }
      std::lock_guard lk(mu);
      ready = std::move(*batch);
      cv.notify_all();
    }
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  });
  std::size_t got = 0, got_bytes = 0;
  for (;;) {
    std::vector<FetchedMessage> batch;
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return ready || done; });
      if (!ready) break;
      batch = std::move(*ready);
      ready.reset();
      cv.notify_all();
    }
    got += batch.size();
    for (const auto& m : batch) {
      got_bytes += m.raw.size();
      std::ofstream(dir + "/" + std::to_string(m.uid) + ".bench:2,S", std::ios::binary) << m.raw;
    }
  }
  fetcher.join();
  return {got, got_bytes};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n_fetch = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const std::size_t n_flags = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50000;
  // UIDs per fetch_messages call: the sync pass's download window.
  const std::uint32_t batch_uids = argc > 3 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 100;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto& s = vyr::testing::dovecot();

  auto t0 = Clock::now();
  std::size_t bytes = fill_mailbox(s, "user01", n_fetch, false);
  warm_up(s, "user01");
  std::printf("setup: %zu messages (%.1f MB) in %.1f s\n", n_fetch, bytes / 1e6, seconds_since(t0));

  // Runs alternate between the two clients so that neither gains from the other's warm caches.
  std::vector<double> ours, peer, ours_peak, peer_peak;
  std::size_t ours_msgs = 0, ours_bytes = 0, peer_msgs = 0, peer_bytes = 0;
  std::string work = s.root + "/mbsync";
  std::string ours_dir = s.root + "/ours-maildir/cur";
  for (int run = 0; run < 3; ++run) {
    {
      std::filesystem::remove_all(ours_dir);
      std::filesystem::create_directories(ours_dir);
      const double before = rss_mb("VmRSS:");
      reset_peak_rss();
      ImapPool pool;
      auto start = Clock::now();
      if (!pool.login_password(account("b", s.full.imaps), "user01", vyr::testing::password_of("user01"))) std::abort();
      FolderRecord inbox;
      inbox.account_id = "b";
      inbox.path = "INBOX";
      auto st = pool.folder_state_blocking("b", inbox);
      if (!st) std::abort();
      auto [got, got_bytes] = fetch_to_files(pool, inbox, st->second, batch_uids, ours_dir);
      (void)got_bytes;
      ours.push_back(seconds_since(start));
      ours_peak.push_back(rss_mb("VmHWM:") - before);
      std::tie(ours_msgs, ours_bytes) = maildir_count(ours_dir);
      if (got != n_fetch) std::fprintf(stderr, "fetched %zu of %zu\n", got, n_fetch);
    }
    {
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
      auto m = bench::run_measured({"mbsync", "-q", "-c", work + "/mbsyncrc", "bench"}, work);
      peer.push_back(m.ms / 1000.0);
      peer_peak.push_back(static_cast<double>(m.peak_kib) / 1024.0);
      std::tie(peer_msgs, peer_bytes) = maildir_count(work + "/maildir");
    }
    std::printf("run %d: ours %.2f s, mbsync %.2f s\n", run + 1, ours.back(), peer.back());
  }
  double o = median(ours), p = median(peer);
  std::printf("fetch %zu messages (%.1f MB, %u UIDs per call): ours %.2f s (%.0f msg/s, %.1f MB/s); mbsync %.2f s (%.0f msg/s, %.1f MB/s); "
              "ours/mbsync %.2f\n",
              n_fetch, bytes / 1e6, batch_uids, o, n_fetch / o, bytes / 1e6 / o, p, n_fetch / p, bytes / 1e6 / p, o / p);
  std::printf("  written: ours %zu messages, %.1f MB; mbsync %zu messages, %.1f MB (runs alternate)\n", ours_msgs,
              ours_bytes / 1e6, peer_msgs, peer_bytes / 1e6);
  std::printf("  peak memory: ours %.1f MB above the process before the fetch; mbsync %.1f MB (its own process)\n",
              median(ours_peak), median(peer_peak));
  std::filesystem::remove_all(s.root + "/ours-maildir");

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
