// The gateway watcher: a route-netlink listener for the IPv4 route
// notifications that posts one empty GWInfo on the gateway-change queue for
// each received batch that changes a default route. The provider then reads
// the gateway itself.
//
// No change is dropped on a passing failure: a message whose interface cannot
// be looked up for want of a descriptor counts as a change, and when the
// kernel drops notifications because the receive buffer overflowed (ENOBUFS),
// the watcher compares a dump of the default routes with the one it took
// before and reports a change unless it can tell that nothing changed.
#pragma once

#include <linux/netlink.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "cmd/vekwgs/provider.h"

namespace vek::wgs {

struct GatewayWatcherOptions {
  // The route socket's receive buffer in bytes; 0 keeps the system's.
  int receiveBuffer = 0;
};

class nwManager : public GatewayWatcher {
 public:
  explicit nwManager(std::shared_ptr<GWChangeQueue> gwUpdateCh, GatewayWatcherOptions opts = {});
  // Stop().
  ~nwManager() override;

  // StartGWNotificationWatcher / StopGWNotificationWatcher.
  void Start() override { StartGWNotificationWatcher(); }
  void Stop() override { StopGWNotificationWatcher(); }

  // Starts the watcher task; does nothing while one runs.
  void StartGWNotificationWatcher();
  // Logs "stop gateway watcher", closes the connection and waits until the
  // task has ended (also when it waits to hand over a change).
  void StopGWNotificationWatcher();

  // True for a route message (new or deleted route) with a gateway, no
  // destination and an output interface index that is non-zero and names an
  // existing interface. An index that cannot be looked up now (no descriptor
  // left, say) counts: only an interface known to be gone does not.
  static bool GWChangeDetected(const nlmsghdr* msg);

  // The default routes (gateway, no destination, an output interface) of a
  // route dump, each as "table/oif/priority/gateway", sorted.
  using DefaultRoutes = std::vector<std::string>;
  static void AddDefaultRoute(const nlmsghdr* msg, DefaultRoutes& out);
  // A dump of the IPv4 routes over a netlink socket of its own.
  static Result<DefaultRoutes> DumpDefaultRoutes();

 private:
  struct Conn;
  void watch(const context::Context& stop);
  // Logs "stop gateway watcher", clears conn_, closes the connection and
  // cancels the task's stop context; never waits for the task.
  void closeConn();

  std::shared_ptr<GWChangeQueue> gwUpdateCh_;
  GatewayWatcherOptions opts_;
  std::shared_mutex mu_;  // guards conn_ and cancel_
  std::shared_ptr<Conn> conn_;
  context::CancelFunc cancel_;
  std::mutex task_mu_;  // guards task_
  std::thread task_;
  std::atomic<bool> running_{false};
};

std::shared_ptr<GatewayWatcher> newNwManager(std::shared_ptr<GWChangeQueue> gwUpdateCh, GatewayWatcherOptions opts = {});

}  // namespace vek::wgs
