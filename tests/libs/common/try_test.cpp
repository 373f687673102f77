#include "libs/common/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Failure {
  std::string text;
};
// A wider error the narrow one converts into, as a caller's error type would.
struct Wider {
  Wider(Failure f) : text("wrapped: " + f.text) {}  // NOLINT: implicit on purpose
  std::string text;
};

// Counts copies so the tests can show values and errors travel by move.
struct Tracked {
  static inline int copies = 0;
  int value = 0;
  explicit Tracked(int v) : value(v) {}
  Tracked(const Tracked& o) : value(o.value) { ++copies; }
  Tracked(Tracked&&) = default;
  Tracked& operator=(const Tracked& o) {
    value = o.value;
    ++copies;
    return *this;
  }
  Tracked& operator=(Tracked&&) = default;
};

std::expected<void, Failure> step(bool ok, std::vector<std::string>& log, std::string name) {
  log.push_back(name);
  if (!ok) return std::unexpected(Failure{name + " failed"});
  return {};
}
std::expected<Tracked, Failure> make(bool ok, int v) {
  if (!ok) return std::unexpected(Failure{"make " + std::to_string(v)});
  return Tracked(v);
}
std::expected<std::unique_ptr<int>, Failure> owned(bool ok) {
  if (!ok) return std::unexpected(Failure{"owned"});
  return std::make_unique<int>(40);
}

// Declarations, assignments to members, void steps and an unbraced if, in one function.
std::expected<int, Wider> pipeline(bool a, bool b, bool c, std::vector<std::string>& log, Tracked& out) {
  VYR_TRY(step(a, log, "first"));
  VYR_TRY_ASSIGN(auto p, owned(b));
  VYR_TRY_ASSIGN(out, make(c, 2));
  VYR_TRY_ASSIGN(const auto& r, make(true, 0));
  if (out.value == 2) VYR_TRY(step(true, log, "second")); else VYR_TRY(step(false, log, "never"));
  return *p + out.value + r.value;
}

TEST(Try, PropagatesTheFirstErrorAndStopsThere) {
  struct Case {
    bool a, b, c;
    const char* error;  // nullptr: success
    std::vector<std::string> log;
    int out_after;      // `out` starts at 7; failures before its assignment leave it untouched
  };
  const Case cases[] = {
      {true, true, true, nullptr, {"first", "second"}, 2},
      {false, true, true, "wrapped: first failed", {"first"}, 7},
      {true, false, true, "wrapped: owned", {"first"}, 7},
      {true, true, false, "wrapped: make 2", {"first"}, 7},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    Tracked out(7);
    auto r = pipeline(c.a, c.b, c.c, log, out);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, 42);
    }
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(out.value, c.out_after);
  }
}

TEST(Try, ValuesMoveAndExpressionsRunOnce) {
  Tracked::copies = 0;
  int calls = 0;
  auto counted = [&] {
    ++calls;
    return make(true, 5);
  };
  auto f = [&]() -> std::expected<int, Failure> {
    VYR_TRY_ASSIGN(auto t, counted());
    Tracked u(0);
    VYR_TRY_ASSIGN(u, counted());
    VYR_TRY(counted());
    return t.value + u.value;
  };
  EXPECT_EQ(f(), 10);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Tracked::copies, 0);
}

}  // namespace
