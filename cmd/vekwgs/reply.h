// The reply record of the control API and its error codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/json.h"

namespace vek::wgs {

// Error codes of JsonErrResponse (0 means success).
inline constexpr int64_t kErrInvalidContent = 1001;      // the request's content is invalid
inline constexpr int64_t kErrBadRequest = 1002;          // the request cannot be taken
inline constexpr int64_t kErrTunnelSetup = 1003;         // setting up the service tunnel failed
inline constexpr int64_t kErrEncodeReply = 1004;         // a tunnel or proxy-status reply cannot be encoded
inline constexpr int64_t kErrTunnelDown = 3001;          // the tunnel came up unhealthy
inline constexpr int64_t kErrTunnelHealth = 3002;        // the tunnel's health could not be read
inline constexpr int64_t kErrDNSFilter = 3003;           // DNS filtering or the DNS proxy could not be configured
inline constexpr int64_t kErrURLFilter = 3004;           // URL filtering or its PAC setting could not be configured
inline constexpr int64_t kErrTrustedNetworkCheck = 3005; // the trusted-network check failed
inline constexpr int64_t kErrTrustedNetwork = 3006;      // on a trusted network, the tunnel is not set up
inline constexpr int64_t kErrVekProxy = 3007;            // the hosted-website proxy could not be configured

inline constexpr const char* kJSONContentType = "application/json; charset=utf-8";

struct ResolvedCNAMEEntry {
  std::string IP;
  std::string ResolvedCNAME;
  static constexpr auto kFields = std::make_tuple(json::Field("IP", &ResolvedCNAMEEntry::IP),
                                                  json::Field("ResolvedCNAME", &ResolvedCNAMEEntry::ResolvedCNAME));
};

struct MetadataPayload {
  std::vector<ResolvedCNAMEEntry> IPToResolvedCNAMEArray;
  static constexpr auto kFields =
      std::make_tuple(json::Field("IPToResolvedCNAMEArray", &MetadataPayload::IPToResolvedCNAMEArray));
};

struct JsonErrResponse {
  std::string request_id;  // always ""
  int64_t error_code = 0;
  std::string error_description;
  json::Value data;                         // null when there is none
  std::optional<MetadataPayload> metadata;  // left out when absent
  static constexpr auto kFields = std::make_tuple(
      json::Field("request_id", &JsonErrResponse::request_id),
      json::Field("error_code", &JsonErrResponse::error_code),
      json::Field("error_description", &JsonErrResponse::error_description),
      json::Field("data", &JsonErrResponse::data), json::Field("metadata", &JsonErrResponse::metadata, json::kOmitEmpty));
};

// A reply that holds only the code and the description.
JsonErrResponse bldJSONError(int64_t code, std::string description);

// The body that JSONError sends for v: compact JSON with <, > and & escaped,
// followed by a line feed.
std::string jsonReplyBody(const json::Value& v);

}  // namespace vek::wgs
