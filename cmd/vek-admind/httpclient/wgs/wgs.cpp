#include "cmd/vek-admind/httpclient/wgs/wgs.h"

#include <fmt/format.h>

namespace vek::wgs {

std::string Error::Message() const {
  return fmt::format("unexpected status {} from {}: error_code={} error_description={}", StatusCode, Path,
                     Response.error_code, Response.error_description);
}

}  // namespace vek::wgs
