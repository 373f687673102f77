// The user's search text: segmentation, the FTS5 query built from it, and that query run against
// a small in-memory index (it must never be an FTS5 syntax error or reach FTS5 as operators).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/mail-core/storage/fts_search.hpp"

namespace {

vyr::store::Connection& index_db() {
  static vyr::store::Connection db = [] {
    auto c = vyr::store::Connection::open_read_write(":memory:");
    if (!c) std::abort();
    auto r = vyr::store::execute_batch(*c,
                                       "CREATE VIRTUAL TABLE fts USING fts5(subject, from_addr, to_addr, body, preview,"
                                       " tokenize='unicode61 remove_diacritics 2', content='', contentless_delete=1);"
                                       "CREATE TABLE fts_index (message_pk TEXT PRIMARY KEY, fts_rowid INTEGER NOT NULL UNIQUE);"
                                       "INSERT INTO fts(rowid, subject, from_addr, to_addr, body, preview) VALUES"
                                       " (1, 'hello world', 'a@b', 'c@d', '项 目 进 度', 'x');"
                                       "INSERT INTO fts_index VALUES ('m1', 1);");
    if (!r) std::abort();
    return std::move(*c);
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string seg = vyr::store::segment_cjk(text);
  if (seg.size() > 2 * size) std::abort();
  (void)vyr::store::fts_indexed_text(text);
  auto q = vyr::store::fts_match_query(text);
  if (q) {
    // At most 16 terms, each one quoted string (with its quotes doubled inside).
    std::size_t terms = 1;
    for (std::size_t at = q->find(" AND "); at != std::string::npos; at = q->find(" AND ", at + 5)) ++terms;
    if (terms > 16 || q->front() != '"') std::abort();
    std::uint32_t limit = size ? static_cast<std::uint32_t>(data[0]) * 2 : 10;
    auto hits = vyr::store::fts_search(index_db(), *q, limit);
    if (hits && hits->size() > (limit == 0 ? 1u : limit > 200 ? 200u : limit)) std::abort();
    // Only invalid UTF-8 from the input may make SQLite refuse the query text.
    if (!hits && hits.error().text().find("syntax error") != std::string::npos) std::abort();
  }
  return 0;
}
