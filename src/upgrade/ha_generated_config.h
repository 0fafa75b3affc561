// Bringing the service-check script and the "vrrp_script nimvex" block of
// keepalived.conf to the current generator's form on both nodes as one
// transaction: everything is staged, tested and backed up on every node
// before any live file changes; a failed install or reload puts every node
// back on its backup.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace nvx {

struct HaGeneratedAssets {
  // The whole service-check script.
  std::string ServiceCheck;
  // Given to the refresh: the new "vrrp_script nimvex" block alone. Given
  // to a node's Prepare: that node's whole new keepalived.conf.
  std::string KeepalivedConfig;
};

// One node of the pair as the refresh sees it.
class HaGeneratedConfigNode {
 public:
  virtual ~HaGeneratedConfigNode() = default;
  // Removes the staged files, the backups and the node's temporary
  // directory; failures are ignored.
  virtual void Cleanup() = 0;
  // Installs the staged files over the live ones.
  virtual Status Commit() = 0;
  // "local" or "peer".
  virtual std::string Name() const = 0;
  // Stages both files, tests them and backs up the live ones; touches no
  // live file.
  virtual Status Prepare(const HaGeneratedAssets& assets) = 0;
  virtual Result<std::string> ReadKeepalivedConfig() = 0;
  // Reloads keepalived when it runs.
  virtual Status Reload() = 0;
  // Installs the backups over the live files.
  virtual Status Rollback() = 0;
};

// Refreshes the nodes, each with the assets at the same position. Several
// failures come back joined, one per line.
Status RefreshHaGeneratedConfigs(const std::vector<HaGeneratedConfigNode*>& nodes,
                                 const std::vector<HaGeneratedAssets>& assets);

// Rollback (Reload) on every node in order, never stopping early; the
// failures joined.
Status rollbackNodes(const std::vector<HaGeneratedConfigNode*>& nodes);
Status reloadNodes(const std::vector<HaGeneratedConfigNode*>& nodes);

// The errors' messages one per line, the first kept as the cause. Absent
// for an empty list.
MaybeError JoinErrors(const std::vector<Error>& errors);

}  // namespace nvx
