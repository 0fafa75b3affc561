/*
 * Wraps words in ANSI colour sequences, to print at once or to hand back as a string, and colours
 * what systemctl says about a service.
 */
#include "rt/colour.h"

#include <fmt/format.h>

#include "base/shell.h"
#include "peer/console.h"
#include "rt/report_text.h"
#include "utils/command.h"

namespace nvx {

std::string BoldOnBlack(Color color, std::string_view text) {
  return fmt::format("\x1b[1;40;{}m{}\x1b[0m", color, text);
}

void green(std::string_view text) { WriteStdout(BoldOnBlack(kGreen, text)); }
void red(std::string_view text) { WriteStdout(BoldOnBlack(kRed, text)); }
void yellow(std::string_view text) { WriteStdout(BoldOnBlack(kYellow, text)); }

std::string ColorServiceState(std::string_view state) {
  Color color = kYellow;
  if (state == "active") {
    color = kGreen;
  } else if (state == "failed" || state == "inactive") {
    color = kRed;
  }
  return fmt::format("\x1b[{}m{}\x1b[0m", color, state);
}

std::string GetServiceStatus(const std::string& name) {
  // The exit status is left unread, since is-active exits non-zero for a service that is not
  // active; "inactive" with status 3 must still give the red word.
  PipedOutput run = GetPipedOutputWithSudo("", true, "systemctl", {"is-active", ShellQuote(name)});
  return ColorServiceState(TrimBlanks(run.output));
}

}  // namespace nvx
