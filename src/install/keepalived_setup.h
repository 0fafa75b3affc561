// Putting keepalived in service on both nodes: each node's configuration,
// notifier, service check and logrotate stanza written with their modes,
// the VIP brought up here with the health check switched off, then the
// real health check restored and the VIP checked from both nodes.
#pragma once

#include <string>

#include "base/error.h"
#include "peer/ssh_client.h"
#include "peer/ssh_wrapper.h"
#include "rt/install_args.h"

namespace nvx {

// This node, then the peer. With `install` this node gets priority 100 and
// the peer 99, so this node becomes VRRP master; without it this node keeps
// `priority` and the peer gets the other of 100 and 99.
Status doSetupKeepalived(const InstallArgs& args, bool install, SshClientWrapper& peer);

// Writes this node's files (scripts 0710, keepalived.conf 0600, logrotate
// 0644). With `install`: switches the health check off (the real file kept
// as keepalived.conf.old), restarts iptables when present, disables
// keepalived at boot, restarts it, waits for every family's VIP here, then
// puts the real file back. Always: restarts keepalived and pings the VIP.
Status doSetupLocalKeepalived(const InstallArgs& args, bool install);

// Writes the peer's files (scripts 0700, keepalived.conf 0600, logrotate
// 0644), restarts iptables there when present, disables keepalived at boot
// and restarts it. The scripts and keepalived.conf (which hold the HA admin
// and VRRP passwords) are readable by their owner only from the moment
// they exist.
Status doSetupPeerKeepalived(const InstallArgs& args, bool install, SshClientWrapper& peer);

// Waits up to about 30 seconds for the VIP to show on the interface.
Status doWaitLocalVip(const std::string& nic, const std::string& vip);

// The VIP answers pings from the peer and, over ten seconds, never shows
// on the peer's interface.
Status checkSlaveVirtualIp(const InstallArgs& args, SshClient& client);

}  // namespace nvx
