// db-status: the replication coordinates of both nodes side by side in one
// coloured table, or the four status records as JSON.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "install/install_record_io.h"
#include "pavra2/command_flags.h"
#include "pavra2/handlers.h"
#include "pavra2/replication_table.h"
#include "peer/ssh_address.h"
#include "rt/mysql_status.h"
#include "rt/node_info.h"

namespace nvx::pavra2 {
namespace {

// Reads the four records one after another, this node's first, and returns at the first failure.
// Nothing is written until all four are there, so a failed read never leaves half a table or half
// a document.
Status printMysqlStatus(GlobalOpt& opt, bool json, const std::string& peer) {
  Result<MysqlMasterStatus> master = GetMysqlMasterStatus(nullptr, false);
  if (!master) return Fail(master.error());
  Result<MysqlSlaveStatus> slave = GetMysqlSlaveStatus();
  if (!slave) return Fail(slave.error());
  Result<MysqlMasterStatus> peer_master = GetPeerMysqlMasterStatus(peer);
  if (!peer_master) return Fail(peer_master.error());
  Result<MysqlSlaveStatus> peer_slave = GetPeerMysqlSlaveStatus(peer);
  if (!peer_slave) return Fail(peer_slave.error());

  if (json) {
    // ordered_json keeps the order of insertion; plain nlohmann::json would sort the keys and put
    // PeerMaster and PeerSlave ahead of Slave.
    nlohmann::ordered_json doc;
    doc["Master"] = *master;
    doc["Slave"] = *slave;
    doc["PeerMaster"] = *peer_master;
    doc["PeerSlave"] = *peer_slave;
    *opt.out << doc.dump(2) << "\n" << std::flush;
    return Ok();
  }
  std::vector<ComparisonRow> rows =
      CompareMasterAndSlave(&*master, &*peer_master, &*slave, &*peer_slave);
  // Each node as the other replicates from it.
  *opt.out << drawCompair(rows, peer_slave->Master_Host, slave->Master_Host) << std::flush;
  return Ok();
}

}  // namespace

// With -peer the address is used as given, and neither the install information nor the node
// information is read. Without it both are needed, and failing to get either ends the command
// before a database is queried.
Status doMysqlStatus(GlobalOpt& opt, const std::vector<std::string>& args) {
  cli::FlagSet flags = NewCommandFlags(opt, "db-status");
  bool* json = flags.Bool("json", false, "Print local node status in JSON");
  std::string* peer = flags.String("peer", "", "SSH connection info of peer node (e.g. user:pass@host[:port])");
  // json and peer point at the defaults until Parse fills them in, so they are read only after it
  // has succeeded.
  if (Status parsed = flags.Parse(args); !parsed) return parsed;

  std::string address = *peer;
  if (address.empty()) {
    Result<InstallArgs> installed = recoverInstallArgs();
    if (!installed) {
      return Fail(Error::Wrapf(installed.error(), "retrieve install info: {}", installed.error()));
    }
    Result<NodeInfo> facts = GetNodeInfo();
    if (!facts) return Fail(Error::Wrapf(facts.error(), "parse keepalived.conf: {}", facts.error()));
    // The address is put together from two sources: the host from the node information and the SSH
    // port from the recovered install arguments.
    address = FormatSshAddress(facts->PeerIp, installed->slavePort);
  }
  return printMysqlStatus(opt, *json, address);
}

}  // namespace nvx::pavra2
