// The named argument types of the command table, as the page sends them.
#include "app/dispatch/arg_reader.hpp"

namespace vyr::dispatch::shapes {
namespace {

using K = FieldKind;
using P = Presence;

// Builds an Enum shape that sets only its name and variants; the other Shape members keep their
// defaults.
Shape enumeration(std::string_view name, std::vector<std::string_view> variants) {
  Shape s;
  s.type = Shape::Type::Enum;
  s.name = name;
  s.variants = std::move(variants);
  return s;
}

// Builds a Record shape. allow_array stays true here, but read_record turns off the array form
// whenever deny_unknown is set.
Shape record(std::string_view name, std::vector<Field> fields, bool deny_unknown = false) {
  Shape s;
  s.type = Shape::Type::Record;
  s.name = name;
  s.fields = std::move(fields);
  s.deny_unknown = deny_unknown;
  return s;
}

// A function-local static is built once, on the first call, and lives until the program ends. This
// keeps the addresses stored in Field::shape valid for every later read.
const Shape& tls_mode() {
  static const Shape s = enumeration("TlsMode", {"ssl", "startTls"});
  return s;
}
const Shape& smtp_route() {
  static const Shape s = enumeration("SmtpRoute", {"system", "gmailDirect"});
  return s;
}
const Shape& auth_method() {
  static const Shape s = enumeration("AuthMethod", {"password", "oAuth2", "gmailAppPassword"});
  return s;
}
const Shape& oauth_provider_kind() {
  static const Shape s = enumeration("OAuthProviderKind", {"gmail", "microsoft"});
  return s;
}
const Shape& oauth_meta() {
  // Fields given without a presence take the Field default of Required.
  static const Shape s = record("OAuthMeta", {
      {"provider", K::Named, P::Required, &oauth_provider_kind()},
      {"clientId", K::Text},
      {"scopes", K::TextList},
  });
  return s;
}
const Shape& outgoing_attachment() {
  // Checked field by field by the drafts body.
  static const Shape s = [] {
    Shape r;
    r.type = Shape::Type::AnyRecord;
    r.name = "OutgoingAttachment";
    return r;
  }();
  return s;
}
const Shape& request_method() {
  static const Shape s = enumeration("RequestMethod", {"GET", "POST", "PATCH"});
  return s;
}
const Shape& autonomy_level() {
  static const Shape s = enumeration("AutonomyLevel", {"confirmAll", "confirmSend", "whitelistAuto"});
  return s;
}
const Shape& whitelist_entry() {
  // Both members are Required, so a WhitelistEntry without domainRule is refused.
  static const Shape s = record("WhitelistEntry", {{"value", K::Text}, {"domainRule", K::Bool}});
  return s;
}
const Shape& rule_kind() {
  static const Shape s = enumeration("RuleKind", {"fromAddr", "fromDomain", "subjectRegex"});
  return s;
}
const Shape& text_op() {
  static const Shape s =
      enumeration("TextOp", {"rewriteFormal", "rewriteFriendly", "rewriteConcise", "polish", "translate"});
  return s;
}
const Shape& chat_turn() {
  // Closed: only the object form is read, and any member besides these three refuses the turn.
  static const Shape s = record("ChatTurn", {{"sessionId", K::Text}, {"operationId", K::Text}, {"userMessage", K::Text}},
                                /*deny_unknown=*/true);
  return s;
}
const Shape& text_scope_reader() {
  static const Shape s = record("Reader", {{"messageId", K::Text}});
  return s;
}
const Shape& text_scope_composer() {
  // A Composer scope needs accountId. A missing or null originMessageId is left out of the
  // normalised value.
  static const Shape s = record("Composer", {{"accountId", K::Text}, {"originMessageId", K::Text, P::Optional}});
  return s;
}

}  // namespace

const Shape& account_config() {
  // Ports are read as U16 and colorIndex as U8, so values outside those ranges are refused by the
  // reader. The Optional members (smtpRoute, useProxy, oauth, signature) are left out of the
  // output when missing or null.
  static const Shape s = record("AccountConfig", {
      {"id", K::Text},
      {"displayName", K::Text},
      {"email", K::Text},
      {"imapHost", K::Text},
      {"imapPort", K::U16},
      {"imapTls", K::Named, P::Required, &tls_mode()},
      {"smtpHost", K::Text},
      {"smtpPort", K::U16},
      {"smtpTls", K::Named, P::Required, &tls_mode()},
      {"smtpRoute", K::Named, P::Optional, &smtp_route()},
      {"useProxy", K::Bool, P::Optional},
      {"authMethod", K::Named, P::Required, &auth_method()},
      {"oauth", K::Named, P::Optional, &oauth_meta()},
      {"colorIndex", K::U8},
      {"signature", K::Text, P::Optional},
      {"disabled", K::Bool},
  });
  return s;
}

const Shape& proxy_settings() {
  static const Shape s = record("ProxySettings", {{"proxyUrl", K::Text}});
  return s;
}

const Shape& local_draft() {
  // Each attachment is only checked for object or array form, because its shape is the AnyRecord
  // OutgoingAttachment.
  static const Shape s = record("LocalDraft", {
      {"id", K::Text},
      {"accountId", K::Text},
      {"to", K::Text},
      {"cc", K::Text},
      {"bcc", K::Text},
      {"subject", K::Text},
      {"body", K::Text},
      {"html", K::Bool},
      {"attachments", K::NamedList, P::Optional, &outgoing_attachment()},
      {"inReplyTo", K::Text},
      {"originMessageId", K::Text, P::Optional},
      {"updatedAt", K::Text},
  });
  return s;
}

const Shape& compose_options() {
  static const Shape s = record("ComposeOptions", {
      {"inReplyTo", K::Text, P::Optional},
      {"bcc", K::Text, P::Optional},
      {"html", K::Bool, P::Optional},
      {"attachmentIds", K::TextList, P::Optional},
  });
  return s;
}

const Shape& center_request() {
  // query must be an object whose values are all strings, while body may be any JSON value and is
  // kept as written.
  static const Shape s = record("Request", {
      {"method", K::Named, P::Required, &request_method()},
      {"path", K::Text},
      {"query", K::StringMap, P::Optional},
      {"body", K::Json, P::Optional},
  });
  return s;
}

const Shape& center_draft_action() {
  static const Shape s = enumeration("CenterDraftAction", {"list", "put", "remove"});
  return s;
}

const Shape& mail_move_destination() {
  static const Shape s = enumeration("MoveDestination", {"trash", "inbox"});
  return s;
}

const Shape& commitment_action() {
  // Lower- and upper-case spellings are both variants. The matched text is returned as sent, so
  // the body receives whichever spelling the page used.
  static const Shape s = enumeration("CommitmentAction", {"toSchedule", "done", "dismiss", "ToSchedule", "Done", "Dismiss"});
  return s;
}

const Shape& slot_config() {
  static const Shape s = record("SlotConfig", {
      {"providerId", K::Text},
      {"modelId", K::Text},
      {"baseUrl", K::Text},
      {"format", K::Text},
  });
  return s;
}

const Shape& ai_config() {
  // All three slots share the one SlotConfig shape, and each of them is Required.
  static const Shape s = record("AiConfig", {
      {"assistant", K::Named, P::Required, &slot_config()},
      {"summarizer", K::Named, P::Required, &slot_config()},
      {"embedding", K::Named, P::Required, &slot_config()},
      {"cloudDataReviews", K::TextList, P::Optional},
  });
  return s;
}

const Shape& glossary_term() {
  static const Shape s = record("GlossaryTerm", {{"source", K::Text}, {"target", K::Text}});
  return s;
}

const Shape& autonomy_config() {
  // level may be left out, but whitelist must be present as a list of WhitelistEntry records.
  static const Shape s = record("AutonomyConfig", {
      {"level", K::Named, P::Optional, &autonomy_level()},
      {"whitelist", K::NamedList, P::Required, &whitelist_entry()},
  });
  return s;
}

const Shape& model_slot() {
  static const Shape s = enumeration("ModelSlot", {"assistant", "embedding", "summarizer"});
  return s;
}

const Shape& notify_strictness() {
  // The enumeration's texts, in the order used by failure lists such as "one of `all`, `smart`,
  // `contactsOnly`".
  static const Shape s = enumeration("NotifyStrictness", {"all", "smart", "contactsOnly"});
  return s;
}

const Shape& mail_class() {
  static const Shape s = enumeration("MailClass", {"important", "notification", "newsletter", "promotion"});
  return s;
}

const Shape& rule_suggestion() {
  // kind and class are checked against their enumerations, and count is read as U32.
  static const Shape s = record("RuleSuggestion", {
      {"kind", K::Named, P::Required, &rule_kind()},
      {"value", K::Text},
      {"class", K::Named, P::Required, &mail_class()},
      {"count", K::U32},
      {"sampleMessageIds", K::TextList},
  });
  return s;
}

const Shape& notify_candidate() {
  // Unlike class in RuleSuggestion, class here is Optional: a missing or null class is left out.
  static const Shape s = record("NotifyCandidate", {
      {"messageId", K::Text},
      {"fromAddr", K::Text},
      {"subject", K::Text},
      {"preview", K::Text},
      {"class", K::Named, P::Optional, &mail_class()},
      {"isContact", K::Bool},
  });
  return s;
}

const Shape& follow_up_row() {
  // lastSentAt is read as a signed 64-bit integer.
  static const Shape s = record("FollowUpRow", {
      {"threadKey", K::Text},
      {"withAddr", K::Text},
      {"subject", K::Text},
      {"lastSentAt", K::I64},
  });
  return s;
}

const Shape& unsub_row() {
  static const Shape s = record("UnsubRow", {
      {"fromAddr", K::Text},
      {"unread", K::U32},
      // A text: a row whose class is none of the four names is dropped by the command, not refused.
      {"class", K::Text},
      {"hasUnsubscribe", K::Bool},
  });
  return s;
}

const Shape& text_request() {
  static const Shape s = record("TextRequest", {
      {"op", K::Named, P::Required, &text_op()},
      {"text", K::Text},
      {"targetLang", K::Text, P::Optional},
      {"glossary", K::NamedList, P::Optional, &glossary_term()},
  });
  return s;
}

const Shape& text_scope() {
  // Built in a lambda because neither helper sets tag or tagged. The kind member chooses between
  // the Reader and Composer records, and neither of those is closed, so the kind member inside the
  // object does not refuse them.
  static const Shape s = [] {
    Shape r;
    r.type = Shape::Type::Tagged;
    r.name = "TextScope";
    r.tag = "kind";
    r.tagged = {{"reader", &text_scope_reader()}, {"composer", &text_scope_composer()}};
    return r;
  }();
  return s;
}

const Shape& mailbox_chat_request() {
  // Both this record and its nested turn are closed, so an unknown member at either level refuses
  // the request.
  static const Shape s = record("MailboxChatRequest", {
      {"accountId", K::Text},
      {"turn", K::Named, P::Required, &chat_turn()},
  }, /*deny_unknown=*/true);
  return s;
}

// confirmationToken and clientClaim may be left out. clientClaim, when present, must be one of the
// AutonomyLevel texts.
const Shape& draft_send_request() {
  // Exactly these keys: an unknown one refuses the request.
  static const Shape s = record("SendRequest", {
      {"confirmationToken", K::Text, P::Optional},
      {"draftId", K::Text},
      {"accountId", K::Text},
      {"to", K::Text},
      {"subject", K::Text},
      {"body", K::Text},
      {"humanApproved", K::Bool},
      {"clientClaim", K::Named, P::Optional, &autonomy_level()},
  }, /*deny_unknown=*/true);
  return s;
}

}  // namespace vyr::dispatch::shapes
