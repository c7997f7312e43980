/*
 * Builds the control API's error records and renders JSON values as newline-terminated text for
 * reply bodies.
 */
#include "cmd/vekwgs/reply.h"

namespace vek::wgs {

JsonErrResponse bldJSONError(int64_t code, std::string description) {
  JsonErrResponse r;
  r.error_code = code;
  r.error_description = std::move(description);
  return r;
}

std::string jsonReplyBody(const json::Value& v) { return json::Dump(v) + "\n"; }

}  // namespace vek::wgs
