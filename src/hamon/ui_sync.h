// Mirroring of the web UI's configuration files to the peer: the theme,
// plugin and custom-config directories (followed by a reload request to the
// local UI), the reverse-proxy directory (proxy reloaded and firewall rules
// saved first) and the saved firewall rules (applied to the firewall first).
// Copies are made with rsync over ssh as root. The changes of a directory
// are gathered until it is quiet; a copy that arrived from the peer only
// gets its local follow-up (UI reload, proxy reload, rules applied) and is
// never copied back.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hamon/change_batch.h"
#include "hamon/recursive_watcher.h"
#include "hamon/serial_copies.h"

namespace nvx::hamon {

// The home directory of the system user "nimvex", from "echo ~nimvex".
struct NimvexHome {
  std::string dir;
  // False when the command failed or the user does not exist; `dir` is
  // then whatever the command printed.
  bool found = false;
};
NimvexHome getNimvexDir();

// Where the UI keeps what is mirrored, and the commands run around copies.
struct UiSyncPaths {
  std::vector<std::string> ui_dirs;
  std::string proxy_dir;
  std::string rules_file;
  std::string rules_dir;
  // Run before the proxy directory is copied.
  std::vector<std::string> proxy_cmds;
  // Run when a copy of the proxy directory arrives from the peer: the
  // proxy reload only (saving this node's firewall over the rules file
  // would send this node's rules back to the peer).
  std::vector<std::string> proxy_arrival_cmds;
  // Run before the rules directory is copied, and when a copy of it
  // arrives from the peer.
  std::vector<std::string> rules_cmds;
};

// The UI configuration directories that exist now under the home directory
// (plus the product-info directory when the home is unknown). Logs each.
std::vector<std::string> getEffectiveUiCfgDir(const NimvexHome& home);

// Everything above for this host.
UiSyncPaths LoadUiSyncPaths(const NimvexHome& home);
// LoadUiSyncPaths(getNimvexDir()), computed on the first call only.
const UiSyncPaths& DaemonUiSyncPaths();

// How long a copy may go without any data moving before rsync gives up.
inline constexpr int kRsyncIoTimeoutSeconds = 30;

// "root@ADDRESS:PATH", the address in square brackets when it is IPv6
// (brackets given by the caller are dropped first).
std::string formatRsyncTarget(const std::string& user, const std::string& address,
                              const std::string& path);
// The rsync line that mirrors `dir` to the same path on the peer; with
// `update` files newer on the peer are kept. ssh takes the suite's batch
// options (no prompt, bounded connect, keep-alive probes) and rsync gives
// up after kRsyncIoTimeoutSeconds without data. Every value is
// shell-quoted.
std::string buildRsyncToRemoteCommand(const std::string& dir, const std::string& peer, bool update);
// Runs it; a failure goes to the journal.
void doRsyncToRemote(const std::string& dir, const std::string& peer, bool update);

// Runs each shell command in order; failures go to the journal and the
// next command still runs.
void runCmds(const std::vector<std::string>& cmds);

void syncDirAndRunCmds(const std::string& dir, const std::string& peer,
                       const std::vector<std::string>& before, bool update,
                       const std::vector<std::string>& after);

// Where the reload request goes, from the UI's configuration.
struct UiReloadTarget {
  std::string scheme;  // "http" or "https"
  int port = 5000;
  std::chrono::seconds timeout{20};
};
UiReloadTarget ResolveUiReloadTarget();

// Asks the local UI to reload its plugins ("/api/plugin/sync"). The answer
// is not looked at.
void reloadUICfgAfterSync();

void syncUiConfigAndReload(const std::string& dir, const std::string& peer);

// Whether `iface` holds `vip` now.
using VipHolderCheck = std::function<Result<bool>(const std::string& iface, const std::string& vip)>;
// The check over the interface's current addresses.
Result<bool> InterfaceHoldsAddress(const std::string& iface, const std::string& vip);

// The start-up copy: on the VIP holder every UI configuration directory is
// copied with the update flag; elsewhere nothing happens.
Status trySyncUiConfig(const std::string& peer, const std::string& vip, const std::string& iface,
                       const UiSyncPaths& paths,
                       const VipHolderCheck& holds_vip = InterfaceHoldsAddress);

// How the watch tasks live: when to stop, how a short copy task is started
// (a detached thread in the daemon), how often the stop word is looked at
// and how long the changes of a directory are gathered before acting.
struct WatchContext {
  WatchContext(std::function<bool()> stopped_fn,
               std::function<void(std::function<void()>)> start_task_fn,
               std::chrono::milliseconds poll_every = std::chrono::milliseconds(500))
      : stopped(std::move(stopped_fn)), start_task(std::move(start_task_fn)), poll(poll_every) {}

  std::function<bool()> stopped;
  std::function<void(std::function<void()>)> start_task;
  std::chrono::milliseconds poll{500};
  BatchTiming batch;
};
// Tasks as detached threads.
std::function<void(std::function<void()>)> DetachedTasks();

// Acts on a batch of changes of a UI configuration directory (gathered
// with the UI rules): logs, re-watches the directory after a create, and
// asks `copies` (the directory's) for a copy-and-reload after a change made
// here, or for a reload only after a copy that arrived from the peer.
void HandleUiBatch(const std::string& dir, const std::string& peer, const ChangeBatch& batch,
                   RecursiveWatcher& watcher, const WatchContext& ctx, SerialCopies& copies);

// Watches one UI configuration directory until the stop word is set.
void uiConfigureMonitorPerDirectory(const std::string& dir, const std::string& peer,
                                    const WatchContext& ctx);
// One watch task per UI configuration directory.
void uiConfigMonitor(const std::string& peer, const UiSyncPaths& paths, const WatchContext& ctx);

// Watches `dir`: after a change made here runs `before`, copies the
// directory and runs `after`; after a copy that arrived from the peer runs
// `on_arrival` only.
void dirSyncAndRunCmdsMonitor(const std::string& dir, const std::string& peer,
                              const std::vector<std::string>& before,
                              const std::vector<std::string>& after,
                              const std::vector<std::string>& on_arrival, const WatchContext& ctx);

// Creates the directory with its parents, mode 0755, when missing.
Status createDirIfNotExist(const std::string& dir);

// A VIP and the interface it is put on.
struct VipPlace {
  std::string vip;
  std::string iface;
};
// Whether this node holds any of `vips`; a failed check is logged and
// counts as not holding.
bool HoldsAnyVip(const std::vector<VipPlace>& vips, const VipHolderCheck& holds_vip);

// The proxy chain: creates the rules directory, reloads the proxy and saves
// the rules, and on the holder of any of `vips` copies the proxy directory
// (update flag set); then starts the proxy and rules watch tasks. A copy
// arriving from the peer reloads the proxy or applies the rules, and is not
// copied back.
void uiProxyMonitor(const std::string& peer, const std::vector<VipPlace>& vips, const UiSyncPaths& paths,
                    const WatchContext& ctx, const VipHolderCheck& holds_vip = InterfaceHoldsAddress);

}  // namespace nvx::hamon
