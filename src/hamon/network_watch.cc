// The network watch: fence a node that lost its address or its gateway
// while its replica lags, lift the fence when the network is back, and
// mark a node that lost its database peer as running alone.
#include <fmt/format.h>

#include "base/journal.h"
#include "base/paths.h"
#include "base/system.h"
#include "hamon/housekeeping.h"
#include "hamon/mn_monitor.h"
#include "hamon/probes.h"
#include "metrics/exporter.h"
#include "utils/mn_interaction.h"
#include "utils/nimvex_ctl.h"

namespace nvx::hamon {
namespace {

constexpr int kGatewayTries = 3;
constexpr auto kSystemctlLimit = std::chrono::seconds(90);
constexpr auto kStopNodeLimit = std::chrono::seconds(600);

void Systemctl(const std::string& verb) { (void)RunLocal("systemctl", {verb, "keepalived"}, kSystemctlLimit); }

}  // namespace

MnMonitor::MnMonitor(Daemon& d) : d_(d) { setLastCheckTime(sys().clock->Steady()); }

MnMonitor::NetworkCheck MnMonitor::doCheckNetwork(const std::string& dev, const std::string& ip,
                                                  const std::string& gw) {
  NetworkCheck c;
  c.gateway_answered = !gw.empty() && Ping(gw);
  Result<bool> holds = deviceContainsIp(dev, ip);
  c.holds_address = holds && *holds;
  return c;
}

void MnMonitor::checkNetwork(const std::string& dev, const std::string& ip, const std::string& gw,
                             const std::string& vip, const std::string& dbPeerIp,
                             const SysInfo& info) {
  doCheckDbPeerIp(dbPeerIp, info);
  NetworkCheck c = doCheckNetwork(dev, ip, gw);
  bool healthy = c.holds_address && (gw.empty() || c.gateway_answered);
  if (healthy) {
    std::lock_guard<std::mutex> lock(fenceLock_);
    if (hasFencer_) {
      JournalInfo("network recovered, restart keepalived");
      Systemctl("restart");
      hasFencer_ = false;
      metrics::DaemonMetrics().SetFenced(false);
    }
    return;
  }
  if (hasFencer_) {
    if (gw.empty()) return;
    // The VIP answers from the peer once it took over; only a VIP back on
    // this node's interface means keepalived was started here by hand.
    Result<bool> holds_vip = deviceContainsIp(dev, vip);
    if (!holds_vip || !*holds_vip) return;
    JournalAlert("fencer is on, but seems user manually started keepalived. Stopping.");
    doFencer();
    return;
  }
  if (c.holds_address) {
    JournalAlert(fmt::format("gateway [{}] unreachable!", gw));
    // A synchronized replica keeps the node out of the fence, unless the
    // node holds the VIP and the peer reaches its own gateway: then the
    // peer serves the clients this node no longer reaches, once the
    // gateway has stayed silent for every try.
    bool peer_serves = false;
    for (int i = 0; i < kGatewayTries; ++i) {
      if (Ping(gw)) {
        JournalInfo(fmt::format("gateway [{}] reachable, skip fencer.", gw));
        return;
      }
      if (peer_serves || !checkReplicaStatus()) continue;
      peer_serves = peerServesInstead(dev, vip);
      if (!peer_serves) {
        JournalInfo(fmt::format("gateway [{}] unreachable, but DB is still synchronized, skip fencer.", gw));
        return;
      }
    }
    // The isolation watch may have fenced the node meanwhile.
    if (hasFencer_) return;
    if (peer_serves) {
      JournalAlert(fmt::format("gateway [{}] unreachable, but the peer [{}] reaches its gateway and is in sync, "
                               "stopping MN.",
                               gw, d_.opts.peer));
    } else {
      JournalAlert(fmt::format("gateway [{}] still unreachable, stopping MN.", gw));
    }
    fenceUnlessFenced();
    return;
  }
  JournalAlert(fmt::format("device[{}] no longer holds ip: {}, stopping MN.", dev, ip));
  doFencer();
}

bool MnMonitor::peerServesInstead(const std::string& dev, const std::string& vip) {
  Result<bool> holds_vip = deviceContainsIp(dev, vip);
  if (!holds_vip || !*holds_vip) return false;
  Result<HaStatus> peer = getPeerNodeStatus(d_);
  if (!peer) {
    JournalWarning(fmt::format("failed to get peer status: {}", peer.error()));
    return false;
  }
  bool gateway = vip == d_.opts.vip ? peer->GwReachable : (peer->IPv6 && peer->IPv6->GwReachable);
  return gateway && peer->DbSyncTime == 0 && peer->SlaveIoRunning && peer->SlaveSqlRunning &&
         peer->MnStatus == "running";
}

void MnMonitor::doFencer() {
  std::lock_guard<std::mutex> lock(fenceLock_);
  fenceLocked();
}

bool MnMonitor::fenceUnlessFenced() {
  std::lock_guard<std::mutex> lock(fenceLock_);
  if (hasFencer_) return false;
  fenceLocked();
  return true;
}

void MnMonitor::fenceLocked() {
  hasFencer_ = true;
  metrics::DaemonMetrics().SetFenced(true);
  metrics::DaemonMetrics().AddFence();
  (void)RunLocal(kNimvexCtl, {"stop_node"}, kStopNodeLimit);
  if (!d_.opts.gw.empty()) {
    // A restart by the keepalived watch that began before the fence ends
    // before this stop.
    std::lock_guard<std::mutex> lock(keepalivedLock_);
    Systemctl("stop");
  }
}

void MnMonitor::doCheckDbPeerIp(const std::string& dbPeerIp, const SysInfo&) {
  if (dbPeerIp.empty()) return;
  for (int i = 0; i < kGatewayTries; ++i) {
    if (Ping(dbPeerIp)) {
      JournalInfo(fmt::format("dbPeerIp [{}] reachable, skip fencer.", dbPeerIp));
      return;
    }
  }
  JournalAlert(fmt::format("dbPeerIp [{}] still unreachable, mark current node single run.", dbPeerIp));
  if (sys().fs->Exists(paths::kSingleRunMarker)) return;
  if (RunShell("ps ax| grep 'appName=nimvex'| grep -v grep").error) return;
  std::time_t now = std::chrono::system_clock::to_time_t(sys().clock->Now());
  std::string stamp = fmt::format("{}\n", static_cast<long long>(now));
  Status written = sys().fs->MakeDirs("/var/lib/nimvex", 0755);
  if (written) written = sys().fs->WriteFile(paths::kSingleRunMarker, stamp, 0710);
  if (!written) JournalAlert("failed to record current node single run issue.");
}

Status MnMonitor::checkSingleRun(const std::string& gw, const std::string& dbPeerIp,
                                 const SysInfo&) {
  if (!gw.empty() || dbPeerIp.empty() || !sys().fs->Exists(paths::kSingleRunMarker)) return Ok();
  if (Ping(dbPeerIp)) (void)sys().fs->Remove(paths::kSingleRunMarker);
  return Ok();
}

void MnMonitor::checkHWAddr(const std::string& dev) {
  Result<std::string> mac = GetDeviceMacAddress(dev);
  if (!mac) {
    JournalWarning(fmt::format("HWAddr not found for: {}", dev));
    return;
  }
  if (lastHWAddr_.empty()) {
    lastHWAddr_ = *mac;
    return;
  }
  if (*mac == lastHWAddr_) return;
  JournalWarning(fmt::format("HWAddr changed from {} to {} for: {}", lastHWAddr_, *mac, dev));
  lastHWAddr_ = *mac;
  Systemctl("reload");
}

void MnMonitor::checkDiskSpace() {
  Result<std::string> local = GetLocalDiskUsePercentage();
  if (!local) {
    JournalWarning(fmt::format("GetLocalDiskUsePercentage failed: {}", local.error()));
    return;
  }
  // The databases may have a file system of their own: full, it takes no
  // more writes while the root file system still has room.
  Result<std::string> database = GetDatabaseDiskUsePercentage();
  if (!database) JournalWarning(fmt::format("GetDatabaseDiskUsePercentage failed: {}", database.error()));
  bool database_full = database && *database == "100%";
  if (*local != "100%" && !database_full) {
    JournalWarning(fmt::format("localOut disk: {}", *local));
    return;
  }
  if (database_full) JournalWarning(fmt::format("database disk [{}] full", paths::kDatabaseDataDir));
  Result<std::string> peer = getPeerDiskUsePercentage(d_);
  if (!peer) {
    // Without the peer's figure there is no knowing it can take over.
    JournalWarning(fmt::format("GetPeerDiskUsePercentage failed: {}", peer.error()));
    return;
  }
  if (*peer == "100%") return;
  JournalWarning(fmt::format("remoteOut disk: {}, demote!", *peer));
  if (Status s = demote(); !s) JournalAlert(fmt::format("pavra2 demote failed: {}", s.error()));
}

}  // namespace nvx::hamon
