// The daemon's life after its options: the host's preparation, the tasks,
// the wait for the replica, the 5-second main loop and the stop.
#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <thread>

#include "base/journal.h"
#include "base/paths.h"
#include "base/system.h"
#include "hamon/client_sessions.h"
#include "hamon/daemon.h"
#include "hamon/firewall_keeper.h"
#include "hamon/housekeeping.h"
#include "hamon/isolation_watch.h"
#include "hamon/keepalived_watch.h"
#include "hamon/mn_monitor.h"
#include "hamon/probes.h"
#include "hamon/ui_sync.h"
#include "metrics/service.h"
#include "utils/mn_interaction.h"
#include "utils/nimvex_ctl.h"

namespace nvx::hamon {
namespace {

constexpr auto kRound = std::chrono::seconds(5);
constexpr auto kSysctlLimit = std::chrono::seconds(30);
constexpr auto kSystemctlLimit = std::chrono::seconds(90);

// Holds a value when the command failed, the reverse of Status, which tests false on failure.
MaybeError Sysctl(const std::string& setting) {
  return RunLocal("sysctl", {"-w", setting}, kSysctlLimit);
}

}  // namespace

Hooks Hooks::Real() {
  Hooks h;
  h.check_mn_response = CheckMnResponseWithTimeoutInSeconds;
  // Detached because destroying a joinable std::thread ends the process. Nothing waits for these
  // tasks, so what they refer to has to outlive them.
  h.start_task = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  h.notify = [](const char* state) { sd_notify(0, state); };
  h.end_client_sessions = []() -> Result<int> {
    Result<MysqlCredentials> admin = GetMysqlReplicationCredentials();
    if (!admin) return Fail(admin.error());
    return EndClientSessions(*admin);
  };
  return h;
}

Status checkDbUrl(const std::string& address) {
  Result<std::string> url = GetPropertyValue("DB.url");
  if (!url) return Fail(url.error());
  std::string host = hamonIsIPv6Address(address) ? "[" + address + "]" : address;
  if (url->find("//" + host + ":") == std::string::npos) {
    return Failf("DB.url: {} should use virtual IP: {}", *url, address);
  }
  return Ok();
}

namespace {

// The 500 ms is the longest single wait of a directory watcher, and so about how late it notices
// the stop word.
WatchContext Watch(Daemon& d) {
  return {[&d] { return d.stop.IsSet(); }, d.hooks.start_task, std::chrono::milliseconds(500)};
}

void initialUiSync(const std::string& peer, const std::string& vip, const std::string& dev,
                   const char* what) {
  // A failure is put in the journal and start-up goes on.
  if (Status s = trySyncUiConfig(peer, vip, dev, DaemonUiSyncPaths()); !s) {
    JournalAlert(fmt::format("{}: {}", what, s.error()));
  }
}

void startFirewallKeeper(Daemon& d, FirewallKeeperConfig config) {
  d.hooks.start_task([&d, config] { iptablesMonitor(config, [&d] { return d.stop.IsSet(); }); });
}

void startMetricsExporter(Daemon& d) {
  d.hooks.start_task([&d] {
    metrics::MetricsService::Start().RunExporter([&d] { return d.stop.IsSet(); });
  });
}

}  // namespace

// Holds back the main loop while the local replica is behind. It returns at the first check that
// makes waiting pointless, once the replica has caught up, or on the stop word; otherwise it asks
// again every five seconds.
void waitForReplica(Daemon& d) {
  while (!d.stop.IsSet()) {
    if (!checkDbPeerIp(d.opts.dbPeerIp)) return;
    if (!checkPeerReplicationStatus(d)) return;
    if (checkReplicaStatus()) return;
    if (!d.opts.datalink.empty() && !dlinkIsUp(d.opts.datalink)) return;
    if (d.stop.Sleep(kRound)) return;
  }
}

// Returns 2 when preparation fails, before systemd has been told anything, and 0 after a stop. The
// tasks started here keep references to `d` and `monitor` and are not joined, so the caller must
// keep both alive while they run.
int Serve(Daemon& d, MnMonitor& monitor, bool start_signal_watcher) {
  const Options& o = d.opts;
  if (Status url = checkDbUrl(o.DbUrlAddress()); !url) {
    JournalAlert(url.error().message());
    return 2;
  }
  Result<SysInfo> info = GetSysInfo();
  if (!info) {
    JournalAlert(info.error().message());
    return 2;
  }
  d.sys_info = *info;
  Result<InstallRecord> record = GetInstallRecord(paths::kInstallRecord);
  if (record) {
    d.record = *record;
  } else {
    // A missing record is not fatal: d.record keeps what it held and start-up goes on.
    JournalAlert(fmt::format("HA config[path: {}] not found: {}", paths::kInstallRecord, record.error()));
  }
  // The watcher uses sigwait, which needs SIGINT and SIGTERM blocked beforehand; see
  // BlockStopSignals.
  if (start_signal_watcher) StartSignalWatcher(d.stop);

  (void)Sysctl("net.ipv4.ip_forward=1");
  (void)Sysctl("net.ipv4.ip_nonlocal_bind=1");
  if (o.DualStack()) {
    for (const char* setting :
         {"net.ipv6.conf.all.disable_ipv6=0", "net.ipv6.conf.default.disable_ipv6=0",
          "net.ipv6.bindv6only=0", "net.ipv6.ip_nonlocal_bind=1"}) {
      // The first IPv6 setting that fails ends start-up, unlike the two IPv4 settings above, whose
      // results are dropped.
      if (MaybeError e = Sysctl(setting)) {
        JournalAlert(fmt::format("prepare IPv6 system parameters: {}", *e));
        return 2;
      }
    }
  }
  (void)RunLocal("systemctl", {"disable", "keepalived"}, kSystemctlLimit);
  (void)RunLocal("systemctl", {"start", "keepalived"}, kSystemctlLimit);
  // A unit of type notify counts as started from here, so the copies and the replica wait below do
  // not hold up its start.
  d.hooks.notify("READY=1");

  initialUiSync(o.peer, o.vip, o.dev, "initial ui sync");
  // With two VIPs the copy is decided for each address on its own, as this node may hold one and
  // not the other.
  if (o.DualStack()) initialUiSync(o.peer, o.vip6, o.Dev6(), "initial ui sync for vip6");
  uiConfigMonitor(o.peer, DaemonUiSyncPaths(), Watch(d));
  startFirewallKeeper(d, {o.peer, o.vip, o.dev, o.cidr, o.dbPeerIp});
  std::vector<VipPlace> vips = {{o.vip, o.dev}};
  if (o.DualStack()) vips.push_back({o.vip6, o.Dev6()});
  uiProxyMonitor(o.peer, vips, DaemonUiSyncPaths(), Watch(d));
  // The IPv6 keeper gets an empty database peer; that address goes to the first keeper alone.
  if (o.DualStack()) startFirewallKeeper(d, {o.peer6, o.vip6, o.Dev6(), o.cidr6, ""});
  startMetricsExporter(d);
  d.hooks.start_task([&d] { periodicRefreshBinLog(d); });

  // The two watches below start after this wait, while the UI, firewall and metrics tasks above
  // already run during it.
  waitForReplica(d);
  // The watch lives as long as its task.
  d.hooks.start_task([&d, &monitor] { KeepalivedWatch(d, monitor).Run(); });
  d.hooks.start_task([&d, &monitor] { IsolationWatch(d, monitor).Run(); });
  while (!d.stop.IsSet()) {
    monitor.checkNetwork(o.dev, o.ip, o.gw, o.vip, o.dbPeerIp, d.sys_info);
    if (o.DualStack()) monitor.checkNetwork(o.Dev6(), o.ip6, o.gw6, o.vip6, "", d.sys_info);
    monitor.checkHWAddr(o.dev);
    monitor.checkDiskSpace();
    if (Status s = monitor.checkNimvexMn(d.sys_info); !s) JournalWarning(s.error().message());
    // The first round runs at once and the pause comes after it. A stop during the pause ends the
    // loop without another round.
    if (d.stop.Sleep(kRound)) break;
  }
  d.hooks.notify("STOPPING=1");
  JournalInfo(fmt::format("service stopped upon signal: {}", d.stop.Name()));
  return 0;
}

}  // namespace nvx::hamon
