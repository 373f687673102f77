/*
 * Reads the ai_settings rows whose key starts with a prefix, as the half-open byte range from the
 * prefix up to range_end(prefix). The list and keys-only reads copy rows through query_all.
 * visit_settings_with_prefix streams views out of the statement's buffers, and the needle search
 * builds on it, copying only matching rows. When range_end yields no bound, each query keeps only
 * the lower bound.
 */
#include "libs/mail-core/storage/center_settings.hpp"

#include "libs/mail-core/storage/settings.hpp"

#include <sqlite3.h>

#include <cstring>

namespace vyr::store {
namespace {

// The smallest text greater than every text that begins with `prefix`: the prefix with its last
// byte below 0xFF raised by one and the rest dropped; empty when there is no such text.
std::string range_end(std::string_view prefix) {
  std::string end(prefix);
  // For example, "ab\xFF" drops its last byte and raises 'b', giving "ac". An empty prefix, or one
  // of only 0xFF bytes, ends empty.
  while (!end.empty()) {
    auto last = static_cast<unsigned char>(end.back());
    if (last < 0xFF) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return end;
}

}  // namespace

MailResult<std::vector<std::pair<std::string, std::string>>> list_settings_with_prefix(Connection& conn,
                                                                                       std::string_view prefix) {
  const std::string end = range_end(prefix);
  // An empty end means that every key at or above the prefix already begins with it, so no upper
  // bound is needed.
  if (end.empty())
    return query_all<std::pair<std::string, std::string>>(
        conn, "SELECT key, value FROM ai_settings WHERE key >= ?1 ORDER BY key", {prefix}, next_setting_row);
  return query_all<std::pair<std::string, std::string>>(
      conn, "SELECT key, value FROM ai_settings WHERE key >= ?1 AND key < ?2 ORDER BY key", {prefix, std::string_view(end)},
      next_setting_row);
}

MailResult<void> visit_settings_with_prefix(Connection& conn, std::string_view prefix,
                                            const std::function<void(std::string_view, std::string_view)>& visit) {
  const std::string end = range_end(prefix);
  // These are the same two statements as the list read, prepared directly so the loop can read
  // column buffers without copying them.
  auto st = end.empty()
                ? Statement::prepare(conn, "SELECT key, value FROM ai_settings WHERE key >= ?1 ORDER BY key", {prefix})
                : Statement::prepare(conn, "SELECT key, value FROM ai_settings WHERE key >= ?1 AND key < ?2 ORDER BY key",
                                     {prefix, std::string_view(end)});
  if (!st) return std::unexpected(st.error());
  sqlite3_stmt* raw = st->handle();
  // A NULL column gives the empty view. A view lasts only until the next step, so visit must copy
  // anything it keeps.
  auto view = [raw](int i) {
    const unsigned char* p = sqlite3_column_text(raw, i);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(raw, i)))
             : std::string_view();
  };
  for (;;) {
    // The step yields true for a row, false at the end, or an error that ends the walk.
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    visit(view(0), view(1));
  }
}

MailResult<std::vector<std::pair<std::string, std::string>>> list_settings_with_prefix_containing(
    Connection& conn, std::string_view prefix, const std::vector<std::string>& needles) {
  if (needles.empty()) return list_settings_with_prefix(conn, prefix);
  // The values are searched in SQLite's own buffers with memmem (far faster than SQL's instr over
  // long texts); only the rows that hold a needle are copied out.
  std::vector<std::pair<std::string, std::string>> out;
  auto visited = visit_settings_with_prefix(conn, prefix, [&](std::string_view key, std::string_view value) {
    for (const auto& needle : needles) {
      // An empty needle matches every value. The first matching needle returns, so a row is copied
      // once even when several needles match.
      if (needle.empty() || ::memmem(value.data(), value.size(), needle.data(), needle.size()) != nullptr) {
        out.emplace_back(std::string(key), std::string(value));
        return;
      }
    }
  });
  // An error ends the call, and rows gathered before it are discarded.
  if (!visited) return std::unexpected(visited.error());
  return out;
}

MailResult<std::vector<std::string>> list_setting_keys_with_prefix(Connection& conn, std::string_view prefix) {
  // The same range bounds as the other reads, but only the key column is selected.
  const std::string end = range_end(prefix);
  if (end.empty())
    return query_all<std::string>(conn, "SELECT key FROM ai_settings WHERE key >= ?1 ORDER BY key", {prefix},
                                  [](const Row& r) { return r.text(0); });
  return query_all<std::string>(conn, "SELECT key FROM ai_settings WHERE key >= ?1 AND key < ?2 ORDER BY key",
                                {prefix, std::string_view(end)}, [](const Row& r) { return r.text(0); });
}

}  // namespace vyr::store
