// A lab node's state as one text (see node_snapshot_lab.h).
#include "install/node_snapshot_lab.h"

#include <sstream>

#include "fixtures/lab.h"

namespace nvx {

std::string NodeSnapshot(const std::string& node) {
  // Each heading is printed even when its file is missing, and errors from cat are dropped, so a
  // file that appears or vanishes shows up as a difference. ORDER BY keeps the account rows in a
  // fixed order between snapshots.
  return testing::Exec(
             node,
             "for f in /etc/mysql/my.cnf /etc/keepalived/keepalived.conf /etc/pavra2.conf; do "
             "echo \"== $f\"; cat \"$f\" 2>/dev/null; done; "
             "echo '== databases'; "
             "mariadb --defaults-extra-file=/root/.nvx-lab/db-root.cnf -N -B -e "
             "'CHECKSUM TABLE nimvex.ZoneVO, nimvex.schema_version; "
             "SELECT user, host FROM mysql.user ORDER BY user, host; SHOW SLAVE STATUS'; "
             "echo '== services'; for u in mariadb keepalived nimvex-ha nimvex; do "
             "echo \"$u $(systemctl is-active $u) $(systemctl is-enabled $u)\"; done; "
             "nimvex-ctl status | grep '^MN'; nimvex-ctl show_configuration | grep DB.url")
      .output;
}

nlohmann::json NodeInstallRecord(const std::string& node) {
  // With exceptions turned off, empty or broken JSON yields a discarded value instead of a throw.
  return nlohmann::json::parse(testing::Exec(node, "cat /etc/pavra2.conf").output, nullptr, false);
}

std::string NodeProperty(const std::string& node, const std::string& key) {
  std::istringstream lines(testing::Exec(node, "nimvex-ctl show_configuration").output);
  for (std::string line; std::getline(lines, line);) {
    // The appended "=" keeps a longer key with the same beginning from matching; the first match
    // wins.
    if (line.starts_with(key + "=")) return testing::Trimmed(line.substr(key.size() + 1));
  }
  return "";
}

}  // namespace nvx
