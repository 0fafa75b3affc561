// Running one shell script on this node and on the peer at the same time,
// the way the installation prepares and switches both nodes together.
#pragma once

#include <string>

#include "base/error.h"
#include "peer/ssh_client.h"

namespace nvx {

// Runs `script` with bash through sudo here and on the peer (handed over
// single-quoted, so values quoted with ShellQuote inside it arrive as
// written), side by side, and waits for both. A local error wins: "local
// command: SCRIPT: ERROR", else "remote command: SCRIPT: ERROR".
Status RunOnBothNodes(SshClient& client, const std::string& script);

}  // namespace nvx
