// The node the tool runs on, acting by commands under sudo.
#pragma once

#include <string>

#include "upgrade/ha_generated_config.h"
#include "upgrade/ha_generated_config_paths.h"

namespace nvx {

// Keeps no record of how far a refresh has come; the state lies in the files themselves. The
// caller must therefore keep the order: a successful Prepare before Commit or Rollback, and
// Cleanup at the end.
class LocalHaGeneratedConfigNode : public HaGeneratedConfigNode {
 public:
  explicit LocalHaGeneratedConfigNode(haGeneratedConfigPaths paths) : paths_(std::move(paths)) {}

  void Cleanup() override;
  Status Commit() override;
  std::string Name() const override { return "local"; }
  Status Prepare(const HaGeneratedAssets& assets) override;
  Result<std::string> ReadKeepalivedConfig() override;
  Status Reload() override;
  Status Rollback() override;

  const haGeneratedConfigPaths& paths() const { return paths_; }

 private:
  haGeneratedConfigPaths paths_;
};

}  // namespace nvx
