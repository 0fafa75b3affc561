// The watches the main loop runs every round: the network (fencing an
// isolated node), the primary interface's MAC address, disk space, and
// the management node (restart when gone, demotion with back-off when it
// stops answering on the VIP holder).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/error.h"
#include "hamon/daemon.h"
#include "rt/sys_info.h"

namespace nvx::hamon {

class MnMonitor {
 public:
  explicit MnMonitor(Daemon& d);

  // Network watch, one call per address family per round.
  void checkNetwork(const std::string& dev, const std::string& ip, const std::string& gw,
                    const std::string& vip, const std::string& dbPeerIp, const SysInfo& info);
  void doFencer();
  // Fences the node unless it already is (the isolation watch, a task of
  // its own, and the main loop may both decide to); true when it fenced.
  bool fenceUnlessFenced();
  void doCheckDbPeerIp(const std::string& dbPeerIp, const SysInfo& info);
  Status checkSingleRun(const std::string& gw, const std::string& dbPeerIp, const SysInfo& info);
  void checkHWAddr(const std::string& dev);

  void checkDiskSpace();

  // Management-node watch.
  Status checkNimvexMn(const SysInfo& info);
  // The node-check task's body: one check under the check lock.
  void checkNode(std::chrono::seconds next_interval, int multiplier);
  Result<std::string> checkLocalNode(int multiplier, std::string* mn_status);
  Status checkMnResponse(int attempts, int timeout_seconds, int pause_seconds);
  Status checkPeerNode(const std::string& local_status);
  Status demoteCurrentNode();
  // The restart task's body.
  void restartMn();

  // State, for the main loop and for tests.
  const std::string& lastMnPid() const { return lastMnPid_; }
  const std::string& lastHWAddr() const { return lastHWAddr_; }
  bool hasPending() const { return hasPending_.load(); }
  bool hasFencer() const { return hasFencer_.load(); }
  // Held around every change of keepalived that depends on the fence, so
  // that the fence's stop and the keepalived watch's restarts (a task of
  // its own) never cross.
  std::mutex& keepalivedLock() { return keepalivedLock_; }
  int failureCount() const { return failureCount_.load(); }
  std::chrono::steady_clock::time_point lastCheckTime() const;

 private:
  struct NetworkCheck {
    bool gateway_answered = false;
    bool holds_address = false;
  };
  NetworkCheck doCheckNetwork(const std::string& dev, const std::string& ip,
                              const std::string& gw);
  void setLastCheckTime(std::chrono::steady_clock::time_point t);
  // This node holds `vip` on `dev`, and the peer's status says it reaches
  // the gateway of that address family, its replica has everything and
  // its management node runs: the peer can serve in this node's place.
  bool peerServesInstead(const std::string& dev, const std::string& vip);
  // The fence itself, under fenceLock_.
  void fenceLocked();
  // Demote, counted in the daemon's metrics when it worked.
  Status demote();

  Daemon& d_;
  std::string lastMnPid_;
  std::string lastHWAddr_;
  std::atomic<bool> hasPending_{false};
  // Set by the main loop and the isolation watch, cleared by the main loop,
  // read by the keepalived watch too; changed under fenceLock_.
  std::atomic<bool> hasFencer_{false};
  std::mutex fenceLock_;
  std::mutex keepalivedLock_;

  std::atomic<int> failureCount_{0};
  std::atomic<int64_t> lastCheckNs_{0};
  std::mutex checkLock_;
};

}  // namespace nvx::hamon
