// Subcommands whose flows are not in this build yet. Each entry goes away
// when its command is written.
#include "pavra2/handlers.h"

namespace nvx::pavra2 {
namespace {

Status NotYet(std::string_view name) { return Failf("{}: not implemented yet", name); }

}  // namespace

Status doUpgradeHa(GlobalOpt&, const std::vector<std::string>&) { return NotYet("upgrade-ha"); }

}  // namespace nvx::pavra2
