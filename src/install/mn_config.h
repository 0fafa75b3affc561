// Telling the platform on both nodes about the pair: the management
// node's properties (VIP, database through the VIP, each node's own
// address, time servers) and the web UI's settings, through nimvex-ctl.
//
// The command texts built here are shell lines: every property (key=value)
// in them is quoted with ShellQuote, so an operator's value reaches
// nimvex-ctl as one literal word.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "peer/ssh_client.h"
#include "peer/ssh_wrapper.h"
#include "rt/install_args.h"

namespace nvx {

// The properties the same on both nodes: fixed tuning values, the VIP, the
// database URL through `db_vip`, the IPv6 VIP when given and one
// "chrony.serverIp.N=" per element of `time_server` split at "," (taken as
// they are).
std::vector<std::string> getNimvexConfigArgsWithVip6AndDbVip(const std::string& vip,
                                                             const std::string& vip6,
                                                             const std::string& db_vip,
                                                             const std::string& time_server);
// "nimvex-ctl configure" with those properties.
std::string getNimvexConfigWithVip6AndDbVip(const std::string& vip, const std::string& vip6,
                                            const std::string& db_vip,
                                            const std::string& time_server);

// The properties of one node (`local`: this node, else the peer): its
// address as the management node's and the console proxy's, and on a
// dual-stack pair its address in the other family too.
std::vector<std::string> getNimvexLocalConfigArgs(const InstallArgs& args, bool local);
std::string getNimvexLocalConfig(const InstallArgs& args, bool local);

// "nimvex-ctl configure" followed by the properties, each quoted.
std::string getNimvexConfigureCmd(const std::vector<std::string>& properties);

// Writes the cluster-wide properties on both nodes and, with a data link
// or on a dual-stack pair, each node's own; then the UI settings
// (doConfigNimvexUi over the same connection).
Status doConfigNimvexProp(const InstallArgs& args, SshClient& client);

// The UI settings of both nodes: own address, webhook host, database URL
// through the database VIP, and on a dual-stack pair listening on all
// addresses.
Status doConfigNimvexUi(const InstallArgs& args, SshClientWrapper& peer);

// nimvex-ctl's arguments (unquoted), starting with "config_ui".
std::vector<std::string> configUiArgs(const std::string& ui_address,
                                      const std::string& webhook_host, const std::string& db_vip,
                                      bool dual_stack);

struct WebhookHosts {
  std::string local;
  std::string peer;
};
// The VIP for both nodes with a "mini" UI or a platform version 2 or 3;
// otherwise each node's own address.
WebhookHosts getWebhookHost(const InstallArgs& args);

// change-ip's command for a node whose management address is still the old
// one: the new address as the node's, the console proxy's of its family,
// the other family's and the dual-stack addresses cleared.
std::string getMnServerConfig(const std::string& ip);

}  // namespace nvx
