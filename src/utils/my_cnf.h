// The [mysqld] settings that let the two database servers replicate from
// each other: binary log, row-safe settings, a distinct server id and
// interleaved auto-increment values on each node.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "utils/ini_document.h"

namespace nvx {

// The settings every my.cnf of the pair gets, in the order they are applied.
const std::vector<std::pair<std::string, std::string>>& RecommendedMyCnfValues();

// How my.cnf is read: bare keys allowed, [mysqld_safe] kept as it is.
IniOptions MyCnfIniOptions();

// One edit of a my.cnf.
struct MyCnf {
  int serverId = 0;
  int incOffset = 0;
  IniDocument cfg;
  // The name of the section that is edited.
  std::string msqldsec = "mysqld";

  // Applies the recommended values (a value in `precedence` wins and is
  // logged), server_id, auto-increment-offset and skip-slave-start, then
  // writes the whole document to `out`.
  Status SaveConfigTo(std::ostream& out,
                      const std::map<std::string, std::string>* precedence = nullptr);
};

// Loads my.cnf. Errors: "LoadSources failed, ..." and "[mysqld] section not
// found in PATH".
Result<MyCnf> NewMyCnf(int server_id, int inc_offset, const std::string& path);

// The integer server_id of [mysqld].
Result<int> GetMyConfServerId(const std::string& path);

// Rewrites my.cnf whole: a temporary copy in /tmp, mode 0644, moved onto the
// path under sudo. The file is left untouched on every failure.
Status UpdateLocalMyCnf(int server_id, int inc_offset, const std::string& path,
                        const std::map<std::string, std::string>* precedence = nullptr);

// Server id and auto-increment offset of this node and of the peer.
struct dbConfigStruct {
  int LocalSvrId = 1;
  int LocalIncOffset = 1;
  int RmtSvrId = 2;
  int RmtIncOffset = 2;
};

// The node that installs becomes server 1; otherwise the local server_id
// decides: 1 keeps that order, anything else swaps it.
Result<dbConfigStruct> GetDbConfigStruct(bool install, const std::string& path);

}  // namespace nvx
