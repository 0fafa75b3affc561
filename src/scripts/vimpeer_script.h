// "vimpeer": opens a file of the other node in vim over SCP.
#pragma once

#include <string>

#include "base/error.h"

namespace nvx {

inline constexpr char kVimpeerPath[] = "/usr/bin/vimpeer";

// The script for a node whose other node is `peer_ip`, logged into as
// `exec_user`.
Result<std::string> BuildVimpeerScript(const std::string& exec_user, const std::string& peer_ip);

}  // namespace nvx
