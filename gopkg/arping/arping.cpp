/*
 * Finds the hardware address of an IPv4 neighbour by asking the network first and the system's ARP
 * table second. Ping hands a valid address to Request, which picks an interface through FindLink,
 * broadcasts one request on a packet socket and filters incoming ARP packets until the deadline.
 * An error at any of those steps is dropped, and getHwMacAddrByIPAddr then scans the output of the
 * arp command line by line. Replies come back through FormatMAC in canonical form, while table
 * entries are merely checked by ParseMAC and returned as printed.
 */
#include "gopkg/arping/arping.h"

#include "base/strings/strings.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/context/context.h"
#include "base/exec/exec.h"

namespace vek::arping {

namespace {

using Clock = std::chrono::steady_clock;

errors::Error ErrnoError(std::string_view what) {
  return errors::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Owns one descriptor and closes it on every return path of Request; copying is disabled because
// two owners would close the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The interface an ARP request for target goes out on.
struct Link {
  std::string name;
  int index = 0;
  unsigned short hatype = 0;
  std::vector<unsigned char> hwaddr;
  std::vector<unsigned char> broadcast;
  in_addr source{};
};

Result<Link> FindLink(in_addr target) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(ErrnoError("getifaddrs"));
  Link link;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_netmask || it->ifa_addr->sa_family != AF_INET || !(it->ifa_flags & IFF_UP)) continue;
    in_addr addr = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr;
    in_addr mask = reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr;
    if ((addr.s_addr & mask.s_addr) != (target.s_addr & mask.s_addr)) continue;
    link.name = it->ifa_name;
    link.source = addr;
    break;
  }
  if (!link.name.empty()) {
    // An interface can appear once per address, so a second pass looks for the AF_PACKET entry of
    // the same name, which carries the index, hardware type and hardware address.
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET || link.name != it->ifa_name) continue;
      auto* ll = reinterpret_cast<sockaddr_ll*>(it->ifa_addr);
      link.index = ll->sll_ifindex;
      link.hatype = ll->sll_hatype;
      link.hwaddr.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
      if (it->ifa_broadaddr) {
        auto* bl = reinterpret_cast<sockaddr_ll*>(it->ifa_broadaddr);
        link.broadcast.assign(bl->sll_addr, bl->sll_addr + std::min<size_t>(bl->sll_halen, sizeof bl->sll_addr));
      }
      break;
    }
  }
  freeifaddrs(list);
  if (link.name.empty()) return Fail(errors::New("no interface on the network of the address"));
  if (link.index == 0 || link.hwaddr.empty()) {
    return Fail(errors::New(fmt::format("interface {} has no hardware address", link.name)));
  }
  // A missing or odd-sized broadcast address is replaced by all ones, as in ff:ff:ff:ff:ff:ff for
  // a 6-byte address.
  if (link.broadcast.size() != link.hwaddr.size()) link.broadcast.assign(link.hwaddr.size(), 0xff);
  return link;
}

// One ARP request for target over its link, and the sender hardware address
// of the first reply from target.
Result<std::string> Request(in_addr target, std::chrono::milliseconds timeout) {
  auto link = FindLink(target);
  if (!link) return Fail(link.error());
  // With SOCK_DGRAM the kernel adds and strips the link-layer header, so the buffers start at the
  // ARP header.
  Fd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
  if (fd.get() < 0) return Fail(ErrnoError("socket"));
  sockaddr_ll bound{};
  bound.sll_family = AF_PACKET;
  bound.sll_protocol = htons(ETH_P_ARP);
  bound.sll_ifindex = link->index;
  // Binding before the send means a quick reply is already queued when the wait starts.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) return Fail(ErrnoError("bind"));

  const size_t hlen = link->hwaddr.size();
  // Sender and target each take a hardware and an IPv4 address after the fixed header; with 6-byte
  // hardware addresses that is 8 + 2 * 10 = 28 bytes, and the target's IPv4 address starts 16
  // bytes past the header.
  std::vector<unsigned char> req(sizeof(arphdr) + 2 * (hlen + 4), 0);
  arphdr hdr{};
  hdr.ar_hrd = htons(link->hatype);
  hdr.ar_pro = htons(ETH_P_IP);
  hdr.ar_hln = static_cast<unsigned char>(hlen);
  hdr.ar_pln = 4;
  hdr.ar_op = htons(ARPOP_REQUEST);
  std::memcpy(req.data(), &hdr, sizeof hdr);
  unsigned char* p = req.data() + sizeof hdr;
  std::memcpy(p, link->hwaddr.data(), hlen);
  std::memcpy(p + hlen, &link->source, 4);
  std::memcpy(p + 2 * hlen + 4, &target, 4);  // the target hardware address stays zero

  sockaddr_ll to = bound;
  to.sll_halen = static_cast<unsigned char>(hlen);
  std::memcpy(to.sll_addr, link->broadcast.data(), std::min(hlen, sizeof to.sll_addr));
  if (::sendto(fd.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return Fail(ErrnoError("sendto"));
  }

  // A fixed deadline on the monotonic clock keeps unrelated ARP traffic from extending the wait.
  const auto deadline = Clock::now() + timeout;
  unsigned char buf[512];
  for (;;) {
    // Rounded up, because a remainder under one millisecond would otherwise become 0 and count as
    // a timeout too early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail(errors::New("timed out waiting for the ARP reply"));
    pollfd pfd{fd.get(), POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll"));
    }
    if (n == 0) continue;
    sockaddr_ll from{};
    socklen_t fromlen = sizeof from;
    ssize_t got = ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(ErrnoError("recvfrom"));
    }
    if (from.sll_pkttype == PACKET_OUTGOING || static_cast<size_t>(got) < sizeof(arphdr)) continue;
    arphdr rep;
    std::memcpy(&rep, buf, sizeof rep);
    if (ntohs(rep.ar_op) != ARPOP_REPLY || ntohs(rep.ar_pro) != ETH_P_IP || rep.ar_pln != 4) continue;
    const size_t rhlen = rep.ar_hln;
    // The hardware length comes from the packet, so the received size is checked against it before
    // the addresses are read: a length of 6 needs 28 bytes.
    if (static_cast<size_t>(got) < sizeof(arphdr) + 2 * (rhlen + 4)) continue;
    const unsigned char* sha = buf + sizeof rep;
    if (std::memcmp(sha + rhlen, &target, 4) != 0) continue;
    return FormatMAC(sha, rhlen);
  }
}

using strings::Fields;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ValidMACLength(size_t n) { return n == 6 || n == 8 || n == 20; }

}  // namespace

std::string FormatMAC(const unsigned char* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

Result<std::string> ParseMAC(std::string_view s) {
  auto invalid = [&] { return Fail(errors::New(fmt::format("address {}: invalid MAC address", s))); };
  std::vector<unsigned char> bytes;
  auto hexByte = [](char hi, char lo) -> int {
    int h = HexValue(hi), l = HexValue(lo);
    return h < 0 || l < 0 ? -1 : h * 16 + l;
  };
  // 14 characters is the shortest accepted text (aabb.ccdd.eeff), and the size test also keeps
  // s[2] and s[4] in range.
  if (s.size() >= 14 && (s[2] == ':' || s[2] == '-')) {
    // xx:xx:... or xx-xx-...
    if ((s.size() + 1) % 3 != 0 || !ValidMACLength((s.size() + 1) / 3)) return invalid();
    // The size test above guarantees whole groups, so s[i + 1] exists: 17 characters give (17 + 1)
    // / 3 = 6 bytes. Later separators must equal the first one, which refuses a mix of ':' and
    // '-'.
    for (size_t i = 0; i < s.size(); i += 3) {
      int b = hexByte(s[i], s[i + 1]);
      if (b < 0 || (i + 2 < s.size() && s[i + 2] != s[2])) return invalid();
      bytes.push_back(static_cast<unsigned char>(b));
    }
  } else if (s.size() >= 14 && s[4] == '.') {
    // xxxx.xxxx.xxxx
    if ((s.size() + 1) % 5 != 0 || !ValidMACLength(2 * (s.size() + 1) / 5)) return invalid();
    // Each group yields two bytes: 14 characters make (14 + 1) / 5 = 3 groups, hence 6 bytes.
    for (size_t i = 0; i < s.size(); i += 5) {
      int hi = hexByte(s[i], s[i + 1]), lo = hexByte(s[i + 2], s[i + 3]);
      if (hi < 0 || lo < 0 || (i + 4 < s.size() && s[i + 4] != '.')) return invalid();
      bytes.push_back(static_cast<unsigned char>(hi));
      bytes.push_back(static_cast<unsigned char>(lo));
    }
  } else {
    return invalid();
  }
  return FormatMAC(bytes.data(), bytes.size());
}

std::optional<std::string> parseArpLine(std::string_view line, std::string_view ip) {
  auto f = Fields(line);
  if (f.size() <= 3) return std::nullopt;
  std::string_view addr = f[1];
  if (addr.starts_with('(')) addr.remove_prefix(1);
  if (addr.ends_with(')')) addr.remove_suffix(1);
  // The address is compared as text, so ip must be spelled as arp prints it.
  if (addr != ip || !ParseMAC(f[3])) return std::nullopt;
  return std::string(f[3]);
}

Result<std::string> getHwMacAddrByIPAddr(const std::string& ip) {
  exec::Options opts;
  opts.timeout = std::chrono::seconds(10);
  auto out = exec::Run(context::Background(), "arp", {"-an"}, opts);
  if (!out) {
    fmt::print("Error executing arp command: {}\n", out.error().Message());
    std::fflush(stdout);
    return Fail(out.error());
  }
  std::string_view text = out->stdout_data;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a final newline nl is npos, and substr then takes the rest of the text as the last
    // line.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    if (auto mac = parseArpLine(line, ip)) return *mac;
  }
  return Fail(errors::New(fmt::format("failed to find the mac address for the ip:{}", ip)));
}

Result<std::string> Ping(const std::string& ip, std::chrono::milliseconds timeout) {
  in_addr target{};
  if (::inet_pton(AF_INET, ip.c_str(), &target) == 1) {
    if (auto mac = Request(target, timeout)) return mac;
  }
  return getHwMacAddrByIPAddr(ip);
}

}  // namespace vek::arping
