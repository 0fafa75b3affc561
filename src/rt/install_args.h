// The working record of install-ha, change-ip, upgrade-ha, upgrade-mn and
// db-status: what the operator asked for, what an earlier install saved and
// what the tool generates itself. Building and checking it is done by the
// installation flow (src/install); the small questions every user of the
// record asks about its address families are answered here.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "rt/basic_credential.h"

namespace nvx {

// One address family of the pair. A family that is present is enabled.
struct HaAddressFamily {
  bool Enabled = false;
  std::string VirtualIP;
  std::string MasterIp;  // this node's address
  std::string PeerIp;    // the peer's address
  std::string Gateway;   // may be empty
  std::string Cidr;      // may be empty until computed
  std::string Nic;       // interface
};

struct InstallArgs {
  std::string Slave;       // the peer's login, "user[:pass]@host[:port]"
  std::string DbRootPass;  // database root password
  std::string VirtualIP;   // VIP of the primary family
  std::string Gateway;     // gateway of the primary family, may be empty
  std::string DataLink;    // replication interface, may be empty
  std::optional<HaAddressFamily> IPv4;  // absent when IPv4 is not used
  std::optional<HaAddressFamily> IPv6;  // absent when IPv6 is not used
  std::string Nic;         // interface that carries the VIP
  std::optional<BasicCredential> repUser;  // replication account
  BasicCredential admUser;                 // HA admin account
  std::string slaveIp;     // the peer's address in the primary family
  int slavePort = 22;      // the peer's SSH port
  std::string masterIp;    // this node's address in the primary family
  std::string dbPeerIp;    // the peer's address on the replication link
  std::string dbThisIp;    // this node's address on the replication link
  std::string cidr;        // network of the primary family
  std::string timeServer;  // time servers, separated by ","
  int syncTimeout = 600;   // seconds for each replication wait
  std::string dbBackupDst; // backup of the peer's databases before install
  bool assumeYes = false;
  bool force = false;
  std::string Repo = "nimvex-local";
  std::string pkgManager;        // "yum" or "apt"
  std::string mysqlConfigFile;   // path of my.cnf
  std::string iptablesRuleFile;  // saved IPv4 firewall rules
  int vrid = 0;                  // the secondary instance uses vrid + 1
  std::string vrrpAuthPass;
  bool secureMode = false;
  int priority = 0;              // 100 or 99
  std::string execUser;          // the account used on both nodes
  // Monitor daemon tuning values; empty means the daemon's default.
  std::string checkInterval;
  std::string checkTimeout;
  std::string checkRetries;
  std::string baseInterval;
  std::string maxInterval;
  std::string flushBinLogInterval;
  std::string primaryFamily;     // "IPv4" or "IPv6"
};

// The IPv6 test: the text, with surrounding square brackets removed, is an
// IP address that is neither IPv4 nor IPv4-mapped.
bool isIPv6Address(const std::string& text);

// "IPv4" or "IPv6"; "invalid IP address: TEXT" for anything else.
Result<std::string> addressFamilyName(const std::string& text);

// An IPv6 address in square brackets, as a JDBC URL or a host-and-port text
// needs it; IPv4 addresses and host names unchanged.
std::string formatJdbcHost(const std::string& host);

// Whether the JDBC URL reaches the database through the VIP.
bool dbUrlUsesVip(const std::string& url, const std::string& vip);

// The family named by primaryFamily when present, else the only present
// family (IPv4 first), else none.
std::optional<HaAddressFamily> selectPrimaryFamily(const InstallArgs& args);

// Without a data link the databases replicate over the nodes' own
// addresses: an empty dbThisIp or dbPeerIp becomes the primary family's
// MasterIp or PeerIp (else masterIp or slaveIp).
void defaultDatabaseAddresses(InstallArgs& args);

// The other family of a dual-stack pair: the IPv4 family when the primary
// VIP is IPv6, the IPv6 family otherwise; none unless both are present.
std::optional<HaAddressFamily> secondaryFamily(const InstallArgs& args);

// The secondary family's VIP when it is an IPv6 address, else empty.
std::string secondaryIPv6VirtualIP(const InstallArgs& args);

// The address the management node's database URL uses: the IPv4 family's
// VIP when that family is present, else the IPv6 family's, else VirtualIP.
std::string DbVipAddress(const InstallArgs& args);

}  // namespace nvx
