// Subcommands whose flows are not in this build yet. Each entry goes away
// when its command is written.
#include "pavra2/handlers.h"

namespace nvx::pavra2 {
namespace {

Status NotYet(std::string_view name) { return Failf("{}: not implemented yet", name); }

}  // namespace

Status doUpgradeMn(GlobalOpt&, const std::vector<std::string>&) { return NotYet("upgrade-mn"); }
Status doUpgradeHa(GlobalOpt&, const std::vector<std::string>&) { return NotYet("upgrade-ha"); }
Status doProbePrecheck(GlobalOpt&, const std::vector<std::string>&) {
  return NotYet("probe-precheck");
}

}  // namespace nvx::pavra2
