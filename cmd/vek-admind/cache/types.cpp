#include "cmd/vek-admind/cache/types.h"

#include <openssl/evp.h>

#include <type_traits>
#include <utility>

#include "base/encoding/encoding.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::cache {

std::string Features::Checksum(const context::Context& ctx) const {
  auto data = json::Marshal(*this);
  if (!data) {
    logger::ServerLogger()->Error(ctx, "features: failed to compute checksum", {logger::Error(data.error())});
    return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data->data(), data->size(), digest, &n, EVP_sha256(), nullptr) != 1) {
    logger::ServerLogger()->Error(ctx, "features: failed to compute checksum",
                                  {logger::Error(errors::New("sha256 digest failed"))});
    return "";
  }
  return encoding::EncodeHex(std::string_view(reinterpret_cast<const char*>(digest), n));
}

bool operator==(const OrgConfigDetails& a, const OrgConfigDetails& b) {
  return a.dns_filter_config == b.dns_filter_config && a.app_sync_config == b.app_sync_config &&
         a.url_filter_config == b.url_filter_config && a.is_appdiscovery_enabled == b.is_appdiscovery_enabled &&
         a.reverse_dtv == b.reverse_dtv && a.is_app_silent_auto_update_enabled == b.is_app_silent_auto_update_enabled &&
         a.trusted_networks_config == b.trusted_networks_config && a.nrpt_config == b.nrpt_config;
}

namespace {

// Encoding a record over the object it was decoded from: the record's members
// as json::ToValue writes them, nested records merged with their original
// objects in turn, then the original's members that no field claims. A key
// belongs to a field by the decoder's own matching (exact, then ASCII case
// insensitive), so a differently cased known key is not kept as a duplicate.

template <class M>
struct IsOptionalRecord : std::false_type {};
template <json::detail::Record R>
struct IsOptionalRecord<std::optional<R>> : std::true_type {};

template <class T>
json::Value overlay(const T& rec, const json::Value& orig);

// The member of orig that decoding gives to field i (the last matching key).
template <class T>
const json::Value& matching(const json::Value& orig, int i) {
  static const json::Value kNull;
  static constexpr auto kNames = json::detail::FieldNames<T>();
  const json::Value* found = &kNull;
  if (orig.is_object()) {
    for (auto it = orig.begin(); it != orig.end(); ++it)
      if (json::detail::FindField(kNames, it.key()) == i) found = &it.value();
  }
  return *found;
}

template <class T, class F>
void overlayField(const T& rec, const F& f, int i, const json::Value& orig, json::Value& out) {
  const auto& m = rec.*(f.member);
  if ((f.flags & json::kOmitEmpty) && json::detail::IsEmpty(m)) return;
  using M = std::remove_cvref_t<decltype(m)>;
  json::Value v;
  if constexpr (json::detail::Record<M>) {
    v = overlay(m, matching<T>(orig, i));
  } else if constexpr (IsOptionalRecord<M>::value) {
    v = m ? overlay(*m, matching<T>(orig, i)) : json::Value(nullptr);
  } else {
    v = json::ToValue(m);
  }
  json::detail::AppendMember(out, f.name, std::move(v));
}

template <class T, size_t... I>
void overlayFields(const T& rec, const json::Value& orig, json::Value& out, std::index_sequence<I...>) {
  (overlayField(rec, std::get<I>(T::kFields), static_cast<int>(I), orig, out), ...);
}

template <class T>
json::Value overlay(const T& rec, const json::Value& orig) {
  constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(T::kFields)>>;
  static constexpr auto kNames = json::detail::FieldNames<T>();
  json::Value out = json::Value::object();
  overlayFields(rec, orig, out, std::make_index_sequence<n>{});
  if (orig.is_object()) {
    for (auto it = orig.begin(); it != orig.end(); ++it)
      if (json::detail::FindField(kNames, it.key()) < 0) json::detail::AppendMember(out, it.key(), it.value());
  }
  return out;
}

}  // namespace

json::Value EncodeOrgConfig(const OrgConfigDetails& details) { return overlay(details, details.original); }

errors::Error DecodeOrgConfig(const json::Value& v, OrgConfigDetails& out) {
  OrgConfigDetails rec;
  if (auto err = json::FromValue(v, rec)) return err;
  rec.original = v;
  out = std::move(rec);
  return {};
}

}  // namespace vek::cache
