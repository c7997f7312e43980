/*
 * Talks to a WireGuard device over its Unix configuration socket, using the line-based key=value
 * protocol. UapiClient opens a connection for one operation, the free functions GetDevice and
 * ConfigureDevice run it on that descriptor, and the client closes it afterwards. Requests are
 * built by EncodeSet or are the fixed get request; Exchange sends them and collects one complete
 * reply under a single deadline. ParseGet and ParseSet then check the errno line through
 * SplitErrno before using the rest. Keys are base64 towards the caller and hex on the wire, and
 * addresses are put in canonical form in both directions.
 */
#include "cmd/vekwgs/uapi.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/encoding/encoding.h"
#include "base/fileutil/fileutil.h"

namespace vek::wgs {

namespace {

// Caps the memory a peer that never ends its reply can make Exchange use. The check follows each
// append, so the buffer may pass 1 MiB by up to one 4096-byte read.
constexpr size_t kMaxReply = 1 << 20;

// Accepts decimal digits only, and the whole text must be consumed: "12x" fails, as does a value
// too large for T, while "007" gives 7.
template <class T>
std::optional<T> ParseUint(std::string_view s) {
  T v{};
  // from_chars would take a minus sign for signed T, so signs are refused up front; callers can
  // rely on a result of zero or more.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The inverse of KeyToHex, but strict about case: upper-case digits are refused before decoding.
// The 64 digits become 32 bytes and then 44 base64 characters.
Result<std::string> HexToKey(std::string_view hex) {
  if (hex.size() != 64) return Fail(errors::New("invalid key"));
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return Fail(errors::New("invalid key"));
  auto raw = encoding::DecodeHex(hex);
  if (!raw) return Fail(errors::New("invalid key"));
  return encoding::EncodeBase64(*raw);
}

// The reply without its final "errno=N\n\n", after checking N.
Result<std::string_view> SplitErrno(std::string_view reply) {
  if (reply.size() < 2 || reply.substr(reply.size() - 2) != "\n\n") return Fail(errors::New("reply not terminated"));
  std::string_view body = reply.substr(0, reply.size() - 1);  // ends with one '\n'
  // The search starts before the body's final line feed, so it finds the one that precedes the
  // last line. For "listen_port=51820\nerrno=0\n\n" the body has 26 characters, the search from 24
  // finds 17, start becomes 18, and the first 18 characters are returned.
  size_t start = body.rfind('\n', body.size() - 2);
  start = start == std::string_view::npos ? 0 : start + 1;
  std::string_view last = body.substr(start, body.size() - 1 - start);
  if (!last.starts_with("errno=")) return Fail(errors::New("reply without errno"));
  auto n = ParseUint<int>(last.substr(6));
  if (!n) return Fail(errors::Errorf("invalid errno line \"{}\"", std::string(last)));
  // A non-zero errno gets its own error type, so a caller can tell a refusal by the device from a
  // malformed reply.
  if (*n != 0) return Fail(errors::Make<UapiErrno>(*n));
  return body.substr(0, start);
}

}  // namespace

std::string UapiErrno::Message() const { return fmt::format("configuration socket: errno={}", err); }

// Wrong length and bad base64 give the same error, which never contains the key text.
Result<std::string> KeyToHex(std::string_view base64_key) {
  auto raw = encoding::DecodeBase64(base64_key);
  if (!raw || raw->size() != 32) return Fail(errors::New("invalid key"));
  return encoding::EncodeHex(*raw);
}

Result<std::string> CanonicalCIDR(std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return Fail(errors::Errorf("invalid CIDR \"{}\"", std::string(cidr)));
  std::string addr(cidr.substr(0, slash));
  // An address without a prefix length is refused earlier, and a negative length is refused by
  // ParseUint, so only the upper bound of 32 or 128 remains to be checked.
  auto bits = ParseUint<int>(cidr.substr(slash + 1));
  unsigned char buf[16];
  int family = addr.find(':') == std::string::npos ? AF_INET : AF_INET6;
  int max = family == AF_INET ? 32 : 128;
  if (!bits || *bits > max || cidr.substr(slash + 1).size() > 3 || inet_pton(family, addr.c_str(), buf) != 1)
    return Fail(errors::Errorf("invalid CIDR \"{}\"", std::string(cidr)));
  char text[INET6_ADDRSTRLEN];
  inet_ntop(family, buf, text, sizeof text);
  return fmt::format("{}/{}", text, *bits);
}

// Takes numeric addresses only, since nothing here resolves names. IPv6 must be in brackets, as in
// "[::1]:51820".
Result<std::string> CanonicalEndpoint(std::string_view endpoint) {
  auto bad = [&] { return Fail(errors::Errorf("invalid endpoint \"{}\"", std::string(endpoint))); };
  // The last colon separates the port, because a bracketed IPv6 address has colons of its own.
  size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string host(endpoint.substr(0, colon));
  auto port = ParseUint<uint16_t>(endpoint.substr(colon + 1));
  if (!port || *port == 0) return bad();
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return bad();
    inet_ntop(AF_INET6, buf, text, sizeof text);
    return fmt::format("[{}]:{}", text, *port);
  }
  // Unbracketed IPv6 ends here as an error: "::1:51820" leaves the host "::1", which is not IPv4.
  if (inet_pton(AF_INET, host.c_str(), buf) != 1) return bad();
  inet_ntop(AF_INET, buf, text, sizeof text);
  return fmt::format("{}:{}", text, *port);
}

// Builds the complete set request or fails without a partial one. Order carries meaning: device
// lines come first, and each public_key line opens the section to which the following peer lines
// belong. Optional fields that are absent produce no line, which leaves the device's setting
// unchanged.
Result<std::string> EncodeSet(const DeviceConfig& cfg) {
  std::string out = "set=1\n";
  if (cfg.private_key) {
    if (cfg.private_key->empty()) {
      out += "private_key=" + std::string(64, '0') + "\n";
    } else {
      auto hex = KeyToHex(*cfg.private_key);
      // The error leaves out the key text, as it would otherwise put a private key into messages.
      if (!hex) return Fail(errors::New("private key: invalid key"));
      out += "private_key=" + *hex + "\n";
    }
  }
  if (cfg.listen_port) out += fmt::format("listen_port={}\n", *cfg.listen_port);
  if (cfg.replace_peers) out += "replace_peers=true\n";
  for (const auto& p : cfg.peers) {
    auto hex = KeyToHex(p.public_key);
    if (!hex) return Fail(errors::Errorf("peer \"{}\": invalid key", p.public_key));
    out += "public_key=" + *hex + "\n";
    // A removal needs nothing but the key, so the peer's other fields are ignored, not even
    // validated.
    if (p.remove) {
      out += "remove=true\n";
      continue;
    }
    if (p.endpoint) {
      auto ep = CanonicalEndpoint(*p.endpoint);
      if (!ep) return Fail(ep.error());
      out += "endpoint=" + *ep + "\n";
    }
    if (p.persistent_keepalive) {
      if (*p.persistent_keepalive < 0 || *p.persistent_keepalive > 65535)
        return Fail(errors::Errorf("invalid persistent keepalive {}", *p.persistent_keepalive));
      out += fmt::format("persistent_keepalive_interval={}\n", *p.persistent_keepalive);
    }
    // Must precede the allowed_ip lines: the device clears the old list at this line and then adds
    // the addresses that follow.
    if (p.replace_allowed_ips) out += "replace_allowed_ips=true\n";
    for (const auto& ip : p.allowed_ips) {
      auto c = CanonicalCIDR(ip);
      if (!c) return Fail(c.error());
      out += "allowed_ip=" + *c + "\n";
    }
  }
  // The blank line marks the end of the request; without it the device would keep waiting for more
  // lines.
  out += "\n";
  return out;
}

// Reads the reply line by line with one piece of state, the current peer. Lines before the first
// public_key describe the device, and later ones belong to the most recent peer. Any malformed
// line fails the whole reply, so no partly filled Device is returned.
Result<Device> ParseGet(std::string_view reply) {
  auto body = SplitErrno(reply);
  if (!body) return Fail(body.error());
  Device dev;
  Peer* peer = nullptr;
  int64_t hs_sec = 0, hs_nsec = 0;
  // The handshake time arrives as two lines, so it is put together only when the peer ends.
  // Seconds 1700000000 with nanoseconds 500000000 give the instant 1700000000.5, cut to the
  // clock's resolution. The reset keeps one peer's time from leaking into the next.
  auto finish_peer = [&] {
    if (peer) peer->last_handshake = std::chrono::system_clock::time_point(
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(hs_sec) +
                                                                                  std::chrono::nanoseconds(hs_nsec)));
    hs_sec = hs_nsec = 0;
  };
  std::string_view rest = *body;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Relies on SplitErrno returning either nothing or text that ends in a line feed. Were nl
    // npos, nl + 1 would wrap to 0 and the loop would never advance.
    rest.remove_prefix(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return Fail(errors::Errorf("invalid reply line \"{}\"", std::string(line)));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // Never quote the value: it may be the private key.
    auto bad = [&] { return Fail(errors::Errorf("invalid value for \"{}\"", std::string(key))); };
    if (key == "public_key") {
      finish_peer();
      auto k = HexToKey(value);
      if (!k) return bad();
      dev.peers.push_back(Peer{.public_key = *k});
      // Taken anew after each push_back, since growing the vector may move the peers and leave the
      // old pointer dangling. For the same reason finish_peer runs before the push.
      peer = &dev.peers.back();
      continue;
    }
    if (!peer) {
      if (key == "private_key") {
        if (!HexToKey(value)) return bad();
        dev.has_private_key = value != std::string(64, '0');
      } else if (key == "listen_port") {
        auto v = ParseUint<uint16_t>(value);
        if (!v) return bad();
        dev.listen_port = *v;
      } else if (key == "fwmark") {
        auto v = ParseUint<uint32_t>(value);
        if (!v) return bad();
        dev.fwmark = *v;
      } else {
        return Fail(errors::Errorf("unexpected key \"{}\"", std::string(key)));
      }
      continue;
    }
    // Checked for form but not kept, so Device does not tell the caller about a preshared key.
    if (key == "preshared_key") {
      if (!HexToKey(value)) return bad();
    } else if (key == "protocol_version") {
      if (value != "1") return bad();
    } else if (key == "endpoint") {
      auto ep = CanonicalEndpoint(value);
      if (!ep) return bad();
      peer->endpoint = *ep;
    } else if (key == "last_handshake_time_sec") {
      auto v = ParseUint<int64_t>(value);
      if (!v) return bad();
      hs_sec = *v;
    } else if (key == "last_handshake_time_nsec") {
      auto v = ParseUint<int64_t>(value);
      // Nanoseconds are the fraction of a second, so 1000000000 or more is malformed.
      if (!v || *v >= 1000000000) return bad();
      hs_nsec = *v;
    } else if (key == "tx_bytes" || key == "rx_bytes") {
      auto v = ParseUint<int64_t>(value);
      if (!v) return bad();
      (key == "tx_bytes" ? peer->tx_bytes : peer->rx_bytes) = *v;
    } else if (key == "persistent_keepalive_interval") {
      auto v = ParseUint<uint16_t>(value);
      if (!v) return bad();
      peer->persistent_keepalive = *v;
    } else if (key == "allowed_ip") {
      auto c = CanonicalCIDR(value);
      if (!c) return bad();
      peer->allowed_ips.push_back(*c);
    } else {
      // Unknown keys fail instead of being skipped, so a new key in the protocol must be added
      // here before such replies can be read.
      return Fail(errors::Errorf("unexpected key \"{}\"", std::string(key)));
    }
  }
  // No public_key line follows the last peer, so its handshake time is stored here.
  finish_peer();
  return dev;
}

// A set reply carries no data, so anything ahead of the errno line is an error even when errno is
// 0.
errors::Error ParseSet(std::string_view reply) {
  auto body = SplitErrno(reply);
  if (!body) return body.error();
  if (!body->empty()) return errors::New("unexpected lines before errno");
  return {};
}

// Sends one request and reads one reply. The timeout covers both together, not each wait. The
// descriptor stays open on success and on failure; closing it is the caller's job.
Result<std::string> Exchange(int fd, std::string_view request, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto wait = [&](short events) -> errors::Error {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Less than a millisecond left rounds down to 0 and counts as expired. This also keeps a
      // negative value from poll, which would wait without limit.
      if (left.count() <= 0) return errors::New("configuration socket: timed out");
      pollfd p{fd, events, 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      // After a signal the loop recomputes the time left, so repeated interruptions cannot extend
      // the deadline.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fileutil::SysError("poll", "configuration socket", errno);
      if (n > 0) return {};
    }
  };
  while (!request.empty()) {
    if (auto err = wait(POLLOUT)) return Fail(err);
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT keeps the call from blocking past the deadline, even on a blocking
    // socket.
    ssize_t n = send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Fail(fileutil::SysError("write", "configuration socket", errno));
    // A send may take only part of the request; the loop goes on with the remainder.
    request.remove_prefix(static_cast<size_t>(n));
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    // A reply is complete at its first blank line, which follows the errno line.
    if (reply == "\n" || reply.find("\n\n") != std::string::npos) break;
    if (auto err = wait(POLLIN)) return Fail(err);
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Fail(fileutil::SysError("read", "configuration socket", errno));
    if (n == 0) return Fail(errors::New("configuration socket: connection closed before the end of the reply"));
    reply.append(buf, static_cast<size_t>(n));
    if (reply.size() > kMaxReply) return Fail(errors::New("configuration socket: reply too large"));
  }
  size_t end = reply.find("\n\n");
  if (end == std::string::npos) return Fail(errors::New("reply not terminated"));
  // The blank line must be the last thing received. Extra bytes mean the two sides disagree about
  // where the reply ends, so it is refused.
  if (end + 2 != reply.size()) return Fail(errors::New("configuration socket: data after the end of the reply"));
  return reply;
}

Result<Device> GetDevice(int fd) {
  auto reply = Exchange(fd, "get=1\n\n");
  if (!reply) return Fail(reply.error());
  return ParseGet(*reply);
}

// Encoding comes first, so an invalid configuration fails before anything is written to the
// device.
errors::Error ConfigureDevice(int fd, const DeviceConfig& cfg) {
  auto req = EncodeSet(cfg);
  if (!req) return req.error();
  auto reply = Exchange(fd, *req);
  if (!reply) return reply.error();
  return ParseSet(*reply);
}

std::string UapiClient::SocketPath(const std::string& name) const { return socket_dir_ + "/" + name + ".sock"; }

// Returns a connected descriptor that the caller owns and must close. It is opened close-on-exec,
// so programs started by this process do not inherit it.
Result<int> UapiClient::Dial(const std::string& name) const {
  std::string path = SocketPath(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A slash in the name could lead out of the socket directory. The length test uses >= to leave
  // room for the terminating zero: with the 108 bytes of sun_path on Linux, a path may have at
  // most 107 characters.
  if (name.empty() || name.find('/') != std::string::npos || path.size() >= sizeof addr.sun_path)
    return Fail(errors::Errorf("invalid device name \"{}\"", name));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fileutil::SysError("socket", path, errno));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    close(fd);
    return Fail(fileutil::SysError("dial", path, e));
  }
  return fd;
}

Result<Device> UapiClient::GetDevice(const std::string& name) const {
  auto fd = Dial(name);
  if (!fd) return Fail(fd.error());
  // The qualified name selects the free function; inside the class a plain GetDevice would find
  // this member. The result is held until the descriptor is closed, so success and failure both
  // release it.
  auto dev = vek::wgs::GetDevice(*fd);
  close(*fd);
  return dev;
}

errors::Error UapiClient::ConfigureDevice(const std::string& name, const DeviceConfig& cfg) const {
  auto fd = Dial(name);
  if (!fd) return fd.error();
  auto err = vek::wgs::ConfigureDevice(*fd, cfg);
  close(*fd);
  return err;
}

}  // namespace vek::wgs
