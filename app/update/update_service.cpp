/*
 * Runs the update steps for the commands and keeps their shared status. One atomic flag lets a
 * single check, download or install run at a time; a command that finds it taken returns the
 * current status instead of waiting. The status and the ready package each have their own mutex,
 * so update_status and update_cancel answer while a job runs, and the download job reports back
 * through the service. A finished install may start a detached thread that asks the host to exit
 * after the restart delay.
 */
#include "app/update/update_service.hpp"

#include <thread>

#include "app/update/update_config.hpp"
#include "app/update/update_jobs.hpp"

namespace vyr::update {

// Takes the jobs, the download time limit and the restart delay from one configuration; the second
// constructor takes them directly.
UpdateService::UpdateService(std::shared_ptr<const UpdateConfig> config)
    : UpdateService(make_update_jobs(config), config->download_limit, config->restart_delay) {}

UpdateService::UpdateService(std::shared_ptr<UpdateJobs> jobs, std::chrono::milliseconds download_limit,
                             std::chrono::milliseconds restart_delay)
    : jobs_(std::move(jobs)), download_limit_(download_limit), restart_delay_(restart_delay) {}

UpdateStatus UpdateService::snapshot(std::string_view current_version) const {
  std::lock_guard l(status_mutex_);
  // Until the first check stores a status, each call makes an idle status for the current version.
  if (status_) return *status_;
  return UpdateStatus::initial(current_version, stage::kIdle);
}

void UpdateService::set_stage(std::string_view stage, std::uint64_t received, std::uint64_t total) {
  std::lock_guard l(status_mutex_);
  // Progress reported before any status is stored is dropped.
  if (!status_) return;
  status_->stage = std::string(stage);
  status_->receivedBytes = received;
  status_->totalBytes = total;
}

void UpdateService::fail(std::optional<UpdateError> code) {
  std::lock_guard l(status_mutex_);
  if (!status_) return;
  // No code clears the error text and keeps the stage. A cancel code sets the cancelled stage; any
  // other code sets the failed stage.
  if (!code) {
    status_->errorCode.clear();
    return;
  }
  status_->errorCode = std::string(*code);
  status_->stage = std::string(*code == code::kCancelled ? stage::kCancelled : stage::kFailed);
}

void UpdateService::store(UpdateStatus status) {
  std::lock_guard l(status_mutex_);
  status_ = std::move(status);
}

void UpdateService::set_ready_package(std::optional<ReadyPackage> package) {
  std::lock_guard l(ready_mutex_);
  ready_ = std::move(package);
}

std::optional<ReadyPackage> UpdateService::ready_package() const {
  std::lock_guard l(ready_mutex_);
  return ready_;
}

bool UpdateService::try_begin_operation() {
  bool expected = false;
  // Succeeds only when the flag was false and sets it in the same step, so two commands cannot
  // both take it.
  return operation_busy_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void UpdateService::end_operation() { operation_busy_.store(false, std::memory_order_release); }

// Holds the operation lock for one command; released on every path out of it.
class UpdateService::OperationGuard {
 public:
  explicit OperationGuard(UpdateService& s) : s_(s), held_(s.try_begin_operation()) {}
  ~OperationGuard() {
    if (held_) s_.end_operation();
  }
  bool held() const { return held_; }

 private:
  UpdateService& s_;
  bool held_;
};

UpdateStatus UpdateService::update_status(const UpdateHost& host) const { return snapshot(host.current_version); }

UpdateStatus UpdateService::update_check(const UpdateHost& host) {
  OperationGuard op(*this);
  // A busy service answers with the current status rather than starting a second check.
  if (!op.held()) return snapshot(host.current_version);
  UpdateStatus now = snapshot(host.current_version);
  // A ready or installed update is not checked again, so that status is not overwritten by a new
  // catalogue result.
  if (now.stage == stage::kReady || now.stage == stage::kInstalled) return now;
  // The checking stage is visible to update_status while the job waits on the network.
  store(UpdateStatus::initial(host.current_version, stage::kChecking));
  auto result = jobs_->check(host);
  if (result) {
    store(std::move(*result));
  } else {
    UpdateStatus failed = UpdateStatus::initial(host.current_version, stage::kFailed);
    failed.errorCode = std::string(result.error());
    store(std::move(failed));
  }
  return snapshot(host.current_version);
}

UpdateStatus UpdateService::update_download(const UpdateHost& host) {
  OperationGuard op(*this);
  if (!op.held()) return snapshot(host.current_version);
  UpdateStatus now = snapshot(host.current_version);
  // A failed download, integrity check or install may be retried. Other failures, such as a failed
  // check, need a new check first, and a download always needs a known latest version.
  const bool retry_after_failure =
      now.stage == stage::kFailed && (now.errorCode == code::kDownloadFailed ||
                                      now.errorCode == code::kIntegrityFailed || now.errorCode == code::kInstallFailed);
  const bool allowed = !now.latestVersion.empty() &&
                       (now.stage == stage::kAvailable || now.stage == stage::kCancelled || retry_after_failure);
  if (!allowed) return now;

  // A cancel left over from an earlier download is cleared before this one begins.
  cancel_requested_.store(false, std::memory_order_release);
  set_ready_package(std::nullopt);
  // Progress starts from the byte counts the status already holds.
  set_stage(stage::kDownloading, now.receivedBytes, now.totalBytes);
  // Clears a previous error while the stage stays at downloading.
  fail(std::nullopt);

  // The cancellation is looked at first, then the time limit; the job stops at the next check.
  const auto deadline = std::chrono::steady_clock::now() + download_limit_;
  StopCheck stop = [this, deadline]() -> std::optional<UpdateError> {
    if (cancel_requested()) return code::kCancelled;
    if (std::chrono::steady_clock::now() >= deadline) return code::kDownloadFailed;
    return std::nullopt;
  };
  auto result = jobs_->download(*this, host, stop);
  std::optional<UpdateError> outcome;
  if (!result) outcome = result.error();
  // On success only the error is cleared, and the stage stays as last set during the download.
  fail(outcome);
  return snapshot(host.current_version);
}

std::expected<UpdateStatus, UpdateError> UpdateService::update_install(const UpdateHost& host) {
  OperationGuard op(*this);
  if (!op.held()) return snapshot(host.current_version);
  UpdateStatus now = snapshot(host.current_version);
  if (now.stage != stage::kReady) return now;
  std::optional<ReadyPackage> package = ready_package();
  if (!package) return std::unexpected(code::kNotReady);
  // Installing reports the package size as both received and total, e.g. 48 MB of 48 MB.
  const std::uint64_t size = package->status.expected_size;
  set_stage(stage::kInstalling, size, size);
  std::expected<void, UpdateError> result = std::unexpected(code::kInstallFailed);
  // An exception from the job becomes kInstallFailed, so the stage does not stay at installing.
  try {
    result = jobs_->install(*package, host);
  } catch (...) {
    result = std::unexpected(code::kInstallFailed);  // the installation ended abnormally
  }
  if (!result) {
    fail(result.error());
  } else {
    set_stage(stage::kInstalled, size, size);
    // A manual install mode leaves the restart to the user. Otherwise a detached thread restarts
    // after the delay, holding its own copy of the host.
    if (now.installMode != "manual") {
      std::thread([host, delay = restart_delay_] { restart_after_install(host, delay); }).detach();
    }
  }
  return snapshot(host.current_version);
}

void UpdateService::update_cancel() {
  std::lock_guard l(status_mutex_);
  // Only a download or verification in progress can be cancelled; the download's stop check reads
  // the request.
  if (status_ && (status_->stage == stage::kDownloading || status_->stage == stage::kVerifying)) {
    cancel_requested_.store(true, std::memory_order_release);
  }
}

void restart_after_install(const UpdateHost& host, std::chrono::milliseconds delay) {
  // Sleeps for the delay, then asks for an orderly exit; when the request is refused or absent,
  // exit_now ends the process.
  std::this_thread::sleep_for(delay);
  if (host.request_exit && host.request_exit(0)) return;
  if (host.exit_now) host.exit_now();
}

}  // namespace vyr::update
