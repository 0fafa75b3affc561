// Running the installer's precheck ("bash INSTALLER -u --precheck") on this
// node and on the peer, each bounded in time, and classifying the outcome.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "peer/ssh_wrapper.h"
#include "upgrade/precheck_result.h"

namespace nvx {

// The last line of the peer's precheck output: this marker and the
// precheck's exit status.
inline constexpr char kPrecheckRcMarker[] = "__PAVRA2_RC__=";

// This node's precheck under sudo, killed when it runs longer than
// `limit`. The run's own error (it could not start) comes back as the
// error; a precheck ended by a signal (the limit included) has return code
// -1.
Result<PrecheckResult> RunPrecheck(std::chrono::seconds limit, const std::string& installer);

// The peer's command text, for the wrapper's sudo bash -c "...": under
// "timeout -k 10 Ns" where the peer has it, both outputs on standard
// output, then the marker with the precheck's exit status. The status
// reference is escaped for the peer's login shell, which expands the text
// inside double quotes first.
std::string BuildRemotePrecheckCommand(const std::string& installer, int seconds);

struct PrecheckRcMarker {
  int code = 0;
  // Without the marker: the text before it, trailing blanks and line ends
  // removed. Not found: the whole text.
  std::string output;
  bool found = false;
};
// Reads the last marker; a marker not followed by a decimal number is not
// one. A forced terminal's carriage return after the number is allowed.
PrecheckRcMarker parsePrecheckRcFromCombinedOutput(std::string_view output);

// The peer's precheck through the wrapper (sudo, no echo). A run that
// failed as a whole (no connection, ssh failing) is the error; output
// without the marker is a failed precheck with return code 1.
Result<PrecheckResult> RunRemotePrecheck(SshClientWrapper& peer, const std::string& installer,
                                         int seconds);

}  // namespace nvx
