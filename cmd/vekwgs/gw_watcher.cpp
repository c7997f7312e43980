#include "cmd/vekwgs/gw_watcher.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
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

  static Result<std::shared_ptr<Conn>> Open() {
    auto c = std::make_shared<Conn>();
    c->nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!c->nl) return Fail(ErrnoError("netlink socket"));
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
        return Fail(ErrnoError("netlink receive"));
      }
      return static_cast<size_t>(n);
    }
  }
};

nwManager::nwManager(std::shared_ptr<GWChangeQueue> gwUpdateCh) : gwUpdateCh_(std::move(gwUpdateCh)) {}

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
  std::shared_ptr<Conn> conn;
  context::CancelFunc cancel;
  {
    std::unique_lock l(mu_);
    conn = std::move(conn_);
    conn_.reset();
    cancel = std::move(cancel_);
    cancel_ = nullptr;
  }
  if (conn) conn->Close();
  if (cancel) cancel();
}

void nwManager::watch(const context::Context& stop) {
  textlog::Info("start gateway watcher");
  auto opened = Conn::Open();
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
    if (!n) {
      textlog::Warn("netlink receive returned error, was it closed? err:%s", n.error().Message());
      break;
    }
    bool changed = false;
    int len = static_cast<int>(*n);
    for (auto* msg = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(msg, len);
         msg = mnl_nlmsg_next(msg, &len)) {
      if (GWChangeDetected(msg)) changed = true;
    }
    // Waits while the queue is full; a stop ends the wait.
    if (changed) gwUpdateCh_->Send(GWInfo{}, stop);
  }
}

bool nwManager::GWChangeDetected(const nlmsghdr* msg) {
  if (msg->nlmsg_type != RTM_NEWROUTE && msg->nlmsg_type != RTM_DELROUTE) return false;
  if (msg->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) return false;
  bool gateway = false, dst = false;
  uint32_t oif = 0;
  auto* nlh = const_cast<nlmsghdr*>(msg);
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(rtmsg)));
       mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
    switch (mnl_attr_get_type(attr)) {
      case RTA_GATEWAY:
        gateway = true;
        break;
      case RTA_DST:
        dst = true;
        break;
      case RTA_OIF:
        if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return false;
        oif = mnl_attr_get_u32(attr);
        break;
    }
  }
  if (!gateway || dst || oif == 0) return false;
  char name[IF_NAMESIZE];
  return if_indextoname(oif, name) != nullptr;
}

std::shared_ptr<GatewayWatcher> newNwManager(std::shared_ptr<GWChangeQueue> gwUpdateCh) {
  return std::make_shared<nwManager>(std::move(gwUpdateCh));
}

}  // namespace vek::wgs
