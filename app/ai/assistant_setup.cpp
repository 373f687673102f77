/*
 * Builds the assistant hooks at start-up. Requests use the retrying transport and activity uses
 * the single transport. A stored account session, when one loads, goes into the hooks' session
 * slot under that slot's lock. The host is then installed with the mailbox directory. If
 * installation fails, the error is reported and the hooks are marked unavailable, and they are
 * still returned.
 */
#include "app/ai/assistant_setup.hpp"

#include <cstdio>

#include "mail-ai/account/account.hpp"

namespace vyr {

std::shared_ptr<ai::MailAiHooks> build_assistant_hooks(const AssistantSetup& setup) {
  ai::ServiceTransports transports = ai::make_service_transports();
  ai::HooksInputs in;
  in.account_origin = setup.account_origin;
  in.transport = transports.retrying;
  in.activity_transport = transports.single;
  in.credentials = setup.credentials;
  in.spawn = setup.spawn;
  auto hooks = std::make_shared<ai::MailAiHooks>(std::move(in));
  if (auto session = ai::load_stored_session(*hooks->account_context())) *hooks->host().session()->lock().guard = std::move(*session);

  auto directory = std::make_shared<AssistantMailboxes>(std::make_shared<vyr::MailboxDirectory>(setup.store_path));
  if (auto r = hooks->install_host(ai::HostConfig{setup.data_dir, "production", directory}); !r) {
    std::fprintf(stderr, "[mail-ai][install] %s\n", r.error().to_string().c_str());
    hooks->mark_unavailable();
  }
  return hooks;
}

}  // namespace vyr
