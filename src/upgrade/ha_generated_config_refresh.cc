/*
 * Generates the wanted script and vrrp_script block for both nodes and starts the refresh with
 * them. buildDesiredHaGeneratedAssets runs once for each node with the two addresses swapped, and
 * doRefreshHaGeneratedConfigs then creates the temporary directories and nodes and hands
 * everything to RefreshHaGeneratedConfigs.
 */
#include "upgrade/ha_generated_config_refresh.h"

#include "scripts/keepalived_all_conf.h"
#include "upgrade/ha_generated_config_paths.h"
#include "upgrade/local_ha_generated_config_node.h"
#include "upgrade/remote_ha_generated_config_node.h"

namespace nvx {

// this_ip is the address of the node the assets are for, other_ip that of its partner.
Result<HaGeneratedAssets> buildDesiredHaGeneratedAssets(const InstallArgs& args,
                                                        const std::string& this_ip,
                                                        const std::string& other_ip) {
  HaGeneratedAssets assets;
  Result<std::string> check =
      NewServiceCheckCtx(ServiceCheckLogPath(args.VirtualIP), args.admUser).BuildConf();
  if (!check) {
    return Fail(Error::Wrapf(check.error(), "generate service-check: {}", check.error()));
  }
  assets.ServiceCheck = std::move(*check);

  KeepalivedAllConf all =
      NewAllConf(args.VirtualIP, this_ip, args.Nic, args.Gateway, args.vrid, other_ip,
                 args.priority, args.vrrpAuthPass, args.secureMode, args.admUser);
  // Only the block is built, because the refresh splices it into each node's existing file.
  Result<std::string> block = all.kc().BuildVrrpScript();
  if (!block) {
    return Fail(Error::Wrapf(block.error(), "generate vrrp_script {}: {}", kVrrpInstanceName,
                             block.error()));
  }
  assets.KeepalivedConfig = std::move(*block);
  return assets;
}

Status doRefreshHaGeneratedConfigs(const InstallArgs& args, SshClientWrapper& peer) {
  // Both sets are generated before any directory exists, so a failure here leaves nothing to
  // remove.
  Result<HaGeneratedAssets> local_assets =
      buildDesiredHaGeneratedAssets(args, args.masterIp, args.slaveIp);
  if (!local_assets) return Fail(local_assets.error());
  Result<HaGeneratedAssets> peer_assets =
      buildDesiredHaGeneratedAssets(args, args.slaveIp, args.masterIp);
  if (!peer_assets) return Fail(peer_assets.error());

  Result<haGeneratedConfigPaths> peer_paths = newRemoteHaGeneratedConfigPaths(peer);
  if (!peer_paths) return Fail(peer_paths.error());
  RemoteHaGeneratedConfigNode peer_node(peer, std::move(*peer_paths));
  Result<haGeneratedConfigPaths> local_paths = newLocalHaGeneratedConfigPaths();
  if (!local_paths) {
    // The refresh cleans up its nodes only once it has been called, so the peer's directory must
    // be removed by hand on this path.
    peer_node.Cleanup();
    return Fail(local_paths.error());
  }
  LocalHaGeneratedConfigNode local_node(std::move(*local_paths));

  // Nodes and assets must be listed in the same order. With the peer first, it is also prepared,
  // committed and reloaded before this node.
  return RefreshHaGeneratedConfigs({&peer_node, &local_node}, {*peer_assets, *local_assets});
}

}  // namespace nvx
