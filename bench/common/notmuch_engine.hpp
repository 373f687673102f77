// notmuch's engine in the bench's own process (libnotmuch, Debian's libnotmuch-dev): the fair peer
// of an in-process store, beside the `notmuch` command line that pays a process start per call.
// Available where the bench target links it (vyr_bench_link_notmuch); VYR_HAVE_LIBNOTMUCH is set then.
#pragma once

#ifdef VYR_HAVE_LIBNOTMUCH
#include <notmuch.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vyr::bench {

// The database opened once, read-only, or writable for a bench that adds messages and searches
// them on the same handle (as a mail client indexing new mail would).
class NotmuchEngine {
 public:
  explicit NotmuchEngine(const std::string& config, bool writable = false) {
    char* err = nullptr;
    if (notmuch_database_open_with_config(nullptr,
                                          writable ? NOTMUCH_DATABASE_MODE_READ_WRITE : NOTMUCH_DATABASE_MODE_READ_ONLY,
                                          config.c_str(), nullptr, &db_, &err) != NOTMUCH_STATUS_SUCCESS) {
      std::fprintf(stderr, "notmuch open failed: %s\n", err ? err : "?");
      std::exit(1);
    }
  }
  ~NotmuchEngine() { notmuch_database_destroy(db_); }
  NotmuchEngine(const NotmuchEngine&) = delete;
  NotmuchEngine& operator=(const NotmuchEngine&) = delete;

  // Messages `offset` .. `offset + limit` newest first, each with its id, subject, sender and date
  // read (what a result list shows). Returns how many were read.
  // Not inlined, so that an instruction profile (valgrind --tool=callgrind --toggle-collect) can
  // count its work apart.
  [[gnu::noinline]] std::size_t search(const std::string& query, unsigned limit, unsigned offset = 0) {
    notmuch_query_t* q = notmuch_query_create(db_, query.c_str());
    notmuch_query_set_sort(q, NOTMUCH_SORT_NEWEST_FIRST);
    notmuch_messages_t* msgs = nullptr;
    std::size_t n = 0;
    if (notmuch_query_search_messages(q, &msgs) == NOTMUCH_STATUS_SUCCESS) {
      for (unsigned skipped = 0; skipped < offset && notmuch_messages_valid(msgs); ++skipped)
        notmuch_messages_move_to_next(msgs);
      for (; n < limit && notmuch_messages_valid(msgs); notmuch_messages_move_to_next(msgs)) {
        notmuch_message_t* m = notmuch_messages_get(msgs);
        sink_ += std::strlen(notmuch_message_get_message_id(m));
        const char* subject = notmuch_message_get_header(m, "subject");
        const char* from = notmuch_message_get_header(m, "from");
        sink_ += (subject ? std::strlen(subject) : 0) + (from ? std::strlen(from) : 0);
        sink_ += static_cast<std::size_t>(notmuch_message_get_date(m) & 1);
        notmuch_message_destroy(m);
        ++n;
      }
    }
    notmuch_query_destroy(q);
    return n;
  }
  // Indexes the message file at `path` (writable handle only), committed as one atomic change.
  bool add_message(const std::string& path) {
    if (notmuch_database_begin_atomic(db_) != NOTMUCH_STATUS_SUCCESS) return false;
    notmuch_message_t* m = nullptr;
    notmuch_status_t st = notmuch_database_index_file(db_, path.c_str(), nullptr, &m);
    if (m) notmuch_message_destroy(m);
    return notmuch_database_end_atomic(db_) == NOTMUCH_STATUS_SUCCESS &&
           (st == NOTMUCH_STATUS_SUCCESS || st == NOTMUCH_STATUS_DUPLICATE_MESSAGE_ID);
  }
  // Removes the message file at `path` from the database (writable handle only).
  bool remove_message(const std::string& path) {
    notmuch_status_t st = notmuch_database_remove_message(db_, path.c_str());
    return st == NOTMUCH_STATUS_SUCCESS || st == NOTMUCH_STATUS_DUPLICATE_MESSAGE_ID;
  }
  unsigned count(const std::string& query) {
    notmuch_query_t* q = notmuch_query_create(db_, query.c_str());
    unsigned c = 0;
    notmuch_query_count_messages(q, &c);
    notmuch_query_destroy(q);
    return c;
  }

 private:
  notmuch_database_t* db_ = nullptr;
  std::size_t sink_ = 0;
};

}  // namespace vyr::bench
#endif
