/*
 * Produces message bodies in bounded pieces. encode_stream pulls a ByteReader through a
 * BodyEncoder and passes the output to a sink. ComposedBody writes its literal text segments as
 * stored, and opens and encodes each attachment again on every write. Its size is fixed at
 * construction from the segments' declared lengths, so a write fails if an attachment no longer
 * encodes to its declared length.
 */
#include "libs/mail-smtp/message_body.hpp"

#include <algorithm>
#include <cstring>

namespace vyr::smtp {

MailResult<std::size_t> StringReader::read(std::span<char> out) {
  // A zero-length read happens only when the view is used up or out is empty; encode_stream treats
  // it as the end.
  std::size_t n = std::min({out.size(), bytes_.size(), max_piece_});
  std::memcpy(out.data(), bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

MailResult<std::uint64_t> encode_stream(ByteReader& reader, BodyEncoder& encoder, const ChunkSink* sink) {
  // Input pieces small enough that their encoding (at most about 3x for quoted-printable) stays
  // near kBodyPieceBytes.
  constexpr std::size_t kInput = kBodyPieceBytes / 4 / 57 * 57;
  // kInput is 65493 bytes, a multiple of 57, so full reads give the base64 encoder whole lines.
  std::string in(kInput, '\0');
  std::string out;
  out.reserve(kBodyPieceBytes + 4096);
  std::uint64_t total = 0;
  auto hand_over = [&]() -> MailResult<void> {
    // total grows even without a sink, which is how lengths are counted; out is cleared either
    // way.
    total += out.size();
    if (sink && !out.empty()) {
      if (auto r = (*sink)(out); !r) return r;
    }
    out.clear();
    return {};
  };
  while (true) {
    auto n = reader.read(std::span<char>(in.data(), in.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    encoder.feed(std::string_view(in.data(), *n), out);
    if (out.size() >= kBodyPieceBytes / 2)
      if (auto r = hand_over(); !r) return std::unexpected(r.error());
  }
  encoder.finish(out);
  if (auto r = hand_over(); !r) return std::unexpected(r.error());
  return total;
}

ComposedBody::ComposedBody(std::vector<Segment> segments, std::vector<AttachmentRef> attachments,
                           AttachmentOpener opener)
    : segments_(std::move(segments)), attachments_(std::move(attachments)), opener_(std::move(opener)) {
  for (const auto& s : segments_) size_ += s.attachment >= 0 ? s.encoded_size : s.text.size();
}

MailResult<void> ComposedBody::write_with(const ChunkSink& sink, const AttachmentOpener& opener) const {
  for (const auto& s : segments_) {
    if (s.attachment < 0) {
      if (s.text.empty()) continue;
      if (auto r = sink(s.text); !r) return r;
      continue;
    }
    const AttachmentRef& a = attachments_[static_cast<std::size_t>(s.attachment)];
    auto reader = opener(a);
    if (!reader) return std::unexpected(reader.error());
    BodyEncoder enc(s.encoding, s.text_mode);
    auto n = encode_stream(**reader, enc, &sink);
    if (!n) return std::unexpected(n.error());
    // The attachment changed since its size was taken: what was declared no longer holds.
    if (*n != s.encoded_size) return std::unexpected(MailError::Internal("attachment changed while sending"));
  }
  return {};
}

}  // namespace vyr::smtp
