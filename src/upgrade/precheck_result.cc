/*
 * Sorts an installer's precheck into passed, failed or unsupported by its exit status and output,
 * joins the results of two nodes into one decision and words the report. ClassifyPrecheckResult
 * makes the results that DecidePrecheckGate combines; the remaining functions only read them. Only
 * a failed precheck closes the gate: an installer that does not know --precheck lets the upgrade
 * go on.
 */
#include "upgrade/precheck_result.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace nvx {
namespace {

// Takes unsigned char because std::tolower is undefined for a negative value, which a plain char
// above 127 can be.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool Blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

void AppendOutput(std::string& report, std::string_view name, const std::string& text) {
  // Empty text counts as blank too, so back() below has a character to look at.
  if (Blank(text)) return;
  report += fmt::format("{}:\n{}", name, text);
  if (text.back() != '\n') report += '\n';
}

}  // namespace

PrecheckResult ClassifyPrecheckResult(int code, const std::string& out, const std::string& err) {
  // The newline keeps the end of one output and the start of the other from forming a phrase that
  // neither contains.
  std::string said = Lower(out + "\n" + err);
  PrecheckResult result{"", "", code, out, err};
  // Tested before the exit status, since such an installer usually exits with an error: status 1
  // with this message is unsupported, not failed, and the 1 stays in ReturnCode.
  if (said.find("getopt: unrecognized option '--precheck'") != std::string::npos ||
      said.find("unrecognized option '--precheck'") != std::string::npos) {
    result.Status = kUnsupportedPrecheck;
    result.Reason = "installer does not support --precheck, continue upgrade";
  } else if (code != 0 || said.find("pre-upgrade checks passed") == std::string::npos) {
    result.Status = kPrecheckFailed;
    result.Reason = "precheck failed or output not recognized";
  } else {
    // Reached only with status 0 and the success phrase in either output; status 0 without the
    // phrase is a failure.
    result.Status = kPrecheckSuccess;
    result.Reason = "precheck passed";
    result.ReturnCode = 0;
  }
  return result;
}

PrecheckGate DecidePrecheckGate(PrecheckResult local, PrecheckResult remote) {
  PrecheckGate gate;
  // Unsupported on one node and passed on the other continues; failed on either one stops. Both
  // states are read here, before the results are moved into the gate.
  gate.CanContinue = local.Status != kPrecheckFailed && remote.Status != kPrecheckFailed;
  if (!gate.CanContinue) gate.Reason = "local or remote precheck failed";
  gate.Local = std::move(local);
  gate.Remote = std::move(remote);
  return gate;
}

std::string PrecheckGateLogLine(const PrecheckGate& gate) {
  return fmt::format("[Info]: precheck gate local={}(rc={}) remote={}(rc={}) canContinue={}",
                     gate.Local.Status, gate.Local.ReturnCode, gate.Remote.Status,
                     gate.Remote.ReturnCode, gate.CanContinue);
}

// Also true when the other node's failure has closed the gate, so it does not say whether the
// upgrade may go on.
bool PrecheckUnsupportedOnEitherNode(const PrecheckGate& gate) {
  return gate.Local.Status == kUnsupportedPrecheck || gate.Remote.Status == kUnsupportedPrecheck;
}

std::string formatPrecheckGateFailure(const std::string& local_ip, const std::string& peer_ip,
                                      const PrecheckGate& gate) {
  std::string report = "installer precheck gate failed.\n";
  appendPrecheckNodeReport(report, "Local node", local_ip, gate.Local);
  appendPrecheckNodeReport(report, "Peer node", peer_ip, gate.Remote);
  return report;
}

void appendPrecheckNodeReport(std::string& report, std::string_view label,
                              std::string_view address, const PrecheckResult& result) {
  report += fmt::format("\n--- {} ({}) ---\n", label, address);
  report += fmt::format("status={} rc={} msg={}\n", result.Status, result.ReturnCode,
                        result.Reason);
  // Output is printed only for a node that failed, which keeps the other node's text from hiding
  // the cause.
  if (result.Status != kPrecheckFailed) {
    report += "(installer output omitted for this node; see status/rc above)\n";
    return;
  }
  AppendOutput(report, "stdout", result.Stdout);
  AppendOutput(report, "stderr", result.Stderr);
}

}  // namespace nvx
