#include "cmd/common/customerror/customerror.h"

#include <fmt/format.h>

namespace vek::customerror {

const errors::Error ErrTooManyRequests = errors::New("got too many requests");

std::string APIError::Message() const { return fmt::format("api error: status={} url={} body={}", StatusCode, URL, Body); }

}  // namespace vek::customerror
