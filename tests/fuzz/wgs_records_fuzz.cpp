// The control API's JSON records as its routes decode them: any body either
// decodes or is refused, and what decodes writes out to JSON that decodes to
// the same record again.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "base/json/json.h"
#include "cmd/vekwgs/records.h"
#include "common/servicetunnel/servicetunnel.h"

namespace {

using namespace vek::wgs;

template <class T>
void Generic(const json::Value& v) {
  T rec;
  if (json::FromValue(v, rec)) return;
  auto text = json::Marshal(rec);
  if (!text) std::abort();
  T again;
  if (json::Unmarshal(*text, again) || !(again == rec)) std::abort();
}

// The records with decoding of their own.
template <class T>
void Own(const json::Value& v) {
  T rec;
  if (FromValue(v, rec)) return;
  json::Value out;
  if constexpr (std::is_same_v<T, DomainFilterDetail>) out = ToValue(rec);
  else out = json::ToValue(rec);
  auto text = json::Encode(out);
  if (!text) std::abort();
  T again;
  auto back = json::Parse(*text);
  if (!back || FromValue(*back, again) || !(again == rec)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::DecodeFirst(text);
  if (!v) return 0;
  Own<BaseConfig>(*v);
  Own<vek::servicetunnel::EndUserServiceTunnelConfig>(*v);
  Own<DomainFilterDetail>(*v);
  Generic<ContinuousPingConfig>(*v);
  Generic<WebTunnelConfig>(*v);
  Generic<URLFilterExcDomains>(*v);
  Generic<VantorAddressList>(*v);
  return 0;
}
