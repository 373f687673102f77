// A message body produced in bounded pieces instead of one buffer: the composer's body (text parts
// in memory, attachments read from where they are kept and encoded on the way), byte for byte the
// same each time it is written.
//
//   auto body = std::make_shared<ComposedBody>(...);        // built by build_outgoing_stream
//   body->size();                                           // known before anything is written
//   body->write_to([&](std::string_view piece) -> MailResult<void> { ...; return {}; });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-core/error/mail_error.hpp"
#include "libs/mail-smtp/mime_encode.hpp"

namespace vyr::smtp {

// Receives consecutive pieces of a message; an error stops the writer, which returns it.
using ChunkSink = std::function<MailResult<void>(std::string_view)>;

// The upper bound of one piece a body hands to its sink (and of each read of an attachment).
inline constexpr std::size_t kBodyPieceBytes = 256 * 1024;

// Bytes read front to back in pieces.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to out.size() bytes; 0 only at the end.
  virtual MailResult<std::size_t> read(std::span<char> out) = 0;
};

// A reader over bytes in memory.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string_view bytes, std::size_t max_piece = SIZE_MAX)
      : bytes_(bytes), max_piece_(max_piece) {}
  MailResult<std::size_t> read(std::span<char> out) override;

 private:
  std::string_view bytes_;
  std::size_t max_piece_;
};

// An attachment of a streamed message, read when the message is written.
struct AttachmentRef {
  std::string filename;
  std::string mime;       // media type text as stored
  std::uint64_t size = 0; // the file's bytes
  std::int64_t key = 0;   // what the opener finds it by (a store row, an index)
};
using AttachmentOpener = std::function<MailResult<std::unique_ptr<ByteReader>>(const AttachmentRef&)>;

// A message body written in pieces. `size` is exact; a body of a message ends its lines in CRLF.
class MessageBody {
 public:
  virtual ~MessageBody() = default;
  virtual std::uint64_t size() const = 0;
  // Whether any byte is above 127.
  virtual bool eight_bit() const = 0;
  virtual MailResult<void> write_to(const ChunkSink& sink) const = 0;
};

// The composer's body: literal text (part headers, boundaries, encoded text parts) and encoded
// attachments in order.
class ComposedBody final : public MessageBody {
 public:
  struct Segment {
    std::string text;            // literal bytes, or (attachment >= 0) nothing
    int attachment = -1;         // index into attachments
    TransferEncoding encoding = TransferEncoding::SevenBit;
    bool text_mode = false;
    std::uint64_t encoded_size = 0;
  };

  ComposedBody(std::vector<Segment> segments, std::vector<AttachmentRef> attachments, AttachmentOpener opener);

  std::uint64_t size() const override { return size_; }
  bool eight_bit() const override { return false; }  // every part is 7bit, quoted-printable or base64
  MailResult<void> write_to(const ChunkSink& sink) const override { return write_with(sink, opener_); }
  // The same bytes with the attachments opened by `opener` (e.g. on a store connection the caller
  // already holds).
  MailResult<void> write_with(const ChunkSink& sink, const AttachmentOpener& opener) const;

  const std::vector<AttachmentRef>& attachments() const { return attachments_; }

 private:
  std::vector<Segment> segments_;
  std::vector<AttachmentRef> attachments_;
  AttachmentOpener opener_;
  std::uint64_t size_ = 0;
};

// Reads `reader` to its end through `encoder`, handing the encoded bytes to `sink` in pieces of at
// most about kBodyPieceBytes. Returns the encoded length when `sink` is empty (counting only).
MailResult<std::uint64_t> encode_stream(ByteReader& reader, BodyEncoder& encoder, const ChunkSink* sink);

}  // namespace vyr::smtp
