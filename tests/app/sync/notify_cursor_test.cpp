// The per-inbox notification cursor on a real store.
#include <gtest/gtest.h>

#include "app/sync/notify_cursor.hpp"
#include "libs/mail-core/storage/settings.hpp"
#include "tests/app/sync/test_store.hpp"

namespace vyr::sync {
namespace {

using testing::TempStore;
using Ids = std::vector<std::string>;

// Each test runs with the store lock held from SetUp to TearDown, so conn() is only valid between
// them and every helper below shares that one locked connection.
class NotifyCursorTest : public ::testing::Test {
 protected:
  TempStore db{"cursor"};
  store::Connection& conn() { return guard_->get(); }
  void SetUp() override { guard_.emplace(db.state->store.lock().guard); }
  void TearDown() override { guard_.reset(); }

  // A failed update fails the test with the error text and returns the "<error>" placeholder, so
  // the caller's comparison also fails rather than passing on an empty list.
  Ids check(const std::vector<CursorArrival>& arrivals, std::string_view key = "imap:acc:INBOX:7") {
    auto r = update_notify_cursor(conn(), key, arrivals);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : Ids{"<error>"};
  }
  std::string stored(std::string_view key = "imap:acc:INBOX:7") {
    auto v = store::get_setting(conn(), std::string(kNotifyCursorPrefix) + std::string(key));
    return v && *v ? **v : "<none>";
  }
  // Writes raw text rather than a cursor, which lets tests plant malformed or alternative stored
  // forms.
  void put(std::string_view text, std::string_view key = "imap:acc:INBOX:7") {
    ASSERT_TRUE(store::put_setting(conn(), std::string(kNotifyCursorPrefix) + std::string(key), text).has_value());
  }

  std::optional<MarkedMutex<store::Connection>::Guard> guard_;
};

TEST_F(NotifyCursorTest, FirstCheckRecordsTheCursorAndReportsNothing) {
  // With no stored cursor, high becomes the largest position (7) and seen keeps only the ids at
  // that position (b, c); nothing is reported.
  EXPECT_EQ(check({{"a", 5, true}, {"b", 7, true}, {"c", 7, true}}), Ids{});
  EXPECT_EQ(stored(), R"({"high":7,"seen":["b","c"]})");
}

TEST_F(NotifyCursorTest, LaterCheckReportsUnreadArrivalsAtOrAboveHighThatWereNotSeen) {
  put(R"({"high":7,"seen":["x"]})");
  // With high 7 and seen [x]: x is at 7 but seen, so it is skipped; y at 7 and w at 8 are
  // reported, sorted as w, y; z at 9 is read, so it is not reported but still lifts high to 9, and
  // seen resets to the ids at 9.
  EXPECT_EQ(check({{"x", 7, true}, {"y", 7, true}, {"z", 9, false}, {"w", 8, true}}), (Ids{"w", "y"}));
  EXPECT_EQ(stored(), R"({"high":9,"seen":["z"]})");
}

TEST_F(NotifyCursorTest, ArrivalOrderDoesNotChangeTheResult) {
  std::vector<CursorArrival> oldest_first{{"m3", 3, true}, {"m4", 4, true}, {"m5", 5, true}, {"m5b", 5, true}};
  auto newest_first = oldest_first;
  std::reverse(newest_first.begin(), newest_first.end());
  put(R"({"high":3,"seen":[]})", "k1");
  put(R"({"high":3,"seen":[]})", "k2");
  EXPECT_EQ(check(oldest_first, "k1"), (Ids{"m3", "m4", "m5", "m5b"}));
  EXPECT_EQ(check(newest_first, "k2"), (Ids{"m3", "m4", "m5", "m5b"}));
  // Both orders leave the same stored text, so the saved seen list does not depend on arrival
  // order either.
  EXPECT_EQ(stored("k1"), stored("k2"));
}

TEST_F(NotifyCursorTest, IgnoredArrivalsNeitherReportNorMoveTheCursor) {
  put(R"({"high":4,"seen":["d"]})");
  // The negative position and the empty id are dropped entirely (the 10 does not raise high), old
  // at 3 is below high 4, and read at 6 raises high without being reported.
  EXPECT_EQ(check({{"neg", -1, true}, {"", 10, true}, {"old", 3, true}, {"read", 6, false}}), Ids{});
  EXPECT_EQ(stored(), R"({"high":6,"seen":["read"]})");
}

TEST_F(NotifyCursorTest, EmptyFirstCheckCreatesAZeroCursorSoLaterArrivalsAreNew) {
  EXPECT_EQ(check({}), Ids{});
  // A zero cursor means any later positive position counts as new, as the next check shows.
  EXPECT_EQ(stored(), R"({"high":0,"seen":[]})");
  EXPECT_EQ(check({{"u1", 1, true}, {"u2", 2, true}}), (Ids{"u1", "u2"}));
}

TEST_F(NotifyCursorTest, StoredFormsThatAreAccepted) {
  // Each accepted form is checked against arrivals x and y at position 7, so the expected result
  // shows how seen was read.
  const std::pair<const char*, Ids> cases[] = {
      {R"([7,["x"]])", Ids{"y"}},                       // the two-element array form
      {R"({"high":7})", (Ids{"x", "y"})},               // seen missing reads as empty
      {R"({"seen":["x"],"high":7,"extra":1})", Ids{"y"}},  // other keys ignored, any order
  };
  for (const auto& [text, want] : cases) {
    put(text);
    EXPECT_EQ(check({{"x", 7, true}, {"y", 7, true}}), want) << text;
  }
}

TEST_F(NotifyCursorTest, UnreadableCursorIsReinitialisedWithADiagnosticAndNothingNotified) {
  // Rejected forms: not JSON, a duplicated key, missing high, high as a string, a non-string seen
  // entry, and a one-element array.
  const char* broken[] = {"not json", R"({"high":7,"high":8})", R"({"seen":[]})", R"({"high":"7"})",
                          R"({"high":7,"seen":[1]})", R"([7])"};
  for (const char* text : broken) {
    put(text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(check({{"p", 12, true}, {"q", 11, true}}), Ids{}) << text;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[notify] unreadable notification cursor re-initialised: mail-notify:v1:imap:acc:INBOX:7"),
              std::string::npos)
        << err;
    // A rejected cursor is rebuilt as on a first check: high 12 from p, and seen holds only p.
    EXPECT_EQ(stored(), R"({"high":12,"seen":["p"]})") << text;
    // From then on the inbox notifies again.
    EXPECT_EQ(check({{"r", 13, true}}), Ids{"r"}) << text;
  }
}

TEST_F(NotifyCursorTest, ImapArrivalsUseTheirUidAsPosition) {
  // The first call records high 1; in the second, the UID 4000000000 (beyond a 32-bit signed
  // range) is reported, and UID 0 falls below the high of 1.
  EXPECT_EQ(update_notify_cursor(conn(), "imap:a:INBOX:1", std::vector<InboxArrival>{{"a:1", 1, true}}).value(), Ids{});
  EXPECT_EQ(update_notify_cursor(conn(), "imap:a:INBOX:1",
                                 std::vector<InboxArrival>{{"a:2", 4'000'000'000u, true}, {"a:0", 0, true}})
                .value(),
            Ids{"a:2"});
  EXPECT_EQ(stored("imap:a:INBOX:1"), R"({"high":4000000000,"seen":["a:2"]})");
}

}  // namespace
}  // namespace vyr::sync
