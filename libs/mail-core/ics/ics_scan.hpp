// Calendar import from a stored message: text/calendar parts and .ics attachments are read and
// every event in them is stored in the events table.
#pragma once

#include <gmime/gmime.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-core/storage/db.hpp"

namespace vyr::ics {

// Reads every event of the message's calendar data and upserts it; returns how many were stored
// (an event stored twice counts twice). Bytes that hold no message give 0. The first store failure
// is returned; events stored before it stay.
MailResult<std::uint32_t> parse_ics(store::Connection& conn, std::string_view message_id, std::string_view raw,
                                    std::int64_t created_at);

// The part's first Content-Type is text/calendar (any letter case, parameters ignored).
bool is_calendar_part(GMimeObject* part);
// The first file name found in the part's Content-Type / Content-Disposition headers (as written)
// ends in ".ics".
bool has_ics_file_name(GMimeObject* part);
// Decoded text of a text part; a binary part's bytes as UTF-8 (invalid sequences replaced); empty
// for inline binary parts, nested messages and containers.
std::string calendar_part_text(GMimeObject* part);

}  // namespace vyr::ics
