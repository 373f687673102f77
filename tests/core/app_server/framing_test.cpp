/*
 * Tests the Content-Length framing layer by pushing raw bytes through a pipe into FrameReader and
 * checking each frame it returns, then checks what write_frame writes. read_all keeps calling
 * next() until it gets an error, recorded as failure text, or an empty result, which marks a clean
 * end of input. Along the way it sorts frames into ordinary bodies and OversizeFrame records. The
 * cases pin how lenient header parsing is, the exact failure texts, the body size limit, and that
 * an oversize body is skipped while later frames are still read.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/app_server/framing.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::core {
namespace {

// Feeds bytes through a pipe from a writer thread (so large inputs do not block) and reads frames
// until the end or a failure.
struct ReadOutcome {
  std::vector<std::string> bodies;
  // Set only when next() returned neither a frame nor an error.
  bool clean_end = false;
  std::string failure;
  std::vector<OversizeFrame> oversize;
};

ReadOutcome read_all(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Writing on a separate thread lets inputs larger than the pipe buffer drain while the reader
  // consumes them. Closing the write end afterwards is what lets the reader see end of input.
  std::thread writer([&, fd = fds[1]] {
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fd, input.data() + off, input.size() - off);
      // The loop stops on a failed or zero-byte write, so the thread always finishes and can be
      // joined.
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  FrameReader reader(fds[0]);
  ReadOutcome out;
  for (;;) {
    auto f = reader.next();
    if (!f) {
      out.failure = f.error().message;
      break;
    }
    // A successful result holding an empty optional marks the end of input.
    if (!*f) {
      out.clean_end = true;
      break;
    }
    if (auto* body = std::get_if<std::string>(&**f)) out.bodies.push_back(std::move(*body));
    else out.oversize.push_back(std::get<OversizeFrame>(**f));
  }
  ::close(fds[0]);
  writer.join();
  return out;
}

TEST(CoreFraming, AcceptsHeaderVariants) {
  // Header names match case-insensitively. Spaces around the name, colon and value are ignored,
  // and a leading + is allowed. Bare \n and stray \r line endings are accepted, and unknown or
  // colon-less lines are skipped. A repeated Content-Length keeps the last value, and a line of
  // only spaces and tabs ends the header.
  const char* inputs[] = {
      "Content-Length: 2\r\n\r\n{}",
      "content-length: 2\r\n\r\n{}",
      "CONTENT-LENGTH: 2\r\n\r\n{}",
      "  Content-Length  :   2  \r\n\r\n{}",
      "Content-Length: +2\r\n\r\n{}",
      "Content-Length: 2\n\n{}",
      "Content-Length: 2\r\r\r\n\r\n{}",
      "X-Other: y\r\nnocolon line\r\nContent-Length: 2\r\n\r\n{}",
      "Content-Length: 9\r\nContent-Length: 2\r\n\r\n{}",
      "Content-Length: 2\r\n \t\r\n{}",
  };
  for (const char* in : inputs) {
    auto r = read_all(in);
    ASSERT_EQ(r.bodies.size(), 1u) << in << " failure: " << r.failure;
    EXPECT_EQ(r.bodies[0], "{}");
    EXPECT_TRUE(r.clean_end) << in;
  }
}

TEST(CoreFraming, FailuresCarryFixedTexts) {
  // A body shorter than its length, invalid UTF-8 in the header, a header block with no
  // Content-Length, a zero length and malformed numbers each end reading with the given text. The
  // \r\n after a good frame is read as a new header block, one that lacks Content-Length.
  struct Case {
    std::string input;
    const char* failure;
  } cases[] = {
      {"Content-Length: 5\r\n\r\n{}", "failed to fill whole buffer"},
      {"Content-Length: 2\r\n\xFF\r\n\r\n{}", "stream did not contain valid UTF-8"},
      {"\r\n", "Content-Length is required"},
      {"Content-Length: 2\r\n\r\n{}\r\n", "Content-Length is required"},
      {"Content-Length: 0\r\n\r\n", "invalid frame length: 0"},
      {"Content-Length: 16777217\r\n\r\n", "failed to fill whole buffer"},  // its body is read past
      {"Content-Length: 1a\r\n\r\n", "invalid digit found in string"},
      {"Content-Length: -1\r\n\r\n", "invalid digit found in string"},
      {"Content-Length: 1 2\r\n\r\n", "invalid digit found in string"},
      {"Content-Length: +\r\n\r\n", "invalid digit found in string"},
      {"Content-Length:   \r\n\r\n", "cannot parse integer from empty string"},
      {"Content-Length: 18446744073709551616\r\n\r\n", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = read_all(c.input);
    EXPECT_EQ(r.failure, c.failure) << c.input;
  }
}

// End of input before the blank line that ends the header counts as a clean end, not a failure,
// even when a complete Content-Length line has already been read.
TEST(CoreFraming, EndOfInputInsideHeaderIsClean) {
  for (const char* in : {"", "Content-Length: 2\r\n", "Content-Le"}) {
    auto r = read_all(in);
    EXPECT_TRUE(r.clean_end) << in;
    EXPECT_TRUE(r.failure.empty()) << in;
  }
}

TEST(CoreFraming, BackToBackFramesAndMaximumBody) {
  // Frames need no separator: the second header begins right after the first body.
  auto two = read_all("Content-Length: 1\r\n\r\n1Content-Length: 3\r\n\r\n[2]");
  ASSERT_EQ(two.bodies.size(), 2u);
  EXPECT_EQ(two.bodies[1], "[2]");

  // 16777216 bytes is the largest body returned in full; a declared length one byte over goes down
  // the oversize path.
  std::string big(16777216, 'x');
  auto r = read_all("Content-Length: 16777216\r\n\r\n" + big);
  ASSERT_EQ(r.bodies.size(), 1u);
  EXPECT_EQ(r.bodies[0].size(), 16777216u);
  EXPECT_TRUE(r.clean_end);
}

// A body over the limit is read past, never held; the frame reports its length and what its
// top-level "id" and "method" were, and the frames after it are read as usual.
TEST(CoreFraming, OversizeBodyIsSkippedAndTheStreamGoesOn) {
  // Each case wraps this filler in more JSON, so every body exceeds the limit.
  const std::string filler(16777216, 'a');
  // id is the expected id text after trimming. An object id or a non-object body yields no id, and
  // has_method tells whether a top-level "method" key was seen.
  struct Case {
    std::string body;
    std::optional<std::string> id;
    bool has_method;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1000000001,"result":{"body":")" + filler + R"("}})", "1000000001", false},
      // "id" after the big member, inside strings and nested objects only as decoys.
      {R"({"result":{"id":5,"x":"\",\"id\":6,)" + filler + R"("},"id" : "req-7" })", R"("req-7")", false},
      {R"({"method":"tool/session","params":{"content":")" + filler + R"("},"id":{"n":1}})", std::nullopt, true},
      {"[" + filler + "]", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A small frame follows each oversize one to show that reading resumes at the right offset.
    auto r = read_all("Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body +
                      "Content-Length: 2\r\n\r\n{}");
    ASSERT_EQ(r.oversize.size(), 1u) << c.body.substr(0, 60);
    EXPECT_EQ(r.oversize[0].length, c.body.size());
    std::optional<std::string> id = r.oversize[0].id_text;
    // The raw id text can keep the whitespace around it, as in "id" : "req-7" , so it is trimmed
    // before the comparison.
    if (id) id = std::string(vyr::utf8::trim(*id));
    EXPECT_EQ(id, c.id) << c.body.substr(0, 60);
    EXPECT_EQ(r.oversize[0].has_method, c.has_method);
    ASSERT_EQ(r.bodies.size(), 1u);
    EXPECT_EQ(r.bodies[0], "{}");
    EXPECT_TRUE(r.clean_end);
  }
}

TEST(CoreFraming, WritesTheExactFrame) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 29 is the byte length of the JSON body. The frame is the header, a blank line and the body,
  // with nothing after it, 51 bytes in total.
  ASSERT_TRUE(write_frame(fds[1], R"({"id":7,"result":{"ok":true}})"));
  ::close(fds[1]);
  char buf[128];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  std::string got(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "Content-Length: 29\r\n\r\n{\"id\":7,\"result\":{\"ok\":true}}");
  EXPECT_EQ(got.size(), 51u);
}

TEST(CoreFraming, WriteToClosedPipeIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Ignoring SIGPIPE makes a write to a pipe with no reader return an error rather than end the
  // process; the previous handler is put back right after.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto r = write_frame(fds[1], "{}");
  ::signal(SIGPIPE, old);
  ::close(fds[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "broken pipe");
}

}  // namespace
}  // namespace vyr::core
