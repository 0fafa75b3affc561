#!/usr/bin/env bash
# Faults on the lab pair made by `pavra2 install-ha`, each repeated N times,
# while a client in the lab's gateway namespace writes through the VIP.
# Prints one table at the end: per fault the runs, the seconds until one
# node served again (median and max), the runs that ended with exactly one
# VIP holder, the acknowledged writes lost and the rows that differ
# between the two databases once the pair settled.
#
#   sudo [NVX_LAB_NAME=NAME] bench/fault_matrix.sh [-n N] [--bin DIR] [fault ...]
#
# -n N: runs per fault (default 10). Faults: all of the default list below
# when none is named. --bin DIR: the built pavra2 and nimvex-hamon to use
# (nothing is built); otherwise they are built (Release, no sanitizers) in
# BUILD_DIR (default build-bench). The lab is brought up when it is down,
# and the pair made with install-ha from node A when no node holds the VIP.
#
# Each run: the pair settled (one VIP holder, both replicas running,
# keepalived and the monitor daemon active on both nodes, the probes
# passing), fresh bench tables, the client started, the fault, held until
# its minimum time has passed and the pair has served for 10 s on end (at
# most HOLD_LIMIT more seconds), then healed; the pair settles again (at
# most SETTLE_LIMIT seconds), the client stops, replication catches up (at
# most 120 s) and both databases' bench tables are compared. A run whose
# bound is exceeded is counted as failed, and the pair is mended by hand
# for the next run (every fault healed, units started, replication
# started); when even that does not settle it, the matrix stops there.
#
# "Served again": probes every 100 ms from the gateway namespace, each
# asking at once whether the VIP answers ping, the management node's API
# answers and a write through the VIP commits. The time is from the fault
# to the first probe of the last unbroken stretch of passing probes before
# the pair settled after the heal (a stretch is broken by 3 failed probes
# in a row, 300 ms): an outage that the heal itself causes counts. For
# gw_both the probes stand behind the cut gateway, so its time counts from
# the heal. "Outage" is the sum of failed probes, in seconds.
#
# Runs as root; prints, does not fail on what it measured. Needs
# python3-pymysql (scripts/install-deps bench).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build-bench}"
lab="$top/lab/lab"
client="$top/bench/fault_matrix.py"
python=/usr/bin/python3
runs=10
bin=""
HOLD_LIMIT=${HOLD_LIMIT:-150}
SETTLE_LIMIT=${SETTLE_LIMIT:-600}

# Faults, in the order they run by default.
all_faults=(holder_off standby_off holder_cable holder_gw holder_gw_repl gw_both
  keepalived_kill vrrp_freeze mariadb_kill mn_kill mn_hang repl_cut err1236 err1594
  disk_full)

faults=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs="${2:?-n needs a number}"; shift 2 ;;
    --bin) bin="${2:?--bin needs a directory}"; shift 2 ;;
    -h|--help) sed -n '2,37p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) faults+=("$1"); shift ;;
  esac
done
[ "${#faults[@]}" -gt 0 ] || faults=("${all_faults[@]}")
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }

VIP=198.51.100.100
GW=198.51.100.1
ip_of() { [ "$1" = A ] && echo 198.51.100.11 || echo 198.51.100.12; }
other() { [ "$1" = A ] && echo B || echo A; }
on() { "$lab" exec "$@"; }
# SQL as the database's root on a node, through its own socket.
sql() {
  local n=$1
  shift
  on "$n" mariadb --defaults-extra-file=/root/.nvx-lab/db-root.cnf -N -B -e "$*"
}
# A node's slave status, one "Field: value" a line.
slave_status() { on "$1" mariadb --defaults-extra-file=/root/.nvx-lab/db-root.cnf -e 'SHOW SLAVE STATUS\G'; }
# wait_for_slave_error NODE FIELD ERRNO: up to 30 s for the node's slave
# status to show the error; logs when it never does.
wait_for_slave_error() {
  local i
  for i in $(seq 30); do
    slave_status "$1" | grep -q "$2: $3" && return 0
    sleep 1
  done
  log "no error $3 on $1"
}
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%d", b - a }'; }
log() { printf '%s %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# ---------------------------------------------------------------- the pair's state

declare -A ns
# A node holds the VIP when the address is on its eth0 and the NIC has a
# carrier: a powered-off node or one whose cable is cut keeps the address
# on a NIC that reaches no one.
has_vip() {
  ip netns exec "${ns[$1]}" ip -o link show dev eth0 2>/dev/null | grep -q LOWER_UP &&
    ip netns exec "${ns[$1]}" ip -o -4 addr show dev eth0 2>/dev/null | grep -q " $VIP/"
}

holders() {
  local n
  for n in A B; do has_vip "$n" && printf %s "$n"; done
  echo
}
slave_runs() {
  local s
  s=$(slave_status "$1" 2>/dev/null) || return 1
  grep -q 'Slave_IO_Running: Yes' <<<"$s" && grep -q 'Slave_SQL_Running: Yes' <<<"$s"
}
active() { [ "$(on "$1" systemctl is-active "$2" 2>/dev/null)" = active ]; }
# The last 10 s of probes passed (at least 20 of them: a loaded machine
# starts fewer than the 100 planned).
serving() {
  [ -s "$dir/probes" ] || return 1
  tail -n 200 "$dir/probes" | awk -v since="$(awk -v t="$(now)" 'BEGIN { printf "%.3f", t - 10 }')" '
    $1 >= since { n++; if (!($2 && $3 && $4)) bad = 1 } END { exit !(n >= 20 && !bad) }'
}
settled_once() {
  local h n
  h=$(holders)
  [ "$h" = A ] || [ "$h" = B ] || return 1
  for n in A B; do
    slave_runs "$n" && active "$n" keepalived && active "$n" nimvex-ha || return 1
  done
  [ -z "${watcher:-}" ] || serving || return 1
  echo "$h"
}
# Waits up to $1 seconds for the pair to settle: the same settled state
# twice, 5 s apart. Sets settled_holder.
wait_settled() {
  local limit=$1 start h1 h2
  start=$(now)
  settled_holder=""
  while [ "$(elapsed "$start")" -lt "$limit" ]; do
    if h1=$(settled_once); then
      sleep 5
      if h2=$(settled_once) && [ "$h1" = "$h2" ]; then
        settled_holder=$h2
        return 0
      fi
    fi
    sleep 2
  done
  return 1
}
# The VIP holders every 0.3 s until $dir/stop-sampler appears: a line in
# $dir/holders at each change ("AB": both nodes with a carrier hold it).
sample_holders() {
  local last=x h
  while [ ! -e "$dir/stop-sampler" ]; do
    h=$(holders)
    [ "$h" = "$last" ] || { echo "$(now) $h" >> "$dir/holders"; last=$h; }
    sleep 0.3
  done
}

# Waits up to $1 s for each node's replica to have executed what the other
# node's binary log held when the wait began.
wait_caught_up() {
  local limit=$1 start n p file pos s
  declare -A want_file want_pos
  for n in A B; do
    s=$(sql "$n" 'SHOW MASTER STATUS') || return 1
    want_file[$n]=$(awk '{ print $1 }' <<<"$s")
    want_pos[$n]=$(awk '{ print $2 }' <<<"$s")
  done
  start=$(now)
  for n in A B; do
    p=$(other "$n")
    until s=$(slave_status "$p") &&
      file=$(sed -n 's/^ *Relay_Master_Log_File: //p' <<<"$s") &&
      pos=$(sed -n 's/^ *Exec_Master_Log_Pos: //p' <<<"$s") &&
      { [[ $file > ${want_file[$n]} ]] || { [ "$file" = "${want_file[$n]}" ] && [ "${pos:-0}" -ge "${want_pos[$n]:-0}" ]; }; }; do
      [ "$(elapsed "$start")" -lt "$limit" ] || return 1
      sleep 1
    done
  done
}

# ---------------------------------------------------------------- faults
#
# fault_NAME inject|heal. H is the VIP holder and P the other node when
# the run starts; hold[NAME] is the least time the fault stays before the
# heal, long enough for the monitor daemon to act on it with install-ha's
# timings (the network probed every few seconds, the node checked about
# every 30 s); the hold goes on while the pair does not serve.

declare -A hold
# Power off: SIGKILL of the node's PID 1 and its NIC dark.
hold[holder_off]=30
fault_holder_off() { case $1 in inject) "$lab" crash "$H" ;; heal) "$lab" boot "$H" >/dev/null ;; esac; }
hold[standby_off]=30
fault_standby_off() { case $1 in inject) "$lab" crash "$P" ;; heal) "$lab" boot "$P" >/dev/null ;; esac; }
# The holder's cable unplugged at the switch.
hold[holder_cable]=30
fault_holder_cable() { case $1 in inject) "$lab" cut "$H" ;; heal) "$lab" heal ;; esac; }
# The holder can no longer reach its gateway; the rest of the network works.
gw_rule="OUTPUT -d $GW -j DROP"
hold[holder_gw]=60
fault_holder_gw() { case $1 in inject) on "$H" sh -c "iptables -w -I $gw_rule" ;; heal) on "$H" sh -c "iptables -w -D $gw_rule" ;; esac; }
# The same, and the replication link: the holder's replica cannot reach
# the peer's database either (and so falls behind).
repl_rule() { echo "OUTPUT -d $(ip_of "$1") -p tcp --dport 3306 -j DROP"; }
hold[holder_gw_repl]=90
fault_holder_gw_repl() {
  case $1 in
    inject) on "$H" sh -c "iptables -w -I $gw_rule && iptables -w -I $(repl_rule "$P")" ;;
    heal) on "$H" sh -c "iptables -w -D $gw_rule; iptables -w -D $(repl_rule "$P")" ;;
  esac
}
# The gateway's cable: both nodes lose it (and the clients lose the pair:
# the probes cannot see it serve before the heal, so the hold is its
# least time alone, and the time to serve again counts from the heal).
declare -A blind
hold[gw_both]=45
blind[gw_both]=1
fault_gw_both() { case $1 in inject) "$lab" cut GW ;; heal) "$lab" heal ;; esac; }
# keepalived's main process killed on the holder; restarted at the heal
# when nothing started it again.
hold[keepalived_kill]=45
fault_keepalived_kill() {
  case $1 in
    inject) on "$H" sh -c 'kill -KILL "$(systemctl show -p MainPID keepalived | cut -d= -f2)"' ;;
    heal) on "$H" sh -c 'systemctl is-active -q keepalived || systemctl start keepalived' ;;
  esac
}
# keepalived's VRRP child (the child of its main process) stopped on the
# holder, thawed at the heal.
hold[vrrp_freeze]=45
fault_vrrp_freeze() {
  case $1 in
    inject) on "$H" sh -c 'child=$(pgrep -P "$(systemctl show -p MainPID keepalived | cut -d= -f2)" | head -n 1) &&
      echo "$child" > /run/nvx-bench-frozen && kill -STOP "$child"' ;;
    heal) on "$H" sh -c 'kill -CONT "$(cat /run/nvx-bench-frozen)" 2>/dev/null; rm -f /run/nvx-bench-frozen' ;;
  esac
}
# MariaDB killed on the holder; started at the heal when nothing did.
hold[mariadb_kill]=45
fault_mariadb_kill() {
  case $1 in
    inject) on "$H" sh -c 'kill -KILL $(pidof mariadbd)' ;;
    heal) on "$H" sh -c 'systemctl is-active -q mariadb || systemctl start mariadb' ;;
  esac
}
# The management node killed on the holder; started at the heal when
# nothing did.
mn_pids="ps ax | awk '/appName[=]nimvex/{print \$1}'"
hold[mn_kill]=60
fault_mn_kill() {
  case $1 in
    inject) on "$H" sh -c "kill -KILL \$($mn_pids)" ;;
    heal) on "$H" sh -c "[ -n \"\$($mn_pids)\" ] || nimvex-ctl start_node --timeout 120 >/dev/null" ;;
  esac
}
# The management node hangs on the holder: its API accepts and never answers.
hold[mn_hang]=90
fault_mn_hang() {
  case $1 in
    inject) on "$H" sh -c 'mkdir -p /run/nimvex && echo hang > /run/nimvex/api-answer' ;;
    heal) on "$H" rm -f /run/nimvex/api-answer ;;
  esac
}
# The replication link alone, both ways.
hold[repl_cut]=60
fault_repl_cut() {
  case $1 in
    inject) on "$H" sh -c "iptables -w -I $(repl_rule "$P")"; on "$P" sh -c "iptables -w -I $(repl_rule "$H")" ;;
    heal) on "$H" sh -c "iptables -w -D $(repl_rule "$P")"; on "$P" sh -c "iptables -w -D $(repl_rule "$H")" ;;
  esac
}
# A process of node $1 holds the dbsync lock (the service check leaves
# replication alone meanwhile) until release_dbsync_lock.
hold_dbsync_lock() {
  on "$1" sh -c 'for i in $(seq 240); do rm -f /tmp/nvx-bench-lock.pid
    setsid sh -c "echo \$\$ > /tmp/nvx-bench-lock.pid; exec flock -n -o /var/run/pavra2-dbsync.lock sleep 300" >/dev/null 2>&1 </dev/null &
    for j in $(seq 40); do test -s /tmp/nvx-bench-lock.pid && break; sleep 0.05; done
    sleep 0.2; kill -0 $(cat /tmp/nvx-bench-lock.pid) 2>/dev/null && exit 0; done; exit 1'
}
release_dbsync_lock() { on "$1" sh -c 'test -s /tmp/nvx-bench-lock.pid && kill $(cat /tmp/nvx-bench-lock.pid); rm -f /tmp/nvx-bench-lock.pid'; }
# Replication error 1236: the standby's slave stopped (under the dbsync
# lock, or its service check would start it again within seconds), the
# holder's binary logs flushed and purged past it while the client writes,
# the slave started again. Nothing is healed: the pair mends itself.
hold[err1236]=20
fault_err1236() {
  case $1 in
    inject)
      hold_dbsync_lock "$P" || log "no dbsync lock on $P"
      sql "$P" 'STOP SLAVE'
      sleep 2
      # A dump thread of the slave just stopped may hold its log open, and
      # PURGE leaves a log in use in place; the log before the current one
      # stays in use until the storage engine has checkpointed it.
      local id cur i
      for id in $(sql "$H" "SELECT id FROM information_schema.PROCESSLIST WHERE command LIKE 'Binlog Dump%'"); do
        sql "$H" "KILL $id"
      done
      sql "$H" 'FLUSH BINARY LOGS'
      cur=$(sql "$H" 'SHOW MASTER STATUS' | awk '{ print $1 }')
      for i in $(seq 40); do
        sql "$H" "PURGE BINARY LOGS TO '$cur'"
        [ "$(sql "$H" 'SHOW BINARY LOGS' | wc -l)" = 1 ] && break
        sleep 0.5
      done
      sql "$P" 'START SLAVE'
      wait_for_slave_error "$P" Last_IO_Errno 1236
      release_dbsync_lock "$P"
      ;;
    heal) release_dbsync_lock "$P" 2>/dev/null ;;
  esac
}
# Replication error 1594: the standby's SQL thread stopped (under the
# dbsync lock), its relay log damaged under events it has not executed
# yet (the length field of the next event), the thread started again.
hold[err1594]=20
fault_err1594() {
  case $1 in
    inject)
      hold_dbsync_lock "$P" || log "no dbsync lock on $P"
      sql "$P" 'STOP SLAVE SQL_THREAD'
      sleep 3  # the client's writes reach the relay log unexecuted
      local s relay next
      s=$(slave_status "$P")
      relay=$(sed -n 's/^ *Relay_Log_File: //p' <<<"$s")
      next=$(sed -n 's/^ *Relay_Log_Pos: //p' <<<"$s")
      case $relay in /*) ;; *) relay=/var/lib/mysql/$relay ;; esac
      on "$P" sh -c "printf '\\360\\377\\377\\177' | dd of='$relay' bs=1 seek=$((next + 9)) conv=notrunc status=none"
      sql "$P" 'START SLAVE SQL_THREAD'
      wait_for_slave_error "$P" Last_Errno 1594
      release_dbsync_lock "$P"
      ;;
    heal) release_dbsync_lock "$P" 2>/dev/null ;;
  esac
}

# The holder's database disk full: /var/lib/mysql filled up to its last
# block by root. Needs the lab brought up with NVX_LAB_DB_DISK_MB (the
# datadir on a file system of its own), as this benchmark brings it up
# when it is down; on the host's disk the fault is refused.
hold[disk_full]=60
fault_disk_full() {
  case $1 in
    inject) on "$H" sh -c 'mountpoint -q /var/lib/mysql || { echo "/var/lib/mysql is not a file system of its own (lab up with NVX_LAB_DB_DISK_MB)" >&2; exit 1; }
      avail=$(df --output=avail -B1 /var/lib/mysql | tail -n 1)
      fallocate -l "$avail" /var/lib/mysql/nvx-bench-fill 2>/dev/null ||
        fallocate -l $((avail - 1048576)) /var/lib/mysql/nvx-bench-fill
      cat /dev/zero > /var/lib/mysql/nvx-bench-fill-tail 2>/dev/null
      sync; [ "$(df --output=avail /var/lib/mysql | tail -n 1)" -eq 0 ]' ;;
    heal) on "$H" sh -c 'rm -f /var/lib/mysql/nvx-bench-fill /var/lib/mysql/nvx-bench-fill-tail' ;;
  esac
}

# The client's sessions left on the nodes once it has stopped: a node cut
# off in the middle of a transaction keeps it open, with its row locks,
# long after the client gave up on it (its replica then waits on those
# locks). Ended after each run's comparison, so the next run starts clean.
end_client_sessions() {
  local n id
  for n in A B; do
    for id in $(sql "$n" "SELECT id FROM information_schema.PROCESSLIST WHERE user = 'nvxbench'" 2>/dev/null); do
      sql "$n" "KILL $id" >/dev/null 2>&1
    done
  done
}

# Everything any fault leaves, undone on both nodes: the pair's way back
# when a run did not settle.
mend() {
  local n
  "$lab" heal
  for n in A B; do
    if ! on "$n" true >/dev/null 2>&1; then
      log "booting $n"
      "$lab" boot "$n" >/dev/null
    fi
  done
  for n in A B; do
    on "$n" sh -c "
      while iptables -w -D $gw_rule 2>/dev/null; do :; done
      while iptables -w -D $(repl_rule "$(other "$n")") 2>/dev/null; do :; done
      kill -CONT \$(pidof mariadbd keepalived) 2>/dev/null
      rm -f /run/nimvex/api-answer /run/nvx-bench-frozen /var/lib/mysql/nvx-bench-fill /var/lib/mysql/nvx-bench-fill-tail
      test -s /tmp/nvx-bench-lock.pid && kill \$(cat /tmp/nvx-bench-lock.pid); rm -f /tmp/nvx-bench-lock.pid
      for u in mariadb keepalived nimvex-ha; do systemctl is-active -q \$u || systemctl start \$u; done
      [ -n \"\$($mn_pids)\" ] || nimvex-ctl start_node --timeout 120" >/dev/null 2>&1
    sql "$n" 'START SLAVE' >/dev/null 2>&1
  done
}

# ---------------------------------------------------------------- setup

bash "$top/scripts/install-deps" bench
if [ -z "$bin" ]; then
  log "building pavra2 and nimvex-hamon (Release, no sanitizers) in $build"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNVX_SANITIZE=OFF >/dev/null || exit 1
  nice -n 19 ninja -C "$build" pavra2 nimvex-hamon >/dev/null || exit 1
  bin="$build/bin"
fi
bin=$(cd "$bin" && pwd) || exit 1
if ! "$lab" status >/dev/null 2>&1; then
  log "bringing the lab up (each node's databases on a file system of its own, for disk_full)"
  NVX_LAB_DB_DISK_MB=${NVX_LAB_DB_DISK_MB:-1024} "$lab" up --bin "$bin" >/dev/null || exit 1
fi
for n in A B; do ns[$n]=$("$lab" path "netns-$(tr AB ab <<<"$n")"); done
gwns=$("$lab" path netns-gw)
if [ -z "$(holders)" ]; then
  log "making the pair with install-ha on node A"
  . "$top/bench/lab_pair.sh"
  bench_install_ha_pair > /tmp/nvx-fault-matrix-install.log 2>&1 ||
    { echo "install-ha failed, see /tmp/nvx-fault-matrix-install.log" >&2; exit 1; }
fi

work=$(mktemp -d /tmp/nvx-fault-matrix.XXXXXX)
chmod 0700 "$work"
# The client's account, made on both nodes by the database's root (whose
# password the lab keeps in each node's option file): root takes
# connections from localhost only. Its password, new for every run of
# the matrix, goes to the nodes on standard input and to the client in
# a 0600 option file, never on a command line.
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
for n in A B; do
  on "$n" mariadb --defaults-extra-file=/root/.nvx-lab/db-root.cnf <<EOF || { echo "no bench account on $n" >&2; exit 1; }
SET sql_log_bin = 0;
CREATE USER IF NOT EXISTS 'nvxbench'@'$GW' IDENTIFIED BY '$password';
ALTER USER 'nvxbench'@'$GW' IDENTIFIED BY '$password';
GRANT ALL ON nimvex.* TO 'nvxbench'@'$GW';
EOF
done
(
  umask 077
  printf '[client]\nuser=nvxbench\npassword=%s\nhost=%s\ndatabase=nimvex\n' "$password" "$VIP" > "$work/client.cnf"
)
unset password
log "results and logs in $work"

# The bench tables live in the platform's database: db-sync and
# auto-dbsync copy that one, so the tables survive a resynchronisation.
tables_sql="DROP TABLE IF EXISTS NvxFaultRowsVO, NvxFaultCounterVO, NvxFaultProbeVO;
  CREATE TABLE NvxFaultRowsVO (id BIGINT PRIMARY KEY, val BIGINT NOT NULL) ENGINE=InnoDB;
  CREATE TABLE NvxFaultCounterVO (id INT PRIMARY KEY, val BIGINT NOT NULL) ENGINE=InnoDB;
  CREATE TABLE NvxFaultProbeVO (id BIGINT PRIMARY KEY, at DATETIME(6)) ENGINE=InnoDB;
  INSERT INTO NvxFaultCounterVO SELECT seq, 0 FROM seq_0_to_15;"

results="$work/results"
: > "$results"
stopped=0

# One run of fault $1 (number $2): appends "fault secs outage onevip dual
# lost differ ok" to $results.
run_one() {
  local f=$1 i=$2 fault_at heal_at end_at from ok=1 rec lost_differ h
  dir="$work/$f-$i"
  mkdir -p "$dir"
  cp "$work/client.cnf" "$dir/client.cnf"
  watcher=""
  end_client_sessions
  if ! wait_settled "$SETTLE_LIMIT"; then
    log "$f #$i: the pair is not settled; mending it"
    mend
    wait_settled "$SETTLE_LIMIT" || { log "the pair does not settle; stopping here"; stopped=1; return 1; }
  fi
  H=$settled_holder
  P=$(other "$H")
  for n in A B; do sql "$n" 'SET GLOBAL max_connect_errors = 1000000; FLUSH HOSTS' >/dev/null; done
  sql "$H" "USE nimvex; $tables_sql" || { log "$f #$i: no bench tables"; }
  for _ in $(seq 60); do
    [ "$(sql "$P" 'SELECT COUNT(*) FROM nimvex.NvxFaultCounterVO' 2>/dev/null)" = 16 ] && break
    sleep 1
  done
  ip netns exec "$gwns" "$python" "$client" watch "$dir" 2> "$dir/client.err" &
  watcher=$!
  sample_holders &
  sampler=$!
  sleep 8
  log "$f #$i: VIP on $H, fault"
  fault_at=$(now)
  if ! "fault_$f" inject; then
    log "$f #$i: the fault could not be made"
    ok=0
  fi
  # Held for its least time, then until the pair has served for 10 s.
  while :; do
    if [ "$(elapsed "$fault_at")" -ge "${hold[$f]}" ]; then
      { [ -n "${blind[$f]:-}" ] || serving; } && break
      [ "$(elapsed "$fault_at")" -lt $((hold[$f] + HOLD_LIMIT)) ] || { log "$f #$i: not serving within the hold"; ok=0; break; }
    fi
    sleep 1
  done
  heal_at=$(now)
  log "$f #$i: heal (VIP on '$(holders)')"
  "fault_$f" heal
  if ! wait_settled "$SETTLE_LIMIT"; then
    log "$f #$i: not settled within ${SETTLE_LIMIT}s after the heal (VIP on '$(holders)')"
    ok=0
  fi
  end_at=$(now)
  local onevip=0
  h=$(holders)
  { [ "$h" = A ] || [ "$h" = B ]; } && onevip=1
  touch "$dir/stop" "$dir/stop-sampler"
  wait "$watcher" "$sampler"
  watcher=""
  local dual=0
  grep -q ' AB$' "$dir/holders" && dual=1
  wait_caught_up 120 || { log "$f #$i: replication did not catch up"; ok=0; }
  from=$fault_at
  [ -z "${blind[$f]:-}" ] || from=$heal_at
  rec=$("$python" "$client" recovery "$dir" "$from" "$end_at")
  if [ -n "$h" ] && [ "$onevip" = 1 ]; then
    echo "$h" > "$dir/holder"
  else
    echo "$H" > "$dir/holder"
  fi
  local read_ok
  for n in A B; do
    read_ok=0
    for _ in $(seq 10); do
      sql "$n" "SELECT 'R', id, val FROM nimvex.NvxFaultRowsVO; SELECT 'C', id, val FROM nimvex.NvxFaultCounterVO" \
        > "$dir/rows-$n" 2>/dev/null && { read_ok=1; break; }
      sleep 3
    done
    [ "$read_ok" = 1 ] || log "$f #$i: the bench tables of $n could not be read: its rows count as missing"
  done
  lost_differ=$("$python" "$client" check "$dir")
  log "$f #$i: served again ${rec%% *}s (outage ${rec##* }s), VIP on '$h', dual=$dual, lost/differ $lost_differ, acked $(awk '{ n[$3]++ } END { for (k in n) { printf "%s%s:%d", sep, k, n[k]; sep = "," } }' "$dir/acks"), ok=$ok"
  echo "$f $rec $onevip $dual $lost_differ $ok" >> "$results"
  stale=$(for n in A B; do sql "$n" "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE user = 'nvxbench'" 2>/dev/null; done | paste -sd/)
  [ "$stale" = 0/0 ] || log "$f #$i: sessions of the stopped client still open on A/B: $stale"
  end_client_sessions
  if [ "$ok" = 0 ]; then
    mend
  fi
}

# The table of what $results holds so far.
print_table() {
  echo
  echo "fault matrix, $runs run(s) per fault, $(( $(elapsed "$started") / 60 )) min; pair built from $bin"
  awk '
    { f = $1; if (!(f in runs)) order[++n] = f; runs[f]++
      if ($2 != "-") { k = ++cnt[f]; t[f, k] = $2 } else nores[f]++
      out[f] += $3; one[f] += $4; dual[f] += $5; lost[f] += $6; diff[f] += $7; bad[f] += !$8 }
    END {
      printf "%-16s %4s %8s %9s %9s %8s %9s %6s %7s %6s\n", "fault", "runs", "serve.md", "serve.max", "outage.s", "one VIP", "2 VIPs", "lost", "differ", "failed"
      for (j = 1; j <= n; j++) {
        f = order[j]; c = cnt[f]
        for (a = 1; a <= c; a++) for (b = a + 1; b <= c; b++) if (t[f, b] < t[f, a]) { x = t[f, a]; t[f, a] = t[f, b]; t[f, b] = x }
        med = c ? sprintf("%.1f", c % 2 ? t[f, (c + 1) / 2] : (t[f, c / 2] + t[f, c / 2 + 1]) / 2) : "-"
        mx = c ? t[f, c] : "-"
        if (nores[f]) mx = "never"
        printf "%-16s %4d %8s %9s %9.1f %8d %9d %6d %7d %6d\n", f, runs[f], med, mx, out[f] / runs[f], one[f], dual[f], lost[f], diff[f], bad[f]
      }
    }' "$results"
  echo "serve: seconds from the fault until the pair served again for good (gw_both: from the heal); outage.s: mean failed-probe time per run;"
  echo "one VIP: runs that ended with exactly one holder; 2 VIPs: runs in which both nodes held the VIP at once;"
  echo "lost: acknowledged writes missing or older on the holder; differ: rows that differ between the databases; failed: runs past a bound"
}

started=$(now)
# At the end the client's password files go; the logs stay.
trap '[ -n "${watcher:-}" ] && touch "$dir/stop" "$dir/stop-sampler"; sleep 1; rm -f "$work"/client.cnf "$work"/*/client.cnf' EXIT
# Interrupted: the client stopped, and the table of the runs made so far.
trap 'echo "interrupted" >&2; print_table; exit 130' INT TERM
for f in "${faults[@]}"; do
  if ! declare -F "fault_$f" >/dev/null; then
    echo "unknown fault: $f" >&2
    continue
  fi
  for i in $(seq "$runs"); do
    run_one "$f" "$i" || break
  done
  [ "$stopped" = 0 ] || break
done

print_table
