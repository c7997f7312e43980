// The HTTP clients over libcurl.
#include "cmd/vek-admind/httpclient/transport.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "cmd/vek-admind/logger/logger.h"

namespace vek::httpclient {

namespace {

// ASCII case folding for proxy texts and host names. The lambda takes unsigned char because
// std::tolower is undefined for the negative values that a plain char can hold.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Strips white space at both ends, which includes the CR LF that ends a header line as libcurl
// hands it over. Text that is all white space gives "".
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// ---- addresses ----

struct IP {
  // Both the loopback test and the no_proxy match rely on 0 here: a host name has family 0 and so
  // matches no address rule.
  int family = 0;  // AF_INET or AF_INET6; 0 when the text is no address
  // Network byte order. An IPv4 address fills the first 4 bytes and leaves the other 12 zero, so
  // that whole arrays can be compared for both families.
  std::array<unsigned char, 16> bytes{};
};

IP parseIP(const std::string& text) {
  IP ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    // An IPv4-mapped address counts as the IPv4 address.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
      ip.family = AF_INET;
    }
  }
  return ip;
}

bool isLoopback(const IP& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.family == AF_INET6 && ip.bytes == kOne;
}

// Compares the first bits of two addresses, whole bytes first and then the remainder under a mask.
// bits must not exceed the length of the family, 32 or 128; the caller checks that. 0 bits match
// each address of the same family.
bool prefixMatch(const IP& net, int bits, const IP& ip) {
  if (net.family != ip.family) return false;
  for (int i = 0; i < bits / 8; ++i) {
    if (net.bytes[i] != ip.bytes[i]) return false;
  }
  if (int rest = bits % 8) {
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    if ((net.bytes[bits / 8] & mask) != (ip.bytes[bits / 8] & mask)) return false;
  }
  return true;
}

// host and port of "host:port" / "[v6]:port"; false when there is no port.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (hp.starts_with('[')) {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = std::string(hp.substr(1, close - 1));
    port = std::string(hp.substr(close + 2));
    return true;
  }
  // Exactly one colon is accepted. An IPv6 address without brackets, such as "fe80::1", has
  // several and is reported as having no port, so callers go on treating the whole text as the
  // host.
  auto colon = hp.find(':');
  if (colon == std::string_view::npos || hp.find(':', colon + 1) != std::string_view::npos) return false;
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  return true;
}

// Whether a request to host:port (host lower case, no brackets) bypasses
// the proxy by the no_proxy list.
bool bypassedByNoProxy(const std::string& host, const std::string& port, const std::string& noProxy) {
  // Parsed once for all entries. When host is a name, family stays 0 and just the name rules below
  // can match.
  IP ip = parseIP(host);
  std::string_view rest = noProxy;
  while (true) {
    // Without a further comma this is npos, so substr takes the rest of the list as the last entry
    // and the loop ends after it. Empty entries, as in "a,,b", are skipped.
    auto comma = rest.find(',');
    std::string entry = lower(trim(rest.substr(0, comma)));
    if (entry == "*") return true;
    if (!entry.empty()) {
      if (auto slash = entry.find('/'); slash != std::string::npos) {
        IP net = parseIP(entry.substr(0, slash));
        std::string bitsText = entry.substr(slash + 1);
        int max = net.family == AF_INET ? 32 : 128;
        // At most three digits are let through, so std::stoi can neither throw nor overflow. A
        // malformed range matches nothing and the loop goes on with the next entry.
        bool digits = !bitsText.empty() && bitsText.size() <= 3 &&
                      std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (net.family != 0 && digits && std::stoi(bitsText) <= max && ip.family != 0 &&
            prefixMatch(net, std::stoi(bitsText), ip))
          return true;
      } else {
        // The entry is split into host and optional port: "[::1]:8080" gives "::1" and "8080",
        // "[::1]" and "::1" give the address alone. An empty ePort stands for any port.
        std::string eHost = entry, ePort;
        std::string h, p;
        if (splitHostPort(entry, h, p)) {
          eHost = h;
          ePort = p;
        } else if (entry.starts_with('[') && entry.ends_with(']')) {
          eHost = entry.substr(1, entry.size() - 2);
        }
        IP eIP = parseIP(eHost);
        if (eIP.family != 0) {
          if (ip.family == eIP.family && ip.bytes == eIP.bytes && (ePort.empty() || ePort == port)) return true;
        } else if (!eHost.empty()) {
          // "*.example.com" is reduced to ".example.com" and from here on means the same:
          // sub-domains, but not the domain itself.
          if (eHost.front() == '*') eHost = eHost.substr(1);
          bool matchHost = false;
          // A name without a leading dot matches itself as well as its sub-domains. "example.com"
          // becomes ".example.com", so "api.example.com" matches by suffix and "example.com" by
          // the equality test, while "myexample.com" matches neither. The added dot is what keeps
          // the suffix on a label boundary.
          if (eHost.empty() || eHost.front() != '.') {
            matchHost = true;
            eHost = "." + eHost;
          }
          if ((host.ends_with(eHost) || (matchHost && host == eHost.substr(1))) && (ePort.empty() || ePort == port))
            return true;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return false;
}

// The first name with a non-empty value wins; a variable set to "" counts as unset, so the
// lower-case name is still tried.
std::string envAny(const Getenv& getenv, const char* upper, const char* low) {
  for (const char* name : {upper, low}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// ---- client certificates ----

errors::Error checkKeyPair(const std::string& certPEM, const std::string& keyPEM) {
  // Either half may be missing when called from NewHTTPClient, which asks for this check as soon
  // as one of the two is set.
  if (certPEM.empty() || keyPEM.empty()) return errors::New("both a certificate and a private key are needed");
  errors::Error err;
  BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  // Reads the first certificate of the PEM data, the one that the private key has to belong to.
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  if (cert == nullptr) {
    err = errors::New("no certificate in the PEM data");
  } else if (key == nullptr) {
    err = errors::New("no private key in the PEM data");
  } else if (X509_check_private_key(cert, key) != 1) {
    err = errors::New("private key does not match public key");
  }
  // Reached on each path after the BIOs are made. The OpenSSL free functions accept null, so
  // whatever failed to load needs no test of its own.
  EVP_PKEY_free(key);
  X509_free(cert);
  BIO_free(kb);
  BIO_free(cb);
  return err;
}

// ---- the libcurl client ----

void globalInit() {
  // libcurl's global set-up must come before the first easy handle and must not run twice at once.
  // NewHTTPClient calls this before it makes a client, from whichever thread comes first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one transfer, shared between Do and the libcurl callbacks. It lives on Do's stack,
// and each callback gets its address as userp while curl_easy_perform runs.
struct Exchange {
  const context::Context* ctx;
  Response resp;
  // A transfer bounded by progress ends once no byte moved for stallLimit.
  std::chrono::milliseconds stallLimit{0};
  // Starts with the transfer, so name lookup and connecting count towards the stall limit as well.
  std::chrono::steady_clock::time_point lastMove = std::chrono::steady_clock::now();
  curl_off_t lastUp = 0, lastDown = 0;
  // Bytes the kernel still holds for the peer: a body handed over whole
  // keeps moving while this queue drains.
  int lastQueued = -1;
  // -1 in lastQueued and lastWindow stands for "not known". The first real reading differs from it
  // and therefore counts as movement.
  int64_t lastWindow = -1;
  // The upload's own socket (it gets a fresh connection).
  curl_socket_t fd = CURL_SOCKET_BAD;
  bool stalled = false;
};

// libcurl calls this when it has created a socket and before it connects. Do installs it for
// transfers bounded by progress, and onProgress then queries the descriptor.
int onSocket(void* userp, curl_socket_t fd, curlsocktype) {
  static_cast<Exchange*>(userp)->fd = fd;
  return CURL_SOCKOPT_OK;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  ex->resp.body.append(data, size * n);
  // Any other count would make libcurl end the transfer with a write error.
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  std::string_view line(data, size * n);
  // Each reply begins with a status line. Dropping what was gathered so far leaves the headers of
  // the final reply, not a mix with those of an interim one.
  if (line.starts_with("HTTP/")) {
    ex->resp.headers.clear();  // a new reply (after 100 Continue or a proxy's CONNECT reply)
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends the header block has no colon and is passed over. SetHeader replaces
  // an earlier value, so the last of a repeated header stays.
  if (colon != std::string_view::npos && colon > 0) {
    SetHeader(ex->resp.headers, line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  return size * n;
}

// Called at least once a second while a transfer runs.
int onProgress(void* userp, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* ex = static_cast<Exchange*>(userp);
  // A non-zero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK. Do then looks at
  // the context and at stalled to tell the two causes apart.
  if (ex->ctx->Done()) return 1;
  auto now = std::chrono::steady_clock::now();
  // Besides curl's counters, the bytes still in the socket's send queue and
  // the window that the peer advertises: once the whole body sits in the
  // peer's receive buffer, only the window shows that the peer still reads.
  int queued = -1;
  int64_t window = -1;
  // Without a stall limit both readings stay at -1, the system calls are saved, and the total
  // time-out set in Do bounds the transfer instead.
  if (ex->stallLimit.count() > 0) {
    if (const curl_socket_t fd = ex->fd; fd != CURL_SOCKET_BAD) {
      if (ioctl(fd, SIOCOUTQ, &queued) != 0) queued = -1;
      struct tcp_info info {};
      socklen_t len = sizeof(info);
      // The kernel reports how much of tcp_info it filled in. If that ends before the window
      // field, window stays -1 and the other three values decide alone.
      if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
          len >= offsetof(struct tcp_info, tcpi_snd_wnd) + sizeof(info.tcpi_snd_wnd))
        window = info.tcpi_snd_wnd;
    }
  }
  // A change in any of the four values restarts the clock. With a limit of 10 s, an upload whose
  // curl counter stands still goes on as long as its send queue shrinks, say from 200000 to 150000
  // bytes. Once nothing changes for 10 s it is ended, which also bounds the wait for the reply.
  if (up != ex->lastUp || down != ex->lastDown || queued != ex->lastQueued || window != ex->lastWindow) {
    ex->lastUp = up;
    ex->lastDown = down;
    ex->lastQueued = queued;
    ex->lastWindow = window;
    ex->lastMove = now;
  } else if (ex->stallLimit.count() > 0 && now - ex->lastMove >= ex->stallLimit) {
    ex->stalled = true;
    return 1;
  }
  return 0;
}

// Keeps a pool of easy handles. Each Do takes one for itself, since a handle must not be used by
// two threads at once, and gives it back afterwards. Open connections stay with their handle, so
// reusing handles is what reuses connections.
class curlClient final : public HTTPClient {
 public:
  curlClient(std::chrono::milliseconds timeout, Transport transport)
      : timeout_(timeout), transport_(std::move(transport)) {}

  ~curlClient() override {
    // Just the idle handles are here; one in use belongs to its running Do, so the client has to
    // outlive its calls.
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  Result<Response> Do(const context::Context& ctx, const Request& req) override {
    auto target = ParseURL(req.url);
    if (!target) return Fail(target.error());
    // Prefix of the error texts below. It holds the redacted URL, so the query does not reach a
    // caller's log through it.
    std::string where = fmt::format("{} \"{}\"", req.method, RedactURL(req.url));
    if (target->scheme != "http" && target->scheme != "https") {
      return Fail(errors::Errorf("{}: unsupported protocol scheme \"{}\"", where, target->scheme));
    }
    if (target->host.empty()) return Fail(errors::Errorf("{}: no host in request URL", where));
    if (ctx.Done()) return Fail(errors::Errorf("{}: {}", where, ctx.Err()));

    // A name with nothing after the colon tells libcurl to leave that header out. Without this
    // entry, libcurl may send "Expect: 100-continue" for a larger body and wait for the interim
    // reply before sending it.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    for (const auto& [name, value] : req.headers) {
      // A CR or LF in a value would begin a new header line, and a NUL would cut the C string
      // short. The list built so far is freed here, as the handle does not own it.
      if (name.empty() || name.find_first_of(":\r\n \t") != std::string::npos ||
          value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        curl_slist_free_all(headers);
        return Fail(errors::Errorf("{}: invalid header field \"{}\"", where, name));
      }
      // libcurl reads "Name:" as an order to drop the header; "Name;" is its form for sending one
      // with an empty value, as "Velmora-Org" may have. curl_slist_append copies the string, so
      // the temporary may go.
      headers = curl_slist_append(headers, value.empty() ? (name + ";").c_str() : (name + ": " + value).c_str());
    }

    std::string proxy;
    bool direct = false;
    switch (transport_.proxy) {
      case Transport::Proxy::Environment: {
        // Worked out anew for each request, since the answer depends on the target's scheme, host
        // and port.
        auto p = ProxyFromEnvironment(*target, [](const char* name) { return std::getenv(name); });
        if (!p) {
          curl_slist_free_all(headers);
          return Fail(errors::Errorf("{}: proxyconnect: {}", where, p.error()));
        }
        proxy = *p;
        direct = proxy.empty();
        break;
      }
      case Transport::Proxy::None:
        direct = true;
        break;
      case Transport::Proxy::HTTP:
      case Transport::Proxy::HTTPS:
        proxy = transport_.proxyURL;
        break;
      case Transport::Proxy::SOCKS5:
        // Names are resolved by the proxy, as the proxy's own clients expect.
        proxy = "socks5h://" + transport_.proxyURL;
        break;
    }

    // Taken after the last early return, so the failures above have just the header list to free.
    CURL* h = acquire();
    Exchange ex{&ctx, {}};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for time-outs, which does not work in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx reply is returned to the caller like any other status, and the request's headers are
    // not sent on to the new location.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // The empty string offers each encoding that this libcurl supports and has it decode the
    // reply, so onBody receives plain bytes.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    // Without this libcurl does not call onProgress, and neither cancellation nor the stall limit
    // would work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    if (direct) {
      // Both options are set in both branches because libcurl otherwise reads the proxy variables
      // itself. "" as proxy with "*" as exception forces a direct connection; in the other branch
      // the empty exception list keeps no_proxy from overriding the proxy chosen above.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    } else {
      curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
      curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    }
    // Testing the certificate alone is enough: NewHTTPClient refuses a transport that has just one
    // of the two parts.
    if (!transport_.clientCertPEM.empty()) {
      curl_blob cert{const_cast<char*>(transport_.clientCertPEM.data()), transport_.clientCertPEM.size(),
                     CURL_BLOB_COPY};
      curl_blob key{const_cast<char*>(transport_.clientKeyPEM.data()), transport_.clientKeyPEM.size(),
                    CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
    // With a time-out of 0 no limit is set here, and a request bounded by progress gets no stall
    // check either.
    if (timeout_.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
      if (req.boundByProgress) {
        ex.stallLimit = timeout_;  // checked by onProgress
        // A connection of its own, so that the socket whose queue shows the
        // progress is known.
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
        curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &ex);
      } else {
        // Covers the whole transfer, from name lookup to the last byte of the reply.
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
      }
    }
    bool sendsBody = req.hasBody || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (sendsBody) {
      // The explicit size lets a body contain NUL bytes. POSTFIELDS does not copy, so req.body has
      // to stay unchanged until curl_easy_perform returns.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      // POSTFIELDS turns the request into a POST; for PUT and others this replaces just the method
      // word and the body is sent the same way.
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    // Has to be read before release, which may destroy the handle.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    release(h);
    // Freed after release has detached the list from the handle.
    curl_slist_free_all(headers);

    if (rc != CURLE_OK) {
      // The context comes first, so a transfer that was cancelled is reported with the context's
      // own error. A 4xx or 5xx status is not a failure here: rc is CURLE_OK and the reply is
      // returned.
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return Fail(errors::Errorf("{}: {}", where, ctx.Err()));
      if (rc == CURLE_ABORTED_BY_CALLBACK && ex.stalled) {
        return Fail(errors::Errorf("{}: timeout: no byte moved for {} ms", where, timeout_.count()));
      }
      // libcurl does not fill the buffer for each error; the general text for the code stands in
      // when it is empty.
      std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(errors::Errorf("{}: timeout: {}", where, detail));
      return Fail(errors::Errorf("{}: {}", where, detail));
    }
    ex.resp.status = static_cast<int>(status);
    return std::move(ex.resp);
  }

 private:
  CURL* acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        // The handle used last is taken first, as its connections are the likeliest to be still
        // open. The reset clears the previous request's options, such as its method, body and time
        // limits, which would otherwise carry over.
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);  // keeps the handle's open connections
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    // No pointer into this call's data stays with the handle.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    std::lock_guard lock(mu_);
    // Limits what is kept, not what runs: twenty calls at once use twenty handles, and with the
    // pool empty, 16 return to it while 4 are closed along with their connections.
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  static constexpr size_t kMaxIdleHandles = 16;
  std::chrono::milliseconds timeout_;
  Transport transport_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

}  // namespace

Result<std::string> ProxyFromEnvironment(const URL& target, const Getenv& getenv) {
  std::string proxy;
  if (target.scheme == "https") {
    proxy = envAny(getenv, "HTTPS_PROXY", "https_proxy");
  } else if (target.scheme == "http") {
    proxy = envAny(getenv, "HTTP_PROXY", "http_proxy");
    // A CGI server passes a request's "Proxy" header on as HTTP_PROXY, so under CGI the value may
    // come from the client and not from the administrator.
    const char* cgi = getenv("REQUEST_METHOD");
    if (!proxy.empty() && cgi != nullptr && *cgi != '\0') {
      return Fail(errors::New("refusing to use HTTP_PROXY value in CGI environment"));
    }
  }
  if (proxy.empty()) return std::string();

  std::string host, port;
  if (!splitHostPort(target.host, host, port)) {
    host = target.host;
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    port = target.scheme == "https" ? "443" : "80";
  }
  host = lower(host);
  // Tested before no_proxy, so local targets go direct whatever the variables hold.
  if (host == "localhost" || isLoopback(parseIP(host))) return std::string();
  if (bypassedByNoProxy(host, port, envAny(getenv, "NO_PROXY", "no_proxy"))) return std::string();

  auto u = ParseURL(proxy);
  if (!u || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")) {
    if (auto withScheme = ParseURL("http://" + proxy)) u = withScheme;
  }
  if (!u) return Fail(errors::Errorf("invalid proxy address: {}", u.error()));
  std::string scheme = u->scheme;
  // With socks5h the proxy resolves the target's name; with socks5 libcurl would resolve it on
  // this machine. This matches what Do does for Transport::Proxy::SOCKS5.
  if (scheme == "socks5") scheme = "socks5h";
  if (scheme != "http" && scheme != "https" && scheme != "socks5h") {
    return Fail(errors::New("unsupported proxy scheme"));
  }
  if (u->host.empty()) return Fail(errors::New("invalid proxy address: no host"));
  // Put together from its parts, so a path or query in the variable is dropped.
  return scheme + "://" + (u->userinfo.empty() ? "" : u->userinfo + "@") + u->host;
}

std::optional<Transport> TransportForProxyText(const context::Context& ctx, const std::string& proxyText) {
  std::string text = lower(proxyText.substr(0, proxyText.find_first_of(";,")));
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  // "DIRECT" is a single word and ends here, as does an empty text. The result is then the
  // environment's proxy settings, not Proxy::None.
  if (words.size() < 2) return std::nullopt;
  const std::string& kind = words[0];
  const std::string& address = words[1];
  Transport t;
  if (kind == "http" || kind == "proxy" || kind == "https") {
    bool https = kind == "https";
    std::string proxyURL = (https ? "https://" : "http://") + address;
    if (auto u = ParseURL(proxyURL); !u) {
      logger::ServerLogger()->Error(
          ctx, https ? "httpclient: failed to parse HTTPS proxy URL" : "httpclient: failed to parse HTTP proxy URL",
          {logger::Error(u.error())});
      return std::nullopt;
    }
    t.proxy = https ? Transport::Proxy::HTTPS : Transport::Proxy::HTTP;
    t.proxyURL = proxyURL;
    return t;
  }
  if (kind == "socks" || kind == "socks5") {
    t.proxy = Transport::Proxy::SOCKS5;
    t.proxyURL = address;
    return t;
  }
  return std::nullopt;
}

Result<std::shared_ptr<HTTPClient>> NewHTTPClient(std::chrono::milliseconds timeout, Transport transport) {
  globalInit();
  // One part alone is enough to ask for the check, so a key without its certificate is an error
  // and not silently ignored.
  if (!transport.clientCertPEM.empty() || !transport.clientKeyPEM.empty()) {
    if (auto err = checkKeyPair(transport.clientCertPEM, transport.clientKeyPEM)) {
      return Fail(errors::Errorf("load client certificate: {}", err));
    }
  }
  return std::shared_ptr<HTTPClient>(std::make_shared<curlClient>(timeout, std::move(transport)));
}

std::shared_ptr<HTTPClient> BuildProxyHTTPClient(const context::Context& ctx, const std::string& proxyText,
                                                 std::chrono::milliseconds timeout) {
  auto transport = TransportForProxyText(ctx, proxyText);
  // A default Transport has Proxy::Environment, which is how a text without a usable proxy comes
  // to follow the variables.
  auto client = NewHTTPClient(timeout, transport.value_or(Transport{}));
  if (!client) client = NewHTTPClient(timeout, Transport{});  // never: no certificate is given here
  return *client;
}

}  // namespace vek::httpclient
