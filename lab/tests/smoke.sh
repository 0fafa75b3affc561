#!/bin/bash
# Smoke test of the two-node lab: brings it up, checks that the nodes are
# separate machines joined by a network (private files, SSH between them,
# their databases, the platform stand-ins, power and cable), takes it down and
# checks that nothing is left behind. Needs root; always tears down.
# NVX_LAB_NAME picks the lab, as for lab/lab.
set -uo pipefail

LAB="$(cd "$(dirname "$0")/.." && pwd)/lab"
# This lab's names on the host.
state=$("$LAB" path state) || exit 1
netns="$("$LAB" path netns-a) $("$LAB" path netns-b) $("$LAB" path netns-gw) $("$LAB" path netns-sw)"
lab_cgroup=$("$LAB" path cgroup)
lab_lock=$("$LAB" path lock)
pair_lock=$("$LAB" path pair-lock)
passed=0
failed=0

pass() { echo "PASS  $1"; passed=$((passed + 1)); }
fail() { echo "FAIL  $1"; failed=$((failed + 1)); }

# check DESCRIPTION COMMAND...: the command must succeed.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# expect DESCRIPTION WANT COMMAND...: the command's trimmed output must be WANT.
expect() {
  local what=$1 want=$2 got
  shift 2
  got=$("$@" 2>&1)
  got=${got%$'\n'}
  if [ "$got" = "$want" ]; then pass "$what"; else fail "$what: want '$want', got '$got'"; fi
}

on_a() { "$LAB" exec A "$@"; }
on_b() { "$LAB" exec B "$@"; }
db() { local n=$1; shift; "$LAB" exec "$n" mariadb --defaults-extra-file=/root/.nvx-lab/db-root.cnf -N -B "$@"; }
api() {
  "$LAB" exec "$1" curl -s -o /dev/null -w '%{http_code}' --max-time "${2:-5}" -X POST \
    -H 'Content-Type: application/json' -d '{"org.nimvex.header.apimediator.APIIsReadyToGoMsg": {}}' \
    http://localhost:8080/nimvex/api
}

teardown() {
  "$LAB" down >/dev/null 2>&1 || true
  [ -z "${decoy:-}" ] || ip netns del "$decoy" 2>/dev/null || true
}
trap teardown EXIT

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP  the lab needs root"
  exit 77
fi

if "$LAB" status >/dev/null 2>&1 || [ -e "$state" ]; then
  echo "note: taking down a lab that was already there"
  "$LAB" down >/dev/null 2>&1
fi

echo "== up"
if ! "$LAB" up; then
  fail "lab up"
  echo "$passed passed, $failed failed"
  exit 1
fi
pass "lab up"
check "status reports both nodes ready" "$LAB" status
expect "a second up says the lab is already up" "lab: the lab is already up" "$LAB" up

echo "== nodes are separate machines"
token_a=a-$RANDOM$RANDOM
token_b=b-$RANDOM$RANDOM
for path in /etc/pavra2.conf /var/lib/nimvex/single_run /usr/local/bin/nvx-smoke /root/nvx-smoke \
  /home/nvx-smoke /tmp/nvx-smoke /run/nvx-smoke /var/lib/mysql/nvx-smoke /usr/bin/vimpeer; do
  on_a sh -c "echo $token_a > $path"
  expect "$path written on A is not on B" "" on_b sh -c "cat $path 2>/dev/null"
done
on_b sh -c "echo $token_b > /etc/pavra2.conf; echo $token_b > /run/nvx-smoke"
expect "A keeps its own /etc/pavra2.conf" "$token_a" on_a cat /etc/pavra2.conf
expect "hostnames" "nvx-a nvx-b" sh -c "echo \$('$LAB' exec A hostname) \$('$LAB' exec B hostname)"
expect "each node sees its own interfaces only" "eth0 lo" on_a sh -c 'ls /sys/class/net | xargs'
expect "standard input, output and exit status pass through" "hi 7" \
  sh -c "x=\$(echo hi | '$LAB' exec A cat); '$LAB' exec A sh -c 'exit 7'; echo \$x \$?"
on_a iptables -A INPUT -s 203.0.113.9 -j DROP
expect "a firewall rule on A stays on A" "1 0" \
  sh -c "echo \$('$LAB' exec A iptables -S INPUT | grep -c 203.0.113.9) \$('$LAB' exec B iptables -S INPUT | grep -c 203.0.113.9)"
check "the built binaries' directory is read-only in the node" \
  on_a sh -c 'test -d /opt/pavra2-dev/bin && ! touch /opt/pavra2-dev/bin/x 2>/dev/null'
check "apt-get install of the preinstalled packages succeeds" \
  on_a sh -c 'apt-get -y install keepalived rsync logrotate >/dev/null 2>&1'

echo "== ssh between the nodes"
expect "root on A reads B's private file over ssh" "$token_b" \
  on_a ssh -o BatchMode=yes 198.51.100.12 cat /etc/pavra2.conf
expect "the operator account on B reads A's file with sudo over ssh (IPv6)" "$token_a" \
  on_b su - nvxadmin -c 'ssh -o BatchMode=yes fd00:5ee::11 sudo cat /etc/pavra2.conf'
password_login() {
  "$LAB" secret login-password | on_a bash -c '
    umask 077; cat > /root/.smoke-pw
    printf "#!/bin/sh\ncat /root/.smoke-pw\n" > /root/.smoke-askpass; chmod 0700 /root/.smoke-askpass
    SSH_ASKPASS=/root/.smoke-askpass SSH_ASKPASS_REQUIRE=force setsid -w ssh -o PubkeyAuthentication=no \
      -o PreferredAuthentications=password,keyboard-interactive nvxadmin@198.51.100.12 hostname </dev/null
    rc=$?; rm -f /root/.smoke-pw /root/.smoke-askpass; exit $rc'
}
expect "a password login from A to B works" "nvx-b" password_login

echo "== databases"
for n in A B; do
  expect "MariaDB on $n answers with the platform's schema version" "4.8.0" \
    db "$n" -e 'SELECT version FROM nimvex.schema_version ORDER BY version_rank DESC LIMIT 1'
  check "my.cnf on $n has a [mysqld] section" "$LAB" exec "$n" grep -qx '\[mysqld\]' /etc/mysql/my.cnf
done
expect "A reaches B's database over the network as the platform's user" "zone-nvx-b" \
  on_a sh -c 'MYSQL_PWD=$(nimvex-ctl show_configuration | sed -n "s/^DB.password=//p") \
    mariadb -h 198.51.100.12 -u nimvex -N -B -e "SELECT name FROM nimvex.ZoneVO"'
expect "the dump skip groups' tables exist" "18" db A -e \
  "SELECT COUNT(*) FROM information_schema.TABLES WHERE (TABLE_SCHEMA='nimvex' AND (TABLE_NAME LIKE '%BillingVO' OR TABLE_NAME LIKE '%UsageHistoryVO' OR TABLE_NAME='NotificationVO')) OR (TABLE_SCHEMA='nimvex_rest' AND TABLE_NAME='RestAPIVO')"

echo "== platform stand-ins"
on_a nimvex-ctl configure lab.smoke="$token_a" lab.other=x
expect "nimvex-ctl stores a property" "$token_a" on_a nimvex-ctl get_configuration lab.smoke
expect "show_configuration lists it" "lab.smoke=$token_a" on_a sh -c 'nimvex-ctl show_configuration | grep ^lab.smoke='
on_a nimvex-ctl configure lab.smoke=
expect "an empty value clears it" "" on_a sh -c 'nimvex-ctl show_configuration | grep ^lab.smoke='
expect "properties are node-local" "" on_b sh -c 'nimvex-ctl show_configuration | grep ^lab.other='
on_a nimvex-ctl config_ui --db-url jdbc:mysql://198.51.100.100:3306 --listen.host ::
expect "config_ui stores UI settings" "db_url=jdbc:mysql://198.51.100.100:3306 listen.host=::" \
  on_a sh -c 'nimvex-ctl show_ui_config | grep -e ^db_url= -e ^listen.host= | xargs'
for n in A B; do
  expect "the management node on $n answers its API" "200" api "$n"
  expect "nimvex-ctl status on $n" "MN status: Running UI status: Running" \
    "$LAB" exec "$n" sh -c 'nimvex-ctl status | grep -e ^MN -e ^UI | cut -d" " -f1-3 | xargs'
done
check "ui_status says Running" on_a sh -c 'nimvex-ctl ui_status | grep -q Running'
expect "the UI answers the plugin sync request" "200" \
  on_a curl -s -o /dev/null -w '%{http_code}' http://localhost:5000/api/plugin/sync
check "the management node's command line names appName=nimvex" \
  on_a sh -c 'ps ax | grep -v grep | grep -q appName=nimvex'
check "the management node writes heartbeat rows" on_a bash -c '
  count() { mariadb --defaults-extra-file=/root/.nvx-lab/db-root.cnf -N -e "SELECT COUNT(*) FROM nimvex.MnHeartbeatVO"; }
  first=$(count)
  for i in $(seq 50); do [ "$(count)" -gt "$first" ] && exit 0; sleep 0.2; done; exit 1'
on_a sh -c 'echo 503 > /run/nimvex/api-answer'
expect "the API switch answers a chosen status" "503" api A
on_a sh -c 'echo hang > /run/nimvex/api-answer'
expect "the API switch hangs requests" "000" api A 2
on_a rm -f /run/nimvex/api-answer
expect "the API answers again without the switch" "200" api A
on_a nvx-lab-installer --precheck unsupported /root/old-installer.bin
expect "an old installer does not know --precheck" "getopt: unrecognized option '--precheck'" \
  on_a sh -c 'bash /root/old-installer.bin -u --precheck 2>&1 >/dev/null | head -1'

echo "== systemctl in the nodes"
on_a systemctl stop nimvex
expect "stopping the platform's unit stops the management node" "inactive MN status: Stopped" \
  on_a sh -c 'echo $(systemctl is-active nimvex) $(nimvex-ctl status | grep ^MN)'
on_a systemctl start nimvex
expect "starting it again brings the API back" "200" api A
on_a sh -c 'cat > /etc/systemd/system/nvx-smoke.service <<EOF
[Service]
ExecStart=/bin/sh -c "sleep 600 & sleep 1; exit 3"
Restart=on-failure
RestartSec=1
KillMode=process
EOF'
on_a sh -c 'mkdir -p /etc/systemd/system/nvx-smoke.service.d && printf "[Service]\nRestartSec=1\n" > /etc/systemd/system/nvx-smoke.service.d/smoke.conf'
expect "cat shows the unit file and its drop-in" \
  "# /etc/systemd/system/nvx-smoke.service|# /etc/systemd/system/nvx-smoke.service.d/smoke.conf" \
  on_a sh -c 'systemctl cat nvx-smoke | grep "^# /" | paste -sd"|"'
check "cat shows keepalived's unit" on_a sh -c 'systemctl cat keepalived | grep -q "^ExecStart="'
on_a systemctl start nvx-smoke
check "Restart=on-failure restarts a failed main process" on_a bash -c '
  first=$(systemctl show -p MainPID nvx-smoke)
  for i in $(seq 75); do
    [ "$(systemctl is-active nvx-smoke)" = active ] && [ "$(systemctl show -p MainPID nvx-smoke)" != "$first" ] && exit 0
    sleep 0.2
  done
  exit 1'
on_a systemctl stop nvx-smoke
check "KillMode=process leaves the unit's other processes running" \
  on_a sh -c '[ "$(systemctl is-active nvx-smoke)" = inactive ] && pgrep -x -f "sleep 600" >/dev/null'
check "the journal knows the units" on_a sh -c 'journalctl -u ssh -q --no-pager | grep -q sshd'

echo "== power and cable"
"$LAB" crash B
check "a crashed node is not ready" sh -c "! '$LAB' status >/dev/null"
check "a crashed node does not answer ping" on_a sh -c '! ping -c1 -W1 198.51.100.12 >/dev/null'
check "boot brings the node back" "$LAB" boot B
check "status is ready again" "$LAB" status
expect "the disk survived the crash, /run did not" "$token_b none" \
  on_b sh -c 'echo $(cat /etc/pavra2.conf) $(cat /run/nvx-smoke 2>/dev/null || echo none)'
"$LAB" cut B
check "a cut cable separates the nodes" on_a sh -c '! ping -c1 -W1 198.51.100.12 >/dev/null'
"$LAB" heal
check "heal joins them again" on_a sh -c 'ping -c1 -w10 198.51.100.12 >/dev/null'

echo "== down"
pids=$(for ns in $netns; do ip netns pids "$ns" 2>/dev/null; done)
# A namespace named like this lab's but not one of its own (as another lab
# beside it might have) is none of its `down`'s business.
decoy=${netns%%a *}decoy
ip netns add "$decoy"
check "lab down" "$LAB" down
check "down leaves a namespace that is not the lab's own" ip netns pids "$decoy"
ip netns del "$decoy"
left=""
for pid in $pids; do
  [ -d "/proc/$pid" ] && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ] && left="$left $pid"
done
expect "no lab process is left" "" echo "$left"
expect "no lab namespace is left" "" sh -c "for ns in $netns; do [ ! -e /run/netns/\$ns ] || echo \$ns; done"
# Mount points (field 5) at or below the lab's state or its namespaces.
expect "no lab mount is left" "" awk -v state="$state" -v netns="$netns" '
  BEGIN { n = split(netns, ns, " ") }
  { if ($5 == state || index($5, state "/") == 1) print $5
    for (i = 1; i <= n; i++) if ($5 == "/run/netns/" ns[i]) print $5 }' /proc/self/mountinfo
check "no lab state or cgroup is left" sh -c "[ ! -e '$state' ] && [ ! -e '$lab_cgroup' ]"
if [ "$lab_lock" != "$LAB" ]; then
  check "no lock file of the lab is left" sh -c "[ ! -e '$lab_lock' ] && [ ! -e '$pair_lock' ]"
fi
trap - EXIT

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
