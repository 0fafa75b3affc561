// A node's HA status as its status script "pavra2-status" reports it: VIP
// ownership and reachability per address family, the database service,
// the management node and the replica threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nvx {

// One address family's part of the report.
struct HaFamilyStatus {
  bool OwnsVip = false;
  bool SelfReachable = false;
  bool PeerReachable = false;
  bool GwReachable = false;
  bool VipReachable = false;

  bool operator==(const HaFamilyStatus&) const = default;
};

// Replication delay when the report gives no number.
inline constexpr int64_t kUnknownDbSyncTime = 2147483647;

struct HaStatus {
  // The primary family's answers.
  bool OwnsVip = false;
  bool PeerReachable = false;
  bool GwReachable = false;
  bool VipReachable = false;
  // Present in dual stack only.
  std::optional<HaFamilyStatus> IPv4;
  std::optional<HaFamilyStatus> IPv6;
  // The database service's state ("active", "inactive", "failed", ...).
  std::string DbStatus;
  // "running", "stopped", "unknown"; empty without a management-node line.
  std::string MnStatus;
  // Seconds_Behind_Master.
  int64_t DbSyncTime = kUnknownDbSyncTime;
  bool SlaveIoRunning = false;
  bool SlaveSqlRunning = false;

  // Peer and VIP answer, both replica threads run and nothing is behind.
  bool Ok() const;

  bool operator==(const HaStatus&) const = default;
};

void to_json(nlohmann::ordered_json& j, const HaFamilyStatus& s);
void to_json(nlohmann::ordered_json& j, const HaStatus& s);

// The report's lines turned into a record, nothing else: no service query,
// no listeners. A Seconds_Behind_Master that is not a number leaves the
// delay unknown and writes a journal warning.
HaStatus ParseHaStatusReport(std::string_view report);

// ParseHaStatusReport, then DbStatus from "systemctl is-active mariadb" on
// this node, then the record offered to every status listener.
HaStatus ParseHaStatus(std::string_view report);

// The status script's longest run: its probes end within 5 seconds each
// (four pings and a connection per family, the database clients' connect
// time-out), so a dual-stack report with nothing answering stays well below.
inline constexpr std::chrono::milliseconds kHaStatusLimit = std::chrono::seconds(60);

// The local node's status: its status script run under sudo with
// TERM=dumb. Fails with "pavra2-status: CAUSE" when the script cannot run
// or runs longer than `limit` (a wedged database must not hold up the
// daemon's rounds); the script and what it started are then ended.
Result<HaStatus> GetHaStatus(std::chrono::milliseconds limit = kHaStatusLimit);

}  // namespace nvx
