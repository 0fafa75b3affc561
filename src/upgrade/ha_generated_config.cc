/*
 * Replaces the service-check script and one keepalived.conf block on a list of nodes.
 * RefreshHaGeneratedConfigs works in passes over the list, prepare, commit, then reload, and a
 * pass must succeed on every node before the next begins. A failed prepare returns at once, while
 * a failed commit or reload first goes through rollbackNodes. Failures are wrapped with the node's
 * name and merged by JoinErrors into the one Status returned.
 */
#include "upgrade/ha_generated_config.h"

#include "upgrade/vrrp_script_block.h"

namespace nvx {
namespace {

// Runs Cleanup on every node when the refresh ends, whichever way.
class CleanupOnExit {
 public:
  explicit CleanupOnExit(const std::vector<HaGeneratedConfigNode*>& nodes) : nodes_(nodes) {}
  ~CleanupOnExit() {
    for (HaGeneratedConfigNode* node : nodes_) node->Cleanup();
  }
  CleanupOnExit(const CleanupOnExit&) = delete;
  CleanupOnExit& operator=(const CleanupOnExit&) = delete;

 private:
  // Held by reference, so the caller's vector and the nodes must outlive the guard.
  const std::vector<HaGeneratedConfigNode*>& nodes_;
};

Status FromErrors(const std::vector<Error>& errors) {
  MaybeError joined = JoinErrors(errors);
  if (joined) return Fail(*joined);
  return Ok();
}

Status PrepareNode(HaGeneratedConfigNode& node, const HaGeneratedAssets& desired) {
  const std::string name = node.Name();
  Result<std::string> live = node.ReadKeepalivedConfig();
  if (!live) {
    return Fail(Error::Wrapf(live.error(), "read {} keepalived config: {}", name, live.error()));
  }
  // Spliced into the node's own live text, because the rest of the file can differ between nodes.
  Result<std::string> spliced = ReplaceVrrpScript(*live, desired.KeepalivedConfig);
  if (!spliced) {
    return Fail(
        Error::Wrapf(spliced.error(), "update {} keepalived config: {}", name, spliced.error()));
  }
  // From here KeepalivedConfig holds the whole file and no longer just the block.
  HaGeneratedAssets staged{desired.ServiceCheck, std::move(*spliced)};
  if (Status st = node.Prepare(staged); !st) {
    return Fail(Error::Wrapf(st.error(), "prepare {} HA generated config: {}", name, st.error()));
  }
  return Ok();
}

}  // namespace

MaybeError JoinErrors(const std::vector<Error>& errors) {
  if (errors.empty()) return std::nullopt;
  // A lone error is passed through unwrapped, so its message stays exactly as it was.
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  return Error::Wrapf(errors.front(), "{}", text);
}

Status rollbackNodes(const std::vector<HaGeneratedConfigNode*>& nodes) {
  std::vector<Error> failures;
  for (HaGeneratedConfigNode* node : nodes) {
    if (Status st = node->Rollback(); !st) {
      failures.push_back(Error::Wrapf(st.error(), "rollback {} HA generated config: {}",
                                      node->Name(), st.error()));
    }
  }
  return FromErrors(failures);
}

Status reloadNodes(const std::vector<HaGeneratedConfigNode*>& nodes) {
  std::vector<Error> failures;
  for (HaGeneratedConfigNode* node : nodes) {
    if (Status st = node->Reload(); !st) {
      failures.push_back(
          Error::Wrapf(st.error(), "reload {} keepalived: {}", node->Name(), st.error()));
    }
  }
  return FromErrors(failures);
}

Status RefreshHaGeneratedConfigs(const std::vector<HaGeneratedConfigNode*>& nodes,
                                 const std::vector<HaGeneratedAssets>& assets) {
  // Nodes and assets are paired by index below, so 2 nodes with 1 asset must be refused here.
  if (nodes.empty() || nodes.size() != assets.size()) {
    return Failf("HA generated config nodes = {}, desired assets = {}", nodes.size(),
                 assets.size());
  }
  // Created before the first Prepare so that a half-staged node is cleaned too. It is destroyed on
  // return, after any rollback has used the backups that Cleanup removes.
  CleanupOnExit cleanup(nodes);

  // Nothing live changes until every node has staged, tested and backed up.
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (Status st = PrepareNode(*nodes[i], assets[i]); !st) return st;
  }

  // The rollback below includes the node that failed, since its Commit may have installed one file
  // of the two.
  for (HaGeneratedConfigNode* node : nodes) {
    if (Status st = node->Commit(); !st) {
      std::vector<Error> errors{Error::Wrapf(st.error(), "commit {} HA generated config: {}",
                                             node->Name(), st.error())};
      // Nodes not committed yet get their own content back: harmless.
      if (Status rolled = rollbackNodes(nodes); !rolled) errors.push_back(rolled.error());
      return FromErrors(errors);
    }
  }

  if (Status reloaded = reloadNodes(nodes); !reloaded) {
    std::vector<Error> errors{reloaded.error()};
    if (Status rolled = rollbackNodes(nodes); !rolled) errors.push_back(rolled.error());
    // Runs even when the rollback failed, so that keepalived rereads whatever files are now in
    // place on each node.
    if (Status again = reloadNodes(nodes); !again) errors.push_back(again.error());
    return FromErrors(errors);
  }
  return Ok();
}

}  // namespace nvx
