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

// The members of one listed item the search reads, looked up once when its row is parsed.
struct ItemFields {
  const std::string* id = nullptr;
  const std::string* mailbox = nullptr;
  const std::string* folder = nullptr;
  const std::string* received_at = nullptr;
  std::optional<bool> is_read;
  std::string head;  // lower-cased "subject sender "
};

struct Candidate {
  const json::Value* item;
  const std::string* cached_at;
  const ItemFields* fields;
};

// One cache row as parsed, with the lower-cased search text of each of its items. Parsed rows are
// kept per account and reused while their stored text is unchanged, so that repeated offline
// listings do not parse the whole cache again.
struct ParsedRow {
  std::string text;
  std::optional<Cached> cached;  // none: unreadable
  std::vector<ItemFields> items;  // one per entry of "items" (objects or not)
  const std::string* message_id = nullptr;  // of a cached message detail
  std::string body;  // lower-cased "text_body" of a cached message detail
};
using ParsedRows = std::unordered_map<std::string, std::shared_ptr<const ParsedRow>>;

std::mutex memo_mutex;
std::unordered_map<std::string, std::shared_ptr<const ParsedRows>> memo;  // account id -> its rows

std::shared_ptr<const ParsedRow> parse_row(std::string text) {
  auto row = std::make_shared<ParsedRow>();
  row->text = std::move(text);
  row->cached = cached_from_text(row->text);
  if (row->cached && row->cached->data.is_object()) {
    auto items = row->cached->data.find("items");
    if (items != row->cached->data.end() && items->is_array()) {
      row->items.reserve(items->size());
      static const std::string kEmpty;
      for (const auto& item : *items) {
        ItemFields f;
        if (item.is_object()) {
          f.id = text_member(item, "id");
          f.mailbox = text_member(item, "mailbox");
          f.folder = text_member(item, "folder");
          f.received_at = text_member(item, "received_at");
          if (auto r = item.find("is_read"); r != item.end() && r->is_boolean()) f.is_read = r->get<bool>();
        }
        const std::string* subject = item.is_object() ? text_member(item, "subject") : nullptr;
        const std::string* sender = item.is_object() ? text_member(item, "sender") : nullptr;
        f.head = utf8::to_lower((subject ? *subject : kEmpty) + " " + (sender ? *sender : kEmpty) + " ");
        row->items.push_back(std::move(f));
      }
    }
  }
  if (row->cached && row->cached->data.is_object()) {
    auto message = row->cached->data.find("message");
    if (message != row->cached->data.end() && message->is_object())
      if (const std::string* body = text_member(*message, "text_body")) {
        row->body = utf8::to_lower(*body);
        row->message_id = text_member(*message, "id");
      }
  }
  return row;
}

}  // namespace

void forget_center_search_rows(std::string_view account_id) {
  std::lock_guard lock(memo_mutex);
  memo.erase(std::string(account_id));
}

Result<std::optional<Cached>> search_center_cache(AppState& state, const Account& account, const Request& request) {
  std::shared_ptr<const ParsedRows> previous;
  {
    std::lock_guard lock(memo_mutex);
    previous = memo[account.id];
  }
  // Rows whose text is the one parsed before are taken as they are, straight from SQLite's buffer;
  // only changed rows are copied out, and they are parsed after the store is released.
  std::vector<std::string> keys;
  std::vector<std::shared_ptr<const ParsedRow>> entries;
  std::vector<std::pair<std::size_t, std::string>> changed;  // position in entries, row text
  {
    auto [conn, marked] = state.store.lock();
    if (marked) return std::unexpected(storage_error());
    auto visited = store::visit_settings_with_prefix(
        *conn, account_cache_prefix(account.id), [&](std::string_view key, std::string_view text) {
          keys.emplace_back(key);
          std::shared_ptr<const ParsedRow> known;
          if (previous) {
            auto it = previous->find(keys.back());
            if (it != previous->end() && it->second->text == text) known = it->second;
          }
          if (known) {
            entries.push_back(std::move(known));
          } else {
            changed.emplace_back(entries.size(), std::string(text));
            entries.emplace_back();
          }
        });
    if (!visited) return std::unexpected(storage_error());
  }
  for (auto& [at, text] : changed) entries[at] = parse_row(std::move(text));
  changed.clear();
  {
    auto current = std::make_shared<ParsedRows>();
    current->reserve(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) current->emplace(std::move(keys[k]), entries[k]);
    std::lock_guard lock(memo_mutex);
    memo[account.id] = std::move(current);
  }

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
        const ItemFields* f = &row->items[index++];
        if (!f->id || !f->mailbox || *f->mailbox != account.email) continue;
        auto [it, inserted] = candidates.try_emplace(*f->id, Candidate{&item, &e.cached_at, f});
        if (!inserted && !(*it->second.cached_at > e.cached_at)) it->second = Candidate{&item, &e.cached_at, f};
      }
    }
    if (row->message_id) texts[*row->message_id] = &row->body;
  }
  if (!found_list) return std::optional<Cached>();

  std::string needle;
  if (auto q = request.query.find("q"); q != request.query.end()) needle = utf8::to_lower(q->second);
  std::optional<std::string> folder;
  if (auto f = request.query.find("folder"); f != request.query.end()) folder = f->second;
  std::optional<bool> want_read;
  if (auto r = request.query.find("is_read"); r != request.query.end()) want_read = r->second == "true";

  std::vector<const Candidate*> kept;
  kept.reserve(candidates.size());
  for (const auto& [id, c] : candidates) {
    const ItemFields& f = *c.fields;
    if (folder && (!f.folder || *f.folder != *folder)) continue;
    if (want_read && f.is_read != want_read) continue;
    if (!needle.empty()) {
      // The detail text is already lower case, and so is the item's head.
      bool hit = f.head.find(needle) != std::string::npos;
      if (!hit) {
        auto t = texts.find(id);
        if (t != texts.end()) hit = (f.head + *t->second).find(needle) != std::string::npos;
      }
      if (!hit) continue;
    }
    kept.push_back(&c);
  }
  std::sort(kept.begin(), kept.end(), [](const Candidate* a, const Candidate* b) {
    const std::string* ra = a->fields->received_at;
    const std::string* rb = b->fields->received_at;
    if (ra && rb && *ra != *rb) return *ra > *rb;
    if (ra && !rb) return true;
    if (!ra && rb) return false;
    return *a->fields->id > *b->fields->id;
  });

  std::uint64_t page = read_count(request.query, "page").value_or(1);
  if (page == 0) page = 1;
  std::uint64_t page_size = read_count(request.query, "page_size").value_or(100);
  if (page_size == 0) page_size = 1;
  if (page_size > 100) page_size = 100;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t skip = (page - 1) > max / page_size ? max : (page - 1) * page_size;

  json::Value items = json::Value::array();
  for (std::uint64_t i = skip; i < kept.size() && i - skip < page_size; ++i) items.push_back(*kept[i]->item);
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
