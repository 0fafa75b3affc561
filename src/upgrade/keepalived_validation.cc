#include "upgrade/keepalived_validation.h"

#include <string>

#include "base/shell.h"
#include "rt/report_text.h"
#include "utils/command.h"

namespace nvx {

std::string keepalivedConfigValidationCommand(const std::string& baseline,
                                              const std::string& candidate) {
  // keepalived names the file, and the line, in what it says about it
  // ("(PATH: Line 32) Truncating auth_pass to 8 characters" on every
  // secure-mode file), and the candidate never sits where the live file
  // does and its check block may have grown: both outputs are compared with
  // the file's path and the line numbers made the same.
  return "baseline=" + ShellQuote(baseline) + "; candidate=" + ShellQuote(candidate) +
         "; "
         "normalized() { local text=${1//\"$2\"/KEEPALIVED_CONF}; "
         "printf '%s' \"$text\" | sed -E 's/Line [0-9]+\\)/Line N)/g'; }; "
         "baseline_out=$(keepalived -t -f \"$baseline\" 2>&1); baseline_rc=$?; "
         "candidate_out=$(keepalived -t -f \"$candidate\" 2>&1); candidate_rc=$?; "
         "if [ \"$candidate_rc\" -eq 0 ]; then exit 0; fi; "
         "if [ \"$candidate_rc\" -eq \"$baseline_rc\" ] && "
         "[ \"$(normalized \"$candidate_out\" \"$candidate\")\" = "
         "\"$(normalized \"$baseline_out\" \"$baseline\")\" ]; then exit 0; fi; "
         "printf '%s\\n' \"$candidate_out\" >&2; "
         "exit \"$candidate_rc\"";
}

Status validateLocalKeepalivedConfig(const std::string& baseline, const std::string& candidate) {
  Bash run;
  run.Script = keepalivedConfigValidationCommand(baseline, candidate);
  run.Sudo = true;
  run.PipeFail = true;
  Bash::Outcome outcome = run.RunWithReturn();
  if (!outcome.error) return Ok();
  return Fail(Error::Wrapf(*outcome.error, "keepalived config test failed (rc={}): {}: {}",
                           outcome.return_code, TrimBlanks(outcome.stderr_text),
                           *outcome.error));
}

}  // namespace nvx
