/*
 * Reads an IMAP server's byte stream and runs tagged commands over it. fill, read_line and
 * read_literal feed read_unit, which joins a response line with its literals; parse_response turns
 * that unit into Tagged, Untagged or Continuation data. send (or run_args) writes a command, and
 * complete reads until its tagged answer, passing untagged data to track_selection and the
 * caller's handler. The client keeps shared state in buf_/pos_, broken_, selection_ (the mailbox
 * believed selected) and ahead_ (at most one command whose answer is still owed). A command must
 * be completed, or its ahead answer taken or drained, before the next reply is read.
 */
#include "libs/mail-imap/protocol/client.hpp"

#include <charconv>
#include <cstring>

namespace vyr::imap {

namespace {
// Also the threshold in fill past which consumed bytes are erased from the front of buf_.
constexpr std::size_t kReadChunk = 16384;  // one TLS record

// NUL and bytes of 0x80 and above fail this test; run_args sends such text as a literal instead of
// a quoted string.
bool is_seven_bit_safe(std::string_view s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || u == 0) return false;
  }
  return true;
}

// from_chars stops at the first non-digit, so "12abc" gives 12, while "", "-1" or a value above
// 4294967295 gives nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// Drops one '(' and one ')' at the ends and splits on runs of spaces, so "(\Seen  \Deleted)" gives
// two items and "()" gives none.
std::vector<std::string> split_flag_list(std::string_view args) {
  std::vector<std::string> out;
  if (!args.empty() && args.front() == '(') args.remove_prefix(1);
  if (!args.empty() && args.back() == ')') args.remove_suffix(1);
  std::size_t i = 0;
  while (i < args.size()) {
    while (i < args.size() && args[i] == ' ') ++i;
    std::size_t start = i;
    while (i < args.size() && args[i] != ' ') ++i;
    if (i > start) out.emplace_back(args.substr(start, i - start));
  }
  return out;
}
}  // namespace

// CR and LF are refused, since they would end the command line; backslash and double quote are
// escaped, so a"b becomes "a\"b". NUL and 8-bit bytes pass through.
std::expected<std::string, ImapError> quote_imap_string(std::string_view text) {
  for (char c : text) {
    if (c == '\r') return std::unexpected(ImapError{ImapErrorKind::InvalidInput, "\\r", false, {}});
    if (c == '\n') return std::unexpected(ImapError{ImapErrorKind::InvalidInput, "\\n", false, {}});
  }
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Appends at most kReadChunk bytes to buf_. Consumed bytes are dropped first: all of them when
// pos_ reached the end, otherwise only once pos_ exceeds kReadChunk and covers over half the
// buffer (buffer 40000, pos_ 30000: 30000 bytes erased).
std::expected<void, ImapError> ImapClient::fill() {
  if (broken_) return std::unexpected(ImapError::of(ImapErrorKind::ConnectionLost));
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > kReadChunk && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t old = buf_.size();
  std::expected<std::size_t, IoError> r = 0;
  // The returned size keeps only the bytes actually read, so a failed read leaves buf_ at its old
  // size.
  buf_.resize_and_overwrite(old + kReadChunk, [&](char* p, std::size_t) {
    r = stream_->read_some(p + old, kReadChunk);
    return old + (r ? *r : 0);
  });
  if (!r) return std::unexpected(ImapError::io(r.error()));
  // A zero-byte read means the peer closed the stream.
  if (*r == 0) return std::unexpected(ImapError::of(ImapErrorKind::ConnectionLost));
  return {};
}

// Returns the next line including its "\n" (and any "\r"). scanned keeps each search to the new
// bytes.
std::expected<std::string, ImapError> ImapClient::read_line() {
  std::size_t scanned = 0;  // bytes after pos_ already searched
  for (;;) {
    auto nl = buf_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return line;
    }
    // A line still without "\n" after kMaxLineBytes marks the session broken, since the stream can
    // no longer be followed.
    scanned = buf_.size() - pos_;
    if (scanned > kMaxLineBytes) {
      broken_ = true;
      return std::unexpected(ImapError::of(ImapErrorKind::TooLarge));
    }
    if (auto r = fill(); !r) return std::unexpected(r.error());
  }
}

// Takes the buffered part of the literal first, then reads the rest straight from the stream into
// dst. Those bytes never enter buf_, so pos_ moves only by have. With n 100 and 30 buffered, 30
// are copied and 70 are read.
std::expected<void, ImapError> ImapClient::read_literal(std::string& dst, std::size_t n) {
  const std::size_t have = std::min(n, buf_.size() - pos_);
  std::optional<ImapError> failed;
  // On a broken session no further reads are tried; buffered bytes are still copied.
  if (have < n && broken_) failed = ImapError::of(ImapErrorKind::ConnectionLost);
  dst.resize_and_overwrite(n, [&](char* p, std::size_t) {
    std::memcpy(p, buf_.data() + pos_, have);
    std::size_t got = have;
    while (got < n && !failed) {
      auto r = stream_->read_some(p + got, n - got);
      if (!r) failed = ImapError::io(r.error());
      else if (*r == 0) failed = ImapError::of(ImapErrorKind::ConnectionLost);
      else got += *r;
    }
    return got;
  });
  pos_ += have;
  if (failed) return std::unexpected(*failed);
  return {};
}

// Builds one response unit. While the text ends in a literal announcement, the literal's bytes go
// to literals in order and the following line is appended to the text. "* 1 FETCH (BODY[] {5}"
// plus 5 bytes plus ")" gives a two-line unit and one 5-byte literal.
std::expected<std::string, ImapError> ImapClient::read_unit(std::vector<std::string>& literals) {
  literals.clear();
  auto line = read_line();
  if (!line) return line;
  std::string unit = std::move(*line);
  std::size_t literal_total = 0;
  std::size_t line_total = unit.size();
  for (;;) {
    auto lit = literal_size_at_end(unit);
    if (!lit) {
      broken_ = true;
      return std::unexpected(lit.error());
    }
    if (!*lit) return unit;
    literal_total += **lit;
    // Literal bytes across the unit are capped at kMaxUnitBytes, and the joined text below at four
    // times kMaxLineBytes; past either cap the session is broken.
    if (literal_total > kMaxUnitBytes) {
      broken_ = true;
      return std::unexpected(ImapError::of(ImapErrorKind::TooLarge));
    }
    std::string bytes;
    if (auto r = read_literal(bytes, **lit); !r) return std::unexpected(r.error());
    literals.push_back(std::move(bytes));
    auto next = read_line();
    if (!next) return std::unexpected(next.error());
    line_total += next->size();
    if (line_total > kMaxLineBytes * 4) {
      broken_ = true;
      return std::unexpected(ImapError::of(ImapErrorKind::TooLarge));
    }
    unit += *next;
  }
}

// Uses the member literals_, so the parsed response is read before the next unit replaces them.
std::expected<Response, ImapError> ImapClient::read_response() {
  auto unit = read_unit(literals_);
  if (!unit) return std::unexpected(unit.error());
  return parse_response(*unit, literals_);
}

// Pre-increment: the first tag is "a1".
std::string ImapClient::next_tag() { return "a" + std::to_string(++tag_counter_); }

std::expected<void, ImapError> ImapClient::write_raw(std::string_view data) {
  auto r = stream_->write_all(data);
  if (!r) return std::unexpected(ImapError::io(r.error()));
  return {};
}

// Only writes; the returned tag is what complete waits for.
std::expected<std::string, ImapError> ImapClient::send(std::string_view text) {
  std::string tag = next_tag();
  std::string line;
  line.reserve(tag.size() + text.size() + 3);
  line += tag;
  line += ' ';
  line += text;
  line += "\r\n";
  if (auto r = write_raw(line); !r) return std::unexpected(r.error());
  return tag;
}

// Reads units until the tagged answer for tag. Untagged data first updates selection_, then goes
// to on_untagged. NO and BAD become errors, as do parse errors on the command's own tagged line.
// Every error path clears selection_.
std::expected<ResponseText, ImapError> ImapClient::complete(const std::string& tag, const Handler& on_untagged) {
  std::optional<ImapError> deferred;  // a response that could not be parsed; reported after the completion
  // After a failure the server's idea of the selected mailbox is no longer known for certain.
  auto fail = [this](ImapError e) -> std::expected<ResponseText, ImapError> {
    selection_.reset();
    return std::unexpected(std::move(e));
  };
  for (;;) {
    auto unit = read_unit(literals_);
    if (!unit) return fail(unit.error());
    auto resp = parse_response(*unit, literals_);
    if (!resp) {
      // The check uses the raw text because the unit did not parse.
      if (unit->starts_with(tag + " ")) return fail(resp.error());
      // Unparsable untagged data is skipped; data that is not UTF-8 where text is required is
      // reported once the command has completed, so the session stays in step.
      if (resp.error().kind != ImapErrorKind::UnexpectedResponse && !deferred) deferred = resp.error();
      continue;
    }
    if (auto* t = std::get_if<Tagged>(&*resp)) {
      if (t->tag != tag) {
        // The command sent ahead may finish first on a server that runs commands side by side.
        if (ahead_ && t->tag == ahead_->tag) ahead_->completion = std::move(*t);
        continue;  // else a stale completion of an earlier command
      }
      if (t->status == Status::No) return fail(ImapError::no(t->text.text, t->text.code));
      if (t->status == Status::Bad) return fail(ImapError::bad(t->text.text, t->text.code));
      // NO and BAD take precedence. A deferred error is returned only when the command itself
      // succeeded, after its answer was read in full.
      if (deferred) return fail(*deferred);
      return std::move(t->text);
    }
    if (auto* u = std::get_if<Untagged>(&*resp)) {
      track_selection(*u);
      if (on_untagged) on_untagged(*u);
      continue;
    }
    // A continuation request where none was expected: the command cannot go on.
    return fail(ImapError::of(ImapErrorKind::UnexpectedResponse));
  }
}

// Only one command may be ahead; a second is refused before anything is written. Its completion
// stays empty unless another command's complete sees that tagged answer.
std::expected<void, ImapError> ImapClient::send_ahead(std::string_view text, std::string mailbox) {
  if (ahead_) return std::unexpected(ImapError::of(ImapErrorKind::UnexpectedResponse));
  auto tag = send(text);
  if (!tag) {
    // A failed write may leave part of the command sent, so the selection is no longer certain.
    selection_.reset();
    return std::unexpected(tag.error());
  }
  ahead_ = AheadCommand{std::move(*tag), std::string(text), std::move(mailbox), {}, {}};
  return {};
}

// Uses a completion already captured by complete; otherwise reads until the ahead tag. NO and BAD
// clear selection_ as complete does.
std::expected<ResponseText, ImapError> ImapClient::complete_taken(AheadCommand& taken, const Handler& on_untagged) {
  if (!taken.completion) return complete(taken.tag, on_untagged);
  const Tagged& t = *taken.completion;
  if (t.status == Status::Ok) return t.text;
  selection_.reset();
  if (t.status == Status::No) return std::unexpected(ImapError::no(t.text.text, t.text.code));
  return std::unexpected(ImapError::bad(t.text.text, t.text.code));
}

// Reads the ahead command's answer to its end, discarding its data. With nothing ahead it succeeds
// at once.
std::expected<void, ImapError> ImapClient::drain_ahead() {
  auto taken = take_ahead();
  if (!taken) return {};
  auto r = complete_taken(*taken);
  // A refusal (or data it could not read, skipped in step) leaves the session in step.
  if (!r && r.error().kind != ImapErrorKind::No && r.error().kind != ImapErrorKind::Bad &&
      r.error().kind != ImapErrorKind::Utf8)
    return std::unexpected(r.error());
  return {};
}

// Keeps selection_ current from untagged data. EXISTS updates the count. BYE, a CLOSED code, or a
// UIDVALIDITY code that does not parse or differs from the stored one clears the selection. A
// stored value of nullopt makes any later UIDVALIDITY clear it.
void ImapClient::track_selection(const Untagged& u) {
  if (!selection_) return;
  if (auto* e = std::get_if<ExistsData>(&u)) {
    selection_->status.exists = e->n;
  } else if (auto* s = std::get_if<StatusResponse>(&u)) {
    if (s->status == Status::Bye || s->text.code == "CLOSED") {
      selection_.reset();
    } else if (s->text.code == "UIDVALIDITY") {
      auto v = parse_u32(s->text.code_args);
      if (!v || selection_->status.uid_validity != v) selection_.reset();
    }
  }
}

// A failed send clears selection_, because the command may have been written only in part.
std::expected<ResponseText, ImapError> ImapClient::run(std::string_view text, const Handler& on_untagged) {
  auto tag = send(text);
  if (!tag) {
    selection_.reset();
    return std::unexpected(tag.error());
  }
  return complete(*tag, on_untagged);
}

// Waits for the "+" that lets a literal be sent. Untagged data and other tags are skipped without
// reaching any handler. An OK for tag before the "+" is UnexpectedResponse.
std::expected<void, ImapError> ImapClient::wait_continuation(const std::string& tag) {
  for (;;) {
    auto resp = read_response();
    if (!resp) return std::unexpected(resp.error());
    if (std::holds_alternative<Continuation>(*resp)) return {};
    if (auto* t = std::get_if<Tagged>(&*resp)) {
      if (t->tag != tag) continue;
      if (t->status == Status::No) return std::unexpected(ImapError::no(t->text.text, t->text.code));
      if (t->status == Status::Bad) return std::unexpected(ImapError::bad(t->text.text, t->text.code));
      return std::unexpected(ImapError::of(ImapErrorKind::UnexpectedResponse));
    }
  }
}

// Every argument is checked first, so a CR/LF never leaves a command half written. Raw arguments
// go verbatim and 7-bit strings quoted. Other strings send the command up to a "{n}" header, wait
// for "+", then continue with the bytes: user "jö" writes "aN LOGIN {3}" first.
std::expected<ResponseText, ImapError> ImapClient::run_args(std::string_view verb, const std::vector<Arg>& args,
                                                            const Handler& on_untagged) {
  // Refuse CR/LF in every string argument before anything is written.
  for (const auto& a : args)
    if (a.kind == Arg::Kind::AString)
      if (auto q = quote_imap_string(a.text); !q) return std::unexpected(q.error());
  std::string tag = next_tag();
  std::string pending = tag + " " + std::string(verb);
  for (const auto& a : args) {
    pending += ' ';
    if (a.kind == Arg::Kind::Raw || is_seven_bit_safe(a.text)) {
      // The dereference cannot fail: CR and LF were refused above.
      pending += a.kind == Arg::Kind::Raw ? a.text : *quote_imap_string(a.text);
      continue;
    }
    // 8-bit text goes as a synchronising literal.
    pending += "{" + std::to_string(a.text.size()) + "}\r\n";
    if (auto r = write_raw(pending); !r) return std::unexpected(r.error());
    if (auto r = wait_continuation(tag); !r) return std::unexpected(r.error());
    pending = a.text;
  }
  pending += "\r\n";
  if (auto r = write_raw(pending); !r) return std::unexpected(r.error());
  return complete(tag, on_untagged);
}

// Goes through run_args, so an 8-bit user or password is sent as a literal.
std::expected<void, ImapError> ImapClient::login(std::string_view user, std::string_view password) {
  auto r = run_args("LOGIN", {Arg::astring(std::string(user)), Arg::astring(std::string(password))});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::vector<std::string>, ImapError> ImapClient::capability() {
  std::vector<std::string> caps;
  // Capabilities of every CAPABILITY response are joined.
  auto r = run("CAPABILITY", [&](Untagged& u) {
    if (auto* c = std::get_if<CapabilityData>(&u)) caps.insert(caps.end(), c->caps.begin(), c->caps.end());
  });
  if (!r) return std::unexpected(r.error());
  return caps;
}

std::expected<MailboxStatus, ImapError> ImapClient::select(std::string_view mailbox) {
  auto q = quote_imap_string(mailbox);
  if (!q) return std::unexpected(q.error());
  // A SELECT closes the current mailbox even when it fails.
  selection_.reset();
  // selection_ is empty here, so track_selection ignores this command's own data. st gathers it,
  // and becomes selection_ only when the command succeeds.
  MailboxStatus st;
  auto r = run("SELECT " + *q, [&](Untagged& u) {
    if (auto* e = std::get_if<ExistsData>(&u)) st.exists = e->n;
    else if (auto* rc = std::get_if<RecentData>(&u)) st.recent = rc->n;
    else if (auto* f = std::get_if<FlagsData>(&u)) st.flags = f->flags;
    else if (auto* s = std::get_if<StatusResponse>(&u)) {
      // Only OK responses carry the codes read here.
      if (s->status != Status::Ok) return;
      const auto& code = s->text.code;
      if (code == "UIDVALIDITY") st.uid_validity = parse_u32(s->text.code_args);
      else if (code == "UIDNEXT") st.uid_next = parse_u32(s->text.code_args);
      else if (code == "UNSEEN") st.unseen = parse_u32(s->text.code_args);
      else if (code == "PERMANENTFLAGS") st.permanent_flags = split_flag_list(s->text.code_args);
    }
  });
  if (!r) return std::unexpected(r.error());
  selection_ = Selection{std::string(mailbox), st};
  return st;
}

// items is sent verbatim, e.g. "(MESSAGES UIDNEXT)". The last STATUS data wins. A success with
// none gives StatusParse.
std::expected<StatusData, ImapError> ImapClient::status(std::string_view mailbox, std::string_view items) {
  auto q = quote_imap_string(mailbox);
  if (!q) return std::unexpected(q.error());
  StatusData out;
  bool seen = false;
  auto r = run("STATUS " + *q + " " + std::string(items), [&](Untagged& u) {
    if (auto* s = std::get_if<StatusData>(&u)) {
      out = std::move(*s);
      seen = true;
    }
  });
  if (!r) return std::unexpected(r.error());
  if (!seen) return std::unexpected(ImapError::of(ImapErrorKind::StatusParse));
  return out;
}

std::expected<std::vector<ListData>, ImapError> ImapClient::list(std::string_view reference, std::string_view pattern) {
  auto q = quote_imap_string(reference);
  if (!q) return std::unexpected(q.error());
  std::vector<ListData> out;
  // Only the reference is quoted; the pattern goes verbatim, so wildcards such as "*" stay
  // unquoted.
  auto r = run("LIST " + *q + " " + std::string(pattern), [&](Untagged& u) {
    if (auto* l = std::get_if<ListData>(&u)) out.push_back(std::move(*l));
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::vector<std::uint32_t>, ImapError> ImapClient::uid_search(std::string_view criteria) {
  std::vector<std::uint32_t> out;
  // ids from every SEARCH response are appended in order.
  auto r = run("UID SEARCH " + std::string(criteria), [&](Untagged& u) {
    if (auto* s = std::get_if<SearchData>(&u)) out.insert(out.end(), s->ids.begin(), s->ids.end());
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<void, ImapError> ImapClient::logout() {
  auto r = run("LOGOUT");
  if (!r) return std::unexpected(r.error());
  return {};
}

// The message always goes as a synchronising literal; flags are inserted raw inside the
// parentheses. The first line read decides whether the literal may follow.
std::expected<void, ImapError> ImapClient::append(std::string_view mailbox, std::string_view flags,
                                                  std::string_view message) {
  auto q = quote_imap_string(mailbox);
  if (!q) return std::unexpected(q.error());
  auto tag = send("APPEND " + *q + " (" + std::string(flags) + ") {" + std::to_string(message.size()) + "}");
  if (!tag) return std::unexpected(tag.error());
  auto line = read_line();
  if (!line) return std::unexpected(line.error());
  if (line->empty() || (*line)[0] != '+') {
    // Refused before the literal: consume the rest of the reply so the session stays in step.
    if (!line->starts_with(*tag + " ")) (void)complete(*tag);
    return std::unexpected(ImapError::of(ImapErrorKind::Append));
  }
  std::string payload;
  payload.reserve(message.size() + 2);
  payload.append(message);
  // The CRLF after the literal ends the APPEND command line.
  payload += "\r\n";
  if (auto r = write_raw(payload); !r) return std::unexpected(r.error());
  auto done = complete(*tag);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace vyr::imap
