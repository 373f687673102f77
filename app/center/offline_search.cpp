// The offline message list: every cached listing of the account merged (the newest copy of each
// message wins), filtered by folder, read state and text, sorted newest first and paged.
#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "app/center/center.hpp"
#include "app/state.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/storage/center_settings.hpp"

namespace vyr::center {
namespace {

// "page" and "page_size": unsigned decimal with one optional "+"; anything else is unreadable.
std::optional<std::uint64_t> read_count(const std::map<std::string, std::string>& query, const char* name) {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  std::string_view s = it->second;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

const std::string* text_member(const json::Value& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

struct Candidate {
  const json::Value* item;
  const std::string* cached_at;
  const std::string* head;  // lower-cased "subject sender "
};

// One cache row as parsed, with the lower-cased search text of each of its items. Parsed rows are
// kept per account and reused while their stored text is unchanged, so that repeated offline
// listings do not parse the whole cache again.
struct ParsedRow {
  std::string text;
  std::optional<Cached> cached;  // none: unreadable
  std::vector<std::string> heads;
  std::string body;  // lower-cased "text_body" of a cached message detail
};
using ParsedRows = std::unordered_map<std::string, std::shared_ptr<const ParsedRow>>;

std::mutex memo_mutex;
std::unordered_map<std::string, ParsedRows> memo;  // account id -> its rows

std::shared_ptr<const ParsedRow> parse_row(std::string text) {
  auto row = std::make_shared<ParsedRow>();
  row->text = std::move(text);
  row->cached = cached_from_text(row->text);
  if (row->cached && row->cached->data.is_object()) {
    auto items = row->cached->data.find("items");
    if (items != row->cached->data.end() && items->is_array()) {
      row->heads.reserve(items->size());
      static const std::string kEmpty;
      for (const auto& item : *items) {
        const std::string* subject = item.is_object() ? text_member(item, "subject") : nullptr;
        const std::string* sender = item.is_object() ? text_member(item, "sender") : nullptr;
        row->heads.push_back(utf8::to_lower((subject ? *subject : kEmpty) + " " + (sender ? *sender : kEmpty) + " "));
      }
    }
  }
  if (row->cached && row->cached->data.is_object()) {
    auto message = row->cached->data.find("message");
    if (message != row->cached->data.end() && message->is_object())
      if (const std::string* body = text_member(*message, "text_body")) row->body = utf8::to_lower(*body);
  }
  return row;
}

}  // namespace

void forget_center_search_rows(std::string_view account_id) {
  std::lock_guard lock(memo_mutex);
  memo.erase(std::string(account_id));
}

Result<std::optional<Cached>> search_center_cache(AppState& state, const Account& account, const Request& request) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto [conn, marked] = state.store.lock();
    if (marked) return std::unexpected(storage_error());
    auto listed = store::list_settings_with_prefix(*conn, account_cache_prefix(account.id));
    if (!listed) return std::unexpected(storage_error());
    rows = std::move(*listed);
  }
  std::vector<std::shared_ptr<const ParsedRow>> entries;
  entries.reserve(rows.size());
  {
    ParsedRows previous;
    {
      std::lock_guard lock(memo_mutex);
      previous = memo[account.id];
    }
    ParsedRows current;
    for (auto& [key, text] : rows) {
      auto it = previous.find(key);
      std::shared_ptr<const ParsedRow> row =
          it != previous.end() && it->second->text == text ? it->second : parse_row(std::move(text));
      current.emplace(key, row);
      entries.push_back(std::move(row));
    }
    std::lock_guard lock(memo_mutex);
    memo[account.id] = std::move(current);
  }
  rows.clear();

  bool found_list = false;
  std::string newest;
  std::unordered_map<std::string, Candidate> candidates;
  std::unordered_map<std::string, const std::string*> texts;
  for (const auto& row : entries) {
    if (!row->cached) continue;  // an unreadable entry is skipped; the others still answer
    const Cached& e = *row->cached;
    if (!e.data.is_object()) continue;
    auto items = e.data.find("items");
    const bool has_items = items != e.data.end() && items->is_array();
    if (has_items && !e.data.contains("total")) continue;  // a listing without "total" is not used at all
    if (has_items) {
      found_list = true;
      if (e.cached_at > newest) newest = e.cached_at;
      std::size_t index = 0;
      for (const auto& item : *items) {
        const std::string* head = &row->heads[index++];
        if (!item.is_object()) continue;
        const std::string* id = text_member(item, "id");
        const std::string* mailbox = text_member(item, "mailbox");
        if (!id || !mailbox || *mailbox != account.email) continue;
        auto [it, inserted] = candidates.try_emplace(*id, Candidate{&item, &e.cached_at, head});
        if (!inserted && !(*it->second.cached_at > e.cached_at)) it->second = Candidate{&item, &e.cached_at, head};
      }
    }
    if (auto message = e.data.find("message"); message != e.data.end() && message->is_object()) {
      const std::string* id = text_member(*message, "id");
      const std::string* body = text_member(*message, "text_body");
      if (id && body) texts[*id] = &row->body;
    }
  }
  if (!found_list) return std::optional<Cached>();

  std::string needle;
  if (auto q = request.query.find("q"); q != request.query.end()) needle = utf8::to_lower(q->second);
  std::optional<std::string> folder;
  if (auto f = request.query.find("folder"); f != request.query.end()) folder = f->second;
  std::optional<bool> want_read;
  if (auto r = request.query.find("is_read"); r != request.query.end()) want_read = r->second == "true";

  std::vector<const json::Value*> kept;
  kept.reserve(candidates.size());
  for (const auto& [id, c] : candidates) {
    const json::Value& item = *c.item;
    if (folder) {
      const std::string* f = text_member(item, "folder");
      if (!f || *f != *folder) continue;
    }
    if (want_read) {
      auto r = item.find("is_read");
      if (r == item.end() || !r->is_boolean() || r->get<bool>() != *want_read) continue;
    }
    if (!needle.empty()) {
      // The detail text is already lower case, and so is the item's head.
      bool hit = c.head->find(needle) != std::string::npos;
      if (!hit) {
        auto t = texts.find(id);
        if (t != texts.end()) hit = (*c.head + *t->second).find(needle) != std::string::npos;
      }
      if (!hit) continue;
    }
    kept.push_back(&item);
  }
  std::sort(kept.begin(), kept.end(), [](const json::Value* a, const json::Value* b) {
    const std::string* ra = text_member(*a, "received_at");
    const std::string* rb = text_member(*b, "received_at");
    if (ra && rb && *ra != *rb) return *ra > *rb;
    if (ra && !rb) return true;
    if (!ra && rb) return false;
    return *text_member(*a, "id") > *text_member(*b, "id");
  });

  std::uint64_t page = read_count(request.query, "page").value_or(1);
  if (page == 0) page = 1;
  std::uint64_t page_size = read_count(request.query, "page_size").value_or(100);
  if (page_size == 0) page_size = 1;
  if (page_size > 100) page_size = 100;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t skip = (page - 1) > max / page_size ? max : (page - 1) * page_size;

  json::Value items = json::Value::array();
  for (std::uint64_t i = skip; i < kept.size() && i - skip < page_size; ++i) items.push_back(*kept[i]);
  Cached out;
  out.data = json::Value::object();
  // The answer's members are written in the listing's order by cached_to_json's caller.
  out.data["items"] = std::move(items);
  out.data["page"] = page;
  out.data["page_size"] = page_size;
  out.data["total"] = kept.size();
  out.offline = true;
  out.cached_at = newest;
  return std::optional<Cached>(std::move(out));
}

}  // namespace vyr::center
