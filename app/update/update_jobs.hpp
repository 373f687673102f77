// The application's update jobs over a configuration: the catalogue check, the package download
// and the installation.
#pragma once

#include <memory>

#include "app/update/update_config.hpp"
#include "app/update/update_service.hpp"

namespace vyr::update {

std::shared_ptr<UpdateJobs> make_update_jobs(std::shared_ptr<const UpdateConfig> config);

}  // namespace vyr::update
