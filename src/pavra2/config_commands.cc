// The small configuration commands: version, help, show-config,
// update-config and sample-config.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/exit_request.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/settings.h"
#include "base/version.h"
#include "pavra2/command_flags.h"
#include "pavra2/handlers.h"
#include "rt/install_record.h"
#include "rt/json_text.h"

namespace nvx::pavra2 {

Status doVersion(GlobalOpt& opt, const std::vector<std::string>&) {
  *opt.out << fmt::format("version {}, commit {}\n", kVersion, kGitCommit);
  return Ok();
}

Status doHelp(GlobalOpt& opt, const std::vector<std::string>&) {
  *opt.out << MainUsage(opt.program);
  return Fail(ExitRequest(1));
}

Status doShowConfig(GlobalOpt& opt, const std::vector<std::string>&) {
  Result<InstallRecord> record = GetInstallRecord(paths::kInstallRecord);
  if (!record) {
    return Fail(Error::Wrapf(record.error(), "HA config not found: {}", record.error()));
  }
  *opt.out << record->ToJson() << "\n";
  return Ok();
}

Status doUpdateConfig(GlobalOpt& opt, const std::vector<std::string>& args) {
  cli::FlagSet flags = NewCommandFlags(opt, "update-config");
  int* port = flags.Int("peer-ssh-port", 0, "SSH port for peer node");
  Status parsed = flags.Parse(args);
  if (!parsed) return parsed;
  if (flags.NArg() > 0) {
    return Failf("too many args for 'update-config': {}", QuoteList(flags.Args()));
  }
  if (*port == 0) return flags.Usage();
  if (*port < 1 || *port > 65535) return Failf("invalid port number: {}", *port);

  Result<InstallRecord> record = GetInstallRecord(paths::kInstallRecord);
  if (!record) {
    return Fail(Error::Wrapf(record.error(), "HA config not found: {}", record.error()));
  }
  if (record->PeerPort == *port) return Ok();
  record->PeerPort = *port;
  return record->Persist(paths::kInstallRecord);
}

Status doGenerateSampleConfig(GlobalOpt& opt, const std::vector<std::string>&) {
  nlohmann::ordered_json sample = nlohmann::ordered_json::object();
  sample["gateway"] = "172.20.0.1";
  sample["datalink"] = "";
  sample["virtualIp"] = "172.20.0.2";
  sample["myIp"] = "172.20.0.3";
  sample["peerIp"] = "172.20.0.4";
  sample["peerSshUser"] = "root";
  sample["peerSshPass"] = settings::SampleSshPassword();
  sample["peerSshPort"] = 22;
  sample["dbRootPass"] = settings::DefaultDbRootPassword();
  sample["interface"] = "br_eth0";
  sample["timeServer"] = "172.20.0.3";
  *opt.out << MarshalIndent(sample) << "\n";
  return Ok();
}

}  // namespace nvx::pavra2
