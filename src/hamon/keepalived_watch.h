// The keepalived watch, a task beside the main loop with rounds of its own
// every 5 seconds (the main loop's rounds grow with its pings): it
// restarts a keepalived that is stopped or frozen, giving up the VIPs it
// left on this node, and it keeps the VIP on one node. A node that finds the VIP on itself and on the peer gives it
// up when its own keepalived is not sound (stopped, frozen, or not master
// for the address it holds); when both are sound VRRP has 15 seconds to
// settle it, after which the node with the lower priority yields. Once
// no VIP is left on this node (given up, fenced, or moved by VRRP), the
// clients' database sessions on it are ended (hamon/client_sessions.h).
// Restarts back off as the management-node checks do, and none happens
// while the node is fenced.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "hamon/daemon.h"
#include "hamon/keepalived_health.h"
#include "hamon/mn_monitor.h"

namespace nvx::hamon {

// The time VRRP is given to end a VIP held by two sound nodes.
inline constexpr std::chrono::seconds kVrrpSettleTime{15};

class KeepalivedWatch {
 public:
  KeepalivedWatch(Daemon& d, MnMonitor& monitor);

  // Rounds 5 seconds apart until the stop word is set.
  void Run();
  // One round: keepalived itself, then the VIP's holders.
  void Round();

 private:
  struct HeldVip {
    std::string vip;
    std::string dev;
  };
  // The VIPs (-vip, and -vip6 in dual stack) on this node's interfaces.
  std::vector<HeldVip> heldHere() const;
  // True when a VIP held by both nodes took this round.
  bool checkVipHolders(const KeepalivedReading& local);
  // Whether this node's keepalived is master for every VIP in `shared`, as
  // its notifier recorded; an unreadable log says nothing against it.
  std::string notMasterFor(const std::vector<HeldVip>& shared) const;
  // Whether this node has the lower VRRP priority of the pair.
  bool lowerPriority(std::string* why) const;
  // Restarts keepalived unless the node is fenced or the back-off holds it
  // back; frozen processes are killed first and `give_up` addresses
  // removed. True when it restarted.
  bool restart(const std::string& why, const KeepalivedReading& local,
               const std::vector<HeldVip>& give_up);
  void removeAddresses(const std::vector<HeldVip>& vips);
  // Ends the clients' database sessions when this node held a VIP at the
  // end of the last round or at the start of this one (`had_vip`) and
  // holds none now.
  void endSessionsIfVipLeft(bool had_vip);
  std::chrono::seconds backOff() const;

  Daemon& d_;
  MnMonitor& monitor_;
  // Restarts since keepalived last ran sound for -maxInterval seconds.
  int restarts_ = 0;
  std::chrono::steady_clock::time_point lastRestart_{};
  // When this node first saw the VIP on both nodes, while it lasts.
  std::optional<std::chrono::steady_clock::time_point> conflictSince_;
  // Whether this node held a VIP at the end of the last round.
  bool heldVip_ = false;
};

}  // namespace nvx::hamon
