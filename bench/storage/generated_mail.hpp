// The generated mailbox shared by the store benches: a word corpus (Zipf-like Latin words and CJK
// text), messages drawn from it, the store written the way the sync pass writes it, and notmuch's
// maildir and database of the same messages for the side-by-side comparisons.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/common/bench_support.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/fts_search.hpp"
#include "libs/mail-core/storage/messages.hpp"
#include "libs/mail-core/storage/schema.hpp"

namespace vyr::bench::mail {

using namespace vyr::store;
using bench::must;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The CJK source text. make_corpus splits it into 3-byte chunks, so each character here must take
// three bytes in UTF-8 for the chunks to be whole characters.
inline const char* kCjk =
    "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法"
    "所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然前外天政"
    "四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最"
    "立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根"
    "论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极交受联"
    "什认六共权收证改清美再采转更单风切打白教速花带安场身车例真务具万每目至达走积示议声报斗完类八离华名确才科张信马节话米整"
    "空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办青"
    "省列习响约支般史感劳便团往酸历市克何除消构府称太准精值号率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专"
    "项目进度会议报告客户合同预算付款发票邮件附件确认安排时间地点";

// Everything the generator draws from: pseudo-words, single CJK characters, sender addresses, and
// a block of base64-alphabet padding that raw messages are extended with.
struct Corpus {
  std::vector<std::string> words;
  std::vector<std::u32string> cjk;
  std::vector<std::string> cjk_chars;
  std::vector<std::string> senders;
  std::string filler;
};

// The fixed seed 7 makes every run build the same corpus. Each word joins 2 to 4 random syllables,
// so duplicate words can occur.
inline Corpus make_corpus() {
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
  // The padding is 2 MB plus 4096 bytes. generate copies at most want - head.size() bytes, and
  // want never exceeds 2 MB unless the head itself is larger, so the copy stays inside this block.
  c.filler.resize(2 * 1024 * 1024 + 4096);
  for (std::size_t i = 0; i < c.filler.size(); ++i) c.filler[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[rng() % 64];
  // Newlines go at index 76 and every 78 bytes after it, giving a first line of 76 characters and
  // later lines of 77.
  for (std::size_t i = 76; i < c.filler.size(); i += 78) c.filler[i] = '\n';
  return c;
}

// Carries the recipient and body alongside the row, because write_message needs both for the To
// address and the full-text index.
struct GenMessage {
  NewMessage row;
  std::string to;
  std::string body;
};

// Size from 2 KB to 2 MB, mean about 40 KB (log-normal, clamped).
inline std::size_t raw_size(std::mt19937_64& rng) {
  // With mu 9.6 and sigma 1.2 the median is e^9.6, about 14.8 KB. Draws outside the range are
  // clamped to 2048 bytes or to 2 MB.
  std::lognormal_distribution<double> d(9.6, 1.2);
  double v = d(rng);
  return static_cast<std::size_t>(std::clamp(v, 2048.0, 2.0 * 1024 * 1024));
}

inline std::string words(const Corpus& c, std::mt19937_64& rng, int n) {
  std::string s;
  // Zipf-like: small indexes are much more frequent.
  for (int i = 0; i < n; ++i) {
    // Cubing u skews indexes toward the start. For example, u = 0.5 gives 0.125 * 6000 = 750, so
    // half of all draws land in the first 750 words.
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    std::size_t idx = static_cast<std::size_t>(std::pow(u, 3.0) * c.words.size());
    if (i) s += ' ';
    s += c.words[std::min(idx, c.words.size() - 1)];
  }
  return s;
}

inline std::string cjk_text(const Corpus& c, std::mt19937_64& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    // Squaring u skews toward earlier characters in kCjk. A full-width comma follows every twelfth
    // character.
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    s += c.cjk_chars[static_cast<std::size_t>(std::pow(u, 2.0) * (c.cjk_chars.size() - 1))];
    if (i % 12 == 11) s += "，";
  }
  return s;
}

// lean: the raw message is only its head and body (the padding standing for attachments is left
// out, `size` still counts it), for benches that never read the raw message.
inline GenMessage generate(const Corpus& c, std::mt19937_64& rng, std::uint32_t n, const std::string& folder, std::uint32_t uid,
                           bool lean = false) {
  GenMessage g;
  // About 5 in 100 messages get CJK text for both subject and body.
  bool cjk = rng() % 100 < 5;
  NewMessage& m = g.row;
  m.id = "m" + std::to_string(n);
  m.account_id = "acc1";
  m.folder_id = folder;
  m.uid = uid;
  m.message_id = "<" + std::to_string(n) + ".bench@example.com>";
  m.subject = cjk ? cjk_text(c, rng, 8) : words(c, rng, 3 + static_cast<int>(rng() % 6));
  double u = std::uniform_real_distribution<double>(0, 1)(rng);
  // The power 2.5 makes low-numbered senders far more frequent, so some senders own many messages.
  m.from_addr = c.senders[static_cast<std::size_t>(std::pow(u, 2.5) * (c.senders.size() - 1))];
  m.from_name = "Sender " + m.from_addr.substr(0, m.from_addr.find('@'));
  g.to = rng() % 10 == 0 ? c.senders[rng() % c.senders.size()] : "me@example.com";
  // The day cycles over 1825 days, and the date is always a valid calendar date because the day of
  // month stays within 1 to 28. For example, n = 400 gives day 400, which formats as
  // 2021-02-09T16:40:00Z.
  std::uint32_t day = n % 1825;
  char date[32];
  std::snprintf(date, sizeof date, "20%02u-%02u-%02uT%02u:%02u:00Z", 20 + day / 365, 1 + (day / 30) % 12, 1 + day % 28,
                static_cast<unsigned>(n % 24), static_cast<unsigned>(n % 60));
  m.date = date;
  // About 90% of messages are marked seen and 1% are marked deleted.
  m.seen = rng() % 100 >= 10;
  m.deleted = rng() % 100 == 0;
  g.body = cjk ? cjk_text(c, rng, 60 + static_cast<int>(rng() % 200)) : words(c, rng, 50 + static_cast<int>(rng() % 250));
  // The preview keeps the first 200 bytes. If they end in a multi-byte character, its continuation
  // bytes and then its lead byte are dropped, so the preview never ends mid-sequence.
  m.preview = g.body.substr(0, std::min<std::size_t>(g.body.size(), 200));
  while (!m.preview.empty() && (static_cast<unsigned char>(m.preview.back()) & 0xC0) == 0x80) m.preview.pop_back();
  if (!m.preview.empty() && static_cast<unsigned char>(m.preview.back()) >= 0xC0) m.preview.pop_back();
  std::string head = "Message-ID: " + *m.message_id + "\r\nFrom: " + m.from_name + " <" + m.from_addr + ">\r\nTo: " + g.to +
                     "\r\nSubject: " + m.subject + "\r\nDate: " + date + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                     g.body + "\r\n";
  // The raw size is at least the head. The remainder is filled from the padding unless lean is
  // set, but size reports want either way.
  std::size_t want = std::max(raw_size(rng), head.size());
  m.raw.assign(head.begin(), head.end());
  if (want > head.size() && !lean)
    m.raw.insert(m.raw.end(), c.filler.begin(), c.filler.begin() + static_cast<std::ptrdiff_t>(want - head.size()));
  m.size = static_cast<std::int64_t>(want);
  // Only messages whose reported size exceeds 100 KB get an attachment row in write_message.
  m.has_attachments = want > 100 * 1024;
  return g;
}

// Folder of the n-th message: half in "big", the rest spread over nine folders.
inline std::string folder_of(std::uint32_t n) { return n % 2 == 0 ? "big" : "f" + std::to_string(n % 9); }

// The attachment type is picked by hashing the message id, and the hash is tied to the standard
// library in use. Deleting first keeps a rewrite of the same id from leaving a second attachment.
// The recorded attachment size is half the message size.
inline void write_message(Connection& db, const GenMessage& g) {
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

// An empty store file at `path` (any earlier one removed) with the account "acc1" and its inbox "big".
inline Connection fresh_store(const std::string& path) {
  // The WAL and shared-memory files are removed too, so nothing from an earlier store is replayed
  // into the new one.
  fs::remove(path);
  fs::remove(path + "-wal");
  fs::remove(path + "-shm");
  Connection db = must(open_store(path), "open_store");
  AccountConfig a;
  a.id = "acc1";
  a.display_name = "Me";
  a.email = "me@example.com";
  a.imap_host = a.smtp_host = "localhost";
  must(upsert_account(db, a), "account");
  must(upsert_folder(db, "big", "acc1", "INBOX", "INBOX", SpecialUse::Inbox, 1, true), "folder");
  return db;
}

// sync_ids: message ids made as the sync pass makes them ("account:folder:uid") instead of "m<n>".
inline void build_store(std::uint32_t messages, const std::string& path, const Corpus& c, bool lean = false,
                        bool sync_ids = false) {
  // Synchronous writes are off to speed the bulk load. Folder f0 is marked Sent. Seed 42 and the
  // per-folder uid counters match prepare_notmuch, so both build the same messages.
  Connection db = fresh_store(path);
  must(execute_batch(db, "PRAGMA synchronous=OFF"), "pragma");
  for (int i = 0; i < 9; ++i) {
    std::string id = "f" + std::to_string(i);
    must(upsert_folder(db, id, "acc1", id, id, i == 0 ? std::optional(SpecialUse::Sent) : std::nullopt, 1, true), "folder");
  }
  std::mt19937_64 rng(42);
  std::vector<std::uint32_t> next_uid(10, 1);
  auto t0 = Clock::now();
  must(execute_batch(db, "BEGIN"), "begin");
  for (std::uint32_t n = 0; n < messages; ++n) {
    std::string folder = folder_of(n);
    // Slots 0 to 8 hold the uid counters of f0 to f8 and slot 9 holds big's. folder_of only
    // produces single-digit folder names, so folder[1] - '0' gives the slot.
    std::size_t fi = folder == "big" ? 9 : static_cast<std::size_t>(folder[1] - '0');
    GenMessage g = generate(c, rng, n, folder, next_uid[fi]++, lean);
    if (sync_ids) g.row.id = "acc1:" + folder + ":" + std::to_string(g.row.uid);
    write_message(db, g);
    // Commits every 5000 messages, so no single transaction grows with the whole mailbox, and
    // progress is reported at the same points.
    if (n % 5000 == 4999) {
      must(execute_batch(db, "COMMIT; BEGIN"), "commit");
      std::fprintf(stderr, "\r  generated %u messages", n + 1);
    }
  }
  must(execute_batch(db, "COMMIT"), "commit");
  // Only big is recounted after the load.
  must(recount_folder(db, "big"), "recount");
  std::fprintf(stderr, "\n  generated in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
}


// notmuch's maildir of the same messages (headers and body) and its database, built once per count.
inline std::string prepare_notmuch(std::uint32_t messages, const std::string& dir, const Corpus& c) {
  // The marker name includes the message count, so each count is built once. Later calls with that
  // count reuse the maildir and database and return the config path directly.
  std::string root = dir + "/maildir";
  std::string config = dir + "/notmuch-config";
  std::string marker = dir + "/notmuch.ready.cjk-ngram." + std::to_string(messages);
  if (fs::exists(marker)) return config;
  fs::remove_all(root);
  fs::create_directories(root + "/cur");
  fs::create_directories(root + "/new");
  fs::create_directories(root + "/tmp");
  // The same message text as the store holds (headers and body), without the raw padding.
  std::mt19937_64 rng(42);
  // Seed 42 and the same uid sequence reproduce build_store's draws exactly. lean only changes
  // what is copied, not what is drawn, so the text matches a lean store as well.
  std::vector<std::uint32_t> next_uid(10, 1);
  for (std::uint32_t n = 0; n < messages; ++n) {
    std::string folder = folder_of(n);
    std::size_t fi = folder == "big" ? 9 : static_cast<std::size_t>(folder[1] - '0');
    GenMessage g = generate(c, rng, n, folder, next_uid[fi]++);
    // The ",S" flag suffix marks each file as seen. The Date header is one fixed value here,
    // unlike the store's generated dates.
    std::ofstream f(root + "/cur/" + std::to_string(n) + ".bench:2,S", std::ios::binary);
    f << "Message-ID: " << *g.row.message_id << "\r\nFrom: " << g.row.from_name << " <" << g.row.from_addr
      << ">\r\nTo: " << g.to << "\r\nSubject: " << g.row.subject << "\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
      << "Content-Type: text/plain; charset=utf-8\r\n\r\n" << g.body << "\r\n";
  }
  {
    std::ofstream cfg(config);
    // An empty exclude_tags keeps notmuch from hiding any message in searches, and flag
    // synchronization is switched off.
    cfg << "[database]\npath=" << root << "\n[user]\nname=Me\nprimary_email=me@example.com\n[new]\ntags=inbox\n"
        << "[search]\nexclude_tags=\n[maildir]\nsynchronize_flags=false\n";
  }
  auto t = Clock::now();
  // Indexes the whole maildir and prints how long it took. The marker is written only after
  // indexing ends, so a run that stops early is rebuilt next time.
  bench::run_peer({"notmuch", "new", "--quiet"}, config);
  std::printf("notmuch new of %u files: %.1f s\n", messages, std::chrono::duration<double>(Clock::now() - t).count());
  std::ofstream(marker) << "ok";
  return config;
}

}  // namespace vyr::bench::mail
