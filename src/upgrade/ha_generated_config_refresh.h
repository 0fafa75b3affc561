// The refresh of the generated service check and check block as upgrade-ha
// runs it: the desired files of both nodes from the install arguments, the
// peer node over the SSH connection and this node, peer first.
#pragma once

#include <string>

#include "base/error.h"
#include "peer/ssh_wrapper.h"
#include "rt/install_args.h"
#include "upgrade/ha_generated_config.h"

namespace nvx {

// The service-check script and the "vrrp_script nimvex" block of the node
// whose address is `this_ip`, its peer being `other_ip`, exactly as an
// installation writes them.
Result<HaGeneratedAssets> buildDesiredHaGeneratedAssets(const InstallArgs& args,
                                                        const std::string& this_ip,
                                                        const std::string& other_ip);

Status doRefreshHaGeneratedConfigs(const InstallArgs& args, SshClientWrapper& peer);

}  // namespace nvx
