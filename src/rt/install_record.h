// The install record: a node's persisted HA configuration, the JSON file
// /etc/pavra2.conf. Each node holds its own; the peer's copy has node and
// peer addresses exchanged. Addresses are stored as bare literals (no
// brackets around IPv6 addresses, no blanks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nvx {

// One address family's section ("ipv4" or "ipv6").
struct HaAddressFamilyRecord {
  bool Enabled = false;     // enabled
  std::string VirtualIP;    // virtualIp
  std::string NodeIp;       // nodeIp
  std::string PeerIp;       // peerIp
  std::string Gateway;      // gateway, left out when empty
  std::string Cidr;         // cidr, left out when empty
  std::string Nic;          // nic, left out when empty

  friend bool operator==(const HaAddressFamilyRecord&, const HaAddressFamilyRecord&) = default;
};

struct InstallRecord {
  std::string NodeIp;    // nodeip: this node's address in the primary family
  std::string PeerIp;    // peerip: the peer's address in the primary family
  int PeerPort = 0;      // peerport: the peer's SSH port; 22 when a record lacks it
  std::string VirtualIP; // dbvip: the primary family's VIP
  std::string Nic;       // nic: the interface that carries the VIP
  std::string Gateway;   // gw: the primary family's gateway, may be empty
  std::string DataLink;  // datalink: the replication interface
  std::optional<HaAddressFamilyRecord> IPv4;  // ipv4, left out when absent
  std::optional<HaAddressFamilyRecord> IPv6;  // ipv6, left out when absent
  int Vrid = 0;          // vrid: VRRP router id of the primary instance
  std::string Cidr;      // dbnetwork, left out when empty
  std::string Repo;      // repo, left out when empty
  std::string ExecUser;  // execUser: the account used on both nodes
  int Version = 0;       // version: record format number, carried unchanged
  // Monitor daemon tuning values; empty means the daemon's default.
  std::string CheckInterval;        // checkInterval
  std::string CheckTimeout;         // checkTimeout
  std::string CheckRetries;         // checkRetries
  std::string BaseInterval;         // baseInterval
  std::string MaxInterval;          // maxInterval
  std::string FlushBinLogInterval;  // flushBinLogInterval

  // The VRRP priority read from keepalived.conf for a record without vrid;
  // 0 otherwise. Never stored.
  int GetInitialPriority() const { return priority_; }
  void SetInitialPriority(int priority) { priority_ = priority; }

  // Rewrites the addresses (top level and each family's VIP, node, peer and
  // gateway) in their stored form. Cidr and Nic are left alone.
  void NormalizeIPLiterals();

  // Normalises the addresses and replaces the file at `path` in one step
  // (through sudo) with the record's JSON, mode 0640.
  Status Persist(const std::string& path);

  // The record as written to the file (without a final line end).
  std::string ToJson() const;

  friend bool operator==(const InstallRecord&, const InstallRecord&) = default;

 private:
  int priority_ = 0;
};

// Decodes a record's JSON text: keys matched exactly (or, failing that,
// ignoring case), unknown keys ignored, null values skipped, a missing
// peerport left at 22. Addresses are not normalised here.
Result<InstallRecord> DecodeInstallRecord(std::string_view json);

// Reads the record at `path` with the process's own rights, normalises its
// addresses, and for a record without a router id (vrid below 1) takes the
// router id and priority from keepalived.conf. Read and decode errors come
// back unchanged.
Result<InstallRecord> GetInstallRecord(const std::string& path);

}  // namespace nvx
