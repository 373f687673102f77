// Local drafts: the composer's unsent messages kept in the store, with the bookkeeping of the
// outgoing attachments they list (an attachment row lives while some draft lists it).
//
//   CommandResponse r = draft_list(store, account_id);        // newest first
//   CommandResponse s = draft_save(store, draft_json);        // create or replace
//   CommandResponse d = draft_delete(store, draft_id);        // data: whether a row was deleted
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "libs/common/json.hpp"
#include "libs/common/marked_mutex.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/storage/db.hpp"
#include "libs/mail-core/storage/drafts.hpp"
#include "libs/mail-core/storage/store_lock.hpp"

namespace vyr::compose {

using StoreMutex = store::StoreMutex;

inline constexpr std::size_t kMaxDraftBody = 8388608;       // 8 MiB
inline constexpr std::size_t kMaxAttachmentCount = 200;
inline constexpr std::uint64_t kMaxAttachmentTotal = 52428800;  // 50 MiB

// The JSON form of a draft and of one attachment, keys in their fixed order.
json::Ordered draft_to_json(const store::LocalDraft& draft);
json::Ordered attachment_to_json(const store::OutgoingAttachment& attachment);

// Reads the `draft` argument (an object whose presence and text kinds the dispatcher checked).
// Fails with the reader's text for an attachment entry that lacks a key or has a wrong type.
std::expected<store::LocalDraft, std::string> draft_from_json(const json::Value& value);

// "draft-<unix millis>-<process sequence>".
std::string generate_draft_id();

CommandResponse draft_list(StoreMutex& store, std::string_view account_id);
std::expected<store::LocalDraft, AppError> save_local_draft(StoreMutex& store, store::LocalDraft draft);
CommandResponse draft_save(StoreMutex& store, store::LocalDraft draft);
CommandResponse draft_delete(StoreMutex& store, std::string_view draft_id);

}  // namespace vyr::compose
