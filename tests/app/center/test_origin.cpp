// The loopback service origins of the test builds: the mail-center mock's and the account-service
// mock's ports, fixed at compile time.
#include "app/center/center.hpp"
#include "app/setup/account_origin.hpp"

#define VYR_STR2(x) #x
#define VYR_STR(x) VYR_STR2(x)

namespace vyr::center {

std::string_view mail_center_origin() { return "https://127.0.0.1:" VYR_STR(VYR_CENTER_TEST_PORT); }

}  // namespace vyr::center

namespace vyr {

std::string_view account_service_origin() { return "https://127.0.0.1:" VYR_STR(VYR_ACCOUNT_TEST_PORT); }

}  // namespace vyr
