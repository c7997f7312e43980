// Reading the request target of a login callback.
#include "cmd/vek-admind/internal/auth/auth.h"

namespace vek::auth {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int Hex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; false when one is malformed. In a host an escape
// stands only for a byte of a non-ASCII name (or "%" itself), and the other
// characters must be those a host may hold.
bool Unescape(std::string_view s, bool host, std::string* out) {
  if (out) out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = Hex(s[i + 1]);
      int lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      if (host && hi < 8 && s.substr(i, 3) != "%25") return false;
      if (out) out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 && !IsAlpha(c) && !IsDigit(c) &&
        std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) == std::string_view::npos) {
      return false;
    }
    if (out) out->push_back(c);
  }
  return true;
}

// Empty, or ":" and digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (!IsDigit(c)) return false;
  return true;
}

bool ValidHost(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!ValidOptionalPort(host.substr(close + 1))) return false;
    return Unescape(host.substr(0, close + 1), true, nullptr);
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && !ValidOptionalPort(host.substr(colon))) {
    return false;
  }
  return Unescape(host, true, nullptr);
}

bool ValidAuthority(std::string_view authority) {
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return ValidHost(authority);
  std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (!IsAlpha(c) && !IsDigit(c) && std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos)
      return false;
  }
  return Unescape(userinfo, false, nullptr) && ValidHost(authority.substr(at + 1));
}

// The decoded path of a request URI (origin form "/p?q", absolute form
// "scheme://authority/p?q", or "*"); nullopt when it does not parse. The
// query is not checked here: pairs that do not decode are skipped when it is
// read.
std::optional<std::string> RequestURIPath(std::string_view uri) {
  if (uri.empty()) return std::nullopt;
  for (char c : uri) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (uri == "*") return std::string("*");

  std::string_view rest = uri;
  bool scheme = false;
  if (!rest.starts_with('/')) {
    size_t i = 0;
    while (i < rest.size() &&
           (IsAlpha(rest[i]) || (i > 0 && (IsDigit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))))
      ++i;
    if (i == 0 || i == rest.size() || rest[i] != ':') return std::nullopt;
    scheme = true;
    rest = rest.substr(i + 1);
  }
  rest = rest.substr(0, rest.find('?'));
  if (scheme && !rest.starts_with('/')) return std::string();  // opaque: no path
  if (scheme && rest.starts_with("//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    if (!ValidAuthority(rest.substr(0, slash))) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string path;
  if (!Unescape(rest, false, &path)) return std::nullopt;
  return path;
}

}  // namespace

std::optional<CallbackURI> ParseCallbackURI(std::string_view target) {
  std::string uri(target);
  if (auto hash = uri.find('#'); hash != std::string::npos) uri[hash] = '?';
  auto path = RequestURIPath(uri);
  if (!path) return std::nullopt;
  CallbackURI out;
  out.path = std::move(*path);
  out.state = api::QueryValue(uri, "state");
  out.code = api::QueryValue(uri, "code");
  return out;
}

}  // namespace vek::auth
