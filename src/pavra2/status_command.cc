// status: this node's HA report as the status script prints it (colours
// and all), the peer's over SSH, and where the web UI is reached; or the
// parsed status as JSON.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <future>

#include "base/paths.h"
#include "base/system.h"
#include "pavra2/command_flags.h"
#include "pavra2/handlers.h"
#include "pavra2/ui_address.h"
#include "peer/ssh_address.h"
#include "rt/ha_status.h"
#include "rt/install_record.h"
#include "rt/node_info.h"
#include "rt/peer_status.h"

namespace nvx::pavra2 {
namespace {

void PrintJson(std::ostream& out, const HaStatus& status) {
  out << nlohmann::ordered_json(status).dump(2) << "\n";
  out.flush();
}

Status printLocalStatusInJson(std::ostream& out) {
  Result<HaStatus> local = GetHaStatus();
  if (!local) return Fail(Error::Wrapf(local.error(), "print local status in json: {}", local.error()));
  PrintJson(out, *local);
  return Ok();
}

Status printPeerStatusInJson(std::ostream& out, int port) {
  auto wrap = [](const Error& e) { return Fail(Error::Wrapf(e, "print peer status in json: {}", e)); };
  Result<NodeInfo> facts = GetNodeInfo();
  if (!facts) return wrap(Error::Wrapf(facts.error(), "failed to get node info: {} \n", facts.error()));
  facts->PeerPort = port;
  Result<HaStatus> peer = GetPeerStatus(*facts);
  if (!peer) {
    return wrap(Error::Wrapf(peer.error(), "failed to get peer db sync status: {} \n", peer.error()));
  }
  PrintJson(out, *peer);
  return Ok();
}

Status printStatusInJson(std::ostream& out, bool with_peer, int port) {
  if (Status local = printLocalStatusInJson(out); !local) return local;
  if (!with_peer) return Ok();
  return printPeerStatusInJson(out, port);
}

// The local report with its colours: the script's output is shown as it
// comes, in order with everything else this command prints.
void ShowLocalReport(GlobalOpt& opt) {
  ExecRequest request;
  request.argv = {"sudo", "bash", paths::kHaStatusScript};
  request.on_stdout = [&opt](std::string_view piece) { *opt.out << piece << std::flush; };
  request.on_stderr = [&opt](std::string_view piece) { *opt.err << piece << std::flush; };
  (void)sys().runner->Run(request);
}

void ShowCaptured(GlobalOpt& opt, const PeerScriptRun& run) {
  if (!run.err.empty()) *opt.out << fmt::format("\n{}\n", run.err);
  if (!run.out.empty()) *opt.out << fmt::format("\n{}\n", run.out);
  opt.out->flush();
}

}  // namespace

Status doStatus(GlobalOpt& opt, const std::vector<std::string>& args) {
  cli::FlagSet flags = NewCommandFlags(opt, "status");
  bool* json = flags.Bool("json", false, "Print local node status in JSON");
  std::string* peer = flags.String("peer", "", "SSH connection info of peer node (e.g. user:pass@host[:port])");
  bool* secondary = flags.Bool("secondary", false, "Print peer node status in JSON");
  if (Status parsed = flags.Parse(args); !parsed) return parsed;

  if (!sys().fs->Exists(paths::kHaStatusScript)) return Failf("HA environment not installed");
  Result<InstallRecord> record = GetInstallRecord(paths::kInstallRecord);
  if (!record) return Fail(record.error());
  if (*json) return printStatusInJson(*opt.out, *secondary, record->PeerPort);

  // The peer's report is captured whole and shown after the local one:
  // it is read while the local one runs, so the command takes about as
  // long as the slower of the two, not both together.
  std::future<PeerScriptRun> peer_run = std::async(std::launch::async, [&] {
    if (!peer->empty()) return ShowPeerStatusWithRole(*peer, paths::kHaStatusScript, "", false);
    return ShowPeerStatusWithRoleAndUser(FormatSshAddress(record->PeerIp, record->PeerPort),
                                         paths::kHaStatusScript, "", record->ExecUser, true);
  });
  ShowLocalReport(opt);
  *opt.out << "\n" << std::flush;
  PeerScriptRun run = peer_run.get();

  if (!peer->empty()) {
    ShowCaptured(opt, run);
    if (run.error) return Fail(*run.error);
    return Ok();
  }
  MaybeError failed;
  if (run.error) failed = WithSshPortHint(*run.error, record->PeerIp);
  ShowCaptured(opt, run);
  *opt.err << fmt::format("\nNote: visit Nimvex UI with {}\n",
                          getUiAddressFromFiles(*record, kUiSchemeFile, kUiPortFile))
           << std::flush;
  if (failed) return Fail(*failed);
  return Ok();
}

}  // namespace nvx::pavra2
