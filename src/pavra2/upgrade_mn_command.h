// upgrade-mn's command frame: the log file, the options and the real
// seams of the flow (upgrade/upgrade_mn.h).
#pragma once

#include <string>
#include <vector>

#include "pavra2/command.h"
#include "upgrade/upgrade_mn.h"

namespace nvx::pavra2 {

UpgradeMnSeams RealUpgradeMnSeams();

// The command with the diagnostic log pointed at `log_path` for its whole
// run; a log file that cannot be opened ends it with status 1 before the
// options are read.
Status RunUpgradeMnCommand(GlobalOpt& opt, const std::vector<std::string>& args,
                           const std::string& log_path, const UpgradeMnSeams& seams);

}  // namespace nvx::pavra2
