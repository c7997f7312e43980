// Errors that carry extra information between the cloud link, the ITP service
// and the desktop application's replies.
#pragma once

#include <string>

#include "base/errors/error.h"
#include "base/json/json.h"

namespace vek::customerror {

// A cloud reply whose HTTP status is outside 200-299 (other than 429).
struct APIError : errors::Payload {
  APIError(std::string url, int status, std::string body)
      : URL(std::move(url)), StatusCode(status), Body(std::move(body)) {}
  std::string Message() const override;
  std::string URL;
  int StatusCode;
  std::string Body;
};

// A value meant for the desktop application; its message is Message as it is.
struct StructuredError : errors::Payload {
  StructuredError(json::Value data, std::string message) : Data(std::move(data)), Msg(std::move(message)) {}
  std::string Message() const override { return Msg; }
  json::Value Data;
  std::string Msg;
};

// The cloud answered 429; callers compare against this very value.
extern const errors::Error ErrTooManyRequests;

inline errors::Error NewAPIError(std::string url, int status, std::string body) {
  return errors::Make<APIError>(std::move(url), status, std::move(body));
}

}  // namespace vek::customerror
