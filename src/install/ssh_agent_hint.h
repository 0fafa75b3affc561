// The hint install-ha and change-ip give when the login to the peer could
// not list the SSH agent's keys.
#pragma once

#include <ostream>

#include "base/error.h"

namespace nvx {

// Writes the hint to `err` when `error` is that failure; nothing otherwise.
void PrintSshAgentHint(const Error& error, std::ostream& err);

}  // namespace nvx
