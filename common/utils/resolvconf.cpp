/*
 * Reduces resolver configuration text to its name servers and its last search list, reading line
 * by line and ignoring other keywords.
 */
#include "common/utils/resolvconf.h"

#include <sstream>

#include "base/fileutil/fileutil.h"

namespace vek::utils {

ResolvConf ParseResolvConf(std::string_view text) {
  ResolvConf out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key;
    if (key == "nameserver") {
      if (words >> value) out.nameservers.push_back(value);
    } else if (key == "search" || key == "domain") {
      out.search.reset();
      while (words >> value) {
        // The list is created on the first word, so "search a b" followed by a bare "domain" ends
        // as nothing, not as an empty list.
        if (!out.search) out.search.emplace();
        out.search->push_back(value);
      }
    }
  }
  return out;
}

std::optional<ResolvConf> ReadResolvConf(const std::string& path) {
  auto text = fileutil::ReadFile(path);
  if (!text) return std::nullopt;
  return ParseResolvConf(*text);
}

}  // namespace vek::utils
