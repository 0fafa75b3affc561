// The installer's answer to "-u --precheck" on one node, sorted into three
// statuses, and upgrade-mn's decision over the answers of both nodes with
// the report it gives when it stops.
#pragma once

#include <string>
#include <string_view>

namespace nvx {

using PrecheckStatus = std::string;

// The installer ran its checks and they passed.
inline constexpr char kPrecheckSuccess[] = "PRECHECK_SUCCESS";
// The checks failed, or the output was not recognised.
inline constexpr char kPrecheckFailed[] = "PRECHECK_FAILED";
// The installer is older than the precheck option.
inline constexpr char kUnsupportedPrecheck[] = "UNSUPPORTED_PRECHECK";

struct PrecheckResult {
  PrecheckStatus Status;
  std::string Reason;
  int ReturnCode = 0;
  std::string Stdout;
  std::string Stderr;
};

// getopt's complaint about the option wins over everything (case ignored);
// otherwise only exit status 0 with "pre-upgrade checks passed" in the
// output is a pass. Both outputs are kept as they are.
PrecheckResult ClassifyPrecheckResult(int code, const std::string& out, const std::string& err);

struct PrecheckGate {
  PrecheckResult Local;
  PrecheckResult Remote;
  bool CanContinue = true;
  std::string Reason;
};

// Stops exactly when either node failed its checks; an installer without
// the option lets the upgrade go on.
PrecheckGate DecidePrecheckGate(PrecheckResult local, PrecheckResult remote);

// "[Info]: precheck gate local=S(rc=N) remote=S(rc=N) canContinue=B"
std::string PrecheckGateLogLine(const PrecheckGate& gate);

// Either node's installer does not know the option.
bool PrecheckUnsupportedOnEitherNode(const PrecheckGate& gate);

// "installer precheck gate failed.\n" and a section for each node; the
// installer's output is shown only for a node whose checks failed.
std::string formatPrecheckGateFailure(const std::string& local_ip, const std::string& peer_ip,
                                      const PrecheckGate& gate);
void appendPrecheckNodeReport(std::string& report, std::string_view label,
                              std::string_view address, const PrecheckResult& result);

}  // namespace nvx
