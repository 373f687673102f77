// The updater's status record and its five commands over scripted jobs: every transition of the
// stage table, the guards, the lock, cancellation and the time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/update/update_bodies.hpp"
#include "app/update/update_service.hpp"
#include "tests/app/dispatch/harness.hpp"

namespace vyr::update {
namespace {

using namespace std::chrono_literals;

// Builds the record a successful check should yield. The stage is "available" over the running
// 0.3.0, with a newer version, one note, a URL, a 64-character digest and a size of 100. The
// fixture's default check returns it, so tests can compare whole records against it.
UpdateStatus available(std::string_view version = "0.4.0") {
  UpdateStatus s = UpdateStatus::initial("0.3.0", stage::kAvailable);
  s.latestVersion = std::string(version);
  s.releaseNotes = {"note"};
  s.downloadUrl = "https://download.brovane.com/p.dmg";
  // The chained assignment sets both totalBytes and expected_size to 100, so a finished download
  // reports 100 of 100 bytes, as the install test expects.
  s.totalBytes = s.expected_size = 100;
  s.expected_sha256 = std::string(64, 'a');
  return s;
}

// Jobs whose outcomes the test sets; the download can be held until the test lets it go.
struct ScriptedJobs : UpdateJobs {
  // m guards every scripted field below. download runs on the thread that called the service,
  // while the test thread may flip hold_download or read the counters at the same time.
  std::mutex m;
  std::condition_variable cv;
  // With this default, update_check moves the record to "available" unless a test puts a failure
  // here.
  std::expected<UpdateStatus, UpdateError> check_result = available();
  // A default-constructed std::expected<void, E> holds a value, so downloads and installs succeed
  // until a test assigns std::unexpected.
  std::expected<void, UpdateError> download_result;
  std::expected<void, UpdateError> install_result;
  bool hold_download = false;
  // Set under m and signalled on cv, so wait_download_running can block until the download is
  // inside its hold loop.
  bool download_running = false;
  // The counters let tests prove that a guard refused a command without ever reaching the jobs.
  int checks = 0, downloads = 0, installs = 0;

  std::expected<UpdateStatus, UpdateError> check(const UpdateHost&) override {
    std::lock_guard l(m);
    ++checks;
    return check_result;
  }
  // Reports 10 of 100 bytes, then loops while hold_download is set, polling stop() every 2 ms and
  // returning its code as the error. Once released, a scripted success stores a ReadyPackage and
  // sets the stage to ready with 100 of 100 bytes. A scripted failure sets neither, and the stage
  // is left to the service.
  std::expected<void, UpdateError> download(UpdateService& service, const UpdateHost&, const StopCheck& stop) override {
    {
      std::unique_lock l(m);
      ++downloads;
      download_running = true;
      // The notify happens under m, so the waiter's predicate sees download_running already true.
      cv.notify_all();
    }
    // Called with m released, so the service's own locking never runs inside the job's mutex.
    service.set_stage(stage::kDownloading, 10, 100);
    while (true) {
      {
        std::lock_guard l(m);
        if (!hold_download) break;
      }
      // stop() yields a code once a cancel or the service's time limit applies. The time-limit
      // test relies on it ending this loop even though hold_download is never cleared.
      if (auto code = stop()) {
        std::lock_guard l(m);
        download_running = false;
        return std::unexpected(*code);
      }
      std::this_thread::sleep_for(2ms);
    }
    std::lock_guard l(m);
    download_running = false;
    if (download_result) {
      ReadyPackage p{service.snapshot("0.3.0"), "/pkg/package.dmg"};
      service.set_ready_package(p);
      service.set_stage(stage::kReady, 100, 100);
    }
    return download_result;
  }
  std::expected<void, UpdateError> install(const ReadyPackage&, const UpdateHost&) override {
    std::lock_guard l(m);
    ++installs;
    return install_result;
  }
  // The predicate form also covers a notify that fired before the test began waiting.
  void wait_download_running() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return download_running; });
  }
};

// Each test gets fresh jobs, a host running 0.3.0 and a service with a 900 s download limit.
// make() replaces the service, which is how one test gets a 50 ms limit.
struct Fixture : ::testing::Test {
  std::shared_ptr<ScriptedJobs> jobs = std::make_shared<ScriptedJobs>();
  std::atomic<int> exit_requests{0};
  UpdateHost host;
  std::unique_ptr<UpdateService> service;

  void SetUp() override {
    host.current_version = "0.3.0";
    host.bundle_identifier = "com.brovane.mail";
    // Counts only exit code 0 and reports the exit as delivered, so the exit_now fallback is never
    // needed here.
    host.request_exit = [this](int code) {
      if (code == 0) ++exit_requests;
      return true;
    };
    make(900'000ms);
  }
  void make(std::chrono::milliseconds limit) { service = std::make_unique<UpdateService>(jobs, limit, 20ms); }
  // Walks check then download with the default successes. An ASSERT failure inside this helper
  // returns only from the helper, so the calling test carries on.
  void to_ready() {
    ASSERT_EQ(service->update_check(host).stage, "available");
    ASSERT_EQ(service->update_download(host).stage, "ready");
  }
};

// Pins the exact JSON of a fresh record: idle stage, the host's version, empty fields, stable
// channel and restart mode.
TEST_F(Fixture, StatusBeforeAnyCheckIsIdleWithTheRunningVersion) {
  EXPECT_EQ(json::write(service->update_status(host).to_json()),
            R"({"stage":"idle","currentVersion":"0.3.0","latestVersion":"","releaseNotes":[],"downloadUrl":"",)"
            R"("receivedBytes":0,"totalBytes":0,"errorCode":"","channel":"stable","installMode":"restart"})");
}

// The second, failing check rebuilds the record from initial() rather than merging into the
// earlier result.
TEST_F(Fixture, CheckStoresTheResultAndAFailureReplacesTheWholeRecord) {
  UpdateStatus s = service->update_check(host);
  EXPECT_EQ(s, available());
  jobs->check_result = std::unexpected(code::kCheckFailed);
  s = service->update_check(host);
  UpdateStatus failed = UpdateStatus::initial("0.3.0", stage::kFailed);
  failed.errorCode = "check_failed";
  EXPECT_EQ(s, failed);  // latestVersion, notes, URL and counters of the earlier check are gone
}

// Each case scripts a check whose resulting stage refuses downloads. The download must answer that
// record unchanged, and downloads staying 0 shows the job never started.
TEST_F(Fixture, DownloadIsRefusedInStagesThatDoNotAllowIt) {
  struct Case {
    std::expected<UpdateStatus, UpdateError> check;
    std::string stage;
  } cases[] = {
      {UpdateStatus::initial("0.3.0", stage::kCurrent), "current"},
      {UpdateStatus::initial("0.3.0", stage::kUnavailable), "unavailable"},
      {std::unexpected(code::kCheckFailed), "failed"},
  };
  for (auto& c : cases) {
    jobs->check_result = c.check;
    UpdateStatus before = service->update_check(host);
    EXPECT_EQ(service->update_download(host), before) << c.stage;
  }
  EXPECT_EQ(jobs->downloads, 0);
}

// In "ready", a check answers the record without calling the job, which is why checks stays at 1.
TEST_F(Fixture, DownloadEndsReadyAndFurtherChecksLeaveReadyAlone) {
  to_ready();
  UpdateStatus ready = service->update_status(host);
  EXPECT_EQ(ready.errorCode, "");
  EXPECT_EQ(service->update_check(host), ready);
  EXPECT_EQ(service->update_download(host), ready);  // "ready" does not allow another download
  EXPECT_EQ(jobs->checks, 1);
  EXPECT_TRUE(service->ready_package().has_value());
}

// Each pass re-checks so the record is "available" again before the failing download.
TEST_F(Fixture, DownloadErrorsBecomeFailedAndAllowARetry) {
  for (UpdateError code : {code::kDownloadFailed, code::kIntegrityFailed, code::kNotAvailable}) {
    service->update_check(host);
    jobs->download_result = std::unexpected(code);
    UpdateStatus s = service->update_download(host);
    EXPECT_EQ(s.stage, "failed");
    EXPECT_EQ(s.errorCode, code);
    EXPECT_FALSE(service->ready_package());
  }
  // "download_failed" and "integrity_failed" allow the next download; "update_not_available" does not.
  int before = jobs->downloads;
  EXPECT_EQ(service->update_download(host).stage, "failed");
  EXPECT_EQ(jobs->downloads, before);
  // A fresh check makes the stage "available". One integrity failure then leaves a failure from
  // which the next, successful download is allowed; it ends ready with the error code cleared.
  service->update_check(host);
  jobs->download_result = std::unexpected(code::kIntegrityFailed);
  service->update_download(host);
  jobs->download_result = {};
  UpdateStatus s = service->update_download(host);
  EXPECT_EQ(s.stage, "ready");
  EXPECT_EQ(s.errorCode, "");
}

TEST_F(Fixture, CancelDuringADownloadEndsCancelledAndTheNextDownloadStartsAgain) {
  jobs->hold_download = true;
  service->update_check(host);
  // The held download blocks its caller until cancelled, so it runs on its own thread.
  std::thread t([&] { EXPECT_EQ(service->update_download(host).stage, "cancelled"); });
  // Waiting here makes the check and the cancel land while the download runs, not before it
  // starts.
  jobs->wait_download_running();
  // While the download holds the operation lock, a check answers the download's status unchanged.
  UpdateStatus during = service->update_check(host);
  EXPECT_EQ(during.stage, "downloading");
  EXPECT_EQ(jobs->checks, 1);
  // The job's stop() poll sees the cancel within about 2 ms and returns its code, which ends the
  // download as "cancelled".
  service->update_cancel();
  t.join();
  EXPECT_EQ(service->update_status(host).errorCode, "cancelled");
  // The flag is cleared by the next download, which runs to the end.
  {
    std::lock_guard l(jobs->m);
    jobs->hold_download = false;
  }
  // "cancelled" allows a new download, and this one is not held.
  UpdateStatus s = service->update_download(host);
  EXPECT_EQ(s.stage, "ready");
  EXPECT_EQ(s.errorCode, "");
}

// In idle and in available, the cancel flag stays unset, so an early cancel cannot abort a later
// download.
TEST_F(Fixture, CancelOutsideADownloadChangesNothing) {
  service->update_cancel();  // no record
  EXPECT_FALSE(service->cancel_requested());
  service->update_check(host);
  service->update_cancel();  // "available"
  EXPECT_FALSE(service->cancel_requested());
  EXPECT_EQ(service->update_status(host).stage, "available");
}

// With a 50 ms limit and a download that never releases, only stop() can end the loop, and the
// result is a download_failed failure.
TEST_F(Fixture, ADownloadOverItsTimeLimitFailsWithDownloadFailed) {
  make(50ms);
  jobs->hold_download = true;
  service->update_check(host);
  UpdateStatus s = service->update_download(host);
  EXPECT_EQ(s.stage, "failed");
  EXPECT_EQ(s.errorCode, "download_failed");
}

TEST_F(Fixture, InstallWithoutAReadyPackageAnswersNotReady) {
  // Outside "ready", install returns a value holding the unchanged status, not an error.
  EXPECT_EQ(service->update_install(host).value().stage, "idle");  // stage not "ready": status unchanged
  to_ready();
  // Clearing the package while the stage stays "ready" is the only way to reach the
  // update_not_ready error.
  service->set_ready_package(std::nullopt);  // the defensive path
  UpdateStatus before = service->update_status(host);
  auto r = service->update_install(host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update_not_ready");
  EXPECT_EQ(service->update_status(host), before);
}

// Install answers "installed" at once; the exit request comes later. The loop polls up to 200
// times 5 ms, about one second.
TEST_F(Fixture, InstallSuccessRequestsTheExitAfterTheDelay) {
  to_ready();
  auto r = service->update_install(host);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stage, "installed");
  EXPECT_EQ(r->receivedBytes, 100u);
  EXPECT_EQ(r->totalBytes, 100u);
  EXPECT_EQ(exit_requests.load(), 0);  // not before the delay
  for (int i = 0; i < 200 && exit_requests.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(exit_requests.load(), 1);
  EXPECT_EQ(service->update_check(host).stage, "installed");  // no check after an installation
}

// A failed install keeps the package, and the failed stage it leaves allows another download.
TEST_F(Fixture, InstallFailureAllowsDownloadingAgain) {
  to_ready();
  jobs->install_result = std::unexpected(code::kInstallFailed);
  UpdateStatus s = *service->update_install(host);
  EXPECT_EQ(s.stage, "failed");
  EXPECT_EQ(s.errorCode, "install_failed");
  EXPECT_TRUE(service->ready_package());  // never consumed by an installation
  EXPECT_EQ(service->update_download(host).stage, "ready");
  EXPECT_EQ(exit_requests.load(), 0);
}

// The manual mode is stored straight into the record. The 100 ms wait is five times the fixture's
// 20 ms, yet no exit may follow.
TEST_F(Fixture, ManualInstallModeDoesNotRestart) {
  to_ready();
  UpdateStatus s = service->update_status(host);
  s.installMode = "manual";
  service->store(s);
  ASSERT_EQ(service->update_install(host)->stage, "installed");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exit_requests.load(), 0);
}

// request_exit reports the exit as not delivered, so restart_after_install must call exit_now. The
// count is read right after the call returns.
TEST_F(Fixture, ExitThatCannotBeDeliveredEndsTheProcessItself) {
  std::atomic<int> ended{0};
  host.request_exit = [](int) { return false; };
  host.exit_now = [&] { ++ended; };
  restart_after_install(host, 1ms);
  EXPECT_EQ(ended.load(), 1);
}

// Checks the dispatcher's envelopes: the status under ok and data, null data for cancel, and the
// unchanged idle status for install outside "ready".
TEST(UpdateCommands, TheDispatcherAnswersTheStatusEnvelopes) {
  test::Harness h;
  auto jobs = std::make_shared<ScriptedJobs>();
  h.dispatcher.manage(std::make_shared<UpdateService>(jobs, 900'000ms, 800ms));
  EXPECT_EQ(h.call("update_status").text,
            R"({"ok":true,"data":{"stage":"idle","currentVersion":"0.3.0","latestVersion":"","releaseNotes":[],)"
            R"("downloadUrl":"","receivedBytes":0,"totalBytes":0,"errorCode":"","channel":"stable","installMode":"restart"}})");
  EXPECT_EQ(h.call("update_cancel").text, R"({"ok":true,"data":null})");
  EXPECT_EQ(h.call("update_install").text.substr(0, 30), R"({"ok":true,"data":{"stage":"id)");
  auto checked = h.call("update_check").text;
  EXPECT_NE(checked.find(R"("stage":"available","currentVersion":"0.3.0","latestVersion":"0.4.0")"), std::string::npos)
      << checked;
  EXPECT_NE(h.call("update_download").text.find(R"("stage":"ready")"), std::string::npos);
}

// Only a check has run, so forcing the stage to "ready" leaves no package. Install then gives the
// error envelope with an empty message.
TEST(UpdateCommands, InstallWithoutReadyPackageIsTheOneErrorEnvelope) {
  test::Harness h;
  auto jobs = std::make_shared<ScriptedJobs>();
  auto service = std::make_shared<UpdateService>(jobs, 900'000ms, 800ms);
  h.dispatcher.manage(service);
  h.call("update_check");
  UpdateStatus s = service->snapshot("0.3.0");
  s.stage = "ready";
  service->store(s);
  EXPECT_EQ(h.call("update_install").text, R"({"ok":false,"error":{"code":"update_not_ready","message":""}})");
}

}  // namespace
}  // namespace vyr::update
