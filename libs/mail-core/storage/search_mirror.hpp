// The filter search of one account answered from memory.
//
// The filter search's words are LIKE patterns with "%" on both sides over four text columns, which
// no index of the store file can serve: the statement reads every live envelope of the account
// (tens of milliseconds at 100,000 messages). Here a copy of just what the search reads — account,
// uid and the order of equal uids, the live and attachment marks, and the four columns lower-cased
// — is kept in memory for each store file, with a 512-bit signature of each message's byte
// trigrams. A search walks the account's copy in the statement's order and stops at its limit: a
// message whose signature or columns cannot hold a pattern's literal runs is passed over, every
// other one is matched by SQLite's own LIKE, and the envelopes of the hits are read by id.
//
// The copy is read and checked on a connection of its own, in one read snapshot with the
// envelopes: `PRAGMA data_version` there tells whether any connection of any process has committed
// since the copy was made. A copy out of date catches up from the store's change log
// (search_changes, written by triggers on every removed or edited message) and the rows added
// above its highest row id: only those rows are read, and the copy's order is kept by merging
// them in. Where that cannot be done exactly (no log, a log cut past what the copy saw, a row the
// copy cannot order, a change touching a quarter of the copy) the copy is made again (one pass over
// the envelope index, about 150 ms at 100,000 messages) once the store has stayed unchanged from
// one call to the next; until then calls run the statement. The answer is the statement's answer
// at that snapshot: the same messages in the same order. Memory: about 450 bytes per live message.
// Writers must not remove messages by REPLACE conflict resolution, which runs no delete trigger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/mail-core/storage/filter_search.hpp"

namespace vyr::store {

// What `search_messages` answers for `account_id`, from the copy of the store file behind `conn`.
// nullopt when the copy cannot answer the call exactly, and the caller runs the statement: a
// connection without a file, inside a transaction or with a statement still stepping, no LIKE
// word at all (the statement stops at its limit), attachment kinds or file-name words, a pattern
// longer than the connection's LIKE limit (the statement fails there), a message id that is not
// text, a statement not planned as a walk of the account's envelope index (equal uids would come
// in another order), or a copy that could not be read.
std::optional<MailResult<std::vector<MessageEnvelope>>> search_messages_mirrored(Connection& conn,
                                                                               const std::string& account_id,
                                                                               const MessageSearchFilter& filter,
                                                                               std::uint32_t limit);

// Drops every copy held in memory (tests; memory pressure).
void drop_search_mirrors();

// A store whose highest message row id is below this is left to the statement (a few milliseconds
// there), so a small store holds no copy. 20,000 unless set (tests set it lower).
inline constexpr std::int64_t kSearchMirrorMinRows = 20000;
void set_search_mirror_min_rows(std::int64_t rows);

}  // namespace vyr::store
