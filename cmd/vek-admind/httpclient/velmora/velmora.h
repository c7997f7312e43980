// The cloud bindings: one small call per cloud endpoint, each building its
// request, sending it through the REST client, checking the status and
// decoding the reply. The bindings keep no state and never retry (the REST
// client does) or log their failures (the REST client and ParseResponse do).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "cmd/vek-admind/cache/types.h"
#include "cmd/vek-admind/httpclient/httpclient.h"

namespace vek::config {
// Forward declarations are enough here because the factories below only pass these classes inside
// std::shared_ptr. A source file that calls their methods must include the config headers itself.
class AdminConfigManager;
class TokenManager;
}  // namespace vek::config

namespace vek::velmora {

// The cloud's reply envelope; only data is used.
template <class T>
struct APIResponseV2 {
  std::string request_id;
  // ParseResponse judges a reply by its HTTP status and is given the raw body, not this envelope,
  // so error_code plays no part in its verdict.
  int64_t error_code = 0;
  std::string error_description;
  std::string timestamp;
  // Value-initialised, so a plain number or bool used as T starts at zero instead of an
  // indeterminate value. T therefore has to be default constructible.
  T data{};

  // Each entry ties a JSON key to a member pointer. The table has to stay below the members,
  // because the initializer of a static member sees only what is declared above it. A new member
  // also needs an entry here to become part of the JSON mapping.
  static constexpr auto kFields = std::make_tuple(json::Field("request_id", &APIResponseV2::request_id),
                                                  json::Field("error_code", &APIResponseV2::error_code),
                                                  json::Field("error_description", &APIResponseV2::error_description),
                                                  json::Field("timestamp", &APIResponseV2::timestamp),
                                                  json::Field("data", &APIResponseV2::data));
};

// No error for a status of 200-299 (the body goes to the API log at debug
// level, or only the url when logBody is false: replies that carry
// credentials); customerror::ErrTooManyRequests for 429; otherwise a
// customerror::APIError with url, status and body, after the warning
// "failure in API request" on the server log. url is logged without its query.
errors::Error ParseResponse(const context::Context& ctx, const std::string& url, int status,
                            const std::string& body, bool logBody = true);

// ---- records ----

struct SendAppVersionReq {
  // The request body for FeaturesAPI::SendAppVersion, whose callers pass the bare version string.
  std::string app_version;
  static constexpr auto kFields = std::make_tuple(json::Field("app_version", &SendAppVersionReq::app_version));
};

// The optionals give each field a "not reported" state besides its values. The two flags thus have
// three states: unset, false and true. Reading one with value_or(false) would merge the first two.
struct MessageResponse {
  std::optional<bool> diagnostics_upload_success;
  std::optional<std::string> error_message;
  std::optional<bool> dns_filter_applied;
  // Compares member by member, and an unset optional differs from one that holds a value: a record
  // with dns_filter_applied unset is not equal to one where it is false.
  bool operator==(const MessageResponse&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("diagnostics_upload_success", &MessageResponse::diagnostics_upload_success),
                      json::Field("error_message", &MessageResponse::error_message),
                      json::Field("dns_filter_applied", &MessageResponse::dns_filter_applied));
};

// The body of InboxAPI::PostResponse. The outcome is nested under "message_response", while
// message_id stays on the outer level.
struct InboxResponse {
  std::string message_id;
  MessageResponse message_response;
  bool operator==(const InboxResponse&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("message_id", &InboxResponse::message_id),
                                                  json::Field("message_response", &InboxResponse::message_response));
};

// The result of CertificateAPI::GetCACerts. The two lists are optional, so a caller must test them
// before iterating, and an unset list is not the same as an empty one. The three single
// certificates are plain strings that start empty, so their absence shows only as "".
struct CACertificateResponse {
  std::optional<std::vector<std::string>> root_ca_certs;
  std::optional<std::vector<std::string>> intermediate_ca_certs;
  std::string dnsfilter_ca_cert;
  std::string url_filtering_root_ca_cert;
  std::string url_filtering_intermediate_ca_cert;
  bool operator==(const CACertificateResponse&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("root_ca_certs", &CACertificateResponse::root_ca_certs),
      json::Field("intermediate_ca_certs", &CACertificateResponse::intermediate_ca_certs),
      json::Field("dnsfilter_ca_cert", &CACertificateResponse::dnsfilter_ca_cert),
      json::Field("url_filtering_root_ca_cert", &CACertificateResponse::url_filtering_root_ca_cert),
      json::Field("url_filtering_intermediate_ca_cert", &CACertificateResponse::url_filtering_intermediate_ca_cert));
};

struct InboxScriptPayload {
  std::string diagnostics_script_endpoint;
  bool operator==(const InboxScriptPayload&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("diagnostics_script_endpoint", &InboxScriptPayload::diagnostics_script_endpoint));
};

// message_type is free text and payload may be unset, whatever the type. Test payload before
// dereferencing it: reading an empty optional through * or -> is undefined behaviour.
struct InboxResMessage {
  std::string message_id;
  std::string message_type;
  std::optional<InboxScriptPayload> payload;
  bool operator==(const InboxResMessage&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("message_id", &InboxResMessage::message_id),
                                                  json::Field("message_type", &InboxResMessage::message_type),
                                                  json::Field("payload", &InboxResMessage::payload));
};

struct InboxRes {
  // In whole seconds. It is 0 until a reply fills it, so a polling loop that waits for this long
  // must allow for 0 or it would spin.
  int64_t next_polling_interval_seconds = 0;
  // Unset and empty both mean that there is nothing to handle, but they compare as different under
  // operator==.
  std::optional<std::vector<InboxResMessage>> messages;
  bool operator==(const InboxRes&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("next_polling_interval_seconds", &InboxRes::next_polling_interval_seconds),
                      json::Field("messages", &InboxRes::messages));
};

// Script and upload target arrive together, so one GetScript call gives a caller both the text and
// the place for its result.
struct GetScriptRes {
  std::string url_to_upload;
  std::string script;
  bool operator==(const GetScriptRes&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("url_to_upload", &GetScriptRes::url_to_upload),
                                                  json::Field("script", &GetScriptRes::script));
};

// Mixes plain and optional fields. is_dnsfilter_enabled is false when nothing set it, whereas
// is_url_filtering_enabled can also say that no value came. Code that treats the two alike loses
// that difference. The two addresses are plain strings, so they are to be tested with empty().
struct DeviceRegisterResponse {
  bool is_dnsfilter_enabled = false;
  std::string external_device_id;
  std::optional<std::vector<std::string>> nameservers;
  std::optional<bool> is_url_filtering_enabled;
  std::optional<std::string> pac;
  std::optional<std::string> url_filtering_root_ca_cert;
  std::optional<std::string> url_filtering_intermediate_ca_cert;
  std::string local_listen_address;
  std::string fwd_agent_address;
  bool operator==(const DeviceRegisterResponse&) const = default;
  static constexpr auto kFields = std::make_tuple(
      json::Field("is_dnsfilter_enabled", &DeviceRegisterResponse::is_dnsfilter_enabled),
      json::Field("external_device_id", &DeviceRegisterResponse::external_device_id),
      json::Field("nameservers", &DeviceRegisterResponse::nameservers),
      json::Field("is_url_filtering_enabled", &DeviceRegisterResponse::is_url_filtering_enabled),
      json::Field("pac", &DeviceRegisterResponse::pac),
      json::Field("url_filtering_root_ca_cert", &DeviceRegisterResponse::url_filtering_root_ca_cert),
      json::Field("url_filtering_intermediate_ca_cert", &DeviceRegisterResponse::url_filtering_intermediate_ca_cert),
      json::Field("local_listen_address", &DeviceRegisterResponse::local_listen_address),
      json::Field("fwd_agent_address", &DeviceRegisterResponse::fwd_agent_address));
};

// count is a separate number from the reply and nothing here ties it to the length of
// vantor_address. Code that indexes the list must go by the size of the vector, after testing that
// the optional is set.
struct VantorsResponse {
  std::optional<std::vector<std::string>> vantor_address;
  int64_t count = 0;
  bool operator==(const VantorsResponse&) const = default;
  static constexpr auto kFields = std::make_tuple(json::Field("vantor_address", &VantorsResponse::vantor_address),
                                                  json::Field("count", &VantorsResponse::count));
};

// Also the body that the tunnel service's exclude-domains route takes.
struct ExcludeDomainsResponse {
  // This record is both decoded from the cloud and encoded again for the tunnel service by
  // ConfigureAPI::SendExcludeDomains. Renaming a key in kFields therefore changes two wire formats
  // at once.
  std::optional<std::vector<std::string>> global_exclude_domains;
  std::optional<std::vector<std::string>> org_exclude_domains;
  bool operator==(const ExcludeDomainsResponse&) const = default;
  static constexpr auto kFields =
      std::make_tuple(json::Field("global_exclude_domains", &ExcludeDomainsResponse::global_exclude_domains),
                      json::Field("org_exclude_domains", &ExcludeDomainsResponse::org_exclude_domains));
};

// Has no operator==, unlike most records above, so two replies have to be compared through their
// string.
struct LogURLResponse {
  std::string url_to_upload;
  static constexpr auto kFields = std::make_tuple(json::Field("url_to_upload", &LogURLResponse::url_to_upload));
};

// The parts from which a site string is joined. The port is text too, so no number conversion is
// involved: "https", "intranet" and "8443" join to the protocol, "://", the domain, ":" and the
// port.
struct ServiceTags {
  std::string service_app_type;
  std::string protocol;
  std::string domain;
  std::string port;
  static constexpr auto kFields = std::make_tuple(
      json::Field("service_app_type", &ServiceTags::service_app_type), json::Field("protocol", &ServiceTags::protocol),
      json::Field("domain", &ServiceTags::domain), json::Field("port", &ServiceTags::port));
};

// The second decoding step for a service. ServiceDetails::Metadata is a string that itself
// contains JSON, so it has to be unmarshalled on its own into this record before the tags can be
// read.
struct ServiceMetadata {
  ServiceTags tags;
  static constexpr auto kFields = std::make_tuple(json::Field("tags", &ServiceMetadata::tags));
};

// The JSON keys are capitalised here, unlike the snake_case keys of the other records. JSON keys
// are case-sensitive, so their spelling in kFields must not be adjusted to match the rest.
struct ServiceDetails {
  std::string ServiceID;
  std::string ServiceType;
  std::string FriendlyName;
  std::string Metadata;  // a JSON object (ServiceMetadata) as text
  // An entry that leaves this at its default counts as having CORS off.
  bool CorsEnabled = false;
  static constexpr auto kFields = std::make_tuple(
      json::Field("ServiceID", &ServiceDetails::ServiceID), json::Field("ServiceType", &ServiceDetails::ServiceType),
      json::Field("FriendlyName", &ServiceDetails::FriendlyName), json::Field("Metadata", &ServiceDetails::Metadata),
      json::Field("CorsEnabled", &ServiceDetails::CorsEnabled));
};

// ---- bindings after enrolment (each sends the stored reporting token as
// "Authorization", except Upload and GetCACerts) ----

class ArchiveAPI {
 public:
  // The factories return implementations through their interface type. A virtual destructor keeps
  // deletion through the base well defined, here and in the other interfaces below.
  virtual ~ArchiveAPI() = default;
  // PUT of the archive to the absolute upload URL, "application/zip", no token.
  virtual errors::Error Upload(const context::Context& ctx, const std::string& url, std::string archive) = 0;
};

class CertificateAPI {
 public:
  virtual ~CertificateAPI() = default;
  // The base URL and the organisation come in as arguments, so the caller has to know both
  // beforehand. Test the Result before reading the certificates: it holds either the record or an
  // error.
  virtual Result<CACertificateResponse> GetCACerts(const context::Context& ctx, const std::string& helmDeckURL,
                                                   const std::string& orgID) = 0;
};

class FeaturesAPI {
 public:
  virtual ~FeaturesAPI() = default;
  // The record types of this interface's replies come from cache/types.h, so a change to their
  // fields there also changes what is decoded from the cloud.
  virtual Result<cache::ExtendedFactorResponse> GetExtendedFactors(const context::Context& ctx) = 0;
  // An empty vector is a success with no entries. Failure is reported only through the Result, so
  // the two must not be treated alike.
  virtual Result<std::vector<cache::IntegrationResponse>> GetIntegrations(const context::Context& ctx) = 0;
  virtual Result<std::vector<cache::PreferredAppResponse>> GetPreferredApps(const context::Context& ctx) = 0;
  // Like other calls without a reply value, this returns an errors::Error that tests true on
  // failure, so "if (auto err = ...)" enters the failure branch.
  virtual errors::Error SendAppVersion(const context::Context& ctx, const std::string& version) = 0;
  virtual errors::Error SendFeatures(const context::Context& ctx, const cache::Features& features) = 0;
};

// The calls build on one another. GetInbox delivers messages, a message may carry a payload with a
// script endpoint, GetScript takes an endpoint and returns the script with its upload URL, and
// PostResponse reports an outcome under a message_id. The interface keeps no record of which
// messages were handled, so that is up to the caller.
class InboxAPI {
 public:
  virtual ~InboxAPI() = default;
  virtual Result<InboxRes> GetInbox(const context::Context& ctx) = 0;
  virtual Result<GetScriptRes> GetScript(const context::Context& ctx, const std::string& endpoint) = 0;
  virtual errors::Error PostResponse(const context::Context& ctx, const InboxResponse& response) = 0;
};

class ITPAPI {
 public:
  virtual ~ITPAPI() = default;
  virtual Result<DeviceRegisterResponse> DeviceRegister(const context::Context& ctx) = 0;
  // The address list in the result is optional, while ConfigureAPI::SendVantors takes a plain
  // vector. Whoever passes one to the other must decide what an unset list means.
  virtual Result<VantorsResponse> GetVantors(const context::Context& ctx) = 0;
  // The result has the type that ConfigureAPI::SendExcludeDomains takes, so it can be handed on
  // without conversion.
  virtual Result<ExcludeDomainsResponse> GetExcludeDomains(const context::Context& ctx) = 0;
  virtual errors::Error SetITPStatus(const context::Context& ctx, bool enabled, const std::string& userCode) = 0;
};

class LogsAPI {
 public:
  virtual ~LogsAPI() = default;
  // Only obtains the upload URL. The transfer is a separate call, ArchiveAPI::Upload, which takes
  // its URL as an argument.
  virtual Result<LogURLResponse> GetLogURL(const context::Context& ctx) = 0;
};

class OrgAPI {
 public:
  virtual ~OrgAPI() = default;
  virtual Result<cache::OrgConfigDetails> GetConfigDetails(const context::Context& ctx) = 0;
};

// Callers see finished site strings only. ServiceDetails and ServiceMetadata remain a matter of
// the implementation, so the wire format can change without touching this interface.
class ServicesAPI {
 public:
  virtual ~ServicesAPI() = default;
  // The sites ("protocol://domain:port") of the web services with CORS on.
  virtual Result<std::vector<std::string>> ListHostedWebServicesWithCorsEnabled(const context::Context& ctx) = 0;
};

using TokenManagerPtr = std::shared_ptr<config::TokenManager>;
using ClientPtr = std::shared_ptr<httpclient::Client>;

// The eight factories from here on take the same arguments, even where the binding sends no token.
// The pointers are shared, so one token manager and one REST client can serve them all.
std::shared_ptr<ArchiveAPI> NewArchiveAPI(TokenManagerPtr tokenManager, ClientPtr client);
std::shared_ptr<CertificateAPI> NewCertificateAPI(TokenManagerPtr tokenManager, ClientPtr client);
std::shared_ptr<FeaturesAPI> NewFeaturesAPI(TokenManagerPtr tokenManager, ClientPtr client);
std::shared_ptr<InboxAPI> NewInboxAPI(TokenManagerPtr tokenManager, ClientPtr client);
std::shared_ptr<ITPAPI> NewITPAPI(TokenManagerPtr tokenManager, ClientPtr client);
std::shared_ptr<LogsAPI> NewLogsAPI(TokenManagerPtr tokenManager, ClientPtr client);
std::shared_ptr<OrgAPI> NewOrgAPI(TokenManagerPtr tokenManager, ClientPtr client);
std::shared_ptr<ServicesAPI> NewServicesAPI(TokenManagerPtr tokenManager, ClientPtr client);

// ---- registration (absolute URLs, no "Authorization") ----

struct OrgInfoRes {
  // The answer to an invite code. Its two fields are what GetOrgConfig takes as helmDeckURL and
  // orgID, so this lookup comes first when only the code is known.
  std::string helm_deck_url;
  std::string org_id;
  static constexpr auto kFields = std::make_tuple(json::Field("helm_deck_url", &OrgInfoRes::helm_deck_url),
                                                  json::Field("org_id", &OrgInfoRes::org_id));
};

// Apart from is_test_drive, the fields are plain strings that start empty. A value that never
// arrived cannot be told from an empty one, so test a URL or client id with empty() before relying
// on it.
struct OrgConfigRes {
  std::string helm_deck_url;
  std::string trust_provider_url;
  std::string registration_trust_provider_url;
  std::string login_client_id;
  std::string registration_client_id;
  std::string org_id;
  std::string org_name;
  std::string aegiron_uuid;
  std::string renewal_client_id;
  std::string external_client_id;
  std::string helm_deck_v2_url;
  std::string helm_deck_experimental_url;
  bool is_test_drive = false;
  std::string user_info_url;
  std::string invite_code;
  std::string user_email;
  static constexpr auto kFields = std::make_tuple(
      json::Field("helm_deck_url", &OrgConfigRes::helm_deck_url),
      json::Field("trust_provider_url", &OrgConfigRes::trust_provider_url),
      json::Field("registration_trust_provider_url", &OrgConfigRes::registration_trust_provider_url),
      json::Field("login_client_id", &OrgConfigRes::login_client_id),
      json::Field("registration_client_id", &OrgConfigRes::registration_client_id),
      json::Field("org_id", &OrgConfigRes::org_id), json::Field("org_name", &OrgConfigRes::org_name),
      json::Field("aegiron_uuid", &OrgConfigRes::aegiron_uuid),
      json::Field("renewal_client_id", &OrgConfigRes::renewal_client_id),
      json::Field("external_client_id", &OrgConfigRes::external_client_id),
      json::Field("helm_deck_v2_url", &OrgConfigRes::helm_deck_v2_url),
      json::Field("helm_deck_experimental_url", &OrgConfigRes::helm_deck_experimental_url),
      json::Field("is_test_drive", &OrgConfigRes::is_test_drive),
      json::Field("user_info_url", &OrgConfigRes::user_info_url),
      json::Field("invite_code", &OrgConfigRes::invite_code), json::Field("user_email", &OrgConfigRes::user_email));
};

// Nested in DeviceOnlyReq under "extra_details". It is filled entirely by the caller.
struct ExtraDetails {
  std::string org_id;
  std::string mdm_deploy_key;
  std::string mdm_vendor_name;
  // A flag of its own: nothing here derives it from the mdm_ strings, so the code that fills those
  // has to set it as well.
  bool mdm_present = false;
  std::string mdm_vendor_udid;
  std::string serial_number;
  std::string model;
  std::string ownership;
  std::string platform;
  std::string os;
  std::string architecture;
  std::string device_friendly_name;
  std::string app_version;
  std::string staged_for_user_email;
  std::string staged_for_user_name;
  static constexpr auto kFields = std::make_tuple(
      json::Field("org_id", &ExtraDetails::org_id), json::Field("mdm_deploy_key", &ExtraDetails::mdm_deploy_key),
      json::Field("mdm_vendor_name", &ExtraDetails::mdm_vendor_name),
      json::Field("mdm_present", &ExtraDetails::mdm_present),
      json::Field("mdm_vendor_udid", &ExtraDetails::mdm_vendor_udid),
      json::Field("serial_number", &ExtraDetails::serial_number), json::Field("model", &ExtraDetails::model),
      json::Field("ownership", &ExtraDetails::ownership), json::Field("platform", &ExtraDetails::platform),
      json::Field("os", &ExtraDetails::os), json::Field("architecture", &ExtraDetails::architecture),
      json::Field("device_friendly_name", &ExtraDetails::device_friendly_name),
      json::Field("app_version", &ExtraDetails::app_version),
      json::Field("staged_for_user_email", &ExtraDetails::staged_for_user_email),
      json::Field("staged_for_user_name", &ExtraDetails::staged_for_user_name));
};

// A certificate signing request carries the public key and a signature, but not the private key.
// The caller must keep the private key, because the reply contains only the certificate and
// GetStagedReportingToken later needs both.
struct DeviceOnlyReq {
  std::string cert_operation;  // "issue"
  std::string csr;             // PEM
  ExtraDetails extra_details;
  static constexpr auto kFields = std::make_tuple(json::Field("cert_operation", &DeviceOnlyReq::cert_operation),
                                                  json::Field("csr", &DeviceOnlyReq::csr),
                                                  json::Field("extra_details", &DeviceOnlyReq::extra_details));
};

// The client certificate belongs to the key that signed the csr of the request. The reply also
// carries a password, which makes it the kind of reply for which ParseResponse has logBody =
// false. As in CACertificateResponse, the CA lists may be unset.
struct DeviceOnlyRes {
  std::optional<std::vector<std::string>> root_ca_certs;
  std::optional<std::vector<std::string>> intermediate_ca_certs;
  std::string client_cert;           // PEM
  std::string client_cert_password;  // protects the PKCS#12 file written from it
  static constexpr auto kFields =
      std::make_tuple(json::Field("root_ca_certs", &DeviceOnlyRes::root_ca_certs),
                      json::Field("intermediate_ca_certs", &DeviceOnlyRes::intermediate_ca_certs),
                      json::Field("client_cert", &DeviceOnlyRes::client_cert),
                      json::Field("client_cert_password", &DeviceOnlyRes::client_cert_password));
};

// The signatures suggest the order of use: an invite code gives URL and organisation, these give
// the configuration, a signing request gives the device certificate, and the certificate with its
// key gives the reporting token. Each step takes its inputs as arguments, so nothing is remembered
// between calls.
class RegisterAPI {
 public:
  virtual ~RegisterAPI() = default;
  // helmDeckURL is passed on each call because registration uses absolute URLs. The request is
  // taken by const reference and stays with the caller.
  virtual Result<DeviceOnlyRes> GetDeviceOnlyCert(const context::Context& ctx, const std::string& helmDeckURL,
                                                  const DeviceOnlyReq& req) = 0;
  // Needs both the URL and the organisation id. A caller that holds only an invite code gets them
  // from GetOrgInfo.
  virtual Result<OrgConfigRes> GetOrgConfig(const context::Context& ctx, const std::string& helmDeckURL,
                                            const std::string& orgID) = 0;
  virtual Result<OrgInfoRes> GetOrgInfo(const context::Context& ctx, const std::string& inviteCode) = 0;
  // Over mutual TLS with the device certificate, never through a proxy,
  // bounded by the REST client's attempt limit.
  virtual Result<std::string> GetStagedReportingToken(const context::Context& ctx, const std::string& baseURL,
                                                      const std::string& certPEM, const std::string& keyPEM) = 0;
};

// Takes two things more than the other factories: the admin configuration manager and the user
// agent id. The id is taken by value, so the binding does not depend on the lifetime of the
// caller's string.
std::shared_ptr<RegisterAPI> NewRegisterAPI(TokenManagerPtr tokenManager,
                                            std::shared_ptr<config::AdminConfigManager> adminConfigManager,
                                            std::string userAgentID, ClientPtr client);

}  // namespace vek::velmora
