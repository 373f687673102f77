// Store benchmark on a generated realistic mailbox: folder listing (at random offsets), unread
// page, folder counts, full-text search (side by side with notmuch on the same text), filter
// search, contact statistics and ingest throughput.
//
//   bench_store [--messages N] [--dir PATH] [--notmuch] [--iterations N]
//
// The generated store is kept in --dir (default /tmp/vyr-store-bench) and reused when it already
// holds the requested number of messages.
//
// The search comparison with notmuch is made fair this way:
// - the same message text (headers and body) is indexed by both; both are warm (each query is run
//   once before timing);
// - queries are interleaved: every repetition runs each query on our store, then on notmuch's
//   engine, so machine load falls on both alike;
// - notmuch is measured twice, labelled: its engine in this process (libnotmuch, the database
//   opened once, the first 50 messages newest first with their subject and sender read), and its
//   command line as its users run it (`notmuch search --output=messages --limit=50`, one process
//   per query, so its start-up is included);
// - notmuch is set up as a user who reads CJK mail would set it up: its indexer (Xapian) splits CJK
//   text into n-grams only when XAPIAN_CJK_NGRAM is set (notmuch's configuration has no key for it),
//   so the variable is set for the indexing and for every query;
// - the hits of both sides are printed beside the times (returned, at most 50, and notmuch's total).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/common/bench_support.hpp"
#include "bench/common/notmuch_engine.hpp"
#include "bench/storage/generated_mail.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/contact_stats.hpp"
#include "libs/mail-core/storage/envelopes.hpp"
#include "libs/mail-core/storage/filter_search.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/fts_search.hpp"
#include "libs/mail-core/storage/messages.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "libs/mail-core/storage/vectors.hpp"

namespace fs = std::filesystem;
using namespace vyr;
using namespace vyr::store;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::uint32_t messages = 200000;
  std::string dir = "/tmp/vyr-store-bench";
  bool notmuch = false;
  bool notmuch_only = false;
  bool quick = false;  // listing and search only
  bool aggregates_only = false;  // filter search and statistics only
  int iterations = 200;
};

using bench::must;

using namespace vyr::bench::mail;

// ---- timing ----

struct Stats {
  double p50_ms, p99_ms;
};

Stats measure(int iterations, const std::function<void(int)>& fn) {
  fn(0);  // warm the cache
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    auto t = Clock::now();
    fn(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  return {bench::sorted_quantile(ms, 0.5), bench::sorted_quantile(ms, 0.99)};
}

Stats stats_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {bench::sorted_quantile(ms, 0.5), bench::sorted_quantile(ms, 0.99)};
}

void report(const char* name, Stats s) { std::printf("%-48s p50 %9.3f ms   p99 %9.3f ms\n", name, s.p50_ms, s.p99_ms); }

struct Q {
  const char* name;
  std::string text;
  std::string notmuch;
};

std::vector<Q> search_queries(const Corpus& corpus) {
  // Our terms are prefixes (the search box matches as the user types); notmuch is asked both with
  // exact terms and with the same prefix terms.
  std::string sixteen, sixteen_nm, sixteen_nm_prefix;
  for (int i = 0; i < 16; ++i) {
    sixteen += corpus.words[static_cast<std::size_t>(i)] + " ";
    sixteen_nm += (i ? " AND " : "") + corpus.words[static_cast<std::size_t>(i)];
    sixteen_nm_prefix += (i ? " AND " : "") + corpus.words[static_cast<std::size_t>(i)] + "*";
  }
  std::string cjk_phrase = corpus.cjk_chars[0] + corpus.cjk_chars[1];
  // A word of middling frequency for the prefix query (the most frequent words match most mail).
  std::string mid = corpus.words[400].substr(0, 5);
  return {
      {"fts latin prefix (frequent)", corpus.words[3].substr(0, 5), corpus.words[3].substr(0, 5) + "*"},
      {"fts latin prefix (middling)", mid, mid + "*"},
      {"fts cjk phrase", cjk_phrase, "\"" + cjk_phrase + "\""},
      {"fts 16 terms", sixteen, sixteen_nm},
      {"fts 16 terms (notmuch also by prefix)", sixteen, sixteen_nm_prefix},
      {"fts no hit", "zzqqxxyy", "zzqqxxyy"},
  };
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--messages" && i + 1 < argc) o.messages = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    else if (a == "--dir" && i + 1 < argc) o.dir = argv[++i];
    else if (a == "--iterations" && i + 1 < argc) o.iterations = std::stoi(argv[++i]);
    else if (a == "--notmuch") o.notmuch = true;
    else if (a == "--notmuch-only") o.notmuch = o.notmuch_only = true;
    else if (a == "--quick") o.quick = true;
    else if (a == "--aggregates") o.aggregates_only = true;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // notmuch's indexer splits CJK text into n-grams only with this set (at indexing and at query).
  ::setenv("XAPIAN_CJK_NGRAM", "1", 1);
  fs::create_directories(o.dir);
  std::string path = o.dir + "/vyr-mail.db";
  Corpus corpus = make_corpus();
  if (o.notmuch_only) {
    // notmuch alone on the same corpus and queries (for running beside a store measurement).
    auto qs = search_queries(corpus);
    std::string config = prepare_notmuch(o.messages, o.dir, corpus);
    int n = std::max(20, o.iterations / 10);
    for (const auto& q : qs) {
      Stats s = measure(n, [&](int) { bench::run_peer({"notmuch", "search", "--output=messages", "--limit=50", q.notmuch}, config); });
      char name[96];
      std::snprintf(name, sizeof name, "notmuch search: %s", q.name);
      report(name, s);
    }
    return 0;
  }
  {
    bool ok = false;
    if (fs::exists(path)) {
      Connection db = must(open_store(path), "open_store");
      ok = must(count_messages(db), "count") == static_cast<std::int64_t>(o.messages);
    }
    if (!ok) build_store(o.messages, path, corpus);
  }
  Connection db = must(open_store(path), "open_store");
  std::printf("store: %u messages, file %.1f MB\n", o.messages, static_cast<double>(fs::file_size(path)) / 1e6);

  if (o.aggregates_only) {
    MessageSearchFilter pdf;
    pdf.attachment_kinds = {AttachmentKind::Pdf};
    pdf.from_terms = {"sender1"};
    report("search_messages from + pdf", measure(std::max(10, o.iterations / 10), [&](int) {
      must(search_messages(db, std::nullopt, pdf, 50), "search");
    }));
    report("sender_stats (100k folder)", measure(std::max(10, o.iterations / 10), [&](int) {
      must(sender_stats(db, "big"), "sender_stats");
    }));
    report("contact_stats limit 50", measure(std::max(10, o.iterations / 10), [&](int) {
      must(contact_stats(db, "acc1", 50), "contact_stats");
    }));
    return 0;
  }

  // Folder listing, unread page, counts.
  report("list_folder_envelopes limit 100 offset 0", measure(o.iterations, [&](int) {
    must(list_folder_envelopes(db, "big", 100, 0), "list");
  }));
  report("list_folder_envelopes limit 100 offset 5000", measure(o.iterations, [&](int) {
    must(list_folder_envelopes(db, "big", 100, 5000), "list");
  }));
  {
    // mail_list's page at random offsets anywhere in the folder (the same offsets on every run).
    const auto live = must(count_live_messages(db, "big"), "count_live");
    std::mt19937_64 rng(11);
    std::vector<std::int64_t> offsets;
    for (int i = 0; i <= o.iterations; ++i)
      offsets.push_back(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(std::max<std::int64_t>(1, live - 100))));
    std::size_t rows = 0;
    Stats s = measure(o.iterations, [&](int i) {
      rows += must(list_folder_envelopes(db, "big", 100, offsets[static_cast<std::size_t>(i)]), "list").size();
    });
    char name[96];
    std::snprintf(name, sizeof name, "list_folder_envelopes limit 100, random offset of %lld", static_cast<long long>(live));
    report(name, s);
    // The same offsets with nothing remembered (as right after a change, or inside a transaction).
    std::vector<double> cold;
    for (int i = 0; i < std::min(o.iterations, 200); ++i) {
      must(execute_batch(db, "BEGIN"), "begin");
      auto t = Clock::now();
      rows += must(list_folder_envelopes(db, "big", 100, offsets[static_cast<std::size_t>(i)]), "list").size();
      cold.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      must(execute_batch(db, "COMMIT"), "commit");
    }
    report("  same, nothing remembered (walk from the top)", stats_of(cold));
    if (rows == 0) std::printf("  (no rows listed)\n");
  }
  report("unread_page", measure(o.iterations, [&](int) { must(unread_page(db, "big"), "unread_page"); }));
  report("count_unread + count_live_messages", measure(o.iterations, [&](int) {
    must(count_unread(db, "big"), "count_unread");
    must(count_live_messages(db, "big"), "count_live");
  }));
  report("load_folders", measure(o.iterations, [&](int) { must(load_folders(db, "acc1"), "load_folders"); }));

  // Full-text search through fts_search + get_envelopes, interleaved with notmuch (see the top).
  std::vector<Q> queries = search_queries(corpus);
  auto ours_once = [&](const Q& q) {
    auto found = must(fts_search(db, *fts_match_query(q.text), 50), "fts_search");
    std::vector<std::string> ids;
    for (auto& h : found) ids.push_back(std::move(h.message_id));
    return must(get_envelopes(db, ids), "get_envelopes").size();
  };
  std::string config;
  if (o.notmuch) config = prepare_notmuch(o.messages, o.dir, corpus);
#ifdef VYR_HAVE_LIBNOTMUCH
  std::optional<bench::NotmuchEngine> engine;
  if (o.notmuch) engine.emplace(config);
#endif
  const std::size_t nq = queries.size();
  std::vector<std::vector<double>> ours_ms(nq), engine_ms(nq), cli_ms(nq);
  std::vector<std::size_t> ours_hits(nq), engine_hits(nq), cli_hits(nq);
  auto timed = [](auto&& fn) {
    auto t = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  const int cli_every = 10;  // the command line costs a process per query: run it every 10th round
  for (int round = -1; round < o.iterations; ++round) {  // round -1 warms both sides
    for (std::size_t i = 0; i < nq; ++i) {
      const Q& q = queries[i];
      double t = timed([&] { ours_hits[i] = ours_once(q); });
      if (round >= 0) ours_ms[i].push_back(t);
#ifdef VYR_HAVE_LIBNOTMUCH
      if (engine) {
        t = timed([&] { engine_hits[i] = engine->search(q.notmuch, 50); });
        if (round >= 0) engine_ms[i].push_back(t);
      }
#endif
      if (o.notmuch && round % cli_every == 0) {
        std::string out;
        t = timed([&] { out = bench::run_peer({"notmuch", "search", "--output=messages", "--limit=50", q.notmuch}, config); });
        cli_hits[i] = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
        if (round >= 0) cli_ms[i].push_back(t);
      }
    }
  }
  for (std::size_t i = 0; i < nq; ++i) {
    Stats ours = stats_of(ours_ms[i]);
    char name[128];
    std::snprintf(name, sizeof name, "%s (ours, %zu hits)", queries[i].name, ours_hits[i]);
    report(name, ours);
#ifdef VYR_HAVE_LIBNOTMUCH
    if (engine) {
      Stats e = stats_of(engine_ms[i]);
      std::snprintf(name, sizeof name, "  notmuch engine in process (%zu of %u hits)", engine_hits[i],
                    engine->count(queries[i].notmuch));
      report(name, e);
      std::printf("  %-46s %.2f (above 1: ours faster)\n", "ratio p50 notmuch engine / ours", e.p50_ms / ours.p50_ms);
    }
#endif
    if (o.notmuch) {
      Stats c = stats_of(cli_ms[i]);
      std::snprintf(name, sizeof name, "  notmuch search command (%zu hits)", cli_hits[i]);
      report(name, c);
      std::printf("  %-46s %.2f\n", "ratio p50 notmuch command / ours", c.p50_ms / ours.p50_ms);
    }
  }

  if (o.quick) return 0;
  // Filter search and contact statistics over the whole store.
  MessageSearchFilter text;
  text.text_terms = {corpus.words[10]};
  // An account's word search answers from an in-memory copy of the envelopes, built on the call
  // after the first one that meets the store unchanged: warm it before timing.
  must(search_messages(db, std::string("acc1"), text, 50), "search");
  report("search_messages text word", measure(std::max(10, o.iterations / 10), [&](int) {
    must(search_messages(db, std::string("acc1"), text, 50), "search");
  }));
  MessageSearchFilter pdf;
  pdf.attachment_kinds = {AttachmentKind::Pdf};
  pdf.from_terms = {"sender1"};
  report("search_messages from + pdf", measure(std::max(10, o.iterations / 10), [&](int) {
    must(search_messages(db, std::nullopt, pdf, 50), "search");
  }));
  report("sender_stats (100k folder)", measure(std::max(10, o.iterations / 10), [&](int) {
    must(sender_stats(db, "big"), "sender_stats");
  }));
  report("contact_stats limit 50", measure(std::max(10, o.iterations / 10), [&](int) {
    must(contact_stats(db, "acc1", 50), "contact_stats");
  }));

  // Ingest: messages stored the way the sync pass stores them (one transaction per download batch
  // of 100), beside statement-by-statement commits on a smaller count.
  {
    std::string ipath = o.dir + "/ingest.db";
    for (int mode = 0; mode < 2; ++mode) {
      Connection idb = fresh_store(ipath);
      std::mt19937_64 rng(99);
      std::vector<GenMessage> batch;
      const std::uint32_t kIngest = mode == 0 ? 2000 : 10000;
      for (std::uint32_t n = 0; n < kIngest; ++n) batch.push_back(generate(corpus, rng, n, "big", n + 1));
      auto t = Clock::now();
      if (mode == 1) must(execute_batch(idb, "BEGIN"), "begin");
      for (std::uint32_t n = 0; n < kIngest; ++n) {
        must(message_exists(idb, "acc1", "big", batch[n].row.uid), "exists");
        write_message(idb, batch[n]);
        if (mode == 1 && n % 100 == 99) must(execute_batch(idb, "COMMIT; BEGIN"), "commit");
      }
      if (mode == 1) must(execute_batch(idb, "COMMIT"), "commit");
      double s = std::chrono::duration<double>(Clock::now() - t).count();
      std::printf("ingest %u messages (%s): %.0f messages/s\n", kIngest,
                  mode == 0 ? "statement by statement" : "one transaction per 100, as the sync pass", kIngest / s);
    }
    fs::remove(ipath);
    fs::remove(ipath + "-wal");
    fs::remove(ipath + "-shm");
  }
  return 0;
}
