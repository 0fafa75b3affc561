/*
 * Turns the text of the HA status script into an HaStatus record and writes such records as JSON.
 * GetHaStatus runs the script and hands its output to ParseHaStatus, which parses it, asks the
 * local database service for its state and offers the finished record to the listeners. The
 * parsing is done line by line by a ReportParser that remembers which family section it is in. Its
 * Finish must come after the last line, because only then is it known which family the first
 * section belongs to.
 */
#include "rt/ha_status.h"

#include <fmt/format.h>

#include "base/journal.h"
#include "base/paths.h"
#include "rt/report_text.h"
#include "rt/status_listeners.h"
#include "utils/command.h"

namespace nvx {
namespace {

// The report's answer lines, tried in this order; the first whose prefix
// the line starts with takes it.
enum class Rule { kGateway, kVip, kOwnsVip, kSelf, kPeer, kSlaveIo, kSlaveSql, kBehind };

struct Prefix {
  std::string_view text;
  Rule rule;
};

constexpr Prefix kRules[] = {
    {"Gateway", Rule::kGateway},
    {"VIP", Rule::kVip},
    {"Owns virtual", Rule::kOwnsVip},
    {"Self", Rule::kSelf},
    {"Peer", Rule::kPeer},
    {"Slave_IO_Running:", Rule::kSlaveIo},
    {"Slave_SQL_Running:", Rule::kSlaveSql},
    {"Seconds_Behind_Master:", Rule::kBehind},
};

bool Contains(std::string_view line, std::string_view what) {
  return line.find(what) != std::string_view::npos;
}

class ReportParser {
 public:
  void Line(std::string_view raw) {
    std::string_view line = TrimBlanks(raw);
    if (line == "IPv4 Status:") {
      // A fresh record drops what an earlier section of the same family held. From here current_
      // points into status_, so later reachability answers go to this family and no longer to the
      // top level.
      status_.IPv4 = HaFamilyStatus{};
      current_ = &*status_.IPv4;
      return;
    }
    if (line == "IPv6 Status:") {
      status_.IPv6 = HaFamilyStatus{};
      current_ = &*status_.IPv6;
      return;
    }
    for (const Prefix& p : kRules) {
      // substr clamps to the line's length, so a line shorter than the prefix simply compares
      // unequal.
      if (line.substr(0, p.text.size()) != p.text) continue;
      LastWord last = LastWordOf(line);
      // A lone label such as "Peer" has no answer word, so the earlier value stays, yet the line
      // still counts as taken.
      if (last.count > 1) Apply(p.rule, last.word);
      return;
    }
    if (Contains(line, "MN status")) {
      if (Contains(line, "Running") || Contains(line, "running")) {
        status_.MnStatus = "running";
      } else if (Contains(line, "Stopped") || Contains(line, "stopped")) {
        status_.MnStatus = "stopped";
      } else {
        status_.MnStatus = "unknown";
      }
    }
  }

  HaStatus Finish() {
    // The first section belongs to the primary family: it completes a
    // dual-stack report that carries only the other family's header.
    if (status_.IPv6 && !status_.IPv4) {
      // Without a family header neither branch runs and both optionals stay empty, which marks a
      // single-stack report.
      status_.IPv4 = primary_;
    } else if (status_.IPv4 && !status_.IPv6) {
      status_.IPv6 = primary_;
    }
    // current_ may point into status_, which the next line moves out. The parser is spent after
    // this.
    current_ = nullptr;
    return std::move(status_);
  }

 private:
  // A reachability answer: before any family header it is the primary
  // family's (and, except for Self, the record's top-level flag).
  void Family(bool HaFamilyStatus::*field, bool HaStatus::*top, bool value) {
    // Pointers to members let one routine store the answer for whichever flag the rule names, in
    // whichever record is current.
    if (current_ != nullptr) {
      current_->*field = value;
      return;
    }
    primary_.*field = value;
    if (top != nullptr) status_.*top = value;
  }

  void Apply(Rule rule, std::string_view value) {
    // The match is exact and lower-case; the replica threads below answer with a capital "Yes" and
    // are compared on their own.
    bool yes = value == "yes";
    switch (rule) {
      case Rule::kGateway:
        Family(&HaFamilyStatus::GwReachable, &HaStatus::GwReachable, yes);
        break;
      case Rule::kVip:
        Family(&HaFamilyStatus::VipReachable, &HaStatus::VipReachable, yes);
        break;
      case Rule::kOwnsVip:
        Family(&HaFamilyStatus::OwnsVip, &HaStatus::OwnsVip, yes);
        break;
      case Rule::kSelf:
        Family(&HaFamilyStatus::SelfReachable, nullptr, yes);
        break;
      case Rule::kPeer:
        Family(&HaFamilyStatus::PeerReachable, &HaStatus::PeerReachable, yes);
        break;
      case Rule::kSlaveIo:
        status_.SlaveIoRunning = value == "Yes";
        break;
      case Rule::kSlaveSql:
        status_.SlaveSqlRunning = value == "Yes";
        break;
      case Rule::kBehind:
        if (std::optional<int64_t> seconds = ParseDecimal(value)) {
          status_.DbSyncTime = *seconds;
        } else {
          JournalWarning(fmt::format("Seconds_Behind_Master: {}", value));
        }
        break;
    }
  }

  HaStatus status_;
  // Answers read before any family header; Finish copies them into the family whose header did not
  // appear.
  HaFamilyStatus primary_;
  HaFamilyStatus* current_ = nullptr;
};

// The printed word is the result, not the exit status, so a stopped service gives "inactive" and
// not an error.
std::string LocalDatabaseState() {
  ShellCmd cmd = NewCmd("systemctl", {"is-active", "mariadb"});
  (void)cmd.Run();  // "inactive" and friends exit non-zero
  return std::string(TrimBlanks(cmd.outb()));
}

}  // namespace

bool HaStatus::Ok() const {
  // An unknown delay is 2147483647, not 0, so a report without a usable number is never Ok.
  return PeerReachable && VipReachable && SlaveIoRunning && SlaveSqlRunning && DbSyncTime == 0;
}

void to_json(nlohmann::ordered_json& j, const HaFamilyStatus& s) {
  j = nlohmann::ordered_json::object();
  j["ownsVip"] = s.OwnsVip;
  j["selfReachable"] = s.SelfReachable;
  j["peerReachable"] = s.PeerReachable;
  j["gwReachable"] = s.GwReachable;
  j["vipReachable"] = s.VipReachable;
}

void to_json(nlohmann::ordered_json& j, const HaStatus& s) {
  j = nlohmann::ordered_json::object();
  j["ownsVip"] = s.OwnsVip;
  j["peerReachable"] = s.PeerReachable;
  j["gwReachable"] = s.GwReachable;
  j["vipReachable"] = s.VipReachable;
  // An absent family leaves its key out instead of writing null. ordered_json keeps insertion
  // order, so the order of these statements is the order of the output.
  if (s.IPv4) j["ipv4"] = *s.IPv4;
  if (s.IPv6) j["ipv6"] = *s.IPv6;
  j["dbStatus"] = s.DbStatus;
  j["mnStatus"] = s.MnStatus;
  j["timeToSyncDB"] = s.DbSyncTime;
  j["slaveIoRunning"] = s.SlaveIoRunning;
  // The key's spelling is part of the status command's output format.
  j["slaveSqlRuning"] = s.SlaveSqlRunning;
}

HaStatus ParseHaStatusReport(std::string_view report) {
  ReportParser parser;
  ForEachReportLine(report, [&](std::string_view line) { parser.Line(line); });
  return parser.Finish();
}

HaStatus ParseHaStatus(std::string_view report) {
  HaStatus status = ParseHaStatusReport(report);
  // Filled in before the offer, so that listeners receive the complete record.
  status.DbStatus = LocalDatabaseState();
  OfferToStatusListeners(status);
  return status;
}

Result<HaStatus> GetHaStatus(std::chrono::milliseconds limit) {
  // TERM=dumb: the script prints its answers without colour codes.
  PipedOutput run = GetPipedOutputWithSudo("", true, "export",
                                           {"TERM=dumb", "&&", paths::kHaStatusScript}, {}, limit);
  // Leaving here keeps the output of a failed run from being parsed or offered to listeners.
  if (run.error) return Fail(Error::Wrapf(*run.error, "pavra2-status: {}", *run.error));
  return ParseHaStatus(run.output);
}

}  // namespace nvx
