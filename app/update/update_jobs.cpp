/*
 * Binds the three update jobs to one shared, read-only configuration. Each override passes the
 * stored configuration to the free function that does the work, together with the host and, for
 * the download, the service and the stop check.
 */
#include "app/update/update_jobs.hpp"

#include "app/update/update_install.hpp"
#include "app/update/update_transfer.hpp"
#include "app/update/updates.hpp"

namespace vyr::update {
namespace {

class ConfiguredJobs final : public UpdateJobs {
 public:
  explicit ConfiguredJobs(std::shared_ptr<const UpdateConfig> config) : config_(std::move(config)) {}

  std::expected<UpdateStatus, UpdateError> check(const UpdateHost& host) override {
    return check_update_catalogue(*config_, host.bundle_identifier, host.current_version);
  }
  std::expected<void, UpdateError> download(UpdateService& service, const UpdateHost& host,
                                            const StopCheck& stop) override {
    return download_update_package(*config_, service, host, stop);
  }
  std::expected<void, UpdateError> install(const ReadyPackage& package, const UpdateHost& host) override {
    return install_update_package(*config_, package, host);
  }

 private:
  // Shared ownership keeps the configuration alive for every job call.
  std::shared_ptr<const UpdateConfig> config_;
};

}  // namespace

std::shared_ptr<UpdateJobs> make_update_jobs(std::shared_ptr<const UpdateConfig> config) {
  return std::make_shared<ConfiguredJobs>(std::move(config));
}

}  // namespace vyr::update
