// The fixed table of the page's commands: name, mode, the managed states each takes and the
// argument keys it reads, in reading order (which decides which failing key is reported first).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app/dispatch/arg_reader.hpp"

namespace vyr::dispatch {

enum class Mode : std::uint8_t {
  Sync,   // the body runs on the calling thread before invoke_handler returns
  Async,  // the body runs as a task on the shared runtime
};

// Managed states and context values a body takes (never read from the payload).
enum class Need : std::uint8_t {
  AppState,       // field `state`
  Runtime,        // field `runtime` (mail-center client)
  UpdateService,  // field `service` (updater)
  AppHandle,      // the application handle; always available, never rejects
};

// Argument kinds as the command table names them.
enum class ArgKind : std::uint8_t {
  Text,
  U32,
  I64,
  Bool,
  TextList,    // always required
  Named,       // a record or enumeration (shape)
  NamedList,   // a list of records (shape); always required
  Json,        // any JSON value; always optional
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  bool optional = false;
  const Shape* shape = nullptr;
};

struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::vector<Need> needs;    // in the body's order
  std::vector<ArgSpec> args;  // in reading order
};

// Every command, in table order.
std::span<const CommandSpec> command_table();

// Index of `name` in the table, or -1. Exact, case-sensitive; names are 4 to 26 bytes long.
int find_command(std::string_view name);

}  // namespace vyr::dispatch
