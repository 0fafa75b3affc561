/*
 * Decides whether this node's data may replace the peer's, from binary log coordinates,
 * replication errors and the keepalived log. CheckDualWrite runs its checks in a fixed order and
 * the first one that settles the matter ends it, local queries coming before the peer is asked.
 * The result gathers coordinates on the way, and Decide adds the verdict and reason. SINGLE_WRITE
 * is reached only at the very end. IsLocalDataAuthoritative is a separate, simpler comparison of
 * both nodes' own binary logs.
 */
#include "dbsync/dual_write.h"

#include <fmt/format.h>

#include <cctype>

#include "base/paths.h"
#include "dbsync/binlog_position.h"
#include "rt/local_mysql.h"
#include "dbsync/vip_history.h"
#include "rt/mysql_status.h"
#include "rt/report_text.h"

namespace nvx {
namespace {

constexpr int kDuplicateKey = 1062;
constexpr int kRowNotFound = 1032;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: tolower is undefined for negative char values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Works on a copy of the result, so the coordinates stored so far go out with the verdict.
DualWriteCheckResult Decide(DualWriteCheckResult r, DualWriteVerdict verdict, std::string reason) {
  r.Verdict = verdict;
  r.Reason = std::move(reason);
  return r;
}

}  // namespace

const char* DualWriteVerdict::String() const {
  switch (v_) {
    case SINGLE_WRITE:
      return "SINGLE_WRITE";
    case DUAL_WRITE:
      return "DUAL_WRITE";
    default:
      return "INDETERMINATE";
  }
}

LogSlaveUpdates logSlaveUpdatesQueries(const std::string& user, const std::string& password) {
  // -s and -N leave out the table frame and the column name, so the output is the bare value, such
  // as "1" and a line end.
  Bash::Outcome run = RunLocalMysql(user, password, {"-s", "-N"}, "SELECT @@log_slave_updates");
  if (run.error) return {false, false};
  std::string_view value = TrimBlanks(run.stdout_text);
  return {value == "1" || EqualsIgnoringCase(value, "ON"), true};
}

DualWriteCheckResult CheckDualWrite(const std::string& peer, const std::string& user,
                                    const std::string& password) {
  DualWriteCheckResult r;
  const auto indeterminate = DualWriteVerdict::INDETERMINATE;

  LogSlaveUpdates lsu = logSlaveUpdatesQueries(user, password);
  if (!lsu.ok) {
    return Decide(r, indeterminate,
                  "cannot query @@log_slave_updates (mysql auth or client failure); blocking per "
                  "conservative policy");
  }
  // The peer's own writes and what it relays would share its binary log.
  if (lsu.on) {
    return Decide(r, indeterminate, "log_slave_updates is enabled, binlog position semantics invalid");
  }

  Result<MysqlSlaveStatus> slave = GetMysqlSlaveStatus();
  if (!slave) {
    return Decide(r, indeterminate, fmt::format("cannot get local slave status: {}", slave.error()));
  }
  // A read position of 0 counts as no history even when a file name is present, and gives the same
  // reason.
  if (slave->Master_Log_File.empty() || slave->Read_Master_Log_Pos == 0) {
    return Decide(r, indeterminate, "local slave has no replication history (Master_Log_File empty)");
  }
  r.LocalSlaveFile = slave->Master_Log_File;
  r.LocalSlavePos = slave->Read_Master_Log_Pos;
  // Checked before the peer is read: a conflict gives DUAL_WRITE even at equal positions or with
  // the peer out of reach, and the peer fields then stay empty.
  if (slave->Last_SQL_Errno == kDuplicateKey || slave->Last_SQL_Errno == kRowNotFound) {
    return Decide(r, DualWriteVerdict::DUAL_WRITE,
                  fmt::format("Last_SQL_Errno={} indicates data conflict", slave->Last_SQL_Errno));
  }

  Result<MysqlMasterStatus> master = GetPeerMysqlMasterStatus(peer);
  if (!master) {
    return Decide(r, indeterminate, fmt::format("cannot get peer master status: {}", master.error()));
  }
  if (master->File.empty()) return Decide(r, indeterminate, "peer master status File is empty");
  r.PeerMasterFile = master->File;
  r.PeerMasterPos = master->Position;

  int64_t peer_seq = extractBinlogSeq(r.PeerMasterFile);
  int64_t local_seq = extractBinlogSeq(r.LocalSlaveFile);
  // Must come before the comparisons: a local -1 would pass for an older file than the peer's 7
  // and give DUAL_WRITE.
  if (peer_seq == -1 || local_seq == -1) {
    return Decide(r, indeterminate,
                  fmt::format("cannot parse binlog sequence: peer={} local={}", r.PeerMasterFile,
                              r.LocalSlaveFile));
  }
  // The file number outranks the position: local 6:900 is behind peer 7:500 although 900 is more
  // than 500.
  if (local_seq < peer_seq || (local_seq == peer_seq && r.LocalSlavePos < r.PeerMasterPos)) {
    return Decide(r, DualWriteVerdict::DUAL_WRITE,
                  fmt::format("peer has independent writes: peer={}:{} > local_slave_read={}:{}",
                              r.PeerMasterFile, r.PeerMasterPos, r.LocalSlaveFile, r.LocalSlavePos));
  }
  // The peer is not ahead here, so this catches a local read past the peer's end, such as 8:4
  // against 7:500. Beyond this point file number and position are equal.
  if (local_seq > peer_seq || r.LocalSlavePos > r.PeerMasterPos) {
    return Decide(r, indeterminate,
                  fmt::format("peer position behind local slave read: peer={}:{} < local={}:{}",
                              r.PeerMasterFile, r.PeerMasterPos, r.LocalSlaveFile, r.LocalSlavePos));
  }

  // An unreadable log is no obstacle: the coordinates alone decide then.
  Result<bool> flapped = hasVipInstabilityInFile(paths::kKeepalivedStatusLog, std::chrono::hours(24));
  // Matching coordinates are not enough if the VIP flapped within the last 24 hours.
  if (flapped && *flapped) {
    return Decide(r, DualWriteVerdict::DUAL_WRITE, "keepalived logs show overlapping MASTER windows");
  }
  return Decide(r, DualWriteVerdict::SINGLE_WRITE,
                "all conditions passed: positions match, no overlap detected");
}

Authority IsLocalDataAuthoritative(SshClientWrapper* wrapper, const std::string& peer) {
  Result<MysqlMasterStatus> local = GetMysqlMasterStatus(wrapper, false);
  if (!local) return {false, fmt::format("cannot get local master status: {}", local.error())};
  Result<MysqlMasterStatus> remote = GetPeerMysqlMasterStatus(peer);
  if (!remote) return {false, fmt::format("cannot get peer master status: {}", remote.error())};

  int64_t mine = binlogOrdinal(local->File, local->Position);
  int64_t theirs = binlogOrdinal(remote->File, remote->Position);
  // Without this test two unreadable names would compare as -1 >= -1 and make the local data
  // authoritative.
  if (mine == -1 || theirs == -1) {
    return {false, fmt::format("cannot parse binlog position: local={}:{} peer={}:{}", local->File,
                               local->Position, remote->File, remote->Position)};
  }
  // A tie counts as yes, since neither log is then ahead.
  if (mine >= theirs) return {true, ""};
  return {false, fmt::format("local position {}:{} < peer {}:{}, local may have less data",
                             local->File, local->Position, remote->File, remote->Position)};
}

}  // namespace nvx
