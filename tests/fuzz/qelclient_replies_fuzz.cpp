// The companion API's replies: enrolment and token bodies, the listener
// table, and the redaction of logged bodies. Redacted output that changed
// is JSON again, holds no string value of a redacted key, and from the
// second pass on redaction is stable (the first pass may normalise, e.g. a
// negative zero that reads back as the integer 0).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "gopkg/qelclient/qelclient.h"

namespace {

// A member named email or token whose value is a string other than the mark.
bool holdsSecret(const json::Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if ((it.key() == "email" || it.key() == "token") && it.value().is_string() &&
          it.value().get_ref<const std::string&>() != "<redacted>")
        return true;
      if (holdsSecret(it.value())) return true;
    }
  }
  if (v.is_array()) {
    for (const auto& e : v)
      if (holdsSecret(e)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vek::qelclient::parseEnrollResponse(text);
  (void)vek::qelclient::parseTokenResponse(text);
  (void)vek::qelclient::parseRFC3339(text);
  (void)vek::qelclient::hasPEMCertificate(text);
  (void)vek::qelclient::listenerUIDs(text, 8443);
  std::string red = vek::qelclient::redactJSONFields(text, {"email", "token"});
  if (red != text) {
    auto v = json::Parse(red);
    if (!v) std::abort();
    if (holdsSecret(*v)) std::abort();
    std::string again = vek::qelclient::redactJSONFields(red, {"email", "token"});
    if (vek::qelclient::redactJSONFields(again, {"email", "token"}) != again) std::abort();
  }
  return 0;
}
