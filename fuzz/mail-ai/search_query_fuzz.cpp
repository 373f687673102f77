// The search box's text: the attachment query language, the split into keyword and attachment
// words, and the filter search it becomes, run against a small in-memory store. No input may
// crash, produce an SQL error, or break the bounds: operator values come from the text and are
// never empty, the parts hold no more than the text, and no answer is longer than its limit.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/mail-core/storage/filter_search.hpp"
#include "libs/mail-core/storage/schema.hpp"
#include "mail-ai/search/search_query.hpp"

namespace {

vyr::store::Connection& store_db() {
  static vyr::store::Connection db = [] {
    auto c = vyr::store::open_store(":memory:");
    if (!c) std::abort();
    auto r = vyr::store::execute_batch(
        *c,
        "PRAGMA foreign_keys=OFF;"
        "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_name, from_addr, preview, has_attachments)"
        " VALUES ('m1','a','f',1,'Report 项目','Ann','ann@x','pdf inside',1),"
        "        ('m2','a','f',2,'lunch','Bob','bob@x','%_ odd',0);"
        "INSERT INTO attachments (id, message_pk, filename, mime) VALUES ('t1','m1','r.PDF','application/pdf');");
    if (!r) std::abort();
    return std::move(*c);
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint32_t limit = static_cast<std::uint32_t>(data[0]) * 3;  // 0..765
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto parts = vyr::ai::split_unified_query(text);
  if (parts.keywords.size() + parts.attachments.size() > text.size()) std::abort();

  auto q = vyr::ai::parse_search_query(text);
  for (const auto* list : {&q.from, &q.to, &q.subject, &q.files})
    for (const auto& v : *list)
      if (v.empty()) std::abort();
  std::size_t entries = q.text.size() + q.from.size() + q.to.size() + q.subject.size() + q.files.size() + q.kinds.size();
  if (entries > text.size()) std::abort();

  auto filter = vyr::ai::to_filter(q);
  auto found = vyr::store::search_messages(store_db(), std::nullopt, filter, limit);
  // Every value is bound as a parameter: nothing of the text can make the statement fail.
  if (!found) std::abort();
  std::uint32_t bound = limit == 0 ? 1 : limit > 200 ? 200 : limit;
  if (found->size() > bound) std::abort();
  for (const auto& e : *found)
    if (e.flags.deleted) std::abort();
  return 0;
}
