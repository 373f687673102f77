// Message embedding vectors (`ai_vectors`): loading one model's vectors and index counts.
#pragma once

#include <utility>
#include <vector>

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

struct StoredVector {
  std::string message_pk;
  std::string model;
  std::uint32_t dim = 0;
  std::vector<float> vec;  // `dim` floats from little-endian IEEE-754 singles
  bool operator==(const StoredVector&) const = default;
};

// Up to `limit` (clamped to 1..200000) rows of the model; rows with dim outside 1..8192 or a blob
// that is not exactly 4*dim bytes are skipped (they still use up places of the limit).
MailResult<std::vector<StoredVector>> load_vectors(Connection& conn, std::string_view model, std::uint32_t limit);
MailResult<std::int64_t> count_messages(Connection& conn);
MailResult<std::int64_t> count_vectors_for_model(Connection& conn, std::string_view model);
MailResult<std::vector<std::pair<std::string, std::uint32_t>>> vector_counts_by_model(Connection& conn);
MailResult<std::pair<std::string, std::uint32_t>> next_model_count_row(const Row& row);

}  // namespace vyr::store
