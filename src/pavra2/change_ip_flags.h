// change-ip's options: the install options it shares with install-ha
// (-slave, -myip, -vip, -gateway, -nic, -db-root-pw, -timeout) and its own
// (-config and the two answers to a management address family switch).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "install/change_ip_args.h"
#include "install/change_ip_family.h"
#include "pavra2/command.h"

namespace nvx::pavra2 {

struct ChangeIpOptions {
  ChangeIpFlagValues values;  // the flag form's values
  std::string config;         // -config, empty without one
  int timeout = 600;          // -timeout: seconds for each replication wait
  FamilyChangeConsent consent;
};

// Parses the words after "change-ip". Help or a bad option prints the usage
// on opt.err and comes back as an exit request with status 1; a -timeout
// below 1 is refused ("unexpected timeout: N") before anything is done,
// since change-ip takes the pair down before its replication waits.
Result<ChangeIpOptions> ParseChangeIpFlags(const GlobalOpt& opt,
                                           const std::vector<std::string>& words);

}  // namespace nvx::pavra2
