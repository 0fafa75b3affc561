// upgrade-ha: its options, then the upgrade of the pair's HA suite from
// this copy of the tool.
#include "pavra2/command_flags.h"
#include "pavra2/handlers.h"
#include "upgrade/upgrade_ha.h"

namespace nvx::pavra2 {

Status doUpgradeHa(GlobalOpt& opt, const std::vector<std::string>& words) {
  cli::FlagSet flags = NewCommandFlags(opt, "upgrade-ha");
  std::string* peer_pass = flags.String("peerpass", "", "SSH password for peer node (optional)");
  bool* gencfg = flags.Bool("gencfg", false, "Re-generate database config");
  // Accepted for old scripts; the refresh keeps the installed keepalived
  // security settings whatever it says.
  (void)flags.Bool("securemode", false,
                   "Deprecated; existing Keepalived security configuration is preserved");
  std::string* datalink = flags.String("datalink", "", "Datalink device name (optional)");
  std::string* dbpass = flags.String("dbpass", "", "Database root password (optional).");
  if (Status parsed = flags.Parse(words); !parsed) return parsed;

  UpgradeHaOptions options;
  options.peerPass = *peer_pass;
  options.genCfg = *gencfg;
  options.dataLink = *datalink;
  options.dbPass = *dbpass;
  return nvx::doUpgradeHa(options, RealUpgradeHaSeams(), *opt.tasks);
}

}  // namespace nvx::pavra2
