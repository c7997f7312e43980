// The gateway watcher: a route-netlink listener for the IPv4 route
// notifications that posts one empty GWInfo on the gateway-change queue for
// each received batch that changes a default route. The provider then reads
// the gateway itself.
#pragma once

#include <linux/netlink.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/context/context.h"
#include "cmd/vekwgs/provider.h"

namespace vek::wgs {

class nwManager : public GatewayWatcher {
 public:
  explicit nwManager(std::shared_ptr<GWChangeQueue> gwUpdateCh);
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
  // existing interface.
  static bool GWChangeDetected(const nlmsghdr* msg);

 private:
  struct Conn;
  void watch(const context::Context& stop);
  // Logs "stop gateway watcher", clears conn_, closes the connection and
  // cancels the task's stop context; never waits for the task.
  void closeConn();

  std::shared_ptr<GWChangeQueue> gwUpdateCh_;
  std::shared_mutex mu_;  // guards conn_ and cancel_
  std::shared_ptr<Conn> conn_;
  context::CancelFunc cancel_;
  std::mutex task_mu_;  // guards task_
  std::thread task_;
  std::atomic<bool> running_{false};
};

std::shared_ptr<GatewayWatcher> newNwManager(std::shared_ptr<GWChangeQueue> gwUpdateCh);

}  // namespace vek::wgs
