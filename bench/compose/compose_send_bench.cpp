// Time to send one composed message with attachments of realistic sizes, from the stored
// attachments to the hand-over to the SMTP sender (the sender here only reads the bytes: the
// header, then the body as it is written piece by piece), and the draft save that precedes every
// send. Prints one line per size: median and worst of 5 runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/compose/compose_send.hpp"
#include "app/compose/drafts.hpp"
#include "app/compose/outgoing_attachments.hpp"
#include "app/state.hpp"
#include "libs/common/base64.hpp"
#include "libs/common/runtime.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/schema.hpp"

using namespace vyr;
using Clock_ = std::chrono::steady_clock;

namespace {

// Counts the bytes that would go out: the prepared raw part first, then each piece the streamed
// body writes; a failure from write_to is returned, so a failing body read fails the send.
struct NullSender final : smtp::MailSender {
  std::size_t bytes = 0;
  asio::awaitable<MailResult<void>> send(const smtp::PreparedDelivery& d) override {
    bytes = d.raw.size();
    if (d.body) {
      auto read = d.body->write_to([this](std::string_view piece) -> MailResult<void> {
        bytes += piece.size();
        return {};
      });
      if (!read) co_return std::unexpected(read.error());
    }
    co_return MailResult<void>{};
  }
};

// The fixed seed gives the same content on every run, and random bytes keep the base64 text of
// realistic size.
std::string random_bytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

double ms(Clock_::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("vyr-bench-compose-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto conn = store::open_store((dir / "vyr-mail.db").string());
  if (!conn) return 1;
  auto state = std::make_shared<AppState>(std::move(*conn));
  AccountConfig account;
  account.id = "a1";
  account.display_name = "Bench";
  account.email = "bench@example.test";
  account.imap_host = account.smtp_host = "127.0.0.1";
  {
    // The block scope releases the store lock before the commands below, which lock the store
    // themselves.
    auto [g, marked] = state->store.lock();
    if (!store::upsert_account(*g, account)) return 1;
  }
  auto sender = std::make_shared<NullSender>();
  compose::ComposeSendServices services;
  services.delivery.store = &state->store;
  // Returns a fixed password, so a send needs no secret lookup.
  services.delivery.stored_secret = [](const AccountConfig&) -> asio::awaitable<MailResult<std::string>> {
    co_return std::string("pw");
  };
  services.sender = sender;

  std::printf("%-12s %12s %12s %12s %14s\n", "attachments", "add ms", "save ms", "send med ms", "send max ms");
  // Sizes of the raw attachment: 100 KiB, 1 MiB, 10 MiB and 25 MiB.
  for (std::size_t size : {std::size_t(100) << 10, std::size_t(1) << 20, std::size_t(10) << 20, std::size_t(25) << 20}) {
    // Base64 encoding happens before t0, so the "add ms" column covers storing the attachment
    // alone.
    std::string text = base64_encode(random_bytes(size));
    auto t0 = Clock_::now();
    auto added = compose::add_outgoing_attachment(state->store, "a1", "file.bin", text);
    auto t1 = Clock_::now();
    if (!added) return 1;
    store::LocalDraft draft;
    draft.id = "d" + std::to_string(size);
    draft.account_id = "a1";
    draft.to = "to@example.test";
    draft.subject = "Report";
    draft.body = std::string(4000, 'x');
    draft.attachments = {*added};
    // The saved draft refers to the stored attachment; only the save between t2 and t3 is timed.
    auto t2 = Clock_::now();
    if (!compose::save_local_draft(state->store, draft)) return 1;
    auto t3 = Clock_::now();
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
      compose::ComposeRequest req{"a1", "to@example.test", "", "Report", std::string(4000, 'x'), {}};
      // Each send refers to the stored attachment by its id, which is why it must have been added
      // first.
      req.options.attachment_ids = {added->id};
      auto s0 = Clock_::now();
      // block_on waits on this thread, so each timing covers the whole compose_send coroutine.
      auto r = Runtime::shared().block_on(compose::compose_send(services, req));
      runs.push_back(ms(Clock_::now() - s0));
      if (!r) {
        std::fprintf(stderr, "send failed: %s\n", r.error().to_string().c_str());
        return 1;
      }
      // The archive row of each run is removed so the next one starts alike.
      auto [g, marked] = state->store.lock();
      (void)store::execute(*g, "DELETE FROM sent_archives");
    }
    // With five sorted runs, runs[2] is the median and back() the worst.
    std::sort(runs.begin(), runs.end());
    char label[32];
    // size >> 10 gives KiB; for 25 << 20 the label is "25600 KiB".
    std::snprintf(label, sizeof label, "%zu KiB", size >> 10);
    std::printf("%-12s %12.1f %12.1f %12.1f %14.1f\n", label, ms(t1 - t0), ms(t3 - t2), runs[2], runs.back());
  }
  std::filesystem::remove_all(dir);
  Runtime::shared().shutdown();
  return 0;
}
