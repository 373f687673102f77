// A prepared model call: what its core connection lends the transport callbacks, the provider's
// wire settings, the scope and execution it runs under and the journal it books in.
#pragma once

#include <memory>
#include <string>

#include "mail-ai/corehost/core_connection.hpp"
#include "mail-ai/corehost/core_launch.hpp"
#include "mail-ai/corehost/core_standby.hpp"
#include "mail-ai/execution/execution.hpp"
#include "mail-ai/journal/facts.hpp"

namespace vyr::ai {

struct WireSettings {
  std::string protocol;  // "openai_chat", "openai_responses" or "anthropic_messages"
  std::string model;
  std::string response_mode = "json";
};

struct CallSetup {
  corehost::CoreHostContext host_context;
  WireSettings wire;
  Scope scope;
  std::string operation;
  std::shared_ptr<FactStore> fact_store;
  std::shared_ptr<Execution> execution;
  // Where the core is found and how it is started (the process's own defaults unless a test sets them).
  corehost::SpawnOptions spawn;
  // A core started ahead for this call, when the caller keeps one (else one is started for it).
  std::shared_ptr<corehost::CoreStandby> standby;
};

}  // namespace vyr::ai
