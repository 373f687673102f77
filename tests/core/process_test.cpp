// The built executable, started as the host starts it: arguments, framing failures and exit
// statuses, the handshake and the end of the process.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/support/core_host/host_simulator.hpp"

namespace {

using vyr::testing::CoreEndpoint;
using vyr::testing::HostSimulator;
using vyr::testing::Json;
using namespace std::chrono_literals;

// The pinned hash as the independent oracle computes it from the literal pack texts.
std::string pinned_hash() { return vyr::testing::pack_oracle()["mail"].get<std::string>(); }

// Captures stderr so tests can check the core's one-line error text; the default arguments are
// just --stdio.
CoreEndpoint spawn(std::vector<std::string> args = {"--stdio"}) {
  CoreEndpoint::SpawnOptions o;
  o.args = std::move(args);
  o.capture_stderr = true;
  return CoreEndpoint::spawn(vyr::testing::core_binary_path(), o);
}

TEST(CoreProcess, RefusesOtherArguments) {
  // Refused are no arguments, a repeated flag, the wrong case and a missing dash prefix. Each ends
  // with status 1, exactly one stderr line starting "Error: " and a closed stdout.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--stdio", "--stdio"}, {"--STDIO"}, {"stdio"}}) {
    auto core = spawn(args);
    // Anything written is never read: the core ends before serving.
    auto exit = core.wait_exit(3000ms);
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 1);
    std::string err = core.stderr_text();
    EXPECT_TRUE(err.starts_with("Error: ")) << err;
    EXPECT_NE(err.find("product core requires only --stdio"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_TRUE(core.output_closed(1000ms));
  }
}

// Closing input before any frame is a clean end: status 0 and an empty stderr.
TEST(CoreProcess, EndOfInputAtOnceIsSuccess) {
  auto core = spawn();
  core.close_input();
  auto exit = core.wait_exit();
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(core.stderr_text(), "");
}

// Every header or length fault ends the process with status 1 and a stderr message, and no frame
// is written back. 16777217 is one byte over 16 MiB. The last case promises 10 body bytes but
// sends 2 before input closes.
TEST(CoreProcess, FramingFailuresEndTheProcess) {
  struct Case {
    std::string input;
    const char* text;
  } cases[] = {
      {"Content-Length: 0\r\n\r\n", "invalid frame length: 0"},
      {"Content-Length: 16777217\r\n\r\n", "failed to fill whole buffer"},  // an oversize body is read past
      {"Content-Length: +\r\n\r\n", "invalid digit found in string"},
      {"\r\n", "Content-Length is required"},
      {"Content-Length: 10\r\n\r\n{}", "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto core = spawn();
    core.write_raw(c.input);
    core.close_input();
    auto exit = core.wait_exit();
    EXPECT_EQ(exit.status, 1) << c.text;
    std::string err = core.stderr_text();
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_EQ(core.read_all_raw(500ms), "") << "no answer for a framing error";
  }
}

// Bodies that cannot be read as messages have no usable id, so they are answered with id 0, code
// -32602, a string reason, and neither trace nor result. Nesting 5000 levels deep is answered the
// same way, both alone and inside params.
TEST(CoreProcess, UnreadableBodiesAreAnsweredWithIdZero) {
  auto core = spawn();
  HostSimulator host(core);
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  for (std::string body : {std::string("not json"), std::string("{}"), std::string("\xFF\xFE"), std::string("+"),
                           deep, std::string(R"({"id":1,"method":"m","params":)") + deep + "}"}) {
    ASSERT_TRUE(core.write_body(body));
    auto m = core.read_message();
    ASSERT_TRUE(m) << body.substr(0, 20);
    EXPECT_EQ((*m)["id"], 0);
    EXPECT_EQ((*m)["error"]["code"], -32602);
    EXPECT_EQ((*m)["error"]["message"], "invalid params");
    EXPECT_TRUE((*m)["error"]["data"]["reason"].is_string());
    EXPECT_FALSE(m->contains("trace"));
    EXPECT_FALSE(m->contains("result"));
  }
  // A 16 MiB body that is not a message is answered too, and serving goes on.
  std::string big = "[\"" + std::string(16777216 - 4, 'x') + "\"]";
  ASSERT_EQ(big.size(), 16777216u);
  ASSERT_TRUE(core.write_body(big));
  // The longer 10 s wait allows time to read and parse the 16 MiB body.
  auto m = core.read_message(10000ms);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["id"], 0);
  auto init = host.initialize(pinned_hash());
  ASSERT_TRUE(init && init->contains("result"));
  auto bye = host.shutdown();
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["result"], Json({{"ok", true}}));
  EXPECT_EQ(core.wait_exit().status, 0);
}

// A full handshake returns the pinned binding, execution_available, the method list and a trace
// starting "vyr-". embedding/generate and an unknown method each get their own refusal reason, and
// neither ends the session.
TEST(CoreProcess, HandshakeSessionAndShutdown) {
  auto core = spawn();
  HostSimulator host(core);
  auto init = host.initialize(pinned_hash());
  ASSERT_TRUE(init);
  ASSERT_TRUE(init->contains("result")) << init->dump();
  const Json& r = (*init)["result"];
  EXPECT_EQ(r["product_core"], vyr::testing::pinned_binding(pinned_hash()));
  EXPECT_EQ(r["execution_available"], true);
  EXPECT_EQ(r["methods"], Json::parse(R"(["initialize","shutdown","session/open","session/close","session/cancel","text/complete","structured/complete","tool/session"])"));
  EXPECT_TRUE((*init)["trace"].get<std::string>().starts_with("vyr-"));

  auto refused = host.request("embedding/generate", Json::object());
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["data"]["reason"], "embedding contract unsupported in this build; dependent surfaces stay closed");
  auto unknown = host.request("nope", Json::object());
  EXPECT_EQ((*unknown)["error"]["data"]["reason"], "product execution is not enabled in this build");

  Json scope = vyr::testing::scope_json(1);
  auto opened = host.open_session(vyr::testing::session_open_params(scope));
  ASSERT_TRUE(opened && opened->contains("result")) << opened->dump();
  std::string sid = (*opened)["result"]["session_id"];
  // Calls reach the runner; with no provider behind this simulator the send stays unconfirmed.
  auto call = host.request("text/complete", vyr::testing::call_params(sid, scope));
  ASSERT_TRUE(call && call->contains("error"));
  EXPECT_EQ((*call)["error"]["data"]["state"], "pending_unknown");

  // A string id is accepted and echoed back in the shutdown answer; afterwards the core exits 0
  // with an empty stderr.
  auto bye = host.request(Json("last"), "shutdown", nullptr);
  ASSERT_TRUE(bye);
  EXPECT_EQ((*bye)["result"], Json({{"ok", true}}));
  EXPECT_EQ((*bye)["id"], "last");
  auto exit = core.wait_exit();
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(core.stderr_text(), "");
}

// A call before initialize is answered with the refusal, and then the process ends with status 1
// instead of going on serving.
TEST(CoreProcess, CallBeforeInitializeIsRefusedInline) {
  auto core = spawn();
  HostSimulator host(core);
  auto r = host.request("text/complete", vyr::testing::call_params("vyr-x", vyr::testing::scope_json(1)));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"]["data"], Json({{"reason", "product initialization required exactly once"}}));
  EXPECT_EQ(core.wait_exit().status, 1);
}

TEST(CoreProcess, BindingRejectedEndsWithStatusOne) {
  std::string wrong = pinned_hash();
  // Swaps the character at index 20 for a different one, so the hash keeps its length but no
  // longer matches.
  wrong[20] = wrong[20] == 'a' ? 'b' : 'a';
  auto core = spawn();
  HostSimulator host(core);
  auto r = host.initialize(wrong);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"]["data"]["reason"], "product core binding rejected");
  EXPECT_TRUE((*r)["trace"].is_string());
  // Frames behind the final answer are never read.
  host.send_request(2, "shutdown", nullptr);
  auto exit = core.wait_exit();
  EXPECT_EQ(exit.status, 1);
  EXPECT_NE(core.stderr_text().find("product core binding rejected"), std::string::npos);
}

// A second initialize is refused and ends the process with status 1; stderr reports the binding
// rejection.
TEST(CoreProcess, SecondInitializeClosesTheContext) {
  auto core = spawn();
  HostSimulator host(core);
  ASSERT_TRUE(host.initialize(pinned_hash()));
  auto again = host.initialize(pinned_hash());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["error"]["data"]["reason"], "product initialization required exactly once");
  EXPECT_EQ(core.wait_exit().status, 1);
  EXPECT_NE(core.stderr_text().find("product core binding rejected"), std::string::npos);
}

// Checks that answering into a pipe with no reader gives exit status 1 rather than death by
// SIGPIPE.
TEST(CoreProcess, ClosedOutputIsAnErrorNotASignal) {
  // A core whose standard output is a pipe with no reader.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, stdin comes from the in pipe, stdout goes to the out pipe and stderr to
  // /dev/null. The environment is empty, and 127 is the exit status if execve fails.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::close(in[1]);
    ::close(out[0]);
    std::string path = vyr::testing::core_binary_path();
    char* argv[] = {path.data(), const_cast<char*>("--stdio"), nullptr};
    char* envp[] = {nullptr};
    ::execve(path.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(out[0]);  // nobody reads the core's answers
  // 28 is the exact byte length of the shutdown body that follows.
  std::string frame = "Content-Length: 28\r\n\r\n{\"id\":1,\"method\":\"shutdown\"}";
  ASSERT_EQ(::write(in[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  int status = 0;
  // in[1] stays open until after waitpid, so end of input cannot be what ends the core; only the
  // failed write of its answer can.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(in[1]);
  // When WIFEXITED is false the core died from a signal, and the message names which one.
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// The manifest sits beside the binary as core-manifest.json. Opening with ios::ate makes tellg the
// file size, which must match binary.bytes. The binding must equal a fixed template whose /pack
// member is replaced by the pinned pack binding.
TEST(CoreProcess, ManifestDescribesTheExecutable) {
  std::string path = vyr::testing::core_binary_path();
  std::ifstream m(path.substr(0, path.rfind('/')) + "/core-manifest.json");
  ASSERT_TRUE(m);
  Json manifest = Json::parse(m);
  std::ifstream bin(path, std::ios::binary | std::ios::ate);
  EXPECT_EQ(manifest["binary"]["bytes"].get<std::uint64_t>(), static_cast<std::uint64_t>(bin.tellg()));
  EXPECT_EQ(manifest["binary"]["name"], "vyr-core-mail");
  EXPECT_EQ(manifest["binary"]["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(manifest["core_commit"].get<std::string>().size(), 7u);
  EXPECT_EQ(vyr::testing::manifest_pack_hash(), pinned_hash());
  EXPECT_EQ(manifest["binding"], Json::parse(R"({"contract":"product-stdio/v2","profile":"mail","pack":{}})").patch(Json::array({
                                     {{"op", "replace"}, {"path", "/pack"}, {"value", vyr::testing::pinned_binding(pinned_hash())["pack"]}}})));
  // The first 64 characters sha256sum prints are the hex digest, which must equal the manifest's
  // sha256.
  std::string sha_cmd = "sha256sum " + path;
  FILE* p = ::popen(sha_cmd.c_str(), "r");
  char buf[65] = {};
  ASSERT_EQ(std::fread(buf, 1, 64, p), 64u);
  ::pclose(p);
  EXPECT_EQ(manifest["binary"]["sha256"], std::string(buf, 64));
}

}  // namespace
