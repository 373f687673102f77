// The account service's origin compiled into the application. Test builds link their own
// definition of account_service_origin() (a loopback origin fixed at compile time), which then
// replaces this one.
#include "app/setup/account_origin.hpp"

#include "app/config/app_config.hpp"

namespace vyr {

std::string_view account_service_origin() { return kAccountServiceOrigin; }

}  // namespace vyr
