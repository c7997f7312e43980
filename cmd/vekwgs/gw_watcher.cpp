#include "cmd/vekwgs/gw_watcher.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/textlog/textlog.h"
#include "cmd/vekwgs/panic_crash.h"

namespace vek::wgs {

namespace {

errors::Error ErrnoError(std::string_view what, int err = errno) {
  return errors::New(fmt::format("{}: {}", what, std::strerror(err)));
}

// IPv4 route notifications (RTMGRP_IPV4_ROUTE).
constexpr unsigned kIPv4RouteGroups = 64;

// The kernel dropped notifications (the receive buffer overflowed).
const errors::Error ErrOverflow = errors::New("netlink receive buffer overflowed");

}  // namespace

// An open route-netlink socket and the event that wakes its receive when the
// connection is closed. The descriptors are released with the last reference,
// so a task still inside Receive never sees them reused.
struct nwManager::Conn {
  mnl_socket* nl = nullptr;
  int wake = -1;
  std::atomic<bool> closed{false};

  ~Conn() {
    if (nl) mnl_socket_close(nl);
    if (wake >= 0) ::close(wake);
  }

  static Result<std::shared_ptr<Conn>> Open(int receiveBuffer) {
    auto c = std::make_shared<Conn>();
    c->nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!c->nl) return Fail(ErrnoError("netlink socket"));
    if (receiveBuffer > 0 &&
        setsockopt(mnl_socket_get_fd(c->nl), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) < 0) {
      return Fail(ErrnoError("netlink set SO_RCVBUF"));
    }
    int one = 1;
    if (mnl_socket_setsockopt(c->nl, NETLINK_EXT_ACK, &one, sizeof one) < 0) {
      return Fail(ErrnoError("netlink set NETLINK_EXT_ACK"));
    }
    if (mnl_socket_setsockopt(c->nl, NETLINK_GET_STRICT_CHK, &one, sizeof one) < 0) {
      return Fail(ErrnoError("netlink set NETLINK_GET_STRICT_CHK"));
    }
    if (mnl_socket_bind(c->nl, kIPv4RouteGroups, MNL_SOCKET_AUTOPID) < 0) return Fail(ErrnoError("netlink bind"));
    c->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (c->wake < 0) return Fail(ErrnoError("eventfd"));
    return c;
  }

  void Close() {
    closed = true;
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // The next datagram (one batch of messages).
  Result<size_t> Receive(std::vector<char>& buf) {
    for (;;) {
      if (closed) return Fail(errors::New("use of closed netlink connection"));
      pollfd pfd[2] = {{mnl_socket_get_fd(nl), POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(pfd, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("poll"));
      }
      if (closed) return Fail(errors::New("use of closed netlink connection"));
      if (!(pfd[0].revents & (POLLIN | POLLERR))) continue;
      ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS || errno == ENOMEM) return Fail(ErrOverflow);
        return Fail(ErrnoError("netlink receive"));
      }
      return static_cast<size_t>(n);
    }
  }
};

nwManager::nwManager(std::shared_ptr<GWChangeQueue> gwUpdateCh, GatewayWatcherOptions opts)
    : gwUpdateCh_(std::move(gwUpdateCh)), opts_(opts) {}

nwManager::~nwManager() { StopGWNotificationWatcher(); }

void nwManager::StartGWNotificationWatcher() {
  std::lock_guard tl(task_mu_);
  if (running_) return;
  if (task_.joinable()) task_.join();  // a task that ended by itself
  auto [stop, cancel] = context::WithCancel(context::Background());
  {
    std::unique_lock l(mu_);
    cancel_ = cancel;
  }
  running_ = true;
  task_ = std::thread([this, stop = stop] {
    panicCrash([&] { watch(stop); });
    running_ = false;
  });
}

void nwManager::StopGWNotificationWatcher() {
  closeConn();
  std::lock_guard tl(task_mu_);
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void nwManager::closeConn() {
  textlog::Info("stop gateway watcher");
  // The stop comes first: a task that has not kept its connection yet checks
  // it (under mu_) before it does, so either it sees the stop and ends, or
  // its connection is kept by then and is closed here.
  context::CancelFunc cancel;
  {
    std::unique_lock l(mu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
  }
  if (cancel) cancel();
  std::shared_ptr<Conn> conn;
  {
    std::unique_lock l(mu_);
    conn = std::move(conn_);
    conn_.reset();
  }
  if (conn) conn->Close();
}

void nwManager::watch(const context::Context& stop) {
  textlog::Info("start gateway watcher");
  auto opened = Conn::Open(opts_.receiveBuffer);
  if (!opened) {
    textlog::Error("failed to open netlink connection for gateway watcher, err:%s", opened.error().Message());
    return;
  }
  {
    std::unique_lock l(mu_);
    if (stop.Done()) return;  // stopped before the connection was up
    conn_ = *opened;
  }
  // From here on every way out, an escaping exception too, stops the watcher.
  struct StopOnExit {
    nwManager* m;
    ~StopOnExit() { m->closeConn(); }
  } stopOnExit{this};
  // The default routes as last dumped, while no change was reported since
  // (none: not known).
  auto dumped = [] {
    auto d = DumpDefaultRoutes();
    if (!d) {
      textlog::Warn("failed to dump the routes, err:%s", d.error().Message());
      return std::optional<DefaultRoutes>();
    }
    return std::optional<DefaultRoutes>(std::move(*d));
  };
  std::optional<DefaultRoutes> known = dumped();
  std::vector<char> buf(64 << 10);
  for (;;) {
    std::shared_ptr<Conn> conn;
    {
      std::shared_lock l(mu_);
      conn = conn_;
    }
    if (!conn) {
      textlog::Info("failed to watch gateway, no netlink connection");
      break;
    }
    auto n = conn->Receive(buf);
    bool changed = false;
    if (!n && n.error().Is(ErrOverflow)) {
      // Some notifications are lost: what the routes are now tells.
      textlog::Warn("netlink receive buffer overflowed, resynchronising with a route dump");
      auto now = dumped();
      changed = !now || !known || *now != *known;
      known = std::move(now);
    } else if (!n) {
      textlog::Warn("netlink receive returned error, was it closed? err:%s", n.error().Message());
      break;
    } else {
      int len = static_cast<int>(*n);
      for (auto* msg = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(msg, len);
           msg = mnl_nlmsg_next(msg, &len)) {
        if (GWChangeDetected(msg)) changed = true;
      }
      if (changed) known.reset();
    }
    // Waits while the queue is full; a stop ends the wait.
    if (changed) gwUpdateCh_->Send(GWInfo{}, stop);
  }
}

namespace {

struct RouteAttrs {
  bool dst = false;
  const nlattr* gateway = nullptr;
  bool oifValid = true;
  uint32_t oif = 0;
  uint32_t priority = 0;
  uint32_t table = 0;
};

// The attributes of a route message that tell a default route; none when
// the message is not a route message or is malformed.
std::optional<RouteAttrs> routeAttrs(const nlmsghdr* msg) {
  if (msg->nlmsg_type != RTM_NEWROUTE && msg->nlmsg_type != RTM_DELROUTE) return std::nullopt;
  if (msg->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) return std::nullopt;
  auto* nlh = const_cast<nlmsghdr*>(msg);
  RouteAttrs a;
  a.table = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh))->rtm_table;
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(rtmsg)));
       mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
    switch (mnl_attr_get_type(attr)) {
      case RTA_GATEWAY:
        a.gateway = attr;
        break;
      case RTA_DST:
        a.dst = true;
        break;
      case RTA_OIF:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return std::nullopt;
        a.oif = mnl_attr_get_u32(attr);
        break;
      case RTA_PRIORITY:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) == 0) a.priority = mnl_attr_get_u32(attr);
        break;
      case RTA_TABLE:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) == 0) a.table = mnl_attr_get_u32(attr);
        break;
    }
  }
  return a;
}

}  // namespace

void nwManager::AddDefaultRoute(const nlmsghdr* msg, DefaultRoutes& out) {
  if (msg->nlmsg_type != RTM_NEWROUTE) return;
  auto a = routeAttrs(msg);
  if (!a || !a->gateway || a->dst || a->oif == 0) return;
  std::string gw;
  const auto* p = static_cast<const unsigned char*>(mnl_attr_get_payload(a->gateway));
  for (uint16_t i = 0; i < mnl_attr_get_payload_len(a->gateway); ++i) gw += fmt::format("{:02x}", p[i]);
  out.push_back(fmt::format("{}/{}/{}/{}", a->table, a->oif, a->priority, gw));
}

Result<nwManager::DefaultRoutes> nwManager::DumpDefaultRoutes() {
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!nl) return Fail(ErrnoError("netlink socket"));
  struct Closer {
    mnl_socket* nl;
    ~Closer() { mnl_socket_close(nl); }
  } closer{nl};
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return Fail(ErrnoError("netlink bind"));
  std::vector<char> buf(32768);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  const uint32_t seq = 1;
  nlh->nlmsg_seq = seq;
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rt->rtm_family = AF_INET;
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return Fail(ErrnoError("netlink send"));
  const unsigned portid = mnl_socket_get_portid(nl);
  DefaultRoutes out;
  auto cb = [](const nlmsghdr* m, void* data) -> int {
    AddDefaultRoute(m, *static_cast<DefaultRoutes*>(data));
    return MNL_CB_OK;
  };
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("netlink receive"));
    }
    // A dump that routes changed under is marked interrupted: an error here.
    int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb, &out);
    if (r == MNL_CB_ERROR) return Fail(ErrnoError("netlink route dump"));
    if (r == MNL_CB_STOP) break;
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool nwManager::GWChangeDetected(const nlmsghdr* msg) {
  auto a = routeAttrs(msg);
  if (!a || !a->gateway || a->dst || a->oif == 0) return false;
  char name[IF_NAMESIZE];
  if (if_indextoname(a->oif, name) != nullptr) return true;
  // ENXIO: no such interface. Anything else (no descriptor for the look-up's
  // socket, say) leaves it open, and a change is better reported than lost:
  // the provider reads the gateway itself.
  return errno != ENXIO && errno != ENODEV;
}

std::shared_ptr<GatewayWatcher> newNwManager(std::shared_ptr<GWChangeQueue> gwUpdateCh, GatewayWatcherOptions opts) {
  return std::make_shared<nwManager>(std::move(gwUpdateCh), opts);
}

}  // namespace vek::wgs
