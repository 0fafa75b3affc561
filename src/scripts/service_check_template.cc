/*
 * Holds a bash health check as one raw string with {{...}} placeholders and hands it out unfilled.
 * When run, the filled script notes whether this node holds the VIP, pings the peer, then makes
 * sure MariaDB answers; each step can end the run early. A VIP holder whose peer is silent stops
 * there with 0. Otherwise the VIP itself is pinged: an answer leads to the replica checks and
 * repairs, silence to a takeover under the dbsync lock, and that branch's status becomes the exit
 * code. OWNS_VIP and PEER_REACHABLE carry the early findings forward, and counter files carry
 * failures from run to run.
 */
#include "scripts/service_check_template.h"

namespace nvx {

namespace {

// keepalived runs this every 5 seconds with: VIP, interface, gateway (may be
// empty), peer address, single-run marker. Exit 0 keeps or makes this node
// eligible for the VIP; anything else is a failed check.
constexpr std::string_view kTemplate = R"SCRIPT(#!/bin/bash
# This file is auto-generated, edit with caution!
PATH="/bin:/usr/bin:/sbin:/usr/sbin:"
export PATH

vip="$1"
iface="$2"
gateway="$3"
peerIp="$4"
singleRun="$5"

umask 037

# Values stand in single quotes: taken as they are, nothing expands.
# shellcheck disable=SC2016
MYSQL_USER={{AdmUsername}}
# shellcheck disable=SC2016
MYSQL_PASS={{AdmPasswordShellLiteral}}
# The database clients run under a time limit (DB_TIMEOUT) and get the
# password in an option file of their own (see run_mysql).
DB_TIMEOUT=({{TimeoutCommand}} -k {{CommandKillGrace}}s {{DatabaseCommandTimeout}}s)
SERVICE_CMD=({{TimeoutCommand}} -k {{CommandKillGrace}}s {{ServiceCommandTimeout}}s systemctl)
PING_DEADLINE={{NetworkProbeTimeout}}

PAVRA2_BIN={{ToolPath}}
# shellcheck disable=SC2016
LOG_FILE={{VrrpLogPath}}
DBSYNC_LOCK_FILE={{DbsyncLockPath}}
NOTIFIER={{VrrpScriptPath}}/{{VrrpNotifierName}}

COUNTER_DIR=/var/log/nimvex
MYSQL_FAIL_COUNT_FILE="$COUNTER_DIR/pavra2-mysql-fail-count"
REPAIR_1236_COUNT_FILE="$COUNTER_DIR/pavra2-1236-repair-count"
REPAIR_1594_COUNT_FILE="$COUNTER_DIR/pavra2-1594-repair-count"
MYSQL_FAIL_THRESHOLD=3
REPAIR_1236_THRESHOLD=3
REPAIR_1594_THRESHOLD=3
RESTART_ATTEMPTS=2
TAKEOVER_LOCK_OWNER="service-check-takeover"

OWNS_VIP=0
PEER_REACHABLE=1
TAKEOVER_LOCK_HELD=0
TAKEOVER_REPLICA_FROZEN=0

# The last "show slave status\G" listing; slave_field reads from it.
SLAVE_STATUS=""

for dir in "$COUNTER_DIR" "${LOG_FILE%/*}"; do
  [ -d "$dir" ] || (umask 022 && mkdir -p "$dir" 2>/dev/null)
done

log() {
  printf '#[%s]# %s %s\n' "$$" "$(date '+%Y-%m-%d %H:%M:%S')" "$*" >>"$LOG_FILE"
}

# The option file is named first on the client's command line: it takes in
# the node's option files and names the password last, so that no password
# of those wins. The shell's printf fills it through a pipe: the password
# stands on no command line, lands in no file and reaches no other program.
# A server that does not answer at connect fails the call within 5 seconds.
{{DbPasswordFunction}}
run_mysql() {
  "${DB_TIMEOUT[@]}" {{MysqlClient}} --connect-timeout=5 -s --user="$MYSQL_USER" "$@"
}

run_mysqladmin() {
  "${DB_TIMEOUT[@]}" {{MysqladminClient}} --connect-timeout=5 --user="$MYSQL_USER" "$@"
}

# One statement whose output and errors go to the log.
mysql_exec() {
  run_mysql -e "$1" >>"$LOG_FILE" 2>&1
}

read_slave_status() {
  SLAVE_STATUS=$(run_mysql -e 'show slave status\G' 2>>"$LOG_FILE")
}

# The value of one field of the last slave status listing.
slave_field() {
  printf '%s\n' "$SLAVE_STATUS" | awk -v name="$1" '
    { key = $1; sub(/:$/, "", key) }
    key == name { sub(/^[^:]*: ?/, ""); print; exit }'
}

slave_field_lower() {
  slave_field "$1" | tr '[:upper:]' '[:lower:]'
}

slave_field_first_word() {
  slave_field "$1" | awk '{ print $1 }'
}

# A binary log file name and position that are safe to put into a statement.
is_log_coordinate() {
  [[ $1 =~ ^[A-Za-z0-9._-]+$ && $2 =~ ^[0-9]+$ ]]
}

# A counter file holds one decimal number; anything else counts as 0.
read_counter() {
  local value
  value=$(cat "$1" 2>/dev/null)
  if [[ $value =~ ^[0-9]{1,18}$ ]]; then
    echo $((10#$value))
  else
    echo 0
  fi
}

increment_counter() {
  local count
  count=$(($(read_counter "$1") + 1))
  echo "$count" >"$1"
  echo "$count"
}

{{AddressCheck}}
ping_host() {
  ping -q -c 1 -w "$PING_DEADLINE" "$1" >/dev/null 2>&1
}

notify() {
  "$NOTIFIER" "$1" "$vip" >>"$LOG_FILE" 2>&1 8>&- 9>&-
}

# auto-dbsync runs in its own session, so that nothing that stops this run
# stops it too; it must not inherit a lock descriptor.
start_auto_dbsync() {
  setsid "$PAVRA2_BIN" auto-dbsync --errno "$1" </dev/null >>"$LOG_FILE" 2>&1 8>&- 9>&- &
}

is_dbsync_locked() {
  if ! command -v flock >/dev/null 2>&1; then
    log "ERROR: flock is unavailable, treating dbsync state as locked"
    return 0
  fi
  if ! { exec 8<>"$DBSYNC_LOCK_FILE"; } 2>/dev/null; then
    log "ERROR: Failed to open dbsync lock, treating dbsync state as locked"
    return 0
  fi
  if flock -n -x 8; then
    flock -u 8
    exec 8>&-
    return 1
  fi
  exec 8>&-
  return 0
}

instance_start() {
  local attempt
  for ((attempt = 1; attempt <= RESTART_ATTEMPTS; attempt++)); do
    if "${SERVICE_CMD[@]}" restart mariadb >>"$LOG_FILE" 2>&1; then
      log "Mariadb is UP ... OK!"
      return 0
    fi
    log "RESTART FAILED .. ABORTING"
  done
  log "##### END LOG #####"
  notify FAULT
  exit 1
}

ping_gw() {
  [ -n "$gateway" ] || return 0
  if ! ping_host "$gateway"; then
    log "Gateway $gateway unreachable, IP cannot be taken ... ABORTING"
    notify FAULT
    exit 1
  fi
  log "Gateway $gateway alive"
}

ping_peer() {
  if ping_host "$peerIp"; then
    PEER_REACHABLE=1
    log "Peer $peerIp alive"
  else
    PEER_REACHABLE=0
    ping_gw
  fi
}

check_mysql_liveness() {
  local count
  if run_mysqladmin --connect-timeout=2 ping >/dev/null 2>&1; then
    rm -f "$MYSQL_FAIL_COUNT_FILE"
    return 0
  fi
  count=$(increment_counter "$MYSQL_FAIL_COUNT_FILE")
  if [ "$count" -lt "$MYSQL_FAIL_THRESHOLD" ]; then
    log "Mariadb ping failed (count=$count/$MYSQL_FAIL_THRESHOLD), skipping replication check"
    exit 1
  fi
  rm -f "$MYSQL_FAIL_COUNT_FILE"
  log "Mariadb DOWN! ... Trying to restart Mariadb"
  instance_start
}

# A repair that did not bring both threads back: count it, and hand over to
# auto-dbsync when it has failed THRESHOLD times in a row.
count_failed_repair() {
  local errno="$1" counter_file="$2" threshold="$3" count
  count=$(increment_counter "$counter_file")
  if [ "$count" -ge "$threshold" ]; then
    rm -f "$counter_file"
    log "$errno repair failed $count times, triggering auto-dbsync"
    start_auto_dbsync "$errno"
  else
    log "$errno repair failed (attempt $count/$threshold), will retry next cycle"
  fi
}

# Both threads running after a repair; reads the status again.
replica_threads_running() {
  read_slave_status
  NEW_IO=$(slave_field_lower Slave_IO_Running)
  NEW_SQL=$(slave_field_lower Slave_SQL_Running)
  [ "$NEW_IO" = "yes" ] && [ "$NEW_SQL" = "yes" ]
}

# Starts the replica again after the SQL thread stopped without an error,
# with the SQL thread running up to the master position read at the start of
# the check. No event is skipped: a stopped thread without an error has
# nothing to skip, and skipping would drop a transaction from this replica.
start_slave() {
  local MASTER_LOG_FILE="$1" MASTER_LOG_POS="$2"
  if is_dbsync_locked; then
    log "dbsync in progress, skipping start_slave"
    return 1
  fi
  mysql_exec "stop slave;"
  if is_log_coordinate "$MASTER_LOG_FILE" "$MASTER_LOG_POS" &&
    mysql_exec "start slave until master_log_file='$MASTER_LOG_FILE',master_log_pos=$MASTER_LOG_POS"; then
    log "SLAVE RUNNING ... OK!"
    return 0
  fi
  log "SLAVE START FAILED ... ABORTING!"
  log "##### END LOG #####"
  return 1
}

# Status 0 when this server's binary log prefix no longer occurs in the
# master's log file name.
check_mysql_binlog_change() {
  local MASTER_LOG_FILE="$1" basename
  if ! basename=$(run_mysql -e 'select @@log_bin_basename;' 2>>"$LOG_FILE") ||
    [ -z "$basename" ] || [ "$basename" = "NULL" ]; then
    log "INFO: @@log_bin_basename is not supported, skip binlog basename check"
    return 1
  fi
  CURRENT_BINLOG_PRIFIX="${basename##*/}"
  if [[ $MASTER_LOG_FILE != *"$CURRENT_BINLOG_PRIFIX"* ]]; then
    log "Master log file basename is changed: $MASTER_LOG_FILE current binlog prefix: $CURRENT_BINLOG_PRIFIX"
    return 0
  fi
  log "Master log file basename is not changed: $MASTER_LOG_FILE current binlog prefix: $CURRENT_BINLOG_PRIFIX"
  return 1
}

# Looks at the listing that the caller has just read.
check_replication_errors() {
  local SQL_ERRNO SQL_ERR IO_ERRNO IO_ERR
  if is_dbsync_locked; then
    log "dbsync in progress, skipping check_replication_errors"
    return 0
  fi
  SQL_ERRNO=$(slave_field Last_SQL_Errno)
  SQL_ERR=$(slave_field_first_word Last_SQL_Error)
  IO_ERRNO=$(slave_field Last_IO_Errno)
  IO_ERR=$(slave_field_first_word Last_IO_Error)
  if [ "$SQL_ERRNO" = "0" ]; then
    if [ "$IO_ERRNO" != "0" ]; then
      log "WARNING - Master instance unreachable: $IO_ERR"
    fi
    return 0
  fi
  log "instance cannot be aligned: SQL Error: [$SQL_ERRNO] - $SQL_ERR ... ABORTING!"
  log "##### END LOG #####"
  notify FAULT
  exit 1
}

# The 1236 repair: the replica asks for a binary log position the master no
# longer has. Status 0 when replication may be started normally.
check_io_errors() {
  if is_dbsync_locked; then
    log "dbsync lock detected (pipeline-level), skipping check_io_errors"
    return 1
  fi
  case "$(slave_field Last_IO_Error)" in
    *1236*) ;;
    *) return 0 ;;
  esac
  log "error 1236 detected, attempting original repair (MASTER_LOG_POS=4)"
  mysql_exec "stop slave;"
  mysql_exec "CHANGE MASTER TO MASTER_LOG_POS=4;"
  mysql_exec "start slave;"
  sleep 2
  if replica_threads_running; then
    log "1236 repair succeeded (IO=$NEW_IO SQL=$NEW_SQL)"
    rm -f "$REPAIR_1236_COUNT_FILE"
    return 0
  fi
  count_failed_repair 1236 "$REPAIR_1236_COUNT_FILE" "$REPAIR_1236_THRESHOLD"
  return 1
}

# Status 0 when the executed file and position ($1, $2) are past the
# expected ones ($3, $4): further on in the same file, or in a later file of
# the same binary log.
executed_past() {
  local file="$1" pos="$2" want_file="$3" want_pos="$4"
  if [ "$file" = "$want_file" ]; then
    [[ $pos =~ ^[0-9]+$ && $want_pos =~ ^[0-9]+$ ]] && [ "$pos" -gt "$want_pos" ]
    return
  fi
  local seq="${file##*.}" want_seq="${want_file##*.}"
  [ "${file%.*}" = "${want_file%.*}" ] && [[ $seq =~ ^[0-9]+$ && $want_seq =~ ^[0-9]+$ ]] &&
    [ $((10#$seq)) -gt $((10#$want_seq)) ]
}

# Status 0 when the replica has executed everything up to the expected
# master log file and position. The master may have written more since
# they were read, so a replica that has executed past them is aligned too.
check_slave_delay() {
  local MASTER_LOG_FILE="$1" MASTER_LOG_POS="$2"
  read_slave_status
  EXCUTED_MASTER_LOG_FILE=$(slave_field Relay_Master_Log_File)
  EXEC_MASTER_LOG_POS=$(slave_field Exec_Master_Log_Pos)
  if { [ "$EXCUTED_MASTER_LOG_FILE" != "$MASTER_LOG_FILE" ] || [ "$EXEC_MASTER_LOG_POS" != "$MASTER_LOG_POS" ]; } &&
    ! executed_past "$EXCUTED_MASTER_LOG_FILE" "$EXEC_MASTER_LOG_POS" "$MASTER_LOG_FILE" "$MASTER_LOG_POS"; then
    log "Executed replication $EXCUTED_MASTER_LOG_FILE of $MASTER_LOG_FILE - Executed position $EXEC_MASTER_LOG_POS of $MASTER_LOG_POS"
    check_replication_errors
    log "ERROR: The replica is not aligned!"
    return 1
  fi
  if [ -z "$EXCUTED_MASTER_LOG_FILE" ] || [ -z "$EXEC_MASTER_LOG_POS" ]; then
    log "ERROR: The replica status is unknown!"
    return 1
  fi
  log "Replica completely aligned"
  return 0
}

# The 1594 repair: the relay log is unreadable, so the replica fetches again
# from the position it has executed.
repair_1594() {
  local RELAY_MASTER_LOG_FILE EXEC_MASTER_LOG_POS
  if is_dbsync_locked; then
    log "dbsync in progress, skipping 1594 repair"
    return 1
  fi
  read_slave_status
  RELAY_MASTER_LOG_FILE=$(slave_field Relay_Master_Log_File)
  EXEC_MASTER_LOG_POS=$(slave_field Exec_Master_Log_Pos)
  log "Start fixing database inconsistencies"
  log "LAST_ERRNO: 1594, EXEC_MASTER_LOG_POS: $EXEC_MASTER_LOG_POS"
  # Without the executed position a reset would make the replica start over
  # from the master's first log.
  if ! is_log_coordinate "$RELAY_MASTER_LOG_FILE" "$EXEC_MASTER_LOG_POS"; then
    log "ERROR: The replica status is unknown!"
  elif mysql_exec "stop slave;" &&
    mysql_exec "reset slave;" &&
    mysql_exec "CHANGE MASTER TO MASTER_LOG_FILE='$RELAY_MASTER_LOG_FILE', MASTER_LOG_POS=$EXEC_MASTER_LOG_POS;" &&
    mysql_exec "start slave;"; then
    sleep 2
    if replica_threads_running; then
      log "Successfully repaired database inconsistency issue"
      rm -f "$REPAIR_1594_COUNT_FILE"
      return 0
    fi
  fi
  count_failed_repair 1594 "$REPAIR_1594_COUNT_FILE" "$REPAIR_1594_THRESHOLD"
  return 1
}

# db-sync and auto-dbsync stop the peer's replica under the dbsync lock
# while they import; it stays stopped until they start it again. The VIP
# holder keeps the VIP (its data is the reference); a standby that applies
# nothing is not eligible.
replica_left_to_dbsync() {
  log "skipping start slave (auto-dbsync triggered or dbsync locked)"
  if [ "$OWNS_VIP" = "1" ]; then
    return 0
  fi
  log "ERROR: The replica is stopped for a dbsync, not eligible for VIP ownership"
  return 1
}

# The replica decision, given the master log file and position that the
# replica had read when the check began.
check_slave_status() {
  local MASTER_LOG_FILE="$1" MASTER_LOG_POS="$2"
  local IO_RUNNING SQL_RUNNING LAST_ERRNO LAST_SQL_ERRNO
  read_slave_status
  IO_RUNNING=$(slave_field_lower Slave_IO_Running)
  SQL_RUNNING=$(slave_field_lower Slave_SQL_Running)
  LAST_ERRNO=$(slave_field Last_Errno)
  LAST_SQL_ERRNO=$(slave_field Last_SQL_Errno)
  log "SQL Running: $SQL_RUNNING, I/O Running: $IO_RUNNING, Last Error: $LAST_ERRNO"

  if [ -e "$singleRun" ] && [ -z "$gateway" ]; then
    mysql_exec "stop slave;"
    return 1
  fi
  if [ "$SQL_RUNNING" = "no" ] && [ "${LAST_ERRNO:-0}" = "1594" ]; then
    repair_1594
    return
  fi
  if [ "${LAST_SQL_ERRNO:-1}" != "0" ]; then
    log "ERROR: The replica SQL error prevents VIP ownership: errno=${LAST_SQL_ERRNO:-unknown}"
    return 1
  fi
  if [ "$SQL_RUNNING" = "yes" ] && [ "$IO_RUNNING" = "yes" ]; then
    log "SLAVE RUNNING"
    check_slave_delay "$MASTER_LOG_FILE" "$MASTER_LOG_POS"
    return
  fi
  if [ "$SQL_RUNNING" = "no" ] && [ "$IO_RUNNING" = "no" ]; then
    if is_dbsync_locked; then
      replica_left_to_dbsync
      return
    fi
    EXCUTED_MASTER_LOG_FILE=$(slave_field Relay_Master_Log_File)
    EXEC_MASTER_LOG_POS=$(slave_field Exec_Master_Log_Pos)
    log "Master log file: $MASTER_LOG_FILE, master log pos: $MASTER_LOG_POS"
    log "Executed master log file: $EXCUTED_MASTER_LOG_FILE, executed master log pos: $EXEC_MASTER_LOG_POS"
    if [ "$EXCUTED_MASTER_LOG_FILE" = "$MASTER_LOG_FILE" ] && [ "$EXEC_MASTER_LOG_POS" = "$MASTER_LOG_POS" ]; then
      log "Replica is aligned, but threads are not running. Do more checks"
      if check_mysql_binlog_change "$MASTER_LOG_FILE"; then
        log "Master log file basename changed, resetting slave"
        mysql_exec "stop slave;"
        mysql_exec "reset slave;"
      fi
    fi
    log "SLAVE STOPPED ... Starting slave"
    mysql_exec "start slave;"
    check_slave_delay "$MASTER_LOG_FILE" "$MASTER_LOG_POS"
    return
  fi
  if [ "$SQL_RUNNING" = "no" ]; then
    log "WARNING - Threads can be uncorrectly initialized: I/O Thread: $IO_RUNNING - SQL Thread: $SQL_RUNNING"
    start_slave "$MASTER_LOG_FILE" "$MASTER_LOG_POS"
    check_slave_delay "$MASTER_LOG_FILE" "$MASTER_LOG_POS"
    return
  fi
  if [ "$IO_RUNNING" = "no" ]; then
    log "WARNING - I/O Thread stopped."
    if check_io_errors; then
      mysql_exec "start slave;"
      check_slave_delay "$MASTER_LOG_FILE" "$MASTER_LOG_POS"
      return
    fi
    log "skipping start slave (auto-dbsync triggered or dbsync locked)"
    # The VIP holder keeps the VIP: its data is the reference. A standby
    # that receives nothing from the master must not become eligible.
    if [ "$OWNS_VIP" = "1" ]; then
      return 0
    fi
    log "ERROR: The replica I/O thread is stopped, not eligible for VIP ownership"
    return 1
  fi
  if [ -z "$MASTER_LOG_FILE" ] && [ -z "$MASTER_LOG_POS" ]; then
    log "**WARNING** - Threads not running!"
    if is_dbsync_locked; then
      replica_left_to_dbsync
      return
    fi
    mysql_exec "start slave;"
    check_slave_delay "$MASTER_LOG_FILE" "$MASTER_LOG_POS"
    return
  fi
  return 0
}

start_replica() {
  local MASTER_LOG_FILE MASTER_LOG_POS status
  read_slave_status
  MASTER_LOG_POS=$(slave_field Read_Master_Log_Pos)
  MASTER_LOG_FILE=$(slave_field Master_Log_File)
  check_slave_status "$MASTER_LOG_FILE" "$MASTER_LOG_POS"
  status=$?
  log "### END LOG #####"
  return "$status"
}

stop_replica() {
  mysql_exec "stop slave;"
}

resume_replica() {
  if ! mysql_exec "start slave;"; then
    log "ERROR: Failed to resume the replica after rejected takeover"
    return 1
  fi
  return 0
}

acquire_replica_takeover_lock() {
  if ! command -v flock >/dev/null 2>&1; then
    log "ERROR: flock is unavailable, refusing replica takeover"
    return 1
  fi
  if ! { exec 9<>"$DBSYNC_LOCK_FILE"; } 2>/dev/null; then
    log "ERROR: Failed to open dbsync lock, refusing replica takeover"
    return 1
  fi
  if ! flock -n -x 9; then
    exec 9>&-
    log "ERROR: dbsync is in progress, refusing replica takeover"
    return 1
  fi
  if ! { printf '%s\n%s\n%s\n' "$$" "$TAKEOVER_LOCK_OWNER" "$(date +%s)" >&9; } 2>/dev/null; then
    flock -u 9
    exec 9>&-
    log "ERROR: Failed to record dbsync lock owner, refusing replica takeover"
    return 1
  fi
  TAKEOVER_LOCK_HELD=1
  return 0
}

release_replica_takeover_lock() {
  if [ "$TAKEOVER_LOCK_HELD" = "1" ]; then
    flock -u 9
    exec 9>&-
    TAKEOVER_LOCK_HELD=0
  fi
}

check_replica_io_running_before_takeover() {
  if ! read_slave_status; then
    log "ERROR: Failed to query replica I/O state before takeover"
    return 1
  fi
  IO_RUNNING_BEFORE_FREEZE=$(slave_field_lower Slave_IO_Running)
  if [ "$IO_RUNNING_BEFORE_FREEZE" != "yes" ]; then
    log "ERROR: The replica I/O thread is not running before takeover: running=${IO_RUNNING_BEFORE_FREEZE:-unknown}"
    mysql_exec "start slave;"
    return 1
  fi
  return 0
}

# With the I/O thread stopped: has the SQL thread applied everything the
# replica received?
check_replica_ready_for_takeover() {
  local SQL_RUNNING LAST_SQL_ERRNO MASTER_LOG_FILE MASTER_LOG_POS
  if ! read_slave_status; then
    log "ERROR: Failed to query replica status before takeover"
    return 1
  fi
  SQL_RUNNING=$(slave_field_lower Slave_SQL_Running)
  LAST_SQL_ERRNO=$(slave_field Last_SQL_Errno)
  MASTER_LOG_FILE=$(slave_field Master_Log_File)
  MASTER_LOG_POS=$(slave_field Read_Master_Log_Pos)
  EXCUTED_MASTER_LOG_FILE=$(slave_field Relay_Master_Log_File)
  EXEC_MASTER_LOG_POS=$(slave_field Exec_Master_Log_Pos)
  if [ "$SQL_RUNNING" != "yes" ] || [ "${LAST_SQL_ERRNO:-1}" != "0" ]; then
    log "ERROR: The replica SQL thread is not ready for takeover: running=$SQL_RUNNING, errno=${LAST_SQL_ERRNO:-unknown}"
    return 1
  fi
  if [ -z "$MASTER_LOG_FILE" ] || [ -z "$MASTER_LOG_POS" ] ||
    [ -z "$EXCUTED_MASTER_LOG_FILE" ] || [ -z "$EXEC_MASTER_LOG_POS" ]; then
    log "ERROR: The replica status is unknown!"
    return 1
  fi
  if [ "$EXCUTED_MASTER_LOG_FILE" != "$MASTER_LOG_FILE" ] || [ "$EXEC_MASTER_LOG_POS" != "$MASTER_LOG_POS" ]; then
    log "Executed replication $EXCUTED_MASTER_LOG_FILE of $MASTER_LOG_FILE - Executed position $EXEC_MASTER_LOG_POS of $MASTER_LOG_POS"
    log "ERROR: The replica is not aligned!"
    return 1
  fi
  log "Replica completely aligned"
  return 0
}

# Runs when the VIP does not answer: this replica may take the VIP only
# with replication frozen at a position it has fully applied. The dbsync
# lock keeps auto-dbsync away meanwhile.
prepare_replica_for_takeover() {
  local status
  acquire_replica_takeover_lock || return 1
  if ! check_replica_io_running_before_takeover; then
    release_replica_takeover_lock
    return 1
  fi
  TAKEOVER_REPLICA_FROZEN=1
  if ! mysql_exec "stop slave io_thread;"; then
    log "ERROR: Failed to stop the replica I/O thread before takeover"
    resume_replica
    TAKEOVER_REPLICA_FROZEN=0
    release_replica_takeover_lock
    return 1
  fi
  if ! check_replica_ready_for_takeover; then
    resume_replica
    TAKEOVER_REPLICA_FROZEN=0
    release_replica_takeover_lock
    return 1
  fi
  stop_replica
  status=$?
  if [ "$status" -ne 0 ]; then
    resume_replica
  fi
  TAKEOVER_REPLICA_FROZEN=0
  release_replica_takeover_lock
  return "$status"
}

# keepalived's time-out wrapper ends a run with SIGTERM: never leave the
# replica frozen or the lock held.
# shellcheck disable=SC2317  # run by the trap below
handle_takeover_interruption() {
  trap - TERM INT HUP
  if [ "$TAKEOVER_REPLICA_FROZEN" = "1" ]; then
    log "ERROR: Takeover interrupted, resuming replica"
    resume_replica
    TAKEOVER_REPLICA_FROZEN=0
  fi
  release_replica_takeover_lock
  exit 1
}

ping_vip_from_slave() {
  if ping_host "$vip"; then
    log "VIP $vip alive!"
    start_replica
    return
  fi
  log "VIP $vip: unreachable!"
  prepare_replica_for_takeover
}

trap handle_takeover_interruption TERM INT HUP
log "##### STARTING LOG #####"

if has_address "$iface" "$vip"; then
  OWNS_VIP=1
  log "Server owns VIP $vip"
else
  log "Server is Fail-Over"
fi

ping_peer
check_mysql_liveness

if [ "$OWNS_VIP" = "1" ] && [ "$PEER_REACHABLE" = "0" ]; then
  log "Peer $peerIp unreachable while this server owns VIP; retaining local VIP"
  exit 0
fi

ping_vip_from_slave
exit $?
)SCRIPT";

}  // namespace

// Returns a view of static storage, so it stays valid for the whole program and costs no copy. The
// text is not runnable until each {{...}} is replaced: has_address, for one, is called near the
// end but must come from substituted text. Assignments such as
// MYSQL_PASS={{AdmPasswordShellLiteral}} add no quotes, so the value must arrive already quoted
// for the shell. The shebang follows the opening delimiter directly because it must be the first
// bytes of the script; a line break before it would disable it. The text must not contain the raw
// string's closing delimiter.
std::string_view ServiceCheckTemplate() { return kTemplate; }

}  // namespace nvx
