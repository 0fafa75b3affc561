// The decision log of auto-dbsync: one line per decision, appended, so that
// an operator can follow afterwards why a run did or did not overwrite the
// peer's data. A line reads "YYYY-MM-DD hh:mm:ss [ID] STAGE: MESSAGE" in
// local time (from the clock seam); a blocking decision's message starts
// with "BLOCKED: ". The file is created with mode 0640 when missing.
#pragma once

#include <string>
#include <vector>

namespace nvx {

inline constexpr char kAutoDbsyncLog[] = "/var/log/pavra2/auto-dbsync.log";

// Appends one line to the log at `path`. A log that cannot be opened or
// written costs a journal warning ("auto-dbsync: cannot write log: CAUSE")
// and nothing else: a run never stops for its log.
void logDecisionAt(const std::string& path, const std::string& id, const std::string& stage,
                   const std::string& message);

// The same at kAutoDbsyncLog.
void logDecision(const std::string& id, const std::string& stage, const std::string& message);

// The log of one run: its decision ID and the secrets that never reach the
// file (each shown as "******" should a message carry one).
class DecisionLog {
 public:
  DecisionLog(std::string path, std::string id) : path_(std::move(path)), id_(std::move(id)) {}

  void AddSecret(const std::string& secret);
  // The message as it is logged and returned: secrets masked.
  std::string Mask(const std::string& message) const;
  void Log(const std::string& stage, const std::string& message) const;

  const std::string& id() const { return id_; }

 private:
  std::string path_;
  std::string id_;
  std::vector<std::string> secrets_;
};

}  // namespace nvx
