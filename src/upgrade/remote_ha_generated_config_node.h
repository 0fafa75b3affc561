// The peer, acting through the SSH connection.
#pragma once

#include <string>

#include "peer/ssh_wrapper.h"
#include "upgrade/ha_generated_config.h"
#include "upgrade/ha_generated_config_paths.h"

namespace nvx {

// Keeps no progress of its own: what one step leaves for the next lies in files on the peer, so
// the caller has to keep the order of the steps.
class RemoteHaGeneratedConfigNode : public HaGeneratedConfigNode {
 public:
  RemoteHaGeneratedConfigNode(SshClientWrapper& wrapper, haGeneratedConfigPaths paths)
      : wrapper_(wrapper), paths_(std::move(paths)) {}

  void Cleanup() override;
  Status Commit() override;
  std::string Name() const override { return "peer"; }
  Status Prepare(const HaGeneratedAssets& assets) override;
  Result<std::string> ReadKeepalivedConfig() override;
  Status Reload() override;
  Status Rollback() override;

  const haGeneratedConfigPaths& paths() const { return paths_; }

 private:
  // Not owned; the wrapper must outlive this node.
  SshClientWrapper& wrapper_;
  haGeneratedConfigPaths paths_;
};

}  // namespace nvx
