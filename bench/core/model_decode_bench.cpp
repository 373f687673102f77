// Decoding a 4 MiB streamed answer of each provider protocol, and the core-side cost of one
// round of a 16-round tool session (transport and dispatch answer at once, in process).
#include <benchmark/benchmark.h>

#include "core/model/wire_stream.hpp"
#include "core/packs/packs.hpp"
#include "core/packs/token_estimator.hpp"
#include "core/tools/call_runner.hpp"
#include "core/tools/tool_schema.hpp"

namespace {

using namespace vyr::core;

// 4 << 20 is 4 MiB; stream_of ends past this by up to one event plus the closing event.
constexpr std::size_t kTarget = 4 << 20;

// Builds a server-sent-events body in the given protocol's shape: one text-delta event repeated,
// then that protocol's closing event; the Anthropic form starts with a message_start event that
// carries input token usage.
std::string stream_of(WireProtocol p) {
  std::string out;
  const std::string piece = "some streamed answer text, ";
  if (p == WireProtocol::AnthropicMessages) out += "event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":5}}}\n\n";
  while (out.size() < kTarget) {
    switch (p) {
      case WireProtocol::OpenAiChat:
        out += "data: {\"choices\":[{\"delta\":{\"content\":\"" + piece + "\"}}]}\n\n";
        break;
      case WireProtocol::OpenAiResponses:
        out += "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"" + piece + "\"}\n\n";
        break;
      case WireProtocol::AnthropicMessages:
        out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"" + piece + "\"}}\n\n";
        break;
    }
  }
  switch (p) {
    case WireProtocol::OpenAiChat:
      out += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
      break;
    case WireProtocol::OpenAiResponses:
      out += "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\"}}\n\n";
      break;
    case WireProtocol::AnthropicMessages:
      out += "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n";
      break;
  }
  return out;
}

// Args 0 to 2 are cast straight to WireProtocol and pick whichever enumerators hold those values;
// the body is built once, so only decoding is timed, and the bytes reported per iteration equal
// the body size.
void BM_DecodeStream(benchmark::State& state) {
  auto protocol = static_cast<WireProtocol>(state.range(0));
  WireResponse response{200, ResponseMode::Sse, stream_of(protocol)};
  for (auto _ : state) {
    auto r = model::decode_provider_response(ResponseMode::Sse, protocol, response);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * response.body.size()));
}
BENCHMARK(BM_DecodeStream)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Answers each round with one tool call until the last, which answers text.
class RoundTransport final : public ManagedTransport {
 public:
  // Counts calls over one session; each iteration gets a new transport, so counting starts again
  // at 0.
  int round = 0;
  TransportOutcome send(const TransportRequest&, const std::atomic<bool>&) override {
    ++round;
    // Calls 1 to 15 return one read_mail tool call with id c<n> and messageId m<n>; call 16
    // returns plain text with finish_reason stop.
    std::string body = round < 16
        ? R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c)" + std::to_string(round) +
              R"(","type":"function","function":{"name":"read_mail","arguments":"{\"messageId\":\"m)" +
              std::to_string(round) + R"(\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":100,"completion_tokens":10,"total_tokens":110}})"
        : R"({"choices":[{"message":{"content":"done"},"finish_reason":"stop"}]})";
    return transport_outcome::Completed{WireResponse{200, ResponseMode::Json, std::move(body)}};
  }
};

class InstantDispatch final : public DomainToolDispatch {
 public:
  DomainToolOutcome dispatch(const ToolDispatchRequest&, const std::atomic<bool>&) override {
    // Each dispatch returns the same result with a 2000-byte body, so every round adds a payload
    // of the same size to the conversation.
    return tool_outcome::Succeeded{Value{{"subject", "Hello"}, {"body", std::string(2000, 'x')}}};
  }
};

void BM_ToolSessionRound(benchmark::State& state) {
  auto pack = select_product_layers(true);
  ProductToolDeclaration read_mail{"read_mail", "Read one message's content by messageId.",
                                   Value::parse(R"({"additionalProperties":false,"properties":{"messageId":{"type":"string"}},"required":["messageId"],"type":"object"})")};
  auto schema = compile_tool_schema(read_mail);
  ProductCallRunner runner;
  for (auto _ : state) {
    // Session setup runs with timing paused, so only execute_tool_session is measured.
    state.PauseTiming();
    auto s = std::make_shared<ProductSession>();
    s->session_id = "vyr-bench";
    s->layers = *pack;
    s->profile = pack->profile;
    s->tools = {read_mail};
    s->wire.model = "m";
    s->wire.protocol = WireProtocol::OpenAiChat;
    s->wire.response_mode = ResponseMode::Json;
    // The compiled schema is stored under the tool's declared name.
    s->tool_schemas["read_mail"] = *schema;
    s->transport = std::make_shared<RoundTransport>();
    s->tool_dispatch = std::make_shared<InstantDispatch>();
    s->estimator = std::make_shared<HeuristicTokenEstimator>();
    s->cancel_flag = std::make_shared<std::atomic<bool>>(false);
    // The cap equals the 16 rounds the transport scripts, and the check after the call needs
    // exactly 16 reported rounds.
    s->limits.max_tool_rounds = 16;
    CallInput input{std::nullopt, Budget{200000, 8192, 4096, 50000}, std::make_shared<AuditLog>(), "find it", "task"};
    state.ResumeTiming();
    auto r = runner.execute_tool_session(s, input);
    if (!r || r->tool_rounds != 16) state.SkipWithError("tool session failed");
  }
  // kIsRate divides the round count by elapsed time and kInvert flips it into time per round: 10
  // iterations of 16 rounds in 80 ms give 0.5 ms per round, reported in seconds.
  state.counters["us_per_round"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 16, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ToolSessionRound)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
