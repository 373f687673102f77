// The setup hook run headless: a fake shell handle, a real dispatcher and a real store file.
#include "app/setup/setup.hpp"

#include <gtest/gtest.h>

#include "app/state.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "app/dispatch/dispatcher.hpp"
#include "app/state.hpp"
#include "libs/mail-core/storage/schema.hpp"

namespace fs = std::filesystem;

namespace {

class FakeApp : public vyr::AppHandle {
 public:
  explicit FakeApp(fs::path data) : data_(std::move(data)) {}
  void emit(std::string_view event, std::string payload) override {
    std::vector<vyr::EventCallback> cbs;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, l] : listeners_) {
        if (l.first == event) cbs.push_back(l.second);
      }
    }
    for (auto& cb : cbs) cb(payload);
  }
  std::uint64_t listen(std::string event, vyr::EventCallback cb) override {
    std::lock_guard lk(mu_);
    listeners_.emplace(++next_, std::make_pair(std::move(event), std::move(cb)));
    return next_;
  }
  void unlisten(std::uint64_t id) override { listeners_.erase(id); }
  std::expected<fs::path, std::string> app_data_dir() const override { return data_; }
  void focus_main_window() override { ++focused; }
  std::expected<std::optional<fs::path>, std::string> save_file_dialog(std::string) override { return std::nullopt; }
  std::expected<void, std::string> open_url(std::string) override { return {}; }
  void notify(std::string, std::string) override {}
  void set_window_icon(std::span<const unsigned char>) override { ++icon_set; }
  bool on_main_thread() const override { return true; }

  int focused = 0;
  int icon_set = 0;

 private:
  fs::path data_;
  std::mutex mu_;
  std::map<std::uint64_t, std::pair<std::string, vyr::EventCallback>> listeners_;
  std::uint64_t next_ = 0;
};

struct Tmp {
  Tmp() {
    char t[] = "/tmp/vyr-setup-XXXXXX";
    p = mkdtemp(t);
  }
  ~Tmp() { fs::remove_all(p); }
  fs::path p;
};

vyr::SetupInputs inputs(std::optional<std::string> env = std::nullopt) {
  static const std::vector<unsigned char> icon(4096, 0x80);
  return {"/work/build/bin/vyr-mail", icon, std::move(env)};
}

std::string call(vyr::Dispatcher& d, std::string_view name, std::string args) {
  std::string out;
  std::promise<std::string> p;
  auto f = p.get_future();
  d.invoke_handler(name, vyr::InvokePayload{vyr::InvokePayload::Kind::Json, std::move(args)},
                   [&p](vyr::InvokeOutcome o) { p.set_value((o.resolved ? "resolved " : "rejected ") + o.text); });
  return f.get();
}

}  // namespace

TEST(Setup, PreparesStoreStateAndDeepLinks) {
  Tmp t;
  auto app = std::make_shared<FakeApp>(t.p / "data" / "com.brovane.mail");
  vyr::Dispatcher dispatcher;
  // Before setup, a command naming AppState is rejected by the dispatcher.
  EXPECT_TRUE(call(dispatcher, "gmail_ai_consent_status", "{}").starts_with("rejected "));

  auto state = vyr::setup(app, dispatcher, inputs());
  ASSERT_TRUE(state.has_value()) << state.error().line;
  EXPECT_EQ(app->icon_set, 1);
  const fs::path db = t.p / "data" / "com.brovane.mail" / "vyr-mail.db";
  ASSERT_TRUE(fs::exists(db));
  {
    auto other = vyr::store::Connection::open_read_only(db.string());
    ASSERT_TRUE(other.has_value());
    auto v = vyr::store::schema_version(*other);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, vyr::store::kSchemaVersion);
  }
  // No core beside this test program: the probe fails before anything private is created, and
  // the application still starts with the assistant marked unavailable.
  EXPECT_FALSE(fs::exists(t.p / "data" / "com.brovane.mail" / "ai-execution"));
  ASSERT_NE((*state)->assistant, nullptr);
  EXPECT_FALSE((*state)->assistant->is_available());
  // AppState is managed: a command that needs it is answered with an envelope.
  EXPECT_EQ(call(dispatcher, "gmail_ai_consent_status", "{}"), R"(resolved {"ok":true,"data":{"accounts":[]}})");

  app->emit("deep-link://new-url", R"(["vyrmail://open?id=1"])");
  EXPECT_EQ(app->focused, 1);
  for (const char* bad : {R"("vyrmail://x")", "{}", "[1]", "[\"not a url\"]", "not json"}) {
    app->emit("deep-link://new-url", bad);
  }
  EXPECT_EQ(app->focused, 1);
}

TEST(Setup, FailuresStopStartUpWithTheirLines) {
  Tmp t;
  vyr::Dispatcher dispatcher;
  // The data directory cannot be created (a file stands in its way).
  std::ofstream(t.p / "blocker") << "x";
  auto blocked = vyr::setup(std::make_shared<FakeApp>(t.p / "blocker" / "com.brovane.mail"), dispatcher, inputs());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().line.starts_with("Failed to setup app: error encountered during setup hook: "))
      << blocked.error().line;

  // The store file cannot be opened (a directory of its name).
  fs::create_directories(t.p / "d2" / "vyr-mail.db");
  auto store = vyr::setup(std::make_shared<FakeApp>(t.p / "d2"), dispatcher, inputs());
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().line.starts_with(
                  "Failed to setup app: error encountered during setup hook: storage error: "))
      << store.error().line;

  // An account-service origin other than the built-in one.
  auto origin = vyr::setup(std::make_shared<FakeApp>(t.p / "d3"), dispatcher, inputs("http://localhost:8080"));
  ASSERT_FALSE(origin.has_value());
  EXPECT_EQ(origin.error().line,
            "Invalid VYR account environment: Production build requires the approved production API");
}

// A restart restores the assistant's settings rows and says so only when it found some.
TEST(Setup, ARestartRestoresTheAssistantSettingsAndReportsTheCount) {
  Tmp t;
  const fs::path data = t.p / "data" / "com.brovane.mail";
  // One start of the application on the same data folder: its dispatcher and what it wrote on
  // standard error.
  auto start = [&](vyr::Dispatcher& dispatcher) {
    ::testing::internal::CaptureStderr();
    auto state = vyr::setup(std::make_shared<FakeApp>(data), dispatcher, inputs());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(state.has_value());
    return err;
  };
  {
    vyr::Dispatcher dispatcher;
    std::string err = start(dispatcher);
    EXPECT_EQ(err.find("[settings] restored"), std::string::npos) << err;
    EXPECT_EQ(call(dispatcher, "ai_notify_strictness_set", R"({"strictness":"contactsOnly"})"),
              R"(resolved {"ok":true,"data":"contactsOnly"})");
  }
  vyr::Dispatcher dispatcher;
  std::string err = start(dispatcher);
  // The strictness set persisted autonomy, strictness and glossary.
  EXPECT_NE(err.find("[settings] restored 3 item(s)\n"), std::string::npos) << err;
  EXPECT_EQ(call(dispatcher, "ai_notify_strictness_get", "{}"), R"(resolved {"ok":true,"data":"contactsOnly"})");
}
