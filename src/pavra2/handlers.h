// The subcommand handlers, one per entry of the command table.
#pragma once

#include "pavra2/command.h"

namespace nvx::pavra2 {

// The handlers share one signature: global options, including the output streams, and the words of
// the command, which a handler parses for itself. A failure is returned as the Status.
Status doInstallHA(GlobalOpt& opt, const std::vector<std::string>& args);
Status doStopNode(GlobalOpt& opt, const std::vector<std::string>& args);
Status doStartNode(GlobalOpt& opt, const std::vector<std::string>& args);
Status doUpgradeMn(GlobalOpt& opt, const std::vector<std::string>& args);
Status doUpgradeHa(GlobalOpt& opt, const std::vector<std::string>& args);
// Ignores both arguments and takes no flags.
Status doDemote(GlobalOpt& opt, const std::vector<std::string>& args);
Status doStatus(GlobalOpt& opt, const std::vector<std::string>& args);
Status doShowConfig(GlobalOpt& opt, const std::vector<std::string>& args);
Status doGenerateSampleConfig(GlobalOpt& opt, const std::vector<std::string>& args);
Status doCollectLog(GlobalOpt& opt, const std::vector<std::string>& args);
Status doMysqlStatus(GlobalOpt& opt, const std::vector<std::string>& args);
// Serves the db-sync command, which replaces the peer's database with this node's.
Status doMysqlSync(GlobalOpt& opt, const std::vector<std::string>& args);
Status doAutoDbsync(GlobalOpt& opt, const std::vector<std::string>& args);
// Declared here like the rest so that a handler can be named without including its source; a
// changed signature must be changed here too.
Status doProbePrecheck(GlobalOpt& opt, const std::vector<std::string>& args);
Status doHelp(GlobalOpt& opt, const std::vector<std::string>& args);
Status doChangeIp(GlobalOpt& opt, const std::vector<std::string>& args);
Status doUpdateConfig(GlobalOpt& opt, const std::vector<std::string>& args);
Status doVersion(GlobalOpt& opt, const std::vector<std::string>& args);

}  // namespace nvx::pavra2
