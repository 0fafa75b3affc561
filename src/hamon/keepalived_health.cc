/*
 * Judges the local keepalived from two sources, systemd's view of the unit and the process states
 * in ps, and looks up the last recorded state of a VIP in log text passed in. ReadKeepalived
 * combines the two by precedence: a stopped unit first, then frozen processes, then an active unit
 * without processes. Nothing is kept between calls.
 */
#include "hamon/keepalived_health.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <optional>
#include <sstream>

#include "utils/command.h"
#include "utils/ip_address.h"

namespace nvx::hamon {
namespace {

constexpr auto kQueryLimit = std::chrono::seconds(20);

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Standard output of a local query; its exit status says nothing more
// (is-active exits 3 for a stopped unit, ps 1 when nothing matches).
std::string Query(const std::string& program, const std::vector<std::string>& args) {
  ShellCmd cmd = NewCmd(program, args);
  cmd.SetTimeout(kQueryLimit);
  (void)cmd.Run();
  return cmd.outb();
}

// Comparing parsed values lets two spellings of one IPv6 address match. If either side does not
// parse, the normalized texts are compared.
bool SameAddress(const std::string& a, const std::string& b) {
  std::optional<IPAddress> x = IPAddress::Parse(NormalizeIPLiteral(a));
  std::optional<IPAddress> y = IPAddress::Parse(NormalizeIPLiteral(b));
  if (x && y) return *x == *y;
  return NormalizeIPLiteral(a) == NormalizeIPLiteral(b);
}

}  // namespace

KeepalivedReading ReadKeepalived() {
  KeepalivedReading r;
  // This process is listed too, for the PID namespace to compare with.
  std::string self = std::to_string(getpid());
  std::istringstream ps(
      Query("ps", {"-o", "pid=,pidns=,stat=,comm=", "-C", "keepalived", "-p", self}));
  struct Process {
    std::string pid, ns, stat, comm;
  };
  std::vector<Process> listed;
  std::string own_ns;
  // The "=" after each column name suppresses the headers, so the output is read as plain groups
  // of four words.
  for (Process p; ps >> p.pid >> p.ns >> p.stat >> p.comm;) {
    if (p.pid == self) own_ns = p.ns;
    listed.push_back(p);
  }
  int ours = 0;
  for (const Process& p : listed) {
    // Without this process's own namespace no process can be attributed to the node, so none is
    // counted.
    if (p.comm != "keepalived" || own_ns.empty() || p.ns != own_ns) continue;
    ++ours;
    // ps shows T for a process stopped by job control and t for one stopped by a tracer.
    if (p.stat[0] == 'T' || p.stat[0] == 't') r.frozen_pids.push_back(p.pid);
  }
  std::string unit = Trim(Query("systemctl", {"is-active", "keepalived"}));
  if (unit == "inactive" || unit == "failed") {
    r.health = KeepalivedHealth::kStopped;
    r.detail = "unit " + unit;
  } else if (!r.frozen_pids.empty()) {
    r.health = KeepalivedHealth::kFrozen;
    r.detail = fmt::format("process {} in state T", fmt::join(r.frozen_pids, ", "));
  } else if (unit == "active" && ours == 0 && !own_ns.empty()) {
    // A supervisor that missed the death of its main process.
    r.health = KeepalivedHealth::kStopped;
    r.detail = "unit active without a keepalived process";
  } else if (unit == "active") {
    r.health = KeepalivedHealth::kHealthy;
  } else {
    // Health stays kUnknown here, for example for "activating".
    r.detail = unit.empty() ? "unit state unknown" : "unit " + unit;
  }
  return r;
}

std::string LastRecordedState(const std::string& log_text, const std::string& vip) {
  std::string state;
  std::istringstream lines(log_text);
  std::string line;
  while (std::getline(lines, line)) {
    // The state is whatever follows the second comma; lines with fewer than two commas are
    // skipped.
    size_t first = line.find(',');
    if (first == std::string::npos) continue;
    size_t second = line.find(',', first + 1);
    if (second == std::string::npos) continue;
    if (!SameAddress(Trim(std::string_view(line).substr(first + 1, second - first - 1)), vip)) continue;
    // Overwritten at each match, so MASTER followed later by BACKUP yields "BACKUP".
    state = Trim(std::string_view(line).substr(second + 1));
  }
  return state;
}

}  // namespace nvx::hamon
