#include "cmd/common/customerror/customerror.h"

#include <fmt/format.h>

namespace vek::customerror {

const errors::Error ErrTooManyRequests = errors::New("got too many requests");

// The URL is shown without its query and fragment: invite codes and
// pre-signed upload URLs carry secrets there, and the message reaches logs.
std::string APIError::Message() const {
  std::string_view url = URL;
  url = url.substr(0, url.find_first_of("?#"));
  return fmt::format("api error: status={} url={} body={}", StatusCode, url, Body);
}

}  // namespace vek::customerror
