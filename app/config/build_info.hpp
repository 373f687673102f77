// The build record printed by "vyr-mail --build-info": one line of JSON stored as text and printed
// byte for byte (never re-serialised).
#pragma once

#include <string_view>

namespace vyr {

inline constexpr std::string_view build_info_json =
    R"({"format": "vyr-mail-build-info/v1", "app_key": "vyr-mail", "version": "0.3.0", )"
    R"("channel": "stable", "build_id": "mail-stable-0.3.0-20261129", "platform": "linux-x86_64", )"
    R"("mail_center_origin": "https://mail.brovane.com", "app_name": "VYR Mail", )"
    R"("bundle_id": "com.brovane.mail", "url_scheme": "vyrmail", "binary_name": "vyr-mail", )"
    R"("auth_client": "vyr-mail", "environment": "production", "api_origin": "https://api.brovane.com"})";

}  // namespace vyr
