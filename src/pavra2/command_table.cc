/*
 * Ties subcommand names to their handlers in one table, from which both the lookup and the main
 * usage text are served. A new subcommand therefore needs one entry here, and its position decides
 * where it appears in the usage text. The listed flag affects only that text: update-config and
 * version are left out of it but can still be looked up.
 */
#include <fmt/format.h>

#include "pavra2/command.h"
#include "pavra2/handlers.h"

namespace nvx::pavra2 {

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"install-ha", doInstallHA, "install two-node HA environment", true},
      {"stop-node", doStopNode, "stop nimvex service in HA environment", true},
      {"start-node", doStartNode, "start nimvex service in HA environment", true},
      {"upgrade-mn", doUpgradeMn, "upgrade the MN in HA environment", true},
      {"upgrade-ha", doUpgradeHa, "upgrade the HA suites", true},
      {"demote", doDemote, "demote current node as backup", true},
      {"status", doStatus, "show HA status", true},
      {"show-config", doShowConfig, "show HA configuration", true},
      {"sample-config", doGenerateSampleConfig,
       "generate sample configuration to setup HA environment", true},
      {"collect-log", doCollectLog, "collect HA related log files", true},
      {"db-status", doMysqlStatus, "show Mysql status", true},
      {"db-sync", doMysqlSync, "rewrite master database to slave", true},
      {"auto-dbsync", doAutoDbsync, "auto detect dual-write and dbsync if safe", true},
      {"probe-precheck", doProbePrecheck, "probe installer --precheck support and result", true},
      {"help", doHelp, "show this help message", true},
      {"change-ip", doChangeIp, "Modify the vip or the ip of the active and standby nodes", true},
      {"update-config", doUpdateConfig, "", false},
      {"version", doVersion, "", false},
  };
  return commands;
}

// Matches the whole name, case included, and gives nullptr for an unknown one. The pointer stays
// valid because the table is a static that is not changed after it is built.
const Command* FindCommand(std::string_view name) {
  for (const Command& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string MainUsage(std::string_view program) {
  std::string text = fmt::format(
      "usage:\n"
      "  {} [ global options ] command [ command options ]\n"
      "\n"
      "Global options:\n"
      " -h,--help           Display this message\n"
      "\n"
      "Commands:\n",
      program);
  for (const Command& c : Commands()) {
    // Names are padded to 16 columns, so "status" is followed by ten spaces. A name of 16
    // characters or more would run straight into its summary.
    if (c.listed) text += fmt::format(" {:<16}{}\n", c.name, c.summary);
  }
  return text;
}

}  // namespace nvx::pavra2
