/*
 * Builds the SQL that creates the replication and admin accounts anew and runs it as root on the
 * local database. createRepUser restarts the server, tries the text with passwords on the grants,
 * and turns to the any-host text when that fails. Both texts begin by removing the old accounts,
 * so the second can follow a first that stopped halfway.
 */
#include "install/replication_accounts.h"

#include "install/db_client.h"
#include "utils/command.h"

namespace nvx {
namespace {

// The first six lines of both texts: replication stopped and forgotten,
// the old accounts of both names removed.
std::string RemoveOldAccounts(const BasicCredential& rep, const BasicCredential& adm,
                              const char* delete_from) {
  // The order matters: RESET SLAVE is refused while replication is running.
  std::string sql = "STOP SLAVE; RESET SLAVE ALL;\n";
  for (const char* table : {"mysql.user", "mysql.db"}) {
    for (const BasicCredential* c : {&adm, &rep}) {
      // Matched by user name alone, so the accounts go for whatever host they were made.
      sql += fmt::format("{} {} WHERE user={};\n", delete_from, table, SqlQuote(c->Username));
    }
  }
  // Rows deleted directly from the grant tables stay in the server's memory until this flush;
  // without it CREATE USER could still meet the old accounts.
  sql += "FLUSH PRIVILEGES;\n";
  return sql;
}

// The admin account's grants on everything and on the two databases, each
// given to `to` with `identified` after it. PROCESS lets the monitor see
// the clients' sessions it ends on a node that gave the VIP up.
std::string AdminGrants(const std::string& to, const std::string& identified) {
  const char* kDataRights =
      "SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, INDEX, CREATE VIEW, SHOW VIEW, "
      "TRIGGER, EVENT";
  std::string sql;
  for (const std::string& what :
       {std::string("SUPER ON *.*"), std::string("RELOAD ON *.*"),
        fmt::format("{} ON nimvex.*", kDataRights), fmt::format("{} ON nimvex_rest.*", kDataRights),
        std::string("REPLICATION CLIENT ON *.*"), std::string("LOCK TABLES ON nimvex.*"),
        std::string("LOCK TABLES ON nimvex_rest.*"), std::string("PROCESS ON *.*")}) {
    // No blank is added before the suffix: `identified` is empty or brings its own.
    sql += fmt::format("GRANT {} TO {}{};\n", what, to, identified);
  }
  return sql;
}

}  // namespace

std::string repUserStatements(const BasicCredential& rep, const BasicCredential& adm) {
  std::string sql = RemoveOldAccounts(rep, adm, "DELETE from");
  for (const BasicCredential* c : {&rep, &adm}) {
    sql += fmt::format("CREATE USER {}@'localhost' IDENTIFIED BY {};\n", SqlQuote(c->Username),
                       SqlQuote(c->Password));
  }
  // An account named without a host means '%', so this grant also creates the account that can log
  // in from the peer; the one created above is limited to localhost.
  sql += fmt::format("GRANT REPLICATION SLAVE ON *.* TO {} IDENTIFIED BY {};\n",
                     SqlQuote(rep.Username), SqlQuote(rep.Password));
  sql += AdminGrants(SqlQuote(adm.Username) + "@'localhost'",
                     " IDENTIFIED BY " + SqlQuote(adm.Password));
  sql += "FLUSH PRIVILEGES;\n";
  return sql;
}

std::string repUserStatementsAnyHost(const BasicCredential& rep, const BasicCredential& adm) {
  std::string sql = RemoveOldAccounts(rep, adm, "DELETE FROM");
  for (const BasicCredential* c : {&rep, &adm}) {
    sql += fmt::format("CREATE USER {}@'%' IDENTIFIED BY {};\n", SqlQuote(c->Username),
                       SqlQuote(c->Password));
  }
  // A plain grant needs an existing account, so the host must be the one in CREATE USER.
  sql += fmt::format("GRANT REPLICATION SLAVE ON *.* TO {}@'%';\n", SqlQuote(rep.Username));
  sql += AdminGrants(SqlQuote(adm.Username) + "@'%'", "");
  sql += "FLUSH PRIVILEGES;\n";
  return sql;
}

Status createRepUser(const InstallArgs& args, SshClient& /*client*/) {
  // Tested before the restart, so a missing account leaves the database running undisturbed.
  if (!args.repUser) return Failf("replication account not set");
  const BasicCredential& rep = *args.repUser;
  const BasicCredential& adm = args.admUser;
  if (Status st = RunCmd("systemctl", {"restart", "mariadb"}); !st) {
    return Fail(Error::Wrapf(st.error(), "restart local mariadb failed: {}", st.error()));
  }
  const DbLogin root{"root", args.DbRootPass};
  SqlRun first = RunLocalSql(root, repUserStatements(rep, adm));
  if (!first.error) return Ok();
  SqlRun second = RunLocalSql(root, repUserStatementsAnyHost(rep, adm));
  if (!second.error) return Ok();
  // The second error alone is reported, with all three passwords handed over for masking, since
  // the server may quote the failed statement.
  return Fail(Error::Wrapf(*second.error, "DB error creating '{}/{}': {}", adm.Username,
                           rep.Username,
                           SqlFailureText(second, {args.DbRootPass, rep.Password, adm.Password})));
}

}  // namespace nvx
