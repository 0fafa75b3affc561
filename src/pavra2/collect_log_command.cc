// collect-log: the files needed to understand an HA incident on this node,
// packed into one archive in the current directory.
#include <fmt/format.h>
#include <time.h>

#include "base/paths.h"
#include "base/shell.h"
#include "base/system.h"
#include "pavra2/collect_log.h"
#include "pavra2/handlers.h"
#include "rt/node_info.h"
#include "rt/report_text.h"
#include "utils/command.h"

namespace nvx::pavra2 {

std::string CollectLogArchiveName(std::chrono::system_clock::time_point now) {
  time_t seconds = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  localtime_r(&seconds, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H%M%S", &local);
  std::string zone = "Z";
  if (local.tm_gmtoff != 0) {
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    zone = fmt::format("{}{:02}{:02}", sign, offset / 60, offset % 60);
  }
  return fmt::format("pavra2-log-{}{}.tgz", stamp, zone);
}

std::string CollectLogScript(const std::string& dir, const std::string& vip) {
  auto in = [&dir](const std::string& name) { return ShellQuote(dir + "/" + name); };
  // Each step runs whatever the one before did; a failing step makes the
  // whole text fail at its end, so that its error is shown even when the
  // last step succeeds.
  return fmt::format(
      "rc=0; "
      "{{ {} status > {}; }} || rc=1; "
      "{{ journalctl -u nimvex-ha --since '-1 week' > {}; }} || rc=1; "
      // keepalived writes its dump after the signal, in its own time: an
      // old dump is removed first, so that only this one is copied.
      "{{ rm -f /tmp/keepalived.data; kill -USR1 $(cat /var/run/keepalived.pid) && "
      "for i in $(seq 50); do [ -s /tmp/keepalived.data ] && break; sleep 0.1; done && "
      "sleep 0.2 && cp -f /tmp/keepalived.data {}; }} || rc=1; "
      "{{ cp -f {} {}; }} || rc=1; "
      "{{ cp -f {} {}; }} || rc=1; "
      "exit $rc",
      paths::kInstalledTool, in("pavra2-status.log"), in("nimvex-ha.log"), ShellQuote(dir),
      ShellQuote(fmt::format("/var/log/nimvex/nx-vip-{}.log", vip)), ShellQuote(dir),
      paths::kKeepalivedStatusLog, ShellQuote(dir));
}

Status doCollectLog(GlobalOpt& opt, const std::vector<std::string>&) {
  Result<NodeInfo> facts = GetNodeInfo();
  if (!facts) return Fail(facts.error());
  std::string made;
  if (Status s = RunCmdWithStdout(made, "mktemp", {"-d", "/tmp/pavra2-log.XXXXXXXX"}); !s) {
    return Fail(Error::Wrapf(s.error(), "create temporary directory: {}", s.error()));
  }
  std::string dir(TrimBlanks(made));
  *opt.out << "Collecting logs ...\n" << std::flush;
  // What the steps wrote on standard error tells which of them failed.
  PipedOutput collected = GetPipedOutputWithSudo("", true, CollectLogScript(dir, facts->VirtualIp), {});
  if (collected.error) {
    std::string why(TrimBlanks(collected.output));
    *opt.out << collected.error->message() << (why.empty() ? "" : ": " + why) << "\n" << std::flush;
  }
  std::string archive = CollectLogArchiveName(sys().clock->Now());
  if (Status packed = RunCmd("tar", {"zcf", ShellQuote(archive), "-C", ShellQuote(dir), "."}); !packed) {
    *opt.out << packed.error().message() << "\n" << std::flush;
  }
  *opt.out << "Collected log: " << archive << "\n" << std::flush;
  (void)RunCmd("rm", {"-rf", ShellQuote(dir)});
  return Ok();
}

}  // namespace nvx::pavra2
