// Fixed addresses of the service that every program shares. Tests never reach
// them: the test sandbox maps these names to local addresses in its own
// /etc/hosts.
#pragma once

#include <string_view>

namespace vek::constant {

// Where a browser lands after a successful sign-in when no trust-provider URL is set.
inline constexpr std::string_view kDefaultSignInSuccessURL = "https://signin.korvathvek.com/login_success";

}  // namespace vek::constant
