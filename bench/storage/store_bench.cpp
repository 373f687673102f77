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

// ---- corpus ----

const char* kCjk =
    "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法"
    "所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政"
    "四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最"
    "立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根"
    "论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极交受联"
    "什认六共权收证改清美再采转更单风切打白教速花带安场身车例真务具万每目至达走积示议声报斗完类八离华名确才科张信马节话米整"
    "空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办青"
    "省列习响约支般史感劳便团往酸历市克何除消构府称太准精值号率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专"
    "项目进度会议报告客户合同预算付款发票邮件附件确认安排时间地点";

struct Corpus {
  std::vector<std::string> words;
  std::vector<std::u32string> cjk;
  std::vector<std::string> cjk_chars;
  std::vector<std::string> senders;
  std::string filler;
};

Corpus make_corpus() {
  Corpus c;
  std::mt19937_64 rng(7);
  const char* syll[] = {"pro", "ject", "re", "port", "in", "voice", "meet", "ing", "sta", "tus", "up", "date", "plan",
                        "ner", "bud", "get", "cus", "tom", "er", "con", "tract", "de", "liv", "ery", "re", "view",
                        "sched", "ule", "mar", "ket", "sale", "team", "ac", "count", "ship", "ment", "or", "der"};
  for (int i = 0; i < 6000; ++i) {
    std::string w;
    int n = 2 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) w += syll[rng() % std::size(syll)];
    c.words.push_back(w);
  }
  // Split the CJK text into characters (3 bytes each in UTF-8 here).
  std::string all = kCjk;
  for (std::size_t i = 0; i + 3 <= all.size(); i += 3) c.cjk_chars.push_back(all.substr(i, 3));
  for (int i = 0; i < 2000; ++i) c.senders.push_back("sender" + std::to_string(i) + "@corp" + std::to_string(i % 97) + ".com");
  c.filler.resize(2 * 1024 * 1024 + 4096);
  for (std::size_t i = 0; i < c.filler.size(); ++i) c.filler[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[rng() % 64];
  for (std::size_t i = 76; i < c.filler.size(); i += 78) c.filler[i] = '\n';
  return c;
}

struct GenMessage {
  NewMessage row;
  std::string to;
  std::string body;
};

// Size from 2 KB to 2 MB, mean about 40 KB (log-normal, clamped).
std::size_t raw_size(std::mt19937_64& rng) {
  std::lognormal_distribution<double> d(9.6, 1.2);
  double v = d(rng);
  return static_cast<std::size_t>(std::clamp(v, 2048.0, 2.0 * 1024 * 1024));
}

std::string words(const Corpus& c, std::mt19937_64& rng, int n) {
  std::string s;
  // Zipf-like: small indexes are much more frequent.
  for (int i = 0; i < n; ++i) {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    std::size_t idx = static_cast<std::size_t>(std::pow(u, 3.0) * c.words.size());
    if (i) s += ' ';
    s += c.words[std::min(idx, c.words.size() - 1)];
  }
  return s;
}

std::string cjk_text(const Corpus& c, std::mt19937_64& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    s += c.cjk_chars[static_cast<std::size_t>(std::pow(u, 2.0) * (c.cjk_chars.size() - 1))];
    if (i % 12 == 11) s += "，";
  }
  return s;
}

GenMessage generate(const Corpus& c, std::mt19937_64& rng, std::uint32_t n, const std::string& folder, std::uint32_t uid) {
  GenMessage g;
  bool cjk = rng() % 100 < 5;
  NewMessage& m = g.row;
  m.id = "m" + std::to_string(n);
  m.account_id = "acc1";
  m.folder_id = folder;
  m.uid = uid;
  m.message_id = "<" + std::to_string(n) + ".bench@example.com>";
  m.subject = cjk ? cjk_text(c, rng, 8) : words(c, rng, 3 + static_cast<int>(rng() % 6));
  double u = std::uniform_real_distribution<double>(0, 1)(rng);
  m.from_addr = c.senders[static_cast<std::size_t>(std::pow(u, 2.5) * (c.senders.size() - 1))];
  m.from_name = "Sender " + m.from_addr.substr(0, m.from_addr.find('@'));
  g.to = rng() % 10 == 0 ? c.senders[rng() % c.senders.size()] : "me@example.com";
  std::uint32_t day = n % 1825;
  char date[32];
  std::snprintf(date, sizeof date, "20%02u-%02u-%02uT%02u:%02u:00Z", 20 + day / 365, 1 + (day / 30) % 12, 1 + day % 28,
                static_cast<unsigned>(n % 24), static_cast<unsigned>(n % 60));
  m.date = date;
  m.seen = rng() % 100 >= 10;
  m.deleted = rng() % 100 == 0;
  g.body = cjk ? cjk_text(c, rng, 60 + static_cast<int>(rng() % 200)) : words(c, rng, 50 + static_cast<int>(rng() % 250));
  m.preview = g.body.substr(0, std::min<std::size_t>(g.body.size(), 200));
  while (!m.preview.empty() && (static_cast<unsigned char>(m.preview.back()) & 0xC0) == 0x80) m.preview.pop_back();
  if (!m.preview.empty() && static_cast<unsigned char>(m.preview.back()) >= 0xC0) m.preview.pop_back();
  std::string head = "Message-ID: " + *m.message_id + "\r\nFrom: " + m.from_name + " <" + m.from_addr + ">\r\nTo: " + g.to +
                     "\r\nSubject: " + m.subject + "\r\nDate: " + date + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                     g.body + "\r\n";
  std::size_t want = std::max(raw_size(rng), head.size());
  m.raw.assign(head.begin(), head.end());
  if (want > head.size()) m.raw.insert(m.raw.end(), c.filler.begin(), c.filler.begin() + static_cast<std::ptrdiff_t>(want - head.size()));
  m.size = static_cast<std::int64_t>(m.raw.size());
  m.has_attachments = want > 100 * 1024;
  return g;
}

// Folder of the n-th message: half in "big", the rest spread over nine folders.
std::string folder_of(std::uint32_t n) { return n % 2 == 0 ? "big" : "f" + std::to_string(n % 9); }

void write_message(Connection& db, const GenMessage& g) {
  must(insert_message(db, g.row), "insert_message");
  if (g.row.has_attachments) {
    static const char* kFiles[][2] = {{"report.pdf", "application/pdf"}, {"photo.JPG", "image/jpeg"},
                                      {"notes.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
                                      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
                                      {"bundle.zip", "application/zip"}};
    const auto& f = kFiles[std::hash<std::string>{}(g.row.id) % 5];
    must(delete_attachments(db, g.row.id), "delete_attachments");
    must(insert_attachment(db, {g.row.id + "-a", g.row.id, f[0], f[1], g.row.size / 2, {}, {}, false}), "attachment");
  }
  must(set_message_to_addr(db, g.row.id, g.to), "set_message_to_addr");
  must(index_message_fts(db, g.row.id, g.row.subject, g.row.from_addr, g.to, g.body, g.row.preview), "fts");
}

void build_store(const Options& o, const std::string& path, const Corpus& c) {
  fs::remove(path);
  fs::remove(path + "-wal");
  fs::remove(path + "-shm");
  Connection db = must(open_store(path), "open_store");
  must(execute_batch(db, "PRAGMA synchronous=OFF"), "pragma");
  AccountConfig a;
  a.id = "acc1";
  a.display_name = "Me";
  a.email = "me@example.com";
  a.imap_host = a.smtp_host = "localhost";
  must(upsert_account(db, a), "account");
  must(upsert_folder(db, "big", "acc1", "INBOX", "INBOX", SpecialUse::Inbox, 1, true), "folder");
  for (int i = 0; i < 9; ++i) {
    std::string id = "f" + std::to_string(i);
    must(upsert_folder(db, id, "acc1", id, id, i == 0 ? std::optional(SpecialUse::Sent) : std::nullopt, 1, true), "folder");
  }
  std::mt19937_64 rng(42);
  std::vector<std::uint32_t> next_uid(10, 1);
  auto t0 = Clock::now();
  must(execute_batch(db, "BEGIN"), "begin");
  for (std::uint32_t n = 0; n < o.messages; ++n) {
    std::string folder = folder_of(n);
    std::size_t fi = folder == "big" ? 9 : static_cast<std::size_t>(folder[1] - '0');
    write_message(db, generate(c, rng, n, folder, next_uid[fi]++));
    if (n % 5000 == 4999) {
      must(execute_batch(db, "COMMIT; BEGIN"), "commit");
      std::fprintf(stderr, "\r  generated %u messages", n + 1);
    }
  }
  must(execute_batch(db, "COMMIT"), "commit");
  must(recount_folder(db, "big"), "recount");
  std::fprintf(stderr, "\n  generated in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
}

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

// ---- notmuch side ----


std::string prepare_notmuch(const Options& o, const Corpus& c) {
  std::string root = o.dir + "/maildir";
  std::string config = o.dir + "/notmuch-config";
  std::string marker = o.dir + "/notmuch.ready.cjk-ngram." + std::to_string(o.messages);
  if (fs::exists(marker)) return config;
  fs::remove_all(root);
  fs::create_directories(root + "/cur");
  fs::create_directories(root + "/new");
  fs::create_directories(root + "/tmp");
  // The same message text as the store holds (headers and body), without the raw padding.
  std::mt19937_64 rng(42);
  std::vector<std::uint32_t> next_uid(10, 1);
  for (std::uint32_t n = 0; n < o.messages; ++n) {
    std::string folder = folder_of(n);
    std::size_t fi = folder == "big" ? 9 : static_cast<std::size_t>(folder[1] - '0');
    GenMessage g = generate(c, rng, n, folder, next_uid[fi]++);
    std::ofstream f(root + "/cur/" + std::to_string(n) + ".bench:2,S", std::ios::binary);
    f << "Message-ID: " << *g.row.message_id << "\r\nFrom: " << g.row.from_name << " <" << g.row.from_addr
      << ">\r\nTo: " << g.to << "\r\nSubject: " << g.row.subject << "\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
      << "Content-Type: text/plain; charset=utf-8\r\n\r\n" << g.body << "\r\n";
  }
  {
    std::ofstream cfg(config);
    cfg << "[database]\npath=" << root << "\n[user]\nname=Me\nprimary_email=me@example.com\n[new]\ntags=inbox\n"
        << "[search]\nexclude_tags=\n[maildir]\nsynchronize_flags=false\n";
  }
  auto t = Clock::now();
  bench::run_peer({"notmuch", "new", "--quiet"}, config);
  std::printf("notmuch new of %u files: %.1f s\n", o.messages, std::chrono::duration<double>(Clock::now() - t).count());
  std::ofstream(marker) << "ok";
  return config;
}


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
    std::string config = prepare_notmuch(o, corpus);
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
    if (!ok) build_store(o, path, corpus);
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
  if (o.notmuch) config = prepare_notmuch(o, corpus);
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
      fs::remove(ipath);
      fs::remove(ipath + "-wal");
      fs::remove(ipath + "-shm");
      Connection idb = must(open_store(ipath), "open_store");
      AccountConfig a;
      a.id = "acc1";
      a.display_name = "Me";
      a.email = "me@example.com";
      a.imap_host = a.smtp_host = "localhost";
      must(upsert_account(idb, a), "account");
      must(upsert_folder(idb, "big", "acc1", "INBOX", "INBOX", SpecialUse::Inbox, 1, true), "folder");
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
