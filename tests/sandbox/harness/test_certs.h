// Certificates for tests, made with openssl: a CA with a server certificate
// and a client certificate, and a second CA with a client certificate of its
// own.
#pragma once

#include <string>
#include <vector>

#include "base/errors/error.h"

namespace sandbox {

struct Certs {
  std::string dir;
  std::string ca, serverCert, serverKey, clientCert, clientKey;
  std::string otherCA, otherClientCert, otherClientKey;
};

// Makes them in a new directory under /run (the sandbox's tmpfs); the server
// certificate is for serverName (a DNS name).
errors::Error MakeCerts(Certs& c, const std::string& serverName);
// The same with a server certificate for every name in serverNames (DNS
// names; the first is also its common name).
errors::Error MakeCerts(Certs& c, const std::vector<std::string>& serverNames);

}  // namespace sandbox
