#include "libs/mail-core/storage/filter_search.hpp"

#include "libs/mail-core/storage/search_mirror.hpp"

namespace vyr::store {
namespace {

struct KindPatterns {
  std::vector<std::string_view> mimes;
  std::vector<std::string_view> extensions;
};

const KindPatterns& patterns(AttachmentKind k) {
  static const KindPatterns pdf{{"%pdf%"}, {".pdf"}};
  static const KindPatterns image{{"image/%"}, {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".svg", ".heic"}};
  static const KindPatterns document{{"%msword%", "%wordprocessingml%", "application/vnd.ms-word"}, {".doc", ".docx"}};
  static const KindPatterns spreadsheet{{"%excel%", "%spreadsheet%", "application/vnd.ms-excel"},
                                        {".xls", ".xlsx", ".csv", ".ods"}};
  static const KindPatterns archive{{"%zip%", "%compressed%"}, {".zip", ".rar", ".7z", ".tar", ".gz"}};
  switch (k) {
    case AttachmentKind::Pdf: return pdf;
    case AttachmentKind::Image: return image;
    case AttachmentKind::Document: return document;
    case AttachmentKind::Spreadsheet: return spreadsheet;
    case AttachmentKind::Archive: return archive;
  }
  return pdf;
}

}  // namespace

BuiltSearch build_message_search(const std::optional<std::string>& account_id, const MessageSearchFilter& filter,
                                 std::uint32_t limit) {
  BuiltSearch out;
  std::vector<std::string> conds;
  // Deleted messages never come back through a search, as in the folder listing.
  conds.emplace_back("deleted = 0");
  auto param = [&](std::string value) {
    out.params.push_back(std::move(value));
    return "?" + std::to_string(out.params.size());
  };
  if (account_id) conds.push_back("account_id = " + param(*account_id));
  for (const auto& t : filter.text_terms) {
    std::string n = param("%" + t + "%");
    conds.push_back("(subject LIKE " + n + " OR preview LIKE " + n + " OR from_name LIKE " + n + " OR from_addr LIKE " +
                    n + ")");
  }
  for (const auto& t : filter.from_terms) {
    std::string n = param("%" + t + "%");
    conds.push_back("(from_name LIKE " + n + " OR from_addr LIKE " + n + ")");
  }
  for (const auto& t : filter.subject_preview_terms) {
    std::string n = param("%" + t + "%");
    conds.push_back("(subject LIKE " + n + " OR preview LIKE " + n + ")");
  }
  for (const auto& t : filter.subject_terms) conds.push_back("subject LIKE " + param("%" + t + "%"));
  if (filter.has_attachment) conds.emplace_back("has_attachments = 1");
  for (AttachmentKind k : filter.attachment_kinds) {
    const auto& p = patterns(k);
    std::vector<std::string> subs;
    std::string any_kind;
    for (auto mime : p.mimes) {
      std::string n = param(std::string(mime));
      subs.push_back("EXISTS (SELECT 1 FROM attachments a WHERE a.message_pk = messages.id AND a.mime LIKE " + n + ")");
      any_kind += (any_kind.empty() ? "" : " OR ") + ("a.mime LIKE " + n);
    }
    for (auto ext : p.extensions) {
      std::string n = param("%" + std::string(ext));
      subs.push_back("EXISTS (SELECT 1 FROM attachments a WHERE a.message_pk = messages.id AND LOWER(a.filename) LIKE " +
                     n + ")");
      any_kind += " OR LOWER(a.filename) LIKE " + n;
    }
    std::string c = "(";
    for (std::size_t i = 0; i < subs.size(); ++i) {
      if (i) c += " OR ";
      c += subs[i];
    }
    c += ")";
    conds.push_back(std::move(c));
    // The same condition once more, as a set of message ids: it does not change the result, but
    // lets the planner start from the few matching attachment rows instead of scanning every
    // message of the store (the EXISTS form can only be checked message by message).
    conds.push_back("messages.id IN (SELECT a.message_pk FROM attachments a WHERE " + any_kind + ")");
  }
  for (const auto& t : filter.filename_terms) {
    conds.push_back("EXISTS (SELECT 1 FROM attachments a WHERE a.message_pk = messages.id AND LOWER(a.filename) LIKE LOWER(" +
                    param("%" + t + "%") + "))");
  }
  out.sql = std::string(ENVELOPE_COLUMNS);
  // Messages found through their attachments are read by id from the covering envelope index:
  // the table row would be read past its raw message to reach to_addr.
  if (!filter.attachment_kinds.empty()) out.sql += " INDEXED BY idx_messages_envelope_by_id";
  if (!conds.empty()) {
    out.sql += " WHERE ";
    for (std::size_t i = 0; i < conds.size(); ++i) {
      if (i) out.sql += " AND ";
      out.sql += conds[i];
    }
  }
  std::uint32_t effective = limit == 0 ? 1 : limit >= 200 ? 200 : limit;
  out.sql += " ORDER BY uid DESC LIMIT " + std::to_string(effective);
  return out;
}

MailResult<std::vector<MessageEnvelope>> search_messages(Connection& conn, const std::optional<std::string>& account_id,
                                                         const MessageSearchFilter& filter, std::uint32_t limit) {
  // One account's words are matched against the in-memory copy of the store; the statement would
  // read every live envelope of the account when few or none match.
  if (account_id) {
    if (auto mirrored = search_messages_mirrored(conn, *account_id, filter, limit)) return std::move(*mirrored);
  }
  return search_messages_by_statement(conn, account_id, filter, limit);
}

MailResult<std::vector<MessageEnvelope>> search_messages_by_statement(Connection& conn,
                                                                      const std::optional<std::string>& account_id,
                                                                      const MessageSearchFilter& filter,
                                                                      std::uint32_t limit) {
  BuiltSearch built = build_message_search(account_id, filter, limit);
  std::vector<Param> params;
  params.reserve(built.params.size());
  for (const auto& p : built.params) params.emplace_back(p);
  auto st = Statement::prepare(conn, built.sql, std::span<const Param>(params));
  if (!st) return std::unexpected(st.error());
  return collect_envelopes(*st);
}

}  // namespace vyr::store
