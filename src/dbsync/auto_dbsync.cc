// The start of every run and the path of a node without the VIP: local
// repairs, then the case handed to the VIP node.
#include "dbsync/auto_dbsync.h"

#include <fmt/format.h>

#include <chrono>

#include "base/paths.h"
#include "base/system.h"
#include "dbsync/auto_dbsync_log.h"

namespace nvx {
namespace {

// Builds the result for a run that stops at the given stage; the last field is left empty.
AutoDbsyncResult Ended(const std::string& id, const char* at, bool success, std::string message) {
  return AutoDbsyncResult{id, at, success, std::move(message), ""};
}

}  // namespace

// Joins the trigger and the clock's whole seconds, so trigger 1236 at second 1000 gives
// "auto-1236-1000".
std::string NewDecisionId(int trigger) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    sys().clock->Now().time_since_epoch())
                    .count();
  return fmt::format("auto-{}-{}", trigger, now);
}

AutoDbsyncResult RunAutoDbsync(int trigger, bool peerTriggered) {
  return RunAutoDbsync(trigger, peerTriggered, RealAutoDbsyncOps());
}

// The id made here is passed down, and the functions below open their own log with the same path
// and id, which keeps the entries of one run together.
AutoDbsyncResult RunAutoDbsync(int trigger, bool peerTriggered, const AutoDbsyncOps& ops) {
  std::string id = NewDecisionId(trigger);
  DecisionLog log(ops.logPath, id);
  log.Log(stage::kStart,
          fmt::format("triggered by errno {}, peerTriggered={}", trigger, peerTriggered));

  Result<HaStatus> ha = ops.haStatus();
  // Without the status neither path can be chosen, so the run ends before any repair or
  // forwarding.
  if (!ha) {
    std::string message = fmt::format("cannot get HA status: {}", ha.error());
    log.Log(stage::kStage0, "BLOCKED: " + message);
    return Ended(id, stage::kStage0, false, message);
  }
  if (ha->OwnsVip) return runVipPipeline(id, trigger, peerTriggered, ops);
  return runNonVipPath(id, trigger, peerTriggered, ops);
}

// Tries the local repair that fits the trigger and returns at the first success. Failing to get
// credentials, node facts or the install record does not end the run here: control falls through
// to forwarding, as it does for triggers other than 1236 and 1594.
AutoDbsyncResult runNonVipPath(const std::string& id, int trigger, bool peerTriggered,
                               const AutoDbsyncOps& ops) {
  DecisionLog log(ops.logPath, id);
  if (peerTriggered) {
    // The VIP node forwarded this run here, so neither node holds the VIP:
    // forwarding back would bounce between the two for ever.
    std::string message =
        "peer-triggered but this node is also not VIP holder, aborting to prevent forwarding loop";
    log.Log(stage::kStage0, "BLOCKED: " + message);
    return Ended(id, stage::kStage0, false, message);
  }

  if (Result<MysqlCredentials> db = ops.credentials()) {
    // Registered before any repair starts, so the log knows the password ahead of the entries that
    // follow.
    log.AddSecret(db->password);
    if (trigger == 1236) {
      Result<NodeInfo> facts = ops.nodeInfo();
      // The record is read only once the facts are there. The default result is a filler, and its
      // state does not matter because the test below checks the facts first.
      Result<InstallRecord> record = facts ? ops.installRecord() : Result<InstallRecord>();
      if (facts && record) {
        if (ops.repair1236(*db, AutoSyncPeerAddress(*facts, *record))) {
          log.Log(stage::kLocalRepair, "1236 repaired locally on non-VIP node via coordinate reset");
          return Ended(id, stage::kLocalRepair, true, "1236 coordinate repaired locally (non-VIP)");
        }
        log.Log(stage::kLocalRepair, "1236 local repair not applicable, proceeding to forward");
      }
    } else if (trigger == 1594) {
      if (ops.repair1594(*db)) {
        log.Log(stage::kLocalRepair, "1594 repaired locally on non-VIP node via reset slave");
        return Ended(id, stage::kLocalRepair, true, "1594 repaired locally (non-VIP)");
      }
      log.Log(stage::kLocalRepair, "1594 local repair failed, proceeding to forward");
    }
  }

  log.Log(stage::kStage0, "not VIP holder, forwarding to VIP node via SSH");
  return forwardToVipNode(id, trigger, ops);
}

// Gathers what the connection needs, then runs the tool on the other node and waits for its
// outcome. The facts and the record must both be at hand before the client can be made, and a
// failure at any step ends the run unsuccessfully at the forward stage.
AutoDbsyncResult forwardToVipNode(const std::string& id, int trigger, const AutoDbsyncOps& ops) {
  DecisionLog log(ops.logPath, id);
  Result<NodeInfo> facts = ops.nodeInfo();
  if (!facts) {
    return Ended(id, stage::kForward, false,
                 fmt::format("cannot get node info: {}", facts.error()));
  }
  Result<InstallRecord> record = ops.installRecord();
  if (!record) {
    return Ended(id, stage::kForward, false,
                 fmt::format("cannot get install record: {}", record.error()));
  }
  Result<SshClientPtr> client = ops.sshClient(*facts, *record);
  if (!client) {
    std::string message = fmt::format("cannot SSH to peer(VIP): {}", client.error());
    log.Log(stage::kForward, message);
    return Ended(id, stage::kForward, false, message);
  }
  // The last word marks the run as forwarded; a run with peerTriggered set stops in runNonVipPath
  // instead of being sent back. For trigger 1594 the arguments read "auto-dbsync --errno 1594
  // --peer-triggered".
  std::string command =
      fmt::format("{} auto-dbsync --errno {} --peer-triggered", paths::kInstalledTool, trigger);
  log.Log(stage::kForward, "executing on VIP node: " + command);
  // The outcome is kept while the connection is closed, so closing happens on success and failure
  // alike. The result of closing is dropped on purpose: only the remote command decides how the
  // run ends.
  Status ran = ops.runRemote(**client, command);
  (void)(*client)->Close();
  if (!ran) {
    log.Log(stage::kForward, fmt::format("remote execution failed: {}", ran.error()));
    return Ended(id, stage::kForward, false,
                 fmt::format("forward to VIP failed: {}", ran.error()));
  }
  log.Log(stage::kForward, "remote auto-dbsync completed successfully");
  return Ended(id, stage::kForward, true, "forwarded to VIP node and completed");
}

// Asks for the status anew on each call, because the VIP can move after the run has chosen its
// path. A status that cannot be read fails just like a lost VIP, so a caller may go on only after
// success.
Status checkVipOrAbort(const std::string& /*id*/, const AutoDbsyncOps& ops) {
  Result<HaStatus> ha = ops.haStatus();
  if (!ha) return Failf("cannot get HA status: {}", ha.error());
  if (!ha->OwnsVip) return Failf("VIP drifted away, aborting");
  return Ok();
}

}  // namespace nvx
