// The resolver configuration file (resolv.conf) as the services read it:
// the name servers and the search list, nothing else of the format.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::utils {

struct ResolvConf {
  // The first word after each "nameserver", as written, in file order.
  std::vector<std::string> nameservers;
  // The words of the last "search" or "domain" line (each replaces what came
  // before); nothing when there is no such line or the last one is bare.
  std::optional<std::vector<std::string>> search;
};

// Lines are split on blanks; a line whose first word is not a keyword above
// (comments included) is skipped.
ResolvConf ParseResolvConf(std::string_view text);

// The file parsed; nothing when it cannot be read.
std::optional<ResolvConf> ReadResolvConf(const std::string& path);

}  // namespace vek::utils
