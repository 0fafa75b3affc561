// The small configuration commands: version, help, show-config,
// update-config and sample-config.
#include <fmt/format.h>

#include "base/exit_request.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/settings.h"
#include "base/version.h"
#include "install/install_args_input.h"
#include "pavra2/command_flags.h"
#include "pavra2/handlers.h"
#include "rt/install_record.h"

namespace nvx::pavra2 {

Status doVersion(GlobalOpt& opt, const std::vector<std::string>&) {
  *opt.out << fmt::format("version {}, commit {}\n", kVersion, kGitCommit);
  return Ok();
}

// Unlike a subcommand's usage, this text goes to standard output, yet the run still ends with
// status 1.
Status doHelp(GlobalOpt& opt, const std::vector<std::string>&) {
  *opt.out << MainUsage(opt.program);
  return Fail(ExitRequest(1));
}

// Extra words are ignored. The output is the parsed record written out again, not the file's own
// text, so spacing and field values can differ from what is stored.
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
  // Checked ahead of the port, so a stray word is reported by name even when the option is
  // missing.
  if (flags.NArg() > 0) {
    return Failf("too many args for 'update-config': {}", QuoteList(flags.Args()));
  }
  // Zero is the default and so stands for "not given". This must precede the range check, which
  // would otherwise report a plain "update-config" as an invalid port.
  if (*port == 0) return flags.Usage();
  if (*port < 1 || *port > 65535) return Failf("invalid port number: {}", *port);

  Result<InstallRecord> record = GetInstallRecord(paths::kInstallRecord);
  if (!record) {
    return Fail(Error::Wrapf(record.error(), "HA config not found: {}", record.error()));
  }
  // An unchanged port returns before Persist, so the record is not rewritten.
  if (record->PeerPort == *port) return Ok();
  record->PeerPort = *port;
  return record->Persist(paths::kInstallRecord);
}

// Reads no install record, so it can run before installation. The addresses are fixed examples,
// with this node's own address doubling as the time server, while both passwords come from
// settings.
Status doGenerateSampleConfig(GlobalOpt& opt, const std::vector<std::string>&) {
  VisibleInstallArgs sample;
  sample.Gateway = "172.20.0.1";
  sample.VirtualIP = "172.20.0.2";
  sample.MyIp = "172.20.0.3";
  sample.PeerIp = "172.20.0.4";
  sample.PeerSshUser = "root";
  sample.PeerSshPass = settings::SampleSshPassword();
  sample.PeerSshPort = 22;
  sample.DbRootPass = settings::DefaultDbRootPassword();
  sample.Interface = "br_eth0";
  sample.TimeServer = "172.20.0.3";
  *opt.out << encodeVisibleInstallArgs(sample) << "\n";
  return Ok();
}

}  // namespace nvx::pavra2
