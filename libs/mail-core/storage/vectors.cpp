/*
 * Reads embedding vectors from ai_vectors and counts rows for the index status. load_vectors steps
 * a prepared statement itself so it can skip malformed rows instead of failing the whole load. It
 * decodes each blob with float_le. The count helpers are single aggregate queries, and
 * next_model_count_row narrows each per-model count to 32 bits.
 */
#include "libs/mail-core/storage/vectors.hpp"

#include <bit>
#include <cstring>

namespace vyr::store {
namespace {

constexpr std::uint32_t kMaxVectors = 200000;
constexpr std::int64_t kMaxDim = 8192;

// The bits are assembled least significant byte first, so the result does not depend on host byte
// order. Bytes 00 00 80 3F give 0x3F800000, which is 1.0f.
float float_le(const std::uint8_t* p) {
  std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                       (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return std::bit_cast<float>(bits);
}

}  // namespace

MailResult<std::vector<StoredVector>> load_vectors(Connection& conn, std::string_view model, std::uint32_t limit) {
  // A limit of 0 becomes 1, and 500000 becomes 200000.
  std::uint32_t bound = limit == 0 ? 1 : std::min(limit, kMaxVectors);
  auto st = Statement::prepare(conn, "SELECT message_pk, model, dim, vec FROM ai_vectors WHERE model=?1 LIMIT ?2",
                               {model, bound});
  if (!st) return std::unexpected(st.error());
  std::vector<StoredVector> out;
  for (;;) {
    bool more = false;
    VYR_TRY_ASSIGN(more, st->step());
    if (!more) break;
    Row r = st->row();
    StoredVector v;
    std::int64_t dim = 0;
    Bytes blob;
    VYR_TRY_ASSIGN(v.message_pk, r.text(0));
    VYR_TRY_ASSIGN(v.model, r.text(1));
    VYR_TRY_ASSIGN(dim, r.i64(2));
    VYR_TRY_ASSIGN(blob, r.bytes(3));
    // A row with dim 3 needs a 12-byte blob, so an 11-byte blob is skipped. The row still counted
    // toward the SQL LIMIT.
    if (dim < 1 || dim > kMaxDim || blob.size() != static_cast<std::size_t>(dim) * 4) continue;
    v.dim = static_cast<std::uint32_t>(dim);
    v.vec.resize(v.dim);
    for (std::uint32_t i = 0; i < v.dim; ++i) v.vec[i] = float_le(blob.data() + 4 * i);
    out.push_back(std::move(v));
  }
  return out;
}

MailResult<std::int64_t> count_messages(Connection& conn) {
  return query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM messages", {}, [](const Row& r) { return r.i64(0); });
}

MailResult<std::int64_t> count_vectors_for_model(Connection& conn, std::string_view model) {
  return query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM ai_vectors WHERE model=?1", {model},
                                 [](const Row& r) { return r.i64(0); });
}

MailResult<std::pair<std::string, std::uint32_t>> next_model_count_row(const Row& r) {
  std::pair<std::string, std::uint32_t> p;
  std::int64_t n = 0;
  VYR_TRY_ASSIGN(p.first, r.text(0));
  VYR_TRY_ASSIGN(n, r.i64(1));
  // A negative count reads as 0, and a count above 4294967295 is capped at that value.
  p.second = n < 0 ? 0u : static_cast<std::uint32_t>(std::min<std::int64_t>(n, 0xFFFFFFFFLL));
  return p;
}

MailResult<std::vector<std::pair<std::string, std::uint32_t>>> vector_counts_by_model(Connection& conn) {
  return query_all<std::pair<std::string, std::uint32_t>>(conn, "SELECT model, COUNT(*) FROM ai_vectors GROUP BY model",
                                                          {}, next_model_count_row);
}

}  // namespace vyr::store
