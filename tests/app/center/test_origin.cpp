// The loopback service origin of the test builds (the mock's port, fixed at compile time).
#include "app/center/center.hpp"

#define VYR_STR2(x) #x
#define VYR_STR(x) VYR_STR2(x)

namespace vyr::center {

std::string_view mail_center_origin() { return "https://127.0.0.1:" VYR_STR(VYR_CENTER_TEST_PORT); }

}  // namespace vyr::center
