// The IMAP client over one blocking stream: tagged commands ("a1", "a2", ...), bounded reads of
// lines and literals, and one method per protocol command the application uses.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/mail-imap/protocol/imap_error.hpp"
#include "libs/mail-imap/protocol/parser.hpp"
#include "libs/mail-imap/protocol/response.hpp"
#include "libs/mail-imap/protocol/stream.hpp"

namespace vyr::imap {

// What a SELECT reply reported.
struct MailboxStatus {
  std::uint32_t exists = 0;
  std::uint32_t recent = 0;
  std::vector<std::string> flags;
  std::vector<std::string> permanent_flags;
  std::optional<std::uint32_t> unseen;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint32_t> uid_next;
};

// One argument of a command: an atom-like text sent as is, or a string that is sent quoted when it
// is 7-bit and as a synchronising literal otherwise.
struct Arg {
  enum class Kind { Raw, AString } kind;
  std::string text;
  static Arg raw(std::string t) { return {Kind::Raw, std::move(t)}; }
  static Arg astring(std::string t) { return {Kind::AString, std::move(t)}; }
};

// The mailbox a connection has selected, as its SELECT reported it and later untagged EXISTS
// data updated it.
struct Selection {
  std::string path;
  MailboxStatus status;
};

// A command sent before the answer of an earlier one was read (pipelined), so that the server has
// it at hand when it finishes the earlier one. Its answer is read later, by the caller that sent it;
// what of it arrived while an earlier command was being completed is kept here.
struct AheadCommand {
  std::string tag;
  std::string text;                   // the command as sent, without tag and line end
  std::string mailbox;                // the mailbox selected when it was sent
  std::vector<FetchData> early;       // its FETCH responses read while completing an earlier command
  std::optional<Tagged> completion;   // its tagged completion, when that came first
};

class ImapClient {
 public:
  using Handler = std::function<void(Untagged&)>;

  explicit ImapClient(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

  Stream& stream() { return *stream_; }
  // Bytes received but not yet consumed.
  std::size_t buffered() const { return buf_.size() - pos_; }

  // One raw line, line end included.
  std::expected<std::string, ImapError> read_line();
  // One line with every literal it announces, and the lines that follow those literals. The
  // literals' bytes go straight into buffers of their own in `literals`; the unit keeps each
  // "{N}" CR LF without them (parse_response with `literals` reads it).
  std::expected<std::string, ImapError> read_unit(std::vector<std::string>& literals);
  std::expected<Response, ImapError> read_response();

  std::string next_tag();
  std::expected<void, ImapError> write_raw(std::string_view data);
  // Writes "<tag> <text>\r\n" and returns the tag.
  std::expected<std::string, ImapError> send(std::string_view text);
  // Reads responses up to the tagged completion of `tag`, handing untagged ones to `on_untagged`.
  // A tagged NO or BAD becomes the error.
  std::expected<ResponseText, ImapError> complete(const std::string& tag, const Handler& on_untagged = {});
  std::expected<ResponseText, ImapError> run(std::string_view text, const Handler& on_untagged = {});

  // Sends a command ahead (one at a time): its answer is left on the connection until the caller
  // takes the command back with take_ahead() and completes it, or drain_ahead() reads and drops it.
  // While it is ahead, complete() of an earlier command keeps its tagged completion in the slot.
  std::expected<void, ImapError> send_ahead(std::string_view text, std::string mailbox);
  AheadCommand* ahead() { return ahead_ ? &*ahead_ : nullptr; }
  std::optional<AheadCommand> take_ahead() { return std::exchange(ahead_, std::nullopt); }
  // Reads the answer of the command sent ahead, if any, to its end and drops it, so that the next
  // command's answer is its own. Only a failure of the connection is an error.
  std::expected<void, ImapError> drain_ahead();
  // The end of a command taken back from the slot: its kept completion, or the responses up to it.
  std::expected<ResponseText, ImapError> complete_taken(AheadCommand& taken, const Handler& on_untagged = {});
  // A command whose string arguments may need literals (non-ASCII user names and passwords).
  std::expected<ResponseText, ImapError> run_args(std::string_view verb, const std::vector<Arg>& args,
                                                  const Handler& on_untagged = {});

  std::expected<void, ImapError> login(std::string_view user, std::string_view password);
  std::expected<std::vector<std::string>, ImapError> capability();
  std::expected<MailboxStatus, ImapError> select(std::string_view mailbox);
  // The selected mailbox, when this client is sure of it. Any failure, a BYE, a CLOSED code or a
  // changed UIDVALIDITY forgets it, so a caller that reuses it never reads another mailbox.
  const std::optional<Selection>& selection() const { return selection_; }
  void forget_selection() { selection_.reset(); }
  std::expected<StatusData, ImapError> status(std::string_view mailbox, std::string_view items);
  std::expected<std::vector<ListData>, ImapError> list(std::string_view reference, std::string_view pattern);
  std::expected<std::vector<std::uint32_t>, ImapError> uid_search(std::string_view criteria);
  std::expected<void, ImapError> logout();
  // APPEND with a synchronising literal; refused without a "+" continuation.
  std::expected<void, ImapError> append(std::string_view mailbox, std::string_view flags, std::string_view message);

 private:
  std::expected<void, ImapError> fill();
  // Exactly n bytes into `dst` (sized n), the buffered ones first, the rest read into it directly.
  std::expected<void, ImapError> read_literal(std::string& dst, std::size_t n);
  std::expected<void, ImapError> wait_continuation(const std::string& tag);
  void track_selection(const Untagged& u);

  std::unique_ptr<Stream> stream_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::uint64_t tag_counter_ = 0;
  bool broken_ = false;  // framing lost (oversized data): nothing more can be read reliably
  std::optional<Selection> selection_;
  std::optional<AheadCommand> ahead_;
  std::vector<std::string> literals_;  // the literals of the unit being parsed
};

// `"` + text with `\` and `"` escaped + `"`; a CR or LF is refused with InvalidInput.
std::expected<std::string, ImapError> quote_imap_string(std::string_view text);

}  // namespace vyr::imap
