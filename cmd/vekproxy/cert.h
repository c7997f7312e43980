// The login certificate: the check that it is there and valid, the prompt
// that asks the user to sign in, and the two TLS set-ups built from it.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <openssl/ssl.h>

#include "base/errors/error.h"
#include "gopkg/local_proxy/conn.h"

namespace vek::vekproxy {

// The administration service's loopback address that the prompt calls
// ("http://127.0.0.1:8118/login_for_proxy"); tests point it elsewhere.
extern std::string notifyLoginURL;
// The bound on the whole prompt request, redirects included (30 s).
extern std::chrono::milliseconds notifyLoginTimeout;
// The clock of the validity check, in seconds since the epoch; empty: the
// system clock (tests set it).
extern std::function<std::time_t()> certNow;

// A login file that is there but cannot be used: unreadable, or refused (not
// a regular file, too large, not the user's own). The message is the reason.
struct LoginFileError : errors::Payload {
  explicit LoginFileError(std::string reason) : reason(std::move(reason)) {}
  std::string Message() const override { return reason; }
  std::string reason;
};

// Success: the three files exist and the certificate is within its validity
// period, both ends included.
errors::Error CheckCert(const std::string& keyPath, const std::string& certPath, const std::string& caPath);
// Looks the files up in the order CA, key, certificate; the first failure.
errors::Error checkCertsExist(const std::string& keyPath, const std::string& certPath, const std::string& caPath);
// Asks the administration service to bring the user to sign in.
errors::Error notifyToLogin();

// Adds the system's trusted roots to st: those of the bundle file
// (SSL_CERT_FILE or the default), read once for the process and put into st
// when a verification first needs a root that st's own certificates do not
// give, and the hashed directory (SSL_CERT_DIR or the default) after them.
errors::Error addSystemRoots(X509_STORE* st);
// How many stores the bundle's roots went into (tests).
int systemBundleLoads();

// Client side of an outgoing mutual-TLS connection to host: the login key
// pair as client certificate, the system roots plus the login CA, host as
// the name the server's certificate must carry.
Result<local_proxy::TLSConfig> NewTLSConfig(const std::string& keyPath, const std::string& certPath,
                                            const std::string& caPath, const std::string& host);
// Server side of the Remote Desktop Gateway listener: presents the login
// certificate, loaded from its files at every handshake.
Result<std::shared_ptr<SSL_CTX>> NewTLSConfigDynamic(const std::string& keyPath, const std::string& certPath,
                                                     const std::string& caPath);

}  // namespace vek::vekproxy
