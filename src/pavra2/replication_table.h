// The replication comparison of db-status drawn as a table: one row per
// coordinate with the local and the peer's value, the rows that matter in
// an incident in bold colour (the replica's delay green or red, the
// direction rows cyan, errors and a skip counter red).
#pragma once

#include <string>
#include <vector>

#include "rt/mysql_status.h"

namespace nvx {

// The terminal style of a comparison row ("" for none): "1;92" bright
// green, "1;91" bright red, "1;96" bright cyan, all bold.
std::string ComparisonRowStyle(const ComparisonRow& row);

// The bordered table with the header "Name", "Local (LOCAL)", "Peer (PEER)",
// names left-aligned, values right-aligned, at most 150 characters a column.
std::string drawCompair(const std::vector<ComparisonRow>& rows, const std::string& local_label,
                        const std::string& peer_label);

}  // namespace nvx
