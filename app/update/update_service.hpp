// The updater's managed state and its five commands.
//
// One status record for the process (absent until the first check), a try-only operation lock so
// that at most one check, download or installation runs, a cancellation flag that a running
// download polls, and the verified package waiting for installation. The work behind the commands
// (catalogue check, download, installation) sits behind `UpdateJobs`; the application's jobs are
// built from an `UpdateConfig` (update_config.hpp), tests may give their own.
//
// Lock order: `status_mutex_` and `ready_mutex_` are never held together and never across network
// or file work.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/update/update_status.hpp"

namespace vyr::update {

struct UpdateConfig;

// What the commands take from the running application.
struct UpdateHost {
  std::string current_version;      // the running version's text ("0.3.0")
  std::string bundle_identifier;    // "com.brovane.mail"
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  std::function<bool(int code)> request_exit;  // asks the event loop to exit; false when not delivered
  std::function<void()> exit_now;              // exit clean-up, then the process ends with status 0
};

// Tells a running download whether to stop: a code ("cancelled", or "download_failed" when the
// time limit ran out) or none to go on.
using StopCheck = std::function<std::optional<UpdateError>()>;

class UpdateService;

class UpdateJobs {
 public:
  virtual ~UpdateJobs() = default;
  virtual std::expected<UpdateStatus, UpdateError> check(const UpdateHost& host) = 0;
  // Publishes progress and fills the ready package through `service`.
  virtual std::expected<void, UpdateError> download(UpdateService& service, const UpdateHost& host,
                                                    const StopCheck& stop) = 0;
  virtual std::expected<void, UpdateError> install(const ReadyPackage& package, const UpdateHost& host) = 0;
};

class UpdateService {
 public:
  // The application's updater over the configured jobs.
  explicit UpdateService(std::shared_ptr<const UpdateConfig> config);
  UpdateService(std::shared_ptr<UpdateJobs> jobs, std::chrono::milliseconds download_limit,
                std::chrono::milliseconds restart_delay);

  // Record operations; each holds the status mutex for its own duration only.
  UpdateStatus snapshot(std::string_view current_version) const;
  void set_stage(std::string_view stage, std::uint64_t received, std::uint64_t total);
  void fail(std::optional<UpdateError> code);
  void store(UpdateStatus status);

  void set_ready_package(std::optional<ReadyPackage> package);
  std::optional<ReadyPackage> ready_package() const;
  bool cancel_requested() const { return cancel_requested_.load(std::memory_order_acquire); }

  // The commands. `update_install` answers the error "update_not_ready" as its one failure.
  UpdateStatus update_status(const UpdateHost& host) const;
  UpdateStatus update_check(const UpdateHost& host);
  UpdateStatus update_download(const UpdateHost& host);
  std::expected<UpdateStatus, UpdateError> update_install(const UpdateHost& host);
  void update_cancel();

 private:
  class OperationGuard;
  bool try_begin_operation();
  void end_operation();

  std::shared_ptr<UpdateJobs> jobs_;
  std::chrono::milliseconds download_limit_;
  std::chrono::milliseconds restart_delay_;
  mutable std::mutex status_mutex_;
  std::optional<UpdateStatus> status_;
  std::atomic<bool> operation_busy_{false};
  std::atomic<bool> cancel_requested_{false};
  mutable std::mutex ready_mutex_;
  std::optional<ReadyPackage> ready_;
};

// Waits `delay`, then asks the event loop to exit with code 0; when that request cannot be
// delivered, runs the exit clean-up and ends the process. Runs on a thread of its own.
void restart_after_install(const UpdateHost& host, std::chrono::milliseconds delay);

}  // namespace vyr::update
