// probe-precheck: this node's installer precheck alone, its outcome as the
// exit status (0 passed, 1 failed, 2 not supported by the installer).
#include <chrono>

#include "base/exit_request.h"
#include "pavra2/command_flags.h"
#include "pavra2/handlers.h"
#include "upgrade/precheck_run.h"

namespace nvx::pavra2 {

Status doProbePrecheck(GlobalOpt& opt, const std::vector<std::string>& args) {
  cli::FlagSet flags = NewCommandFlags(opt, "probe-precheck");
  int* timeout = flags.Int("timeout-sec", 600, "timeout for precheck probe command");
  if (Status parsed = flags.Parse(args); !parsed) return parsed;
  if (flags.NArg() != 1) return Failf("missing args for 'probe-precheck'");
  if (*timeout < 1) return Failf("unexpected timeout-sec: {}", *timeout);

  Result<PrecheckResult> result = RunPrecheck(std::chrono::seconds(*timeout), flags.Arg(0));
  if (!result) return Fail(result.error());
  *opt.out << result->Status << ": " << result->Reason << "\n" << std::flush;
  if (result->Status == kPrecheckSuccess) return Ok();
  return Fail(ExitRequest(result->Status == kUnsupportedPrecheck ? 2 : 1));
}

}  // namespace nvx::pavra2
