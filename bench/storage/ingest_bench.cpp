// Ingest rate into an empty store and into a large one, the way the sync pass stores downloaded
// mail: messages parsed beforehand (off the store), then stored in groups of 25 per transaction
// (one existence check for the group; row, recipients, attachments and full-text row for each
// message; the folder's last seen uid and counters, counted from the rows by the first and last
// group), the automatic WAL checkpoint off and a passive checkpoint after every batch of 100, run on
// a thread of its own while the next batch is stored (waited for before every fourth batch).
//
//   bench_ingest [--messages N] [--ingest K] [--rounds R] [--dir PATH] [--only empty|large]
//                [--count-every-group]
//
// --count-every-group counts the folder's rows after every group, as the sync pass did before it
// kept the counters by the inserted rows (for a side-by-side figure).
//
// The large store (N messages, half of them in the inbox, ids made as the sync pass makes them) is
// generated once into --dir and copied afresh before every round (the copy flushed to the disk
// before the clock starts). Removing the K messages again instead would leave their pages on the
// store's free list, scattered through the file, and the next round's writes would land there: a
// store that grew by sync holds only a few hundred free pages (those of the index's merges).
// Rounds alternate between the empty and the large store so that machine load falls on both alike.
// Each round prints the load average and the CPU seconds (user + system) each side took: on a
// shared machine the waits for the disk vary from round to round, the CPU time much less. It also
// prints the pages the store connection read from the file (page cache misses) and wrote. The
// last line gives the medians over the rounds.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/sync/ingest.hpp"
#include "app/sync/sync_pass.hpp"
#include "bench/common/bench_support.hpp"
#include "bench/storage/generated_mail.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/messages.hpp"
#include "libs/mail-core/storage/vectors.hpp"

namespace fs = std::filesystem;
using namespace vyr;
using namespace vyr::store;
using namespace vyr::bench::mail;
using bench::must;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<sync::PreparedMessage> prepare(const Corpus& c, std::uint32_t count, std::uint32_t first_uid) {
  std::mt19937_64 rng(7);
  std::vector<sync::PreparedMessage> out;
  out.reserve(count);
  for (std::uint32_t n = 0; n < count; ++n) {
    GenMessage g = generate(c, rng, 1000000 + n, "big", first_uid + n);
    imap::FetchedMessage f;
    f.uid = g.row.uid;
    f.flags.seen = g.row.seen;
    f.raw.assign(g.row.raw.begin(), g.row.raw.end());
    // New mail is newer than the stored mail (the generated dates cycle over five years): one
    // minute apart, after every stored date, written as a mail header writes a date (the parser
    // leaves the row's date empty for the generator's ISO form).
    char date[48];
    std::snprintf(date, sizeof date, "%02u Jan 2030 %02u:%02u:00 +0000", 1 + n / 1440, (n / 60) % 24, n % 60);
    const auto at = f.raw.find("\r\nDate: ");
    if (at != std::string::npos) f.raw.replace(at + 8, f.raw.find("\r\n", at + 8) - (at + 8), date);
    out.push_back(sync::prepare_message(std::move(f)));
    if (!out.back().message.date) {
      std::fprintf(stderr, "generated message %u has no date\n", n);
      std::exit(1);
    }
  }
  return out;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Rate {
  double per_second = 0;
  double cpu_seconds = 0;
  int pages_read = 0, pages_written = 0;
};

// The sync pass's checkpoint aside: a passive checkpoint on a thread of its own, one at a time.
class CheckpointAside {
 public:
  explicit CheckpointAside(std::string path) : path_(std::move(path)) {}
  ~CheckpointAside() { finish(); }
  void start() {
    finish();
    thread_ = std::thread([path = path_] { checkpoint_wal_passive(path); });
  }
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string path_;
  std::thread thread_;
};

// Stores `batch` into folder "big" as the sync pass does: messages per second and CPU seconds.
Rate ingest(Connection& db, const std::string& path, const std::vector<sync::PreparedMessage>& batch,
            bool count_every_group) {
  must(set_wal_autocheckpoint(db, 0) ? MailResult<void>{} : std::unexpected(MailError::Storage("wal")), "autocheckpoint");
  (void)set_page_cache_kib(db, kBulkWritePageCacheKib);
  sync::FolderCounter counts;
  int unused = 0, high = 0;
  (void)sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_MISS, &unused, &high, 1);
  (void)sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_WRITE, &unused, &high, 1);
  const double cpu = cpu_seconds();
  auto t = Clock::now();
  CheckpointAside checkpoint(path);
  for (std::size_t b = 0; b < batch.size(); b += sync::kDownloadBatch) {
    const std::size_t b_end = std::min(batch.size(), b + sync::kDownloadBatch);
    if ((b / sync::kDownloadBatch) % sync::kCheckpointCatchUpBatches == 0) checkpoint.finish();
    for (std::size_t g = b; g < b_end; g += sync::kStoreGroup) {
      const std::size_t g_end = std::min(b_end, g + sync::kStoreGroup);
      auto tx = must(Transaction::begin(db), "begin");
      auto outs = must(sync::store_prepared_group(db, "acc1", "big", std::span(batch).subspan(g, g_end - g)), "store");
      for (std::size_t i = g; i < g_end; ++i) counts.stored(batch[i].fetched.flags, outs[i - g].inserted);
      must(set_last_seen_uid(db, "big", batch[g_end - 1].fetched.uid), "last seen uid");
      must(counts.write(db, "big", count_every_group || g_end == batch.size()), "counters");
      must(commit_tx(tx), "commit");
    }
    checkpoint.start();
  }
  checkpoint.finish();
  double s = std::chrono::duration<double>(Clock::now() - t).count();
  const double used = cpu_seconds() - cpu;
  Rate rate{static_cast<double>(batch.size()) / s, used};
  (void)sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_MISS, &rate.pages_read, &high, 0);
  (void)sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_WRITE, &rate.pages_written, &high, 0);
  (void)set_wal_autocheckpoint(db, 1000);
  (void)set_page_cache_kib(db, kStorePageCacheKib);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t messages = 200000, count = 5000;
  int rounds = 2;
  bool count_every_group = false;
  std::string dir = "/tmp/vyr-ingest-bench", only;  // only: one side (for profiling)
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--messages" && i + 1 < argc) messages = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    else if (a == "--ingest" && i + 1 < argc) count = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    else if (a == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--count-every-group") count_every_group = true;
  }
  fs::create_directories(dir);
  Corpus corpus = make_corpus();
  const std::string pristine = dir + "/large-pristine.db", large = dir + "/large.db", empty = dir + "/empty.db";
  {
    bool ok = false;
    if (fs::exists(pristine)) {
      Connection db = must(open_store(pristine), "open_store");
      ok = must(count_messages(db), "count") == static_cast<std::int64_t>(messages);
    }
    if (!ok) build_store(messages, pristine, corpus, /*lean=*/true, /*sync_ids=*/true);
  }
  // A fresh copy of the generated store, on the disk before the clock starts.
  auto restore_large = [&] {
    for (const auto& p : {large, large + "-wal", large + "-shm"}) fs::remove(p);
    fs::copy_file(pristine, large);
    int fd = ::open(large.c_str(), O_RDONLY);
    if (fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
  };
  // Uids above the inbox's: the folder "big" holds the even-numbered half of the store.
  const std::uint32_t first_uid = (messages + 1) / 2 + 1;
  auto batch = prepare(corpus, count, first_uid);
  std::printf("ingest of %u messages, groups of %zu, batches of %u\n", count, sync::kStoreGroup, sync::kDownloadBatch);
  std::vector<double> ratios, empty_rates, large_rates;
  for (int r = 0; r < rounds; ++r) {
    const std::string load = load_average();
    Rate e, l;
    if (only != "large") {
      Connection db = fresh_store(empty);
      e = ingest(db, empty, batch, count_every_group);
    }
    if (only != "empty") {
      restore_large();
      Connection db = must(open_store(large), "open_store");
      l = ingest(db, large, batch, count_every_group);
    }
    std::printf("round %d: empty store %.0f msg/s, %u-message store %.0f msg/s (%.0f %%); CPU %.2f / %.2f s; "
                "pages read %d / %d, written %d / %d; load %s\n",
                r + 1, e.per_second, messages, l.per_second, 100.0 * l.per_second / e.per_second, e.cpu_seconds,
                l.cpu_seconds, e.pages_read, l.pages_read, e.pages_written, l.pages_written, load.c_str());
    empty_rates.push_back(e.per_second);
    large_rates.push_back(l.per_second);
    if (e.per_second > 0 && l.per_second > 0) ratios.push_back(100.0 * l.per_second / e.per_second);
  }
  std::printf("median of %d rounds: empty store %.0f msg/s, %u-message store %.0f msg/s, ratio %.0f %%\n", rounds,
              median(empty_rates), messages, median(large_rates), median(ratios));
  for (const auto& p : {empty, empty + "-wal", empty + "-shm", large, large + "-wal", large + "-shm"}) fs::remove(p);
  return 0;
}
