// The management-node watch: restart a management node that is gone, and
// on the VIP holder probe its API on a back-off schedule and demote the
// node after repeated failures when the peer's management node runs.
#include <fmt/format.h>

#include <algorithm>

#include "base/journal.h"
#include "base/system.h"
#include "cli/flag_set.h"
#include "hamon/housekeeping.h"
#include "hamon/mn_monitor.h"
#include "hamon/probes.h"
#include "metrics/exporter.h"
#include "rt/ha_status.h"
#include "utils/mn_interaction.h"
#include "utils/nimvex_ctl.h"

namespace nvx::hamon {
namespace {

// One minute longer than the 1200 s that restartMn passes to start_node as its own --timeout, so
// the command can give up and report by itself before RunLocal's limit cuts it off.
constexpr auto kStartNodeLimit = std::chrono::seconds(1260);
constexpr auto kStartUiLimit = std::chrono::seconds(300);
constexpr auto kSystemctlLimit = std::chrono::seconds(90);

// Strips white space at both ends only: "12\n34\n" becomes "12\n34", so several process ids stay
// on separate lines. The cast to unsigned char matters because isspace is undefined for negative
// char values.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  // For a string of nothing but white space, s is already empty here and i is 0, so the result is
  // the empty string that checkNimvexMn reads as "no process".
  return s.substr(i);
}

}  // namespace

// The time is kept as a nanosecond count in an atomic, because the main loop reads it while a
// check task may be storing a new one.
std::chrono::steady_clock::time_point MnMonitor::lastCheckTime() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(lastCheckNs_.load())));
}

void MnMonitor::setLastCheckTime(std::chrono::steady_clock::time_point t) {
  lastCheckNs_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// One round of the watch. With a process present it only decides whether a check is due and hands
// that to a task; with none it passes a series of guards, each of which can end the round, before
// it hands restartMn to a task. The slow work stays in the tasks, apart from the guards' own
// probes.
Status MnMonitor::checkNimvexMn(const SysInfo& info) {
  // The bracket keeps awk from finding itself: the pattern matches "appName=nimvex", but awk's own
  // command line reads "appName[=]nimvex". awk also exits 0 when nothing matches, so a missing
  // process shows as empty output and not as an error.
  ShellRun ps = RunShell("ps ax| awk '/appName[=]nimvex/{print $1}'");
  if (ps.error) {
    JournalInfo(fmt::format("check nimvex mn availability: {}", *ps.error));
    return Fail(*ps.error);
  }
  std::string pids = Trim(ps.out);
  if (!pids.empty()) {
    hasPending_.store(false);
    lastMnPid_ = pids;
    // The clamp keeps the shift inside int, where 1 << 31 would not fit. Failures 0, 1, 2 give
    // multipliers 1, 2, 4, so a base interval of 30 s becomes 30, 60 and 120 s.
    int failures = std::clamp(failureCount_.load(), 0, 30);
    int multiplier = 1 << failures;
    // Multiplied in 64 bits and only then cut to maxInterval: 30 times 2^30 is about 3.2e10, far
    // beyond an int.
    int64_t next = std::min<int64_t>(int64_t{d_.opts.baseInterval} * multiplier, d_.opts.maxInterval);
    std::chrono::seconds next_interval(next);
    // lastCheckTime moves only when a check succeeds, so after failures the growing interval is
    // still measured from the last success, not from the last attempt. The constructor sets it to
    // the current time, so a fresh monitor waits one base interval first.
    if (sys().clock->Steady() - lastCheckTime() >= next_interval) {
      d_.hooks.start_task([this, next_interval, multiplier] { checkNode(next_interval, multiplier); });
    }
    (void)checkPeerReplicationStatus(d_);
    return Ok();
  }

  // Clearing the remembered pid makes the alert appear once per disappearance instead of on every
  // round. A monitor that has never seen the process logs nothing here.
  if (!lastMnPid_.empty()) {
    JournalAlert(fmt::format("nimvex mn is down, last pid = {}", lastMnPid_));
    lastMnPid_.clear();
  }
  // Without this return each round would start another restart while one is under way, and a
  // fenced node would get back the management node that the fence has just stopped.
  if (hasPending_.load() || hasFencer_) return Ok();
  // A silent VIP ends the round with an error after a keepalived reload; the management node is
  // not started until a later round finds the VIP answering.
  if (MaybeError silent = RunLocal("ping", {"-c", "3", "-w", "5", d_.opts.vip}, std::chrono::seconds(10))) {
    JournalAlert("nimvex-server down, VIP unreachable!");
    (void)RunLocal("systemctl", {"reload", "keepalived"}, kSystemctlLimit);
    return Fail(*silent);
  }
  (void)checkPeerReplicationStatus(d_);
  // A replica that is behind holds the restart back only while the peer answers ping. With a
  // silent peer the restart goes ahead regardless.
  if (!checkReplicaStatus() && Ping(d_.opts.peer)) return Failf("waiting DB sychronization");
  if (Status url = checkDbUrl(d_.opts.DbUrlAddress()); !url) return url;
  (void)checkSingleRun(d_.opts.gw, d_.opts.dbPeerIp, info);
  // Set before the task is handed over, so the next round sees the restart as pending even if the
  // task has not begun to run.
  hasPending_.store(true);
  d_.hooks.start_task([this] { restartMn(); });
  return Ok();
}

// next_interval is used only for the log line; multiplier stretches the time-out of each probe.
// Failures are counted here, and enough of them in a row lead to the peer check and then the
// demotion.
void MnMonitor::checkNode(std::chrono::seconds next_interval, int multiplier) {
  // A check with long time-outs can outlast several rounds, and each of those may start a task.
  // Trying the lock drops the extra tasks instead of queueing them behind the slow one.
  std::unique_lock<std::mutex> lock(checkLock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    JournalInfo(
        "Failed to acquire lock. Another master node check is currently in progress. Skipping this "
        "operation.");
    return;
  }
  JournalInfo(fmt::format("Starting node check and potential demotion. Current failure count: {}",
                          failureCount_.load()));
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(sys().clock->Steady() - lastCheckTime());
  JournalInfo(fmt::format("time.Since(lastCheckTime): {}, Next Interval: {}\n",
                          cli::FormatDuration(since), cli::FormatDuration(next_interval)));
  std::string mn_status;
  Result<std::string> local = checkLocalNode(multiplier, &mn_status);
  if (!local) {
    int count = failureCount_.fetch_add(1) + 1;
    JournalWarning(fmt::format("Local node check failed: {}. Failure count: {}", local.error(), count));
  } else {
    JournalInfo("Local node check completed successfully");
    setLastCheckTime(sys().clock->Steady());
    failureCount_.store(0);
  }
  int count = failureCount_.load();
  // The test for 0 matters when checkRetries is 0: a successful check leaves count at 0, and 0 >=
  // 0 alone would send a healthy node on to demotion.
  if (count != 0 && count >= d_.opts.checkRetries) {
    JournalInfo(fmt::format("Check nimvex mn's failureCount exceeds {}, reset to 0", d_.opts.checkRetries));
    // Reset before the peer is asked, so a refused or failed demotion is not repeated at once:
    // with checkRetries 3, three more failed checks are needed before the next try.
    failureCount_.store(0);
    if (Status peer = checkPeerNode(mn_status); !peer) {
      JournalWarning(fmt::format("Skip demotion because failed to get peer node status, details: {}",
                                 peer.error()));
    } else if (Status demoted = demoteCurrentNode(); !demoted) {
      JournalWarning(fmt::format("Failed to demote, because: {}", demoted.error()));
    }
  }
}

// An error means a failed check and raises the count in checkNode; a value means success and
// resets it. mn_status is filled as soon as the local status has been read, so it is available for
// the peer check's message even when the probe fails.
Result<std::string> MnMonitor::checkLocalNode(int multiplier, std::string* mn_status) {
  Result<HaStatus> status = GetHaStatus();
  if (!status) {
    // Nothing known about the VIP or the management node: a failed check,
    // and the peer's "running" is still needed before any demotion.
    return Fail(Error::Wrapf(status.error(), "read local HA status: {}", status.error()));
  }
  *mn_status = status->MnStatus;
  // A node without the VIP has nothing to give up, so it passes without its API being probed.
  if (!status->OwnsVip) {
    JournalInfo("node does not own VIP, cannot proceed with demotion check");
    return status->MnStatus;
  }
  // grep exits 0 when it finds the process, so the absence of an error means a start is running.
  // This still returns an error, and so counts as a failure.
  if (!RunShell("ps -aux | grep '[s]tart_node' -q").error) {
    return Failf("node is currently starting up, demotion check postponed");
  }
  // The multiplier reaches 2^30 when -checkRetries lets the failure count
  // climb that far: the product is formed wide and cut to the longest wait.
  int timeout = static_cast<int>(std::min<int64_t>(int64_t{multiplier} * d_.opts.checkTimeout,
                                                   kMnResponseLongestSeconds));
  // checkRetries serves twice: as attempts within one check and as failed checks before demotion.
  // With 3, up to nine attempts go unanswered before the peer is asked.
  Status answer = checkMnResponse(d_.opts.checkRetries, timeout, d_.opts.checkInterval);
  if (!answer) {
    return Fail(Error::Wrapf(answer.error(), "failed to get local node response, because: {}",
                             answer.error()));
  }
  return status->MnStatus;
}

// The first answer ends the loop. The pause follows the last failed attempt too, and with zero
// attempts the result is a failure.
Status MnMonitor::checkMnResponse(int attempts, int timeout_seconds, int pause_seconds) {
  for (int i = 0; i < attempts; ++i) {
    if (d_.hooks.check_mn_response(timeout_seconds)) {
      JournalWarning("nimvex-server is ready, skip demote...");
      return Ok();
    }
    sys().clock->Sleep(std::chrono::seconds(pause_seconds));
  }
  return Failf("nimvex-server request timeout...");
}

// The guard before a demotion: an unreadable peer status or anything but "running" refuses it, so
// the VIP is not given up to a peer that cannot serve. local_status is only quoted in the message.
Status MnMonitor::checkPeerNode(const std::string& local_status) {
  Result<HaStatus> peer = getPeerNodeStatus(d_);
  if (!peer) {
    Error wrapped = Error::Wrapf(peer.error(), "get peer node status fail: {}", peer.error());
    return Fail(Error::Wrapf(wrapped, "get peer node status {} fail: {}", "", wrapped));
  }
  if (peer->MnStatus == "running") return Ok();
  return Failf("local node status: {}, peer node status: {} is abnormal, skip demote...",
               local_status, peer->MnStatus);
}

Status MnMonitor::demoteCurrentNode() {
  JournalWarning("nimvex-server unknown, demote current node as backup...");
  return demote();
}

// Shared by the failed-check, restart and disk-space paths, so that each successful demotion is
// counted in one place.
Status MnMonitor::demote() {
  Status s = Demote();
  if (s) metrics::DaemonMetrics().AddDemotion();
  return s;
}

// On the VIP holder the node is demoted before the start, since start_node may take up to 20
// minutes. A failed demotion is logged and the start goes ahead all the same.
void MnMonitor::restartMn() {
  hasPending_.store(true);
  Result<HaStatus> status = GetHaStatus();
  if (status && status->OwnsVip && checkDbPeerIp(d_.opts.peer)) {
    JournalWarning("nimvex-server down, demote current node as backup...");
    if (Status s = demote(); !s) JournalAlert(fmt::format("pavra2 demote failed: {}", s.error()));
  }
  JournalWarning("nimvex-server down, starting it ...");
  std::vector<std::string> args = {"start_node", "--timeout", "1200"};
  if (ShouldCheckStartNodeMysqlProcessList()) args.push_back("--mysql_process_list");
  if (MaybeError e = RunLocal(kNimvexCtl, args, kStartNodeLimit)) {
    JournalAlert(fmt::format("start nimvex failed: {}", *e));
  }
  (void)RunLocal(kNimvexCtl, {"start_ui"}, kStartUiLimit);
  // Reached whether or not the start worked, so a later round that still finds no process can try
  // again.
  hasPending_.store(false);
}

}  // namespace nvx::hamon
