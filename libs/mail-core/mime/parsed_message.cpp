/*
 * Turns a raw mail message into what a reader shows: decoded headers, a plain-text body, an HTML
 * body, attachment records and a preview. Each public entry point parses the raw bytes with
 * parse_gmime_message, then Structure::parse walks the MIME tree and sorts leaf parts into
 * text-body, HTML-body and attachment lists. parse_message and reader_body take the first entry of
 * each body list and build an attachment record for every entry of the third. The contents of
 * attached messages are cut out of the raw bytes by following multipart boundaries down to the
 * part, so `raw` must be the same bytes that were parsed. Leaf pointers are borrowed from the tree
 * owned by the GRef that parsing returns, so they are valid only while that GRef lives.
 */
#include "libs/mail-core/mime/parsed_message.hpp"

#include <cstdio>

#include "libs/mail-core/html/gumbo_document.hpp"
#include "libs/mail-core/html/html_sanitizer.hpp"
#include "libs/mail-core/html/html_text.hpp"
#include "libs/mail-core/mime/gmime_access.hpp"
#include "libs/mail-core/text/unicode_text.hpp"

namespace vyr::mime {
namespace {

// Multiparts nested deeper than this are not looked into (their parts are left out).
constexpr int kMaxMultipartDepth = 64;

// Media type as this parser judges it; `has_header` tells build_attachment whether the part
// carried a Content-Type of its own.
struct PartType {
  std::string type;     // lower-cased
  std::string subtype;  // lower-cased
  bool has_header = false;
};

// Takes type and subtype from the last Content-Type header when its head is made of tokens, else
// from GMime's reading, else text/plain. Example: "Text/HTML; charset=x" gives text and html;
// "text" alone gives type text with an empty subtype; "bad type/x" has a blank inside the type, so
// GMime's reading is used instead.
PartType part_type(GMimeObject* obj) {
  PartType t;
  if (auto raw = last_header(obj, "Content-Type")) {
    t.has_header = true;
    // "type/subtype" before the parameters; a header naming a type without subtype keeps the
    // type alone (GMime would report application/octet-stream for it).
    std::string_view head = std::string_view(*raw).substr(0, raw->find(';'));
    // Strips blanks and tabs at both ends; an all-blank view becomes empty, which then fails the
    // token check below.
    auto trim = [](std::string_view v) {
      std::size_t b = v.find_first_not_of(" \t");
      if (b == std::string_view::npos) return std::string_view{};
      return v.substr(b, v.find_last_not_of(" \t") - b + 1);
    };
    std::size_t slash = head.find('/');
    std::string_view type = trim(head.substr(0, slash));
    std::string_view sub = slash == std::string_view::npos ? std::string_view{} : trim(head.substr(slash + 1));
    // An empty subtype passes this check, because find_first_of on an empty view finds nothing.
    bool token = !type.empty() && type.find_first_of(" \t()<>@,:\\\"[]?=") == std::string_view::npos &&
                 sub.find_first_of(" \t()<>@,:\\\"[]?=") == std::string_view::npos;
    if (token) {
      t.type = mailtext::ascii_lower(mailtext::to_valid_utf8(type));
      t.subtype = mailtext::ascii_lower(mailtext::to_valid_utf8(sub));
    }
  }
  // Reached with no header or with one that failed the token check; in the second case
  // `has_header` stays true, so build_attachment reports GMime's type rather than
  // application/octet-stream.
  if (t.type.empty()) {
    // Structure follows what GMime made of the part (text/plain by default).
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    const char* type = ct ? g_mime_content_type_get_media_type(ct) : nullptr;
    const char* sub = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
    t.type = type ? mailtext::ascii_lower(type) : "text";
    t.subtype = sub ? mailtext::ascii_lower(sub) : "plain";
  }
  return t;
}

// Reads one parameter by reparsing the last header of that name with GMime; a header name other
// than Content-Disposition is parsed as a content type. Encoded words are joined first, so GMime
// receives a value split across several encoded words as a single encoded word. Absent when the
// header, the parse or the parameter is missing.
std::optional<std::string> header_parameter(GMimeObject* obj, const char* header, const char* param) {
  auto raw = last_header(obj, header);
  if (!raw) return std::nullopt;
  raw = join_encoded_words(*raw);
  std::optional<std::string> out;
  if (g_ascii_strcasecmp(header, "Content-Disposition") == 0) {
    GMimeContentDisposition* d = g_mime_content_disposition_parse(nullptr, raw->c_str());
    if (d) {
      if (const char* v = g_mime_content_disposition_get_parameter(d, param)) out = mailtext::to_valid_utf8(v);
      // The parsed object is a new GObject owned here; it is released once the value has been
      // copied into a std::string.
      g_object_unref(d);
    }
  } else {
    GMimeContentType* ct = g_mime_content_type_parse(nullptr, raw->c_str());
    if (ct) {
      if (const char* v = g_mime_content_type_get_parameter(ct, param)) out = mailtext::to_valid_utf8(v);
      g_object_unref(ct);
    }
  }
  return out;
}

// Lower-cased disposition value, or empty when the header is missing or GMime cannot parse it;
// Structure::parse treats empty like any value other than "attachment".
std::string disposition(GMimeObject* obj) {
  auto raw = last_header(obj, "Content-Disposition");
  if (!raw) return {};
  std::string out;
  GMimeContentDisposition* d = g_mime_content_disposition_parse(nullptr, raw->c_str());
  if (d) {
    if (const char* v = g_mime_content_disposition_get_disposition(d)) out = mailtext::ascii_lower(v);
    g_object_unref(d);
  }
  return out;
}

// The part's name: the disposition's filename, else the content type's name; absent without both.
std::optional<std::string> part_name(GMimeObject* obj) {
  // The filename parameter wins whenever it is present, even if Content-Type also names the part.
  if (auto f = header_parameter(obj, "Content-Disposition", "filename")) return f;
  return header_parameter(obj, "Content-Type", "name");
}

// A part chosen by Structure together with the type it was judged by; `obj` is borrowed from the
// parsed message tree.
struct Leaf {
  GMimeObject* obj;
  PartType type;
};

bool is_inline_media(const PartType& t) { return t.type == "image" || t.type == "audio" || t.type == "video"; }
bool is_text_plain(const PartType& t) { return t.type == "text" && t.subtype == "plain"; }
bool is_text_html(const PartType& t) { return t.type == "text" && t.subtype == "html"; }

// Sorts the leaves into text bodies, HTML bodies and attachments as mail readers agree to do
// (the body-structure rules of RFC 8621, section 4.1.4).
class Structure {
 public:
  // Filled in document order across the whole recursion; one leaf can appear in several lists.
  std::vector<Leaf> text_body, html_body, attachments;

  // `text_alive` and `html_alive` say whether this level still adds to each body list.
  void parse(const std::vector<GMimeObject*>& parts, const std::string& multipart_type, bool in_alternative,
             bool text_alive, bool html_alive, int depth) {
    // Sizes on entry mark where this level's additions begin, for the fill-in step at the end.
    const std::size_t text_len = text_body.size();
    const std::size_t html_len = html_body.size();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      GMimeObject* part = parts[i];
      PartType t = part_type(part);
      bool is_multipart = GMIME_IS_MULTIPART(part);
      if (is_multipart) {
        // A multipart beyond the depth limit is dropped with its whole subtree: it is neither a
        // body nor an attachment.
        if (depth >= kMaxMultipartDepth) continue;
        std::vector<GMimeObject*> sub;
        GMimeMultipart* mp = GMIME_MULTIPART(part);
        int n = g_mime_multipart_get_count(mp);
        for (int k = 0; k < n; ++k) sub.push_back(g_mime_multipart_get_part(mp, k));
        // The child level's type is the multipart's subtype. `in_alternative` stays set for every
        // level below an alternative. The alive flags travel by value: changes made at this level
        // reach later siblings and their subtrees, but never the caller.
        parse(sub, t.subtype, in_alternative || t.subtype == "alternative", text_alive, html_alive, depth + 1);
        continue;
      }
      bool leaf_part = GMIME_IS_PART(part);
      bool named = part_name(part).has_value();
      // Inline means a single leaf part, not marked attachment, of a displayable type, and either
      // first in its multipart or, outside multipart/related, media or unnamed. Example: in
      // multipart/mixed a text/plain part named "notes.txt" at index 1 becomes an attachment,
      // while the same part at index 0 stays inline; in related, every part after the first is an
      // attachment.
      bool is_inline = leaf_part && disposition(part) != "attachment" &&
                       (is_text_plain(t) || is_text_html(t) || is_inline_media(t)) &&
                       (i == 0 || (multipart_type != "related" && (is_inline_media(t) || !named)));
      // Attached messages and any other object that is not a GMimePart always land here.
      if (!is_inline) {
        attachments.push_back({part, t});
        continue;
      }
      // Directly under an alternative, each inline part goes only to the list of its own kind, and
      // inline media count only as attachments.
      if (multipart_type == "alternative") {
        if (is_text_plain(t)) {
          if (text_alive) text_body.push_back({part, t});
        } else if (is_text_html(t)) {
          if (html_alive) html_body.push_back({part, t});
        } else {
          attachments.push_back({part, t});
        }
        continue;
      }
      // Deeper inside an alternative branch, a plain-text part makes the rest of this level
      // text-only and an HTML part makes it HTML-only.
      if (in_alternative) {
        if (is_text_plain(t)) html_alive = false;
        if (is_text_html(t)) text_alive = false;
      }
      // Outside alternatives both flags are true, so a body part goes to both lists. A message
      // that is a lone text/plain part therefore has that leaf first in both lists.
      if (text_alive) text_body.push_back({part, t});
      if (html_alive) html_body.push_back({part, t});
      // Only the first text and HTML body parts are displayed, so inline images, audio and video
      // are also listed as attachments: nothing the sender included goes missing.
      if (is_inline_media(t)) attachments.push_back({part, t});
    }
    // Only an alternative that still feeds both lists shares parts between them.
    if (multipart_type == "alternative" && text_alive && html_alive) {
      // One side of the alternative found nothing: it shows the other side's parts.
      if (text_len == text_body.size() && html_len != html_body.size()) {
        // Example: an alternative holding only text/html adds nothing to text_body, so its HTML
        // leaf is copied there too; parse_message then renders it to text.
        for (std::size_t k = html_len; k < html_body.size(); ++k) text_body.push_back(html_body[k]);
      }
      if (html_len == html_body.size() && text_len != text_body.size()) {
        for (std::size_t k = text_len; k < text_body.size(); ++k) html_body.push_back(text_body[k]);
      }
    }
  }
};

// Decoded bytes as UTF-8. The charset parameter read through header_parameter (last header,
// encoded words joined) is preferred; GMime's own parameter serves when that gives none, and an
// empty charset is passed when neither exists.
std::string part_text(GMimeObject* obj) {
  std::string bytes = decoded_content(GMIME_PART(obj));
  const char* charset = g_mime_object_get_content_type_parameter(obj, "charset");
  if (auto raw_cs = header_parameter(obj, "Content-Type", "charset")) return to_utf8(std::move(bytes), *raw_cs);
  return to_utf8(std::move(bytes), charset ? charset : "");
}

// The body of an entity (header block and body): what follows its first empty line; an entity that
// starts with an empty line has no headers. Absent without an empty line.
std::optional<std::string_view> entity_body(std::string_view entity) {
  // Scans line by line; a line that is empty or only "\r" ends the header block, and the body
  // starts after its "\n". Example: "A: b\r\n\r\nhi" gives "hi".
  std::size_t line = 0;
  while (line < entity.size()) {
    std::size_t eol = entity.find('\n', line);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view text = entity.substr(line, eol - line);
    if (text.empty() || text == "\r") return entity.substr(eol + 1);
    line = eol + 1;
  }
  return std::nullopt;
}

// Part `index` of a multipart body as received: from the end of its delimiter line to the line
// break before the next delimiter (that line break belongs to the delimiter).
std::optional<std::string_view> multipart_child(std::string_view body, std::string_view boundary, int index) {
  // Delimiter lines are matched only at the start of a line, as "--" followed by the boundary.
  const std::string dash = "--" + std::string(boundary);
  // `seen` is the index of the part whose content begins at `content_begin`; it goes from -1 to 0
  // at the first delimiter, so the preamble is never returned.
  int seen = -1;
  std::size_t content_begin = 0;
  std::size_t line = 0;
  while (line < body.size()) {
    std::size_t eol = body.find('\n', line);
    std::size_t line_end = eol == std::string_view::npos ? body.size() : eol;
    std::string_view text = body.substr(line, line_end - line);
    // A delimiter line may end with "--" (closing) and then only blanks, tabs or CR; a line with
    // other text after the boundary counts as content.
    if (text.starts_with(dash)) {
      std::string_view rest = text.substr(dash.size());
      bool closing = rest.starts_with("--");
      if (closing) rest.remove_prefix(2);
      if (rest.find_first_not_of(" \t\r") == std::string_view::npos) {
        if (seen == index) {
          std::size_t end = line;
          // Drops "\n" and then "\r" before the delimiter. Example: body "--b\r\nX\r\n--b" with
          // index 0 starts content at offset 5 and ends at 6, giving "X".
          if (end > content_begin && body[end - 1] == '\n') --end;
          if (end > content_begin && body[end - 1] == '\r') --end;
          return body.substr(content_begin, end - content_begin);
        }
        // A closing delimiter reached before part `index` means the index is past the last part.
        if (closing) return std::nullopt;
        ++seen;
        content_begin = eol == std::string_view::npos ? body.size() : eol + 1;
      }
    }
    // Without a delimiter after the wanted part, the loop ends and the result is absent.
    if (eol == std::string_view::npos) break;
    line = eol + 1;
  }
  return std::nullopt;
}

// The indexes leading from `from` down to `target` through multiparts; false when it is not below.
bool part_path(GMimeObject* from, GMimeObject* target, std::vector<int>& path) {
  if (from == target) return true;
  if (!GMIME_IS_MULTIPART(from)) return false;
  GMimeMultipart* mp = GMIME_MULTIPART(from);
  int n = g_mime_multipart_get_count(mp);
  for (int k = 0; k < n; ++k) {
    // On success `path` holds the indexes from `from` to `target`; every failed branch pops its
    // index again.
    path.push_back(k);
    if (part_path(g_mime_multipart_get_part(mp, k), target, path)) return true;
    path.pop_back();
  }
  return false;
}

// The body of `target` exactly as it stands in the raw message; absent when the raw bytes cannot be
// followed down to it.
std::optional<std::string_view> raw_part_body(std::string_view raw, GMimeObject* root, GMimeObject* target) {
  std::vector<int> path;
  // `root` is the top MIME part, whose entity is the whole raw message including the message
  // headers.
  if (!root || !part_path(root, target, path)) return std::nullopt;
  std::string_view entity = raw;
  GMimeObject* obj = root;
  // Each step pairs a GMime multipart with its span in the raw bytes: the boundary comes from
  // GMime and the text from the raw message. A part that cannot be found that way ends the walk
  // with absent.
  for (int index : path) {
    const char* boundary = g_mime_multipart_get_boundary(GMIME_MULTIPART(obj));
    auto body = entity_body(entity);
    if (!boundary || !*boundary || !body) return std::nullopt;
    auto child = multipart_child(*body, boundary, index);
    if (!child) return std::nullopt;
    entity = *child;
    obj = g_mime_multipart_get_part(GMIME_MULTIPART(obj), index);
  }
  // The target's own headers are skipped; for a message/rfc822 part this leaves the enclosed
  // message, headers and all.
  return entity_body(entity);
}

// The content of an attachment part: decoded bytes (text as UTF-8), the bytes of an attached
// message as received, nothing for anything else. `raw` and `root` are the whole message and its
// top part.
std::string attachment_content(const Leaf& leaf, std::string_view raw, GMimeObject* root) {
  GMimeObject* obj = leaf.obj;
  if (GMIME_IS_MESSAGE_PART(obj)) {
    // An attached message is handed on as it came; GMime's own serialisation rewrites line ends.
    if (auto bytes = raw_part_body(raw, root, obj)) return std::string(*bytes);
    // Fallback when the raw bytes cannot be followed: GMime's serialisation of the inner message.
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    return message_bytes(inner);
  }
  // Any other object that is not a leaf part gives empty content.
  if (!GMIME_IS_PART(obj)) return {};
  // Text attachments are converted to UTF-8; every other leaf keeps its decoded bytes unchanged.
  if (leaf.type.type == "text") return part_text(obj);
  return decoded_content(GMIME_PART(obj));
}

// Always yields a structure; with no MIME part the lists stay empty. The top part is parsed as the
// only child of a mixed level, so the i == 0 rule makes it inline unless it is marked attachment
// or is not displayable.
std::optional<Structure> structure_of(GMimeMessage* msg) {
  Structure s;
  GMimeObject* root = g_mime_message_get_mime_part(msg);
  if (!root) return s;
  s.parse({root}, "mixed", false, true, true, 0);
  return s;
}

void two_digits(std::string& out, int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  out += buf;
}

// Formats a Date header as ISO 8601 while keeping the header's own UTC offset; a zero offset
// becomes "Z". Absent when GMime cannot read the date.
std::optional<std::string> format_date(std::string_view raw) {
  std::string value(raw);
  GDateTime* dt = g_mime_utils_header_decode_date(value.c_str());
  if (!dt) return std::nullopt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", g_date_time_get_year(dt));
  std::string out = buf;
  out += '-';
  two_digits(out, g_date_time_get_month(dt));
  out += '-';
  two_digits(out, g_date_time_get_day_of_month(dt));
  out += 'T';
  two_digits(out, g_date_time_get_hour(dt));
  out += ':';
  two_digits(out, g_date_time_get_minute(dt));
  out += ':';
  two_digits(out, g_date_time_get_second(dt));
  GTimeSpan offset = g_date_time_get_utc_offset(dt);
  g_date_time_unref(dt);
  // GTimeSpan is in microseconds; whole minutes are split into sign, hours and minutes, so an
  // offset of -90 minutes gives "-01:30".
  long minutes = static_cast<long>(offset / G_TIME_SPAN_MINUTE);
  if (minutes == 0) {
    out += 'Z';
    return out;
  }
  out += minutes < 0 ? '-' : '+';
  long a = minutes < 0 ? -minutes : minutes;
  two_digits(out, static_cast<int>(a / 60));
  out += ':';
  two_digits(out, static_cast<int>(a % 60));
  return out;
}

ParsedAttachment build_attachment(const Leaf& leaf, std::string_view raw, GMimeObject* root) {
  ParsedAttachment a;
  GMimeObject* obj = leaf.obj;
  // A part without a name is reported under the literal name "attachment".
  a.filename = part_name(obj).value_or("attachment");
  // A part with no Content-Type is reported as application/octet-stream rather than GMime's
  // text/plain default; an empty subtype gives the type alone, such as "text".
  if (leaf.type.has_header) {
    a.mime = leaf.type.type;
    if (!leaf.type.subtype.empty()) {
      a.mime += '/';
      a.mime += leaf.type.subtype;
    }
  } else {
    a.mime = "application/octet-stream";
  }
  // Every leading and trailing '<' or '>' is stripped; a value made only of them gives a present
  // but empty cid.
  if (auto cid = last_header(obj, "Content-ID")) {
    std::string_view v = *cid;
    std::size_t b = v.find_first_not_of("<>");
    if (b == std::string_view::npos) {
      a.cid = std::string();
    } else {
      std::size_t e = v.find_last_not_of("<>");
      a.cid = mailtext::to_valid_utf8(v.substr(b, e - b + 1));
    }
  }
  if (GMIME_IS_MULTIPART(obj)) {
    a.size = 0;
  } else {
    // The size is the length of the content that find_attachment would return, so the content is
    // decoded here.
    a.size = attachment_content(leaf, raw, root).size();
  }
  a.dangerous = is_dangerous_filename(a.filename);
  return a;
}

}  // namespace

// True when the name contains either of two fixed byte sequences anywhere, or ends with any entry
// of DANGEROUS_EXTENSIONS after full Unicode lower-casing, so case variants match too.
bool is_dangerous_filename(std::string_view filename) {
  if (filename.find("\xE2\x80\xAE") != std::string_view::npos ||
      filename.find("\xE2\x80\xAD") != std::string_view::npos)
    return true;
  std::string lower = mailtext::to_lower_full(filename);
  for (auto ext : DANGEROUS_EXTENSIONS) {
    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return true;
  }
  return false;
}

// Fails only when GMime yields no message; a missing or unreadable header just leaves its field
// unset.
MailResult<ParsedMessage> parse_message(std::string_view raw) {
  auto parsed = parse_gmime_message(raw);
  if (!parsed) return std::unexpected(MailError::Parse("failed to parse MIME"));
  GMimeMessage* msg = parsed->get();
  GMimeObject* top = GMIME_OBJECT(msg);
  ParsedMessage m;

  if (auto s = last_header(top, "Subject")) m.subject = decode_text(*s);
  // Only the first mailbox is kept, and its name or address may be empty.
  if (auto f = last_header(top, "From")) {
    auto boxes = parse_address_list(*f);
    if (!boxes.empty()) {
      m.from_name = boxes.front().name;
      m.from_addr = boxes.front().addr;
    }
  }
  // To becomes the comma-separated addresses alone; mailboxes with an empty address are skipped.
  if (auto t = last_header(top, "To")) {
    for (const auto& b : parse_address_list(*t)) {
      if (b.addr.empty()) continue;
      if (!m.to.empty()) m.to += ", ";
      m.to += b.addr;
    }
  }
  if (auto r = last_header(top, "Reply-To")) {
    auto boxes = parse_address_list(*r);
    if (!boxes.empty() && !boxes.front().addr.empty()) m.reply_to = boxes.front().addr;
  }
  // When several identifiers are present, the last one is used.
  if (auto id = last_header(top, "Message-ID")) {
    auto ids = parse_message_ids(*id);
    if (!ids.empty()) m.message_id = ids.back();
  }
  if (auto d = last_header(top, "Date")) m.date = format_date(*d);

  // The first text-body leaf may be HTML when an alternative had no plain part, and it is then
  // rendered to text; inline media in first place leave `text` unset.
  auto structure = structure_of(msg);
  if (structure) {
    if (!structure->text_body.empty()) {
      const Leaf& first = structure->text_body.front();
      if (is_text_plain(first.type)) {
        m.text = part_text(first.obj);
      } else if (is_text_html(first.type)) {
        m.text = render_html_text(part_text(first.obj));
      }
    }
    // `html` is set only when the first HTML-body leaf really is HTML; a plain-text first entry
    // leaves it unset.
    if (!structure->html_body.empty() && is_text_html(structure->html_body.front().type)) {
      m.html = part_text(structure->html_body.front().obj);
    }
    for (const auto& leaf : structure->attachments)
      m.attachments.push_back(build_attachment(leaf, raw, g_mime_message_get_mime_part(msg)));
  }
  // An empty string stands in for missing text, so the preview is then empty; otherwise it is the
  // first kPreviewChars characters with white space collapsed.
  m.preview = mailtext::collapse_white_space(mailtext::char_count_prefix(m.text ? *m.text : std::string(), kPreviewChars));
  return m;
}

// Returns the content of the first attachment, in structure order, whose name equals `filename`
// byte for byte. An unnamed part never matches, even though build_attachment reports it as
// "attachment", because the name is read again here.
std::optional<std::string> find_attachment(std::string_view raw, std::string_view filename) {
  auto parsed = parse_gmime_message(raw);
  if (!parsed) return std::nullopt;
  auto structure = structure_of(parsed->get());
  if (!structure) return std::nullopt;
  for (const auto& leaf : structure->attachments) {
    auto name = part_name(leaf.obj);
    if (name && *name == filename) {
      if (GMIME_IS_MULTIPART(leaf.obj)) return std::string();
      return attachment_content(leaf, raw, g_mime_message_get_mime_part(parsed->get()));
    }
  }
  return std::nullopt;
}

namespace {

// Depth-first search that returns the first match in document order. Only leaf parts are compared,
// with brackets stripped and case kept; attached messages are not searched inside.
GMimeObject* part_with_content_id(GMimeObject* obj, std::string_view content_id, int depth) {
  if (!obj || depth > kMaxMultipartDepth) return nullptr;
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    int n = g_mime_multipart_get_count(mp);
    for (int k = 0; k < n; ++k) {
      if (GMimeObject* found = part_with_content_id(g_mime_multipart_get_part(mp, k), content_id, depth + 1)) return found;
    }
    return nullptr;
  }
  if (!GMIME_IS_PART(obj)) return nullptr;
  auto raw_id = last_header(obj, "Content-ID");
  if (!raw_id) return nullptr;
  std::string_view v = *raw_id;
  std::size_t b = v.find_first_not_of("<>");
  if (b == std::string_view::npos) return nullptr;
  std::size_t e = v.find_last_not_of("<>");
  return v.substr(b, e - b + 1) == content_id ? obj : nullptr;
}

}  // namespace

// An empty id is refused before parsing. The bytes are transfer-decoded but not charset-converted,
// and `mime` always holds both type and subtype as part_type gives them.
std::optional<ContentPart> find_part_by_content_id(std::string_view raw, std::string_view content_id) {
  if (content_id.empty()) return std::nullopt;
  auto parsed = parse_gmime_message(raw);
  if (!parsed) return std::nullopt;
  GMimeObject* part = part_with_content_id(g_mime_message_get_mime_part(parsed->get()), content_id, 0);
  if (!part) return std::nullopt;
  PartType t = part_type(part);
  ContentPart out;
  out.mime = t.type + "/" + t.subtype;
  out.bytes = decoded_content(GMIME_PART(part));
  return out;
}

// The first text leaf counts only if it is plain or HTML, and the first HTML leaf only if it is
// HTML. HTML is parsed once with Gumbo and sanitised, with `allow_remote` passed on to the
// sanitiser; the text body is then found in a fixed order of fallbacks.
MailResult<ReaderBody> reader_body(std::string_view raw, bool allow_remote) {
  auto parsed = parse_gmime_message(raw);
  if (!parsed) return std::unexpected(MailError::Parse("failed to parse MIME"));
  ReaderBody body;
  auto structure = structure_of(parsed->get());
  if (!structure) return body;
  const Leaf* text_leaf = structure->text_body.empty() ? nullptr : &structure->text_body.front();
  const Leaf* html_leaf = structure->html_body.empty() ? nullptr : &structure->html_body.front();
  if (text_leaf && !is_text_plain(text_leaf->type) && !is_text_html(text_leaf->type)) text_leaf = nullptr;
  if (html_leaf && !is_text_html(html_leaf->type)) html_leaf = nullptr;

  std::optional<std::string> html_source;
  // Decoded once and used both for sanitising and for the last text fallback.
  if (html_leaf) html_source = part_text(html_leaf->obj);
  if (text_leaf && is_text_plain(text_leaf->type)) {
    body.text = part_text(text_leaf->obj);
  }
  if (html_leaf) {
    html::GumboDocument doc(*html_source);
    auto safe = html::sanitize_html(doc, html_source->size(), allow_remote);
    body.html = std::move(safe.html);
    body.remote_images_blocked = safe.remote_images_blocked;
    // Most HTML-only mail renders its text from this very part: the parse is shared.
    if (text_leaf && text_leaf->obj == html_leaf->obj) body.text = render_html_text(doc);
  }
  // An HTML text leaf that differs from the HTML leaf is parsed and rendered on its own.
  if (text_leaf && is_text_html(text_leaf->type) && (!html_leaf || text_leaf->obj != html_leaf->obj)) {
    body.text = render_html_text(part_text(text_leaf->obj));
  }
  // Last fallback: with no usable text leaf, text comes from the HTML source through html_to_text.
  if (!body.text && html_source) body.text = html::html_to_text(*html_source);
  for (const auto& leaf : structure->attachments)
    body.attachments.push_back(build_attachment(leaf, raw, g_mime_message_get_mime_part(parsed->get())));
  return body;
}

// Plain text is preferred; otherwise text derived from the stored HTML; empty when the message has
// neither.
std::string body_text(const ParsedMessage& message) {
  if (message.text) return *message.text;
  if (message.html) return html::html_to_text(*message.html);
  return {};
}

std::string render_html_text(std::string_view html_text) {
  html::GumboDocument doc(html_text);
  return render_html_text(doc);
}

// Iterative depth-first walk with an explicit stack, so deep HTML does not deepen the call stack.
// Runs of white space shrink to one blank, written only before the next visible text and never at
// the start of a line. Paragraphs and br end lines, and trailing blanks and line breaks are
// trimmed at the end.
std::string render_html_text(const html::GumboDocument& doc) {
  std::string out;
  bool pending_blank = false;
  // Drops trailing blanks and any pending blank, so lines never end in a space.
  auto line_break = [&] {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
    pending_blank = false;
  };
  struct Item {
    const GumboNode* node;
    bool close_p;
  };
  std::vector<Item> stack;
  // A document without a root gives an empty string.
  if (doc.document()) stack.push_back({doc.document(), false});
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (it.close_p) {
      line_break();
      continue;
    }
    const GumboNode* n = it.node;
    const GumboVector* children = nullptr;
    switch (n->type) {
      case GUMBO_NODE_DOCUMENT:
        children = &n->v.document.children;
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        GumboTag tag = n->v.element.tag;
        // These elements contribute no text, and nothing below them is visited.
        if (tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE ||
            tag == GUMBO_TAG_TEMPLATE || tag == GUMBO_TAG_TITLE)
          break;
        if (tag == GUMBO_TAG_BR) {
          line_break();
          break;
        }
        // Pushed before the children, so it is popped after all of them and a line break follows
        // the paragraph's text.
        if (tag == GUMBO_TAG_P) stack.push_back({nullptr, true});
        children = &n->v.element.children;
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: {
        std::string_view t = n->v.text.text;
        std::size_t i = 0;
        // ASCII is classified byte by byte, while next_scalar reads one whole scalar for anything
        // else and moves `i` past it.
        while (i < t.size()) {
          std::size_t start = i;
          const auto byte = static_cast<unsigned char>(t[i]);
          bool space;
          if (byte < 0x80) {
            // ASCII: white space is tab to carriage return and the blank; a run of anything else
            // is copied in one go.
            space = byte == ' ' || (byte >= '\t' && byte <= '\r');
            if (!space) {
              do {
                ++i;
              } while (i < t.size() && static_cast<unsigned char>(t[i]) < 0x80 && t[i] != ' ' &&
                       (t[i] < '\t' || t[i] > '\r'));
            } else {
              ++i;
            }
          } else {
            space = mailtext::is_white_space(mailtext::next_scalar(t, i));
          }
          if (space) {
            // A blank is kept only after text on the current line. Example: the text "a\n  b"
            // gives "a b".
            if (!out.empty() && out.back() != '\n') pending_blank = true;
            continue;
          }
          if (pending_blank) {
            out += ' ';
            pending_blank = false;
          }
          // Copies the original bytes of either a run of ASCII non-space characters or a single
          // non-ASCII scalar.
          out.append(t.substr(start, i - start));
        }
        break;
      }
      default:
        break;
    }
    if (children) {
      // Children are pushed in reverse so that they are popped in document order.
      for (unsigned k = children->length; k > 0; --k)
        stack.push_back({static_cast<const GumboNode*>(children->data[k - 1]), false});
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  return out;
}

}  // namespace vyr::mime
