// Server byte streams fed to the IMAP client: the first byte picks the command sequence, the rest
// is what the "server" sends. Also the response parser and mailbox-name decoding on the raw input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/mail-imap/operations.hpp"
#include "libs/mail-imap/protocol/client.hpp"

namespace {

class MemoryStream final : public vyr::imap::Stream {
 public:
  explicit MemoryStream(std::string_view data) : data_(data) {}
  std::expected<std::size_t, vyr::imap::IoError> read_some(char* buf, std::size_t n) override {
    // Small, varying chunks exercise the line and literal reassembly.
    std::size_t take = std::min({n, data_.size(), static_cast<std::size_t>(1 + (data_.size() % 97))});
    std::copy_n(data_.data(), take, buf);
    data_.remove_prefix(take);
    return take;
  }
  std::expected<void, vyr::imap::IoError> write_all(std::string_view) override { return {}; }
  int fd() const override { return -1; }

 private:
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)vyr::imap::parse_response(input);
  (void)vyr::imap::decode_mailbox_name(input.substr(0, 256));
  (void)vyr::imap::header_block_has_delivery_id(input.substr(0, 4096), "d-1");

  vyr::imap::ImapClient client(std::make_unique<MemoryStream>(input));
  vyr::imap::FolderRecord folder;
  folder.account_id = "a";
  folder.path = "INBOX";
  folder.uid_validity = 7;
  switch (data[0] % 8) {
    case 0: (void)vyr::imap::list_folders_on(client, "a"); break;
    case 1: (void)vyr::imap::folder_state_on(client, folder); break;
    case 2: (void)vyr::imap::fetch_messages_on(client, folder, 1, 100); break;
    case 3: (void)vyr::imap::fetch_flags_on(client, folder, {1, 2, 3}); break;
    case 4: (void)vyr::imap::find_by_message_id_on(client, folder, "m-1", {}); break;
    case 5: (void)vyr::imap::move_messages_on(client, folder, vyr::imap::FolderRecord{.account_id = "a", .path = "X"}, {1}); break;
    case 6: (void)vyr::imap::append_on(client, folder, "Subject: x\r\n\r\nbody\r\n"); break;
    case 7:  // a window with the next one sent ahead, then that window, then another range
      (void)vyr::imap::fetch_messages_on(client, folder, 1, 50, vyr::imap::UidRange{51, 100});
      (void)vyr::imap::fetch_messages_on(client, folder, 51, 100);
      (void)vyr::imap::fetch_messages_on(client, folder, 101, 101);
      break;
  }
  return 0;
}
