// The JSON description of a pair that install-ha and change-ip take with
// -config (and that sample-config prints), and its mapping onto
// InstallArgs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rt/install_args.h"

namespace nvx {

// One address family's section, "ipv4" or "ipv6". Keys in this order:
// "enabled", "gateway", "virtualIp", "myIp", "peerIp", "cidr",
// "interface" (left out when empty; setting it is an error).
struct VisibleHaAddressFamily {
  bool Enabled = false;
  std::string Gateway;
  std::string VirtualIP;
  std::string MyIp;
  std::string PeerIp;
  std::string Cidr;
  std::string Interface;

  friend bool operator==(const VisibleHaAddressFamily&, const VisibleHaAddressFamily&) = default;
};

// "dbReplication": its "datalink" replaces the top-level one.
struct VisibleDBReplication {
  std::string DataLink;  // datalink

  friend bool operator==(const VisibleDBReplication&, const VisibleDBReplication&) = default;
};

// The whole object. Keys in this order when written; peerSyncIp and
// peerSshHost are left out when empty, ipv4, ipv6 and dbReplication when
// absent.
struct VisibleInstallArgs {
  std::string Gateway;      // gateway
  std::string DataLink;     // datalink
  std::string VirtualIP;    // virtualIp
  std::string MyIp;         // myIp
  std::string PeerIp;       // peerIp
  std::string PeerSyncIp;   // peerSyncIp: accepted and not used
  std::string PeerSshHost;  // peerSshHost
  std::string PeerSshUser;  // peerSshUser
  std::string PeerSshPass;  // peerSshPass
  int PeerSshPort = 0;      // peerSshPort: 0 means 22
  std::string DbRootPass;   // dbRootPass
  std::string Interface;    // interface
  std::string TimeServer;   // timeServer
  std::optional<VisibleHaAddressFamily> IPv4;           // ipv4
  std::optional<VisibleHaAddressFamily> IPv6;           // ipv6
  std::optional<VisibleDBReplication> DBReplication;    // dbReplication

  friend bool operator==(const VisibleInstallArgs&, const VisibleInstallArgs&) = default;
};

// change-ip's decode: one JSON object into `target`. Keys are matched
// exactly or, failing that, ignoring case; an unknown key fails with
// `json: unknown field "KEY"`. After the object only blanks may follow: a
// second JSON value fails with "multiple JSON values are not supported",
// anything else that is not JSON with the parser's message. Null values
// leave the target's field alone (a null section makes it absent).
Status decodeVisibleInstallArgs(std::string_view bytes, VisibleInstallArgs& target);

// install-ha's decode: the same, except that unknown keys are ignored and
// the input must be exactly one JSON value (a trailing second object is
// malformed input). The caller wraps the error as "parse FILE: ERROR".
Status decodeVisibleInstallArgsLenient(std::string_view bytes, VisibleInstallArgs& target);

// The object as JSON indented by two blanks, without a final line end.
std::string encodeVisibleInstallArgs(const VisibleInstallArgs& args);

// For a section that is present and enabled: "interface must be set when
// SECTION is enabled" when the top-level interface is empty, and
// "SECTION.interface is not supported; configure top-level interface only"
// when the section names its own (even the same one).
Status validateVisibleFamilyInterface(const std::string& section,
                                      const std::optional<VisibleHaAddressFamily>& family,
                                      const std::string& top_interface);

// The peer's login as the JSON form describes it: "USER:PASS@ADDRESS" with
// the host and port in SSH address form (an IPv6 host in brackets).
std::string getSshInfo(const std::string& user, const std::string& pass, const std::string& host,
                       int port);

// The host a login reaches when the JSON form names none: the IPv4
// family's peer address when that family is present, else the IPv6
// family's, else empty.
std::string defaultPeerSshHost(const InstallArgs& args);

// Fills `target` from the decoded object:
// top-level values, the families (disabled sections dropped; without any
// section a single family from "virtualIp" when that is set) and Slave as
// "user:pass@host:port". Fields the object does not speak of are left as
// they were (change-ip applies a -config on top of the recovered values).
Status buildInstallArgs(const VisibleInstallArgs& in, InstallArgs& target);

}  // namespace nvx
