// Whether the peer holds writes of its own, so that overwriting its
// databases with this node's would destroy data, and whether this node's
// data is at least as far along as the peer's. Both run on the VIP node;
// the peer is read through its database script. Whatever cannot be
// established blocks: INDETERMINATE stops a resynchronisation just as
// DUAL_WRITE does.
#pragma once

#include <cstdint>
#include <string>

#include "peer/ssh_wrapper.h"

namespace nvx {

class DualWriteVerdict {
 public:
  enum Value : int { SINGLE_WRITE = 0, DUAL_WRITE = 1, INDETERMINATE = 2 };
  constexpr DualWriteVerdict(int v = INDETERMINATE) : v_(v) {}
  constexpr operator int() const { return v_; }
  // The name; any value other than 0 and 1 reads INDETERMINATE.
  const char* String() const;

 private:
  int v_;
};

struct DualWriteCheckResult {
  DualWriteVerdict Verdict = DualWriteVerdict::INDETERMINATE;
  std::string Reason;
  // How far this node's slave has read the peer's binary log, and where
  // the peer's log stands; filled as far as the check got.
  std::string LocalSlaveFile;
  int64_t LocalSlavePos = 0;
  std::string PeerMasterFile;
  int64_t PeerMasterPos = 0;
};

struct LogSlaveUpdates {
  bool on = false;
  // The query ran and the client exited with 0.
  bool ok = false;
};

// SELECT @@log_slave_updates on this node as the given account: on for
// "1" or "ON" in any case, off for anything else.
LogSlaveUpdates logSlaveUpdatesQueries(const std::string& user, const std::string& password);

// The verdict for overwriting the peer at `peer` ("ip:port"), from the
// replication coordinates of both nodes and the keepalived state log of
// the last day. Never fails: every problem is a verdict with its reason.
DualWriteCheckResult CheckDualWrite(const std::string& peer, const std::string& user,
                                    const std::string& password);

struct Authority {
  bool yes = false;
  // Why not, for no.
  std::string reason;
};

// Whether this node's binary log is at or past the peer's (compared as
// ordinals across files).
Authority IsLocalDataAuthoritative(SshClientWrapper* wrapper, const std::string& peer);

}  // namespace nvx
