/*
 * Turns the command's words into a trigger code and a peer flag, hands them to a runner and maps
 * the runner's result to output or an error. The runner is a parameter, so the command can be
 * exercised without the real pipeline.
 */
#include "pavra2/auto_dbsync_command.h"

#include <fmt/format.h>

#include "pavra2/command_flags.h"
#include "pavra2/handlers.h"

namespace nvx::pavra2 {

Status doAutoDbsyncWith(GlobalOpt& opt, const std::vector<std::string>& args,
                        const AutoDbsyncRunner& run) {
  cli::FlagSet flags = NewCommandFlags(opt, "auto-dbsync");
  int* trigger = flags.Int("errno", 0, "Triggering replication error code (1236 or 1594)");
  bool* peerTriggered = flags.Bool(
      "peer-triggered", false, "Triggered by peer node (validate errno against peer slave status)");
  if (Status parsed = flags.Parse(args); !parsed) return parsed;
  // The default of 0 fails this check as well, which makes --errno mandatory.
  if (*trigger != 1236 && *trigger != 1594) return Failf("--errno must be 1236 or 1594");

  AutoDbsyncResult result = run(*trigger, *peerTriggered);
  // Success alone decides: a run that skipped the sync but reports success ends with status 0.
  if (!result.Success) {
    return Failf("auto-dbsync {} blocked at {}: {}", result.DecisionId, result.Stage,
                 result.Message);
  }
  *opt.out << fmt::format("auto-dbsync {}: {}\n", result.DecisionId, result.Message);
  opt.out->flush();
  return Ok();
}

Status doAutoDbsync(GlobalOpt& opt, const std::vector<std::string>& args) {
  return doAutoDbsyncWith(opt, args, [](int trigger, bool peerTriggered) {
    return RunAutoDbsync(trigger, peerTriggered);
  });
}

}  // namespace nvx::pavra2
