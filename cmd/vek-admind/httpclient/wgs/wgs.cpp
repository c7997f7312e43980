/*
 * Signs, sends and checks HTTPS calls to the tunnel service's control API. A binding asks the
 * shared Client for signed headers, passes them with an optional JSON body to Do, and gives the
 * status and body to parseResponse. Do trusts only the certificate that the service publishes, and
 * reads it again once after a failed TLS handshake. The key and the certificate pin are cached in
 * the Client under one mutex, so bindings built on the same Client share them. Transport failures
 * come back as errors, whereas an HTTP error status is a normal reply until parseResponse judges
 * it.
 */
#include "cmd/vek-admind/httpclient/wgs/wgs.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/encoding/encoding.h"
#include "base/fileutil/fileutil.h"
#include "base/httpdate/httpdate.h"
#include "cmd/common/keyfile/keyfile.h"
#include "cmd/vek-admind/httpclient/wgs/client.h"
#include "cmd/vek-admind/logger/logger.h"

namespace vek::wgs {
// Must match the inline namespace of the headers, or the member definitions below would not find
// their classes. Callers can still write vek::wgs::Client without naming it.
inline namespace admin {

// Built from the decoded reply only. Status 401 on "/tun/delete" with code 7 and description
// "denied" gives "unexpected status 401 from /tun/delete: error_code=7 error_description=denied".
std::string Error::Message() const {
  return fmt::format("unexpected status {} from {}: error_code={} error_description={}", StatusCode, Path,
                     Response.error_code, Response.error_description);
}

namespace {

// Each path starts with a slash because attempt appends it directly to the base URL. A base URL
// that ends in a slash would produce two.
constexpr const char* kBaseConfigPath = "/tun/baseconfig";
constexpr const char* kVantorListPath = "/vantor/list";
constexpr const char* kExcludeDomainsPath = "/url_filtering/exclude_domains";
constexpr const char* kDeletePath = "/tun/delete";

// Takes the oldest entry of this thread's OpenSSL error queue and drops the rest, so that
// leftovers are not blamed for a later failure. A code of 0 means that the queue was empty.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// base64(HMAC-SHA-256(key, message)).
Result<std::string> hmacSHA256Base64(const std::string& key, const std::string& message) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // Stays null when the fetch failed. The chain below then stops at its first test, and the two
  // free functions accept null, so a single exit path covers every case.
  EVP_MAC_CTX* mctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // A writable array because the parameter constructor takes a char*. It is referenced, not
  // copied, so it must live until EVP_MAC_init has run. The length 0 makes OpenSSL measure the
  // string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t outLen = 0;
  // The steps depend on each other and && stops at the first that fails, so the error queue
  // describes that step.
  bool ok = mctx != nullptr &&
            EVP_MAC_init(mctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1 &&
            EVP_MAC_update(mctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
            EVP_MAC_final(mctx, out, &outLen, sizeof(out)) == 1;
  std::string err = ok ? "" : opensslError();
  EVP_MAC_CTX_free(mctx);
  EVP_MAC_free(mac);
  if (!ok) return Fail(errors::Errorf("error writing HMAC message: {}", errors::New(err)));
  // SHA-256 yields 32 bytes, which become 44 base64 characters. outLen is used because the buffer
  // is sized for the largest digest.
  return encoding::EncodeBase64(std::string_view(reinterpret_cast<const char*>(out), outLen));
}

// libcurl's global setup should run once, before handles are created. call_once makes clients
// constructed at the same time on several threads wait for the same single run.
void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may deliver a body in several pieces, hence the append. Returning any count other than
// the one received would make it abort the transfer with a write error.
size_t onBody(char* data, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * n);
  return size * n;
}

// Selects the failures that a newer certificate could cure, all from setting up TLS. A refused
// connection or a timeout gives false, so Do does not repeat the request for those.
bool isHandshakeFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return true;
    default:
      return false;
  }
}

// "sha256//<base64 of the SHA-256 of the public key's DER>" of the first
// certificate in pem.
Result<std::string> publicKeyPin(const std::string& pem, const std::string& path) {
  // The memory BIO reads pem in place without copying, so pem has to outlive it. The parsed
  // certificate is independent of the BIO, which can be freed right away.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (cert == nullptr) {
    // A failed PEM read leaves entries in the error queue. They are cleared so that a later
    // opensslError does not report them.
    ERR_clear_error();
    return Fail(errors::Errorf("no certificate in {}", path));
  }
  // With a null pointer i2d_PUBKEY allocates the output buffer itself, which is why it is released
  // with OPENSSL_free.
  unsigned char* der = nullptr;
  // X509_get0_pubkey only lends the key, so it has to be encoded before the certificate is freed.
  int len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  X509_free(cert);
  if (len <= 0) return Fail(errors::Errorf("cannot read the public key of the certificate in {}: {}", path,
                                           errors::New(opensslError())));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  bool ok = EVP_Digest(der, static_cast<size_t>(len), digest, &dlen, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return Fail(errors::Errorf("cannot hash the public key of the certificate in {}", path));
  // The form CURLOPT_PINNEDPUBLICKEY expects: the 8-character prefix and 44 base64 characters for
  // 32 digest bytes, 52 in all.
  return "sha256//" + encoding::EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), dlen));
}

}  // namespace

// One date string is both signed and sent. Formatting the time twice could cross a second boundary
// and produce a signature that does not match the header. The signed text uses the lower-case name
// and a single space, in line with headers="date".
Result<Header> buildSignedHeaders(const std::string& key, std::chrono::system_clock::time_point now) {
  std::string date = httpdate::Format(now);
  auto sig = hmacSHA256Base64(key, "date: " + date);
  if (!sig) return Fail(sig.error());
  Header h;
  h["Date"] = date;
  h["Authorization"] =
      fmt::format("Signature keyId=\"KeyId\",algorithm=\"hmac-sha256\",headers=\"date\",signature=\"{}\"", *sig);
  return h;
}

errors::Error parseResponse(const context::Context& ctx, const std::string& path, int status,
                            const std::string& body) {
  auto log = logger::ServerLogger();
  // Both ends count: 200 and 299 succeed, 199 and 300 do not. Redirects are not followed by the
  // transport, so a 302 ends up here as a failure.
  if (status >= 200 && status <= 299) {
    log->Debug(ctx, "WGS response",
               {logger::String("path", path), logger::Int("status", status), logger::String("body", body)});
    return {};
  }
  log->Warn(ctx, "WGS request failed",
            {logger::String("path", path), logger::Int("status", status), logger::String("body", body)});
  JSONErrResponse resp;
  // Unmarshal tests true when decoding failed. The raw body then goes into the message, since
  // there are no decoded fields to show.
  if (json::Unmarshal(body, resp)) return errors::Errorf("unexpected status {} from {}: {}", status, path, body);
  // A typed error, so that a caller can examine the status and the decoded fields instead of
  // parsing text.
  return errors::Make<Error>(status, path, std::move(resp));
}

// ---- the transport ----

Client::Client(ClientOptions options, Clock now) : options_(std::move(options)), now_(std::move(now)) {
  // An empty std::function tests false and would throw when called, so the system clock takes its
  // place. Passing a clock makes the signed date predictable.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  curlGlobalInit();
}

Result<Header> Client::SignedHeaders() {
  std::string key;
  {
    std::lock_guard lock(mu_);
    // The key is read on first use and kept for the life of the client, so a key file changed
    // later goes unnoticed by it. A failed load leaves key_ unset, and the next call tries again.
    if (!key_) {
      auto loaded = keyfile::LoadControlAPIKey(options_.keyPath);
      if (!loaded) return Fail(errors::Errorf("error building signed headers: {}", loaded.error()));
      key_ = std::move(*loaded);
    }
    // Copied out so that the signing below runs without holding the mutex.
    key = *key_;
  }
  auto h = buildSignedHeaders(key, now_());
  if (!h) return Fail(errors::Errorf("error building signed headers: {}", h.error()));
  return h;
}

// Returns a copy, so a request keeps a consistent certificate and pin while another thread
// replaces pin_. The first call reads the file whatever reread says.
Result<Client::Pin> Client::pin(bool reread) {
  std::lock_guard lock(mu_);
  if (pin_ && !reread) return *pin_;
  auto pem = fileutil::ReadFile(options_.certificatePath);
  if (!pem) return Fail(errors::Errorf("read the tunnel service's certificate: {}", pem.error()));
  auto pk = publicKeyPin(*pem, options_.certificatePath);
  if (!pk) return Fail(pk.error());
  // Set only after both the read and the hash succeeded. A failed reread thus leaves the earlier
  // pin in place for later calls.
  pin_ = Pin{std::move(*pem), std::move(*pk)};
  return *pin_;
}

Result<Reply> Client::Do(const context::Context& ctx, const std::string& method, const std::string& path,
                         const std::optional<std::string>& body, const Header& headers) {
  auto current = pin(false);
  if (!current) return Fail(current.error());
  bool handshakeFailed = false;
  auto reply = attempt(ctx, *current, method, path, body, headers, handshakeFailed);
  // Anything but a handshake failure is final, including a reply with an error status.
  if (reply || !handshakeFailed) return reply;
  // The tunnel service makes a new certificate at every start: after a
  // refused handshake, one more try with the one it publishes now.
  auto fresh = pin(true);
  // Retrying with an identical certificate would meet the same refusal. In that case, or when the
  // file cannot be read, the caller gets the error of the first attempt, which tells more about
  // the cause.
  if (!fresh || fresh->pem == current->pem) return reply;
  // The headers are reused, so the second try carries the same date and signature. Its result is
  // final even if the handshake fails again.
  return attempt(ctx, *fresh, method, path, body, headers, handshakeFailed);
}

Result<Reply> Client::attempt(const context::Context& ctx, const Pin& pin, const std::string& method,
                              const std::string& path, const std::optional<std::string>& body,
                              const Header& headers, bool& handshakeFailed) {
  // Cleared first because the early returns below are not handshake failures and must not lead to
  // a retry.
  handshakeFailed = false;
  std::string url = options_.baseURL + path;
  std::string where = fmt::format("{} \"{}\"", method, url);
  if (ctx.Done()) return Fail(errors::Errorf("{}: {}", where, ctx.Err()));

  // A header name with nothing after the colon tells libcurl to leave that header out. Otherwise
  // it may add "Expect: 100-continue" to larger bodies and wait for an interim reply.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  if (body) list = curl_slist_append(list, "Content-Type: application/json");
  for (const auto& [name, value] : headers) {
    // A line break in a field would start a further header line, and a NUL would cut the text
    // short at c_str(). The explicit length 3 is needed for the NUL to be part of the searched
    // set.
    if (name.empty() || name.find_first_of(":\r\n \t") != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      curl_slist_free_all(list);
      return Fail(errors::Errorf("{}: invalid header field \"{}\"", where, name));
    }
    // libcurl copies the string, so the temporary may go away after the call.
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }

  CURL* h = curl_easy_init();
  // A multi handle for a single transfer, because its poll can be woken from another thread.
  // curl_easy_perform would block until the transfer ended by itself.
  CURLM* m = curl_multi_init();
  std::string replyBody;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // CURL_BLOB_COPY makes libcurl take its own copy of the certificate. The const_cast is needed
  // only because the struct has a non-const pointer.
  curl_blob ca{const_cast<char*>(pin.pem.data()), pin.pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy string switches proxies off, including those from environment variables.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Only the published certificate: it is the one trust anchor, and the
  // presented leaf must carry its public key.
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  // Removes the default certificate directory, which would otherwise add further trust anchors
  // beside the blob.
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pin.publicKeyPin.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &replyBody);
  if (options_.requestTimeout.count() > 0) {
    // libcurl reads 0 as no limit, so a timeout of 500 microseconds, which rounds down to 0, is
    // raised to 1 ms. The limit applies to each attempt, so a call to Do that retries can take up
    // to twice as long.
    auto ms = std::max<long>(1, static_cast<long>(
                                    std::chrono::duration_cast<std::chrono::milliseconds>(options_.requestTimeout).count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  }
  if (body) {
    // The size is given explicitly, so the body is not measured up to its first NUL. POSTFIELDS
    // keeps only a pointer, and body outlives the transfer because the caller holds it.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    // POSTFIELDS already selects POST. For another method only the verb is replaced and the body
    // is still sent.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_multi_add_handle(m, h);
  CURLcode rc = CURLE_OK;
  bool cancelled = false;
  {
    // A cancelled context wakes the poll below at once.
    context::Registration wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
    // Progress first, then completion, then cancellation: a transfer that has finished is returned
    // even if the context ended at the same moment.
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        snprintf(errbuf, sizeof(errbuf), "%s", curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int queued = 0;
        CURLMsg* msg = curl_multi_info_read(m, &queued);
        // The transfer's own result arrives as a message, not from curl_multi_perform. A missing
        // message counts as a failure, so success is never assumed.
        rc = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
        break;
      }
      if (ctx.Done()) {
        cancelled = true;
        break;
      }
      // Returns early on socket activity, on a libcurl timer or on the wakeup. The 1000 ms are
      // only an upper bound for one wait.
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }
  // Must be read before the handle is cleaned up, and stays 0 when no response arrived. The scope
  // of the wakeup registration has ended by now, since its callback uses m. The header list goes
  // last because the easy handle refers to it.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(m, h);
  curl_easy_cleanup(h);
  curl_multi_cleanup(m);
  curl_slist_free_all(list);

  if (cancelled) return Fail(errors::Errorf("{}: {}", where, ctx.Err()));
  if (rc != CURLE_OK) {
    handshakeFailed = isHandshakeFailure(rc);
    // The error buffer holds the more specific text but is not filled for every failure, so the
    // general text for the code is the fallback.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Fail(errors::Errorf("{}: {}", where, detail));
  }
  return Reply{static_cast<int>(status), std::move(replyBody)};
}

std::shared_ptr<Client> NewClient(ClientOptions options) { return std::make_shared<Client>(std::move(options)); }

// ---- the bindings ----

namespace {

// Wraps the bare vector in an object, as the route takes a JSON object with the key
// "vantor_address".
struct VantorList {
  std::vector<std::string> vantor_address;
  static constexpr auto kFields = std::make_tuple(json::Field("vantor_address", &VantorList::vantor_address));
};

template <class T>
Result<std::string> encodeBody(const T& record) {
  auto text = json::Marshal(record);
  if (!text) return Fail(errors::Errorf("marshal request body: {}", text.error()));
  return text;
}

class configureAPI final : public ConfigureAPI {
 public:
  explicit configureAPI(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  errors::Error Configure(const context::Context& ctx, const BaseConfig& cfg) override {
    // "config" is only the name of the field in the debug log. It does not appear in the request.
    return post(ctx, kBaseConfigPath, "config", cfg);
  }

  // Also the probe of WaitUntilReady. Success therefore means more than an open port: the key was
  // readable, TLS worked, the status was 2xx and the body decoded as a BaseConfig.
  Result<BaseConfig> Get(const context::Context& ctx) override {
    logger::ServerLogger()->Debug(ctx, "WGS GET Config");
    auto headers = client_->SignedHeaders();
    if (!headers) return Fail(headers.error());
    auto reply = client_->Do(ctx, "GET", kBaseConfigPath, std::nullopt, *headers);
    if (!reply) return Fail(errors::Errorf("error calling {}: {}", kBaseConfigPath, reply.error()));
    if (auto err = parseResponse(ctx, kBaseConfigPath, reply->status, reply->body)) {
      return Fail(errors::Errorf("error parsing response for {}: {}", kBaseConfigPath, err));
    }
    logger::ServerLogger()->Info(ctx, "WGS response",
                                 {logger::String("path", kBaseConfigPath), logger::String("response", reply->body)});
    BaseConfig cfg;
    if (auto err = json::Unmarshal(reply->body, cfg)) {
      return Fail(errors::Errorf("error decoding WGS base config: {}", err));
    }
    return cfg;
  }

  errors::Error SendVantors(const context::Context& ctx, const std::vector<std::string>& vantors) override {
    return post(ctx, kVantorListPath, "payload", VantorList{vantors});
  }

  errors::Error SendExcludeDomains(const context::Context& ctx,
                                   const velmora::ExcludeDomainsResponse& domains) override {
    return post(ctx, kExcludeDomainsPath, "payload", domains);
  }

  // Probes with Get until it succeeds, the attempts run out or ctx ends. With 3 attempts, a 1 s
  // probe limit and a 2 s interval it takes about 3 x 1 + 2 x 2 = 7 s at most.
  errors::Error WaitUntilReady(const context::Context& ctx) override {
    const ClientOptions& o = client_->options();
    // A count of zero or less still gives one probe.
    const int attempts = std::max(1, o.readyAttempts);
    auto log = logger::ServerLogger();
    for (int attempt = 1;; ++attempt) {
      Result<BaseConfig> got;
      {
        // A probe that the tunnel service accepts but never answers must not
        // hold the wait up.
        auto [probeCtx, cancel] = o.readyAttemptTimeout.count() > 0
                                      ? context::WithTimeout(ctx, o.readyAttemptTimeout)
                                      : context::WithCancel(ctx);
        got = Get(probeCtx);
        cancel();
      }
      if (got) {
        log->Info(ctx, "vekwgs is ready");
        return {};
      }
      // Tested before the wait, so no interval is spent after the last probe. The caller receives
      // the error of that probe.
      if (attempt >= attempts) {
        log->Error(ctx, "vekwgs failed to become ready after maximum attempts");
        return got.error();
      }
      log->Debug(ctx, "vekwgs not ready, retrying",
                 {logger::Int("attempt", attempt), logger::Int("max_attempts", attempts),
                  logger::Duration("delay", o.readyInterval)});
      // True means that ctx ended during the wait, which is reported as an abort and not as the
      // last probe's failure.
      if (ctx.WaitFor(o.readyInterval)) {
        return errors::Errorf("wait for vekwgs aborted due to context cancellation: {}", ctx.Err());
      }
    }
  }

 private:
  // The common path of the three sending calls. Headers come first, so an unreadable key fails
  // before anything is encoded or sent. Errors from encoding and transport get the path as a
  // prefix, while those of parseResponse already name it and pass through unchanged.
  template <class T>
  errors::Error post(const context::Context& ctx, const std::string& path, const char* field, const T& record) {
    logger::ServerLogger()->Debug(ctx, "WGS POST", {logger::String("path", path), logger::Any(field, json::ToValue(record))});
    auto headers = client_->SignedHeaders();
    if (!headers) return headers.error();
    auto body = encodeBody(record);
    if (!body) return errors::Errorf("error calling {}: {}", path, body.error());
    auto reply = client_->Do(ctx, "POST", path, *body, *headers);
    if (!reply) return errors::Errorf("error calling {}: {}", path, reply.error());
    if (auto err = parseResponse(ctx, path, reply->status, reply->body)) return err;
    logger::ServerLogger()->Info(ctx, "WGS response",
                                 {logger::String("path", path), logger::String("response", reply->body)});
    return {};
  }

  std::shared_ptr<Client> client_;
};

class tunnelAPI final : public TunnelAPI {
 public:
  explicit tunnelAPI(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  // Sends no body and returns the verdict of parseResponse directly. A status outside 2xx, a 404
  // for example, is thus an error here too.
  errors::Error DeleteConfig(const context::Context& ctx) override {
    auto headers = client_->SignedHeaders();
    if (!headers) return headers.error();
    auto reply = client_->Do(ctx, "DELETE", kDeletePath, std::nullopt, *headers);
    if (!reply) return errors::Errorf("error while calling delete on api {}, error: {}", kDeletePath, reply.error());
    return parseResponse(ctx, kDeletePath, reply->status, reply->body);
  }

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace

// Give this and NewTunnelAPI the same client to have them share its cached key and certificate
// pin. With separate clients, each reads both files for itself.
std::shared_ptr<ConfigureAPI> NewConfigureAPI(std::shared_ptr<Client> client) {
  return std::make_shared<configureAPI>(std::move(client));
}

std::shared_ptr<TunnelAPI> NewTunnelAPI(std::shared_ptr<Client> client) {
  return std::make_shared<tunnelAPI>(std::move(client));
}

}  // namespace admin
}  // namespace vek::wgs
