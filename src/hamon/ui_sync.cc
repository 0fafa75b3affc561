/*
 * Mirrors the UI's directories, the proxy configuration and the saved firewall rules to the peer
 * node with rsync over ssh. Each watched directory has a task that gathers file events into a
 * batch and acts once things are quiet. A local change is copied to the peer, while a change that
 * a copy from the peer brought in causes just a reload or commands here, so that the two nodes do
 * not send the same change back and forth. Copies and follow-ups go through the directory's
 * SerialCopies, which keeps them one at a time and off the thread that reads events. Start-up
 * copies are made by the VIP holder.
 */
#include "hamon/ui_sync.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <httplib.h>

#include <charconv>
#include <thread>

#include "base/journal.h"
#include "base/shell.h"
#include "base/system.h"
#include "hamon/probes.h"
#include "utils/command.h"
#include "utils/ip_address.h"
#include "utils/mn_interaction.h"
#include "utils/net_utils.h"
#include "utils/ssh_options.h"

namespace nvx::hamon {
namespace {

constexpr char kProductInfoDir[] = "/var/lib/nimvex/ui/product-info/";
constexpr char kProxyReloadCmd[] = "sudo /usr/sbin/nginx -c ~nimvex/nimvex-ui/configs/nginx.conf -s reload";

// Text that is nothing but white space gives an empty string.
std::string Trim(std::string_view text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(b, e - b + 1));
}

// A command list as "[a b c]".
std::string ListText(const std::vector<std::string>& cmds) {
  return fmt::format("[{}]", fmt::join(cmds, " "));
}

// The whole text must be a number above zero: "80x", "0", an empty text and a value too large for
// int all give nothing.
std::optional<int> ParsePositive(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

NimvexHome getNimvexDir() {
  Bash bash;
  bash.Script = "echo ~nimvex";
  Bash::Outcome run = bash.RunWithReturn();
  std::string out = Trim(run.stdout_text);
  // Bash leaves ~nimvex as it stands when there is no such user, and echo still succeeds, so the
  // unchanged text has to be checked as well as the error.
  if (run.error || out == "~nimvex") {
    JournalAlert(fmt::format("error to get nimvex home dir, stdout: {}, stderr: {}, error: {}", out,
                             Trim(run.stderr_text),
                             run.error ? run.error->message() : std::string("<nil>")));
    // The text is returned even on failure, and the paths built later start with it; `found` is
    // what tells the two cases apart.
    return {out, false};
  }
  return {out, true};
}

std::vector<std::string> getEffectiveUiCfgDir(const NimvexHome& home) {
  std::vector<std::string> dirs;
  // Without a home directory the product-info directory is taken, with no check that it exists.
  // The three below are added when they exist at this moment.
  if (!home.found) dirs.push_back(kProductInfoDir);
  for (const char* sub : {"theme", "plugin", "custom-config"}) {
    std::string dir = fmt::format("{}/nimvex-ui/public/{}", home.dir, sub);
    if (sys().fs->Exists(dir)) dirs.push_back(dir);
  }
  for (const std::string& dir : dirs) JournalInfo(fmt::format("ui config directories[{}]", dir));
  if (dirs.empty()) JournalInfo("no ui config directory found");
  return dirs;
}

UiSyncPaths LoadUiSyncPaths(const NimvexHome& home) {
  UiSyncPaths paths;
  paths.ui_dirs = getEffectiveUiCfgDir(home);
  paths.proxy_dir = home.dir + "/nimvex-ui/configs/proxy";
  paths.rules_dir = home.dir + "/nimvex-ui/configs/iptables";
  paths.rules_file = paths.rules_dir + "/iptables.rules";
  // Saving the rules writes into rules_dir, which has its own monitor, so a proxy change also
  // leads to a copy of the rules.
  paths.proxy_cmds = {kProxyReloadCmd, "sudo iptables-save > " + ShellQuote(paths.rules_file)};
  // No iptables-save here: on the receiving node it would write to the watched rules file, and
  // that would look like a local change to be copied back.
  paths.proxy_arrival_cmds = {kProxyReloadCmd};
  paths.rules_cmds = {"sudo iptables-restore < " + ShellQuote(paths.rules_file)};
  return paths;
}

const UiSyncPaths& DaemonUiSyncPaths() {
  // Worked out on the first call and kept for the life of the process, so a UI directory made
  // later is not picked up until a restart. C++ makes concurrent first calls wait for the one that
  // does the work.
  static const UiSyncPaths paths = LoadUiSyncPaths(getNimvexDir());
  return paths;
}

std::string formatRsyncTarget(const std::string& user, const std::string& address,
                              const std::string& path) {
  std::string host = NormalizeIPLiteral(address);
  std::optional<IPAddress> ip = IPAddress::Parse(host);
  // rsync ends the host at the first colon, so an IPv6 address needs brackets:
  // root@[fd00:5ee::4]:/dir/. A host name does not parse as an address and is left as it is.
  if (ip && !ip->is_v4()) host = "[" + host + "]";
  return fmt::format("{}@{}:{}", user, host, path);
}

std::string buildRsyncToRemoteCommand(const std::string& dir, const std::string& peer, bool update) {
  std::string source = dir;
  while (!source.empty() && source.back() == '/') source.pop_back();
  // Exactly one trailing slash makes rsync copy the directory's contents onto the same path.
  // Without it the directory would be put inside itself on the peer. Both /a/theme and /a/theme//
  // become /a/theme/.
  source += "/";
  // With -u a file that is newer on the peer is kept. This does not limit --delete, which still
  // removes files that are missing here.
  std::string options = update ? "-rtogzu" : "-rtogz";
  // ssh never prompts (the peer's host key must already be among the known
  // hosts) and gives up on a peer that does not answer; rsync gives up
  // when the transfer falls silent. The copies of a directory wait for
  // each other: a copy that hung would stop the directory's mirroring.
  return fmt::format("/usr/bin/rsync --delete {} --timeout={} -e {} {} {}", options,
                     kRsyncIoTimeoutSeconds, ShellQuote("ssh " + SshBatchOptionsText()),
                     ShellQuote(source), ShellQuote(formatRsyncTarget("root", peer, source)));
}

// A failure goes to the journal and not to the caller, so what follows a copy runs whether or not
// it succeeded.
void doRsyncToRemote(const std::string& dir, const std::string& peer, bool update) {
  Bash bash;
  bash.Script = buildRsyncToRemoteCommand(dir, peer, update);
  Bash::Outcome run = bash.RunWithReturn();
  if (run.error) {
    JournalWarning(fmt::format("rsync {} failed: {}{}", dir, run.stdout_text, run.stderr_text));
  }
}

// Runs the commands in order, each in a shell of its own; one that fails is logged and the next
// still runs.
void runCmds(const std::vector<std::string>& cmds) {
  for (const std::string& cmd : cmds) {
    Bash bash;
    bash.Script = cmd;
    Bash::Outcome run = bash.RunWithReturn();
    if (run.error) {
      JournalWarning(fmt::format("run cmd: {} failed: {}{}", cmd, run.stdout_text, run.stderr_text));
    }
  }
}

void syncDirAndRunCmds(const std::string& dir, const std::string& peer,
                       const std::vector<std::string>& before, bool update,
                       const std::vector<std::string>& after) {
  // The commands come first and the copy waits for them, but their failure does not cancel it.
  if (!before.empty()) runCmds(before);
  doRsyncToRemote(dir, peer, update);
  if (!after.empty()) runCmds(after);
}

UiReloadTarget ResolveUiReloadTarget() {
  UiReloadTarget target;
  UiPropertyValue port = GetUIPropertyValue("server_port");
  // An unreadable or empty server_port counts as 5000.
  std::string port_text = port.error || port.value.empty() ? "5000" : port.value;
  UiPropertyValue ssl = GetUIPropertyValue("enable_ssl");
  bool ssl_on = false;
  if (!ssl.error) {
    // These exact spellings turn SSL on; other values leave it off.
    for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) ssl_on = ssl_on || ssl.value == yes;
  }
  // HTTPS is chosen for the default port alone and moves to 5443. With enable_ssl true, a
  // server_port of 5000 gives https on 5443, while 8080 gives http on 8080.
  if (port_text == "5000" && ssl_on) {
    target.scheme = "https";
    target.port = 5443;
  } else {
    target.scheme = "http";
    std::optional<int> parsed = ParsePositive(port_text);
    // -1 marks a port that cannot be used, such as "80x" or 70000; the caller checks for it before
    // connecting.
    target.port = parsed && *parsed < 65536 ? *parsed : -1;
  }
  UiPropertyValue timeout = GetUIPropertyValue("sync_timeout");
  std::optional<int> seconds = ParsePositive(timeout.value);
  // Otherwise the target keeps its default timeout.
  if (!timeout.error && seconds) target.timeout = std::chrono::seconds(*seconds);
  return target;
}

void reloadUICfgAfterSync() {
  UiReloadTarget target = ResolveUiReloadTarget();
  if (target.port < 0) {
    JournalWarning("create http request failed, because the UI's server_port is not a port number");
    return;
  }
  httplib::Client client(fmt::format("{}://localhost:{}", target.scheme, target.port));
  // The local UI serves a self-signed certificate: the request stays on
  // this host, so it is taken without verification.
  client.enable_server_certificate_verification(false);
  // The limit applies to connecting, reading and writing separately, so the call may last longer
  // than one timeout. Until it ends, the directory's next copy waits.
  client.set_connection_timeout(target.timeout);
  client.set_read_timeout(target.timeout);
  client.set_write_timeout(target.timeout);
  (void)client.Get("/api/plugin/sync");
  JournalWarning("reload ui config after sync");
}

void syncUiConfigAndReload(const std::string& dir, const std::string& peer) {
  // Without -u: this node has just changed the files, so its version replaces the peer's even when
  // the peer's is newer.
  doRsyncToRemote(dir, peer, false);
  reloadUICfgAfterSync();
}

Result<bool> InterfaceHoldsAddress(const std::string& iface, const std::string& vip) {
  return deviceContainsIp(iface, vip);
}

Status trySyncUiConfig(const std::string& peer, const std::string& vip, const std::string& iface,
                       const UiSyncPaths& paths, const VipHolderCheck& holds_vip) {
  Result<bool> holder = holds_vip(iface, vip);
  if (!holder) return Fail(holder.error());
  // Not holding the VIP is a normal outcome and gives Ok without a copy; an error means that the
  // check itself failed.
  if (!*holder) return Ok();
  // With -u, because at start-up the peer may have the newer files. A copy that fails is logged
  // and does not change the result.
  for (const std::string& dir : paths.ui_dirs) doRsyncToRemote(dir, peer, true);
  return Ok();
}

std::function<void(std::function<void()>)> DetachedTasks() {
  return [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

namespace {

// What the actions of a directory are kept apart by in its SerialCopies: a
// copy waiting is not replaced by the follow-up of an arrival, nor the
// other way round.
enum ActionKind { kCopyAction, kArrivalAction };

void Rewatch(RecursiveWatcher& watcher, const std::string& dir) {
  // The whole tree is added again rather than the new path alone, which takes in directories made
  // since the last time. On failure the watches already there go on working.
  Status added = watcher.AddRecursive(dir);
  if (!added) JournalAlert(fmt::format("fsnotify: {}", added.error().message()));
}

}  // namespace

// Acts on one quiet batch. An arrival leads to a reload here and no copy; a local change leads to
// a copy and then a reload; for another kind the new paths are just logged and watched.
void HandleUiBatch(const std::string& dir, const std::string& peer, const ChangeBatch& batch,
                   RecursiveWatcher& watcher, const WatchContext& ctx, SerialCopies& copies) {
  ChangeBatch::Kind kind = batch.kind();
  if (kind == ChangeBatch::Kind::kArrival) {
    if (batch.created_any()) Rewatch(watcher, dir);
    JournalInfo(fmt::format("ui config[{}] changed by a copy from the peer, reloading", dir));
    copies.Request(ctx.start_task, [] { reloadUICfgAfterSync(); }, kArrivalAction);
    return;
  }
  for (const std::string& menu : batch.menus_created()) {
    JournalInfo(fmt::format(
        "new create event, file[{}] will be refreshed after reloading, not need to sync it", menu));
  }
  for (const std::string& path : batch.created()) {
    JournalInfo(fmt::format("new create event, watch[{}] and syncing to {}", path, peer));
  }
  if (batch.created_any()) Rewatch(watcher, dir);
  if (kind != ChangeBatch::Kind::kLocal) return;
  JournalInfo(fmt::format("syncing ui config from {} to {}", dir, peer));
  // `dir` and `peer` are captured by value because the action may run later, on another task, when
  // this call has returned.
  copies.Request(ctx.start_task, [dir, peer] { syncUiConfigAndReload(dir, peer); }, kCopyAction);
}

namespace {

// Creates the watcher over `dir` and gathers its events into batches, each
// handed to `act` once the directory has been quiet for a while, until the
// stop word is set.
void WatchDirectory(const std::string& dir, const WatchContext& ctx, bool ui_rules,
                    const std::function<void(const ChangeBatch&, RecursiveWatcher&)>& act) {
  Result<std::unique_ptr<RecursiveWatcher>> created = RecursiveWatcher::Create();
  if (!created) {
    JournalAlert(fmt::format("fsnotify: {}", created.error().message()));
    return;
  }
  RecursiveWatcher& watcher = **created;
  // A directory that cannot be watched ends the function here, so its changes are not mirrored
  // while the daemon runs.
  Status added = watcher.AddRecursive(dir);
  if (!added) {
    JournalAlert(fmt::format("fsnotify: {}", added.error().message()));
    return;
  }
  ChangeBatch batch(ui_rules);
  while (!ctx.stopped()) {
    std::chrono::milliseconds wait = ctx.poll;
    if (!batch.empty()) {
      // Waits for whichever comes first, the end of the quiet time or the next look at the stop
      // word. With a poll of 500 ms and 120 ms of quiet left it waits 120 ms; with nothing
      // gathered it waits the full 500.
      wait = std::min(wait, batch.Remaining(sys().clock->Steady(), ctx.batch));
      if (wait.count() == 0) {
        // Runs on the thread that reads events, so `act` should hand long work to a task. The
        // batch is cleared after it, as `act` still reads from it.
        act(batch, watcher);
        batch.Clear();
        continue;
      }
    }
    Result<std::optional<FsEvent>> next = watcher.Next(wait);
    if (!next) {
      JournalAlert(fmt::format("fsnotify: {}", next.error().message()));
      // A closed watcher cannot recover, so the loop ends; after another error it tries again.
      if (watcher.closed()) break;
      continue;
    }
    if (*next) batch.Add(**next, sys().clock->Steady());
  }
  // Reached on a stop as well; a batch that was still being gathered is dropped then.
  watcher.Close();
}

}  // namespace

void uiConfigureMonitorPerDirectory(const std::string& dir, const std::string& peer,
                                    const WatchContext& ctx) {
  JournalInfo(fmt::format("ui config[{}] monitor running", dir));
  // One per directory, so different directories may be copied at the same time. It lives on this
  // stack, but a running task shares its state and may finish after this function returns.
  SerialCopies copies;
  WatchDirectory(dir, ctx, true, [&](const ChangeBatch& batch, RecursiveWatcher& watcher) {
    HandleUiBatch(dir, peer, batch, watcher, ctx, copies);
  });
}

void uiConfigMonitor(const std::string& peer, const UiSyncPaths& paths, const WatchContext& ctx) {
  for (const std::string& dir : paths.ui_dirs) {
    // Everything is captured by value: the task outlives this call and the loop variable.
    ctx.start_task([dir, peer, ctx] { uiConfigureMonitorPerDirectory(dir, peer, ctx); });
  }
}

// The counterpart of the UI monitor for directories that need shell commands. `before` and `after`
// surround the copy of a local change, and `on_arrival` runs alone when the peer's copy has come
// in. It blocks until the stop word is set, so it belongs in a task.
void dirSyncAndRunCmdsMonitor(const std::string& dir, const std::string& peer,
                              const std::vector<std::string>& before,
                              const std::vector<std::string>& after,
                              const std::vector<std::string>& on_arrival, const WatchContext& ctx) {
  JournalInfo(fmt::format("syncing dir from {} to {}, cmds before sync is {},cmds after sync is {}",
                          dir, peer, ListText(before), ListText(after)));
  SerialCopies copies;
  WatchDirectory(dir, ctx, false, [&](const ChangeBatch& batch, RecursiveWatcher& watcher) {
    ChangeBatch::Kind kind = batch.kind();
    if (kind == ChangeBatch::Kind::kArrival) {
      if (batch.created_any()) Rewatch(watcher, dir);
      JournalInfo(fmt::format("dir[{}] changed by a copy from the peer, running {}", dir,
                              ListText(on_arrival)));
      // Its own kind, so a waiting copy of a local change is not replaced by these commands.
      copies.Request(ctx.start_task, [on_arrival] { runCmds(on_arrival); }, kArrivalAction);
      return;
    }
    for (const std::string& path : batch.created()) {
      JournalInfo(fmt::format("new create event, watch[{}] and syncing to {}", path, peer));
    }
    if (batch.created_any()) Rewatch(watcher, dir);
    if (kind != ChangeBatch::Kind::kLocal) return;
    JournalInfo(fmt::format("syncing dir from {} to {}", dir, peer));
    copies.Request(ctx.start_task,
                   [dir, peer, before, after] { syncDirAndRunCmds(dir, peer, before, false, after); },
                   kCopyAction);
  });
}

Status createDirIfNotExist(const std::string& dir) {
  if (sys().fs->Exists(dir)) return Ok();
  return sys().fs->MakeDirs(dir, 0755);
}

bool HoldsAnyVip(const std::vector<VipPlace>& vips, const VipHolderCheck& holds_vip) {
  for (const VipPlace& place : vips) {
    Result<bool> holder = holds_vip(place.iface, place.vip);
    // A check that fails counts as not holding that address, and the others are still tried; one
    // held VIP is enough.
    if (!holder) {
      JournalWarning(fmt::format("check vip {} on {}: {}", place.vip, place.iface, holder.error().message()));
      continue;
    }
    if (*holder) return true;
  }
  return false;
}

void uiProxyMonitor(const std::string& peer, const std::vector<VipPlace>& vips, const UiSyncPaths& paths,
                    const WatchContext& ctx, const VipHolderCheck& holds_vip) {
  // Made before anything else: the save command redirects into this directory, and its monitor
  // cannot watch a directory that is missing.
  Status made = createDirIfNotExist(paths.rules_dir);
  if (!made) {
    JournalWarning(fmt::format("create dir {} failed: {}", paths.rules_dir, made.error().message()));
  }
  // The proxy is reloaded and the rules saved on either node; the copy,
  // which deletes on the peer what this node lacks, goes from the VIP
  // holder only, as the UI directories' start-up copy does.
  if (HoldsAnyVip(vips, holds_vip)) {
    // Runs in the caller, before the monitors below exist, so it cannot race with a copy they
    // start. It passes update, so newer files on the peer are kept.
    syncDirAndRunCmds(paths.proxy_dir, peer, paths.proxy_cmds, true, {});
  } else {
    runCmds(paths.proxy_cmds);
    JournalInfo(fmt::format("proxy[{}] not copied at start-up: this node does not hold the vip", paths.proxy_dir));
  }
  // The paths are copied into the task, which goes on after this function returns.
  ctx.start_task([peer, paths, ctx] {
    dirSyncAndRunCmdsMonitor(paths.proxy_dir, peer, paths.proxy_cmds, {}, paths.proxy_arrival_cmds, ctx);
  });
  ctx.start_task([peer, paths, ctx] {
    // The rules are restored into the kernel in both cases, before a local change is copied and
    // after an arrival, so both nodes end up applying the same file.
    dirSyncAndRunCmdsMonitor(paths.rules_dir, peer, paths.rules_cmds, {}, paths.rules_cmds, ctx);
  });
}

}  // namespace nvx::hamon
