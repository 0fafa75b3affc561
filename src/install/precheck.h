// The checks install-ha and change-ip make before they change anything:
// the tool is not run from where it installs itself, the local management
// address, the same platform version on both nodes, and no healthy or
// newer pair overwritten.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "peer/ssh_client.h"
#include "rt/install_args.h"

namespace nvx {

// Fails with "ERROR: you are installing /usr/local/bin/pavra2 to
// /usr/local/bin/pavra2" when the running program is that file: the
// installation replaces it.
Status checkExecutable();

// Both paths exist and name the same file (device and inode).
bool isSameFile(const std::string& a, const std::string& b);

// Chooses (or, when given, verifies) masterIp among the addresses of Nic in
// the VIP's family; the family of that VIP, when present, gets it as its
// MasterIp too. "get IP address for NIC failed: CAUSE", "Interface NIC
// does not have IP address IP", "Too many IP address for NIC", "No valid
// IP found for NIC".
Status setMasterIpAddr(InstallArgs& args);

// The choice of setMasterIpAddr over a listed set of addresses, without a
// given masterIp: the one address, or of two the one that is not the VIP.
Result<std::string> chooseMasterIp(const std::vector<std::string>& addresses,
                                   const std::string& vip, const std::string& nic);

// The host of a connection's remote address ("host:port", "[v6]:port"),
// without brackets; a text without port is the host itself.
std::string getIpAddress(const std::string& remote_address);

// Both nodes run the same platform version: compared with "nimvex-ctl
// get_version -a" in the "tvr" deploy mode, otherwise from the database's
// schema version table.
Status checkNimvexVersion(const InstallArgs& args, SshClient& client);

// "nimvex-ctl get_configuration deploy_mode", trimmed. "cannot get master
// deploy mode: STDERR".
Result<std::string> getDeployMode();

// The newest schema version in the database of each node, read as root;
// "Nimvex version @ IP: VERSION" printed for each. "cannot get master
// nimvex version: ...", "cannot get slave nimvex version: ...", "Nimvex
// version mismatch".
Status defaulCheckNimvexVersion(const InstallArgs& args, SshClient& client);

// "nimvex-ctl get_version -a" on both nodes; "Nimvex-Tavrion version @ IP:
// VERSION" printed for each. "cannot get slave nimvex version: ...",
// "Nimvex version mismatch".
Status checkTvrVersion(const InstallArgs& args, SshClient& client);

// Refuses to install over an existing pair that is not healthy unless this
// node's replica is at least as new as the peer's (by the last "Replica
// completely" line of each node's service-check log). Skipped with force
// and where no pair is installed.
Status doPrecheck(const InstallArgs& args, SshClient& client);

struct TimeStamp {
  // "YYYY-MM-DD hh:mm:ss" as the line had it.
  std::string text;
  // That moment in UTC; the earliest time point when it does not parse.
  std::chrono::system_clock::time_point time;
};

// The date and time (second and third blank-separated fields) of a
// service-check log line. A line with fewer than three fields gives the
// fields it has after the first as text and the earliest time point.
TimeStamp parseTimeStamp(std::string_view line);

}  // namespace nvx
