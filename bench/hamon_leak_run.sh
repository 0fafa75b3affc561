#!/usr/bin/env bash
# The monitor daemon built with AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer, run by its unit on both lab nodes through a
# start, a fence (the holder cut from its gateway and its replication link),
# a heal and a stop; then the sanitizers' reports are read from both nodes
# and a verdict printed: CLEAN when no report was written and both daemons
# ran their leak check at the stop, else FOUND with the reports.
#
#   sudo bench/hamon_leak_run.sh
#
# BUILD_DIR (default build-test, the test command's build: Debug,
# NVX_SANITIZE=ON) builds nimvex-hamon and nvx-lab-pair. For the run the
# sanitized daemon is copied over the one the pair installed in each node
# (/usr/local/pavra2/bin/nimvex-hamon), and a drop-in of nimvex-ha gives it
# ASAN_OPTIONS/UBSAN_OPTIONS with log_path under /var/log/nimvex-hamon-asan;
# both are undone at the end. The lab comes up when it is down.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build-test}"
lab="$top/lab/lab"
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }

installed=/usr/local/pavra2/bin/nimvex-hamon
saved=/usr/local/pavra2/bin/.nimvex-hamon.leak-saved
dropin=/etc/systemd/system/nimvex-ha.service.d/sanitizers.conf
logdir=/var/log/nimvex-hamon-asan
gw=198.51.100.1
db="mariadb --defaults-extra-file=/root/.nvx-lab/db-root.cnf -e"

echo "building nimvex-hamon with the sanitizers in $build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNVX_SANITIZE=ON >/dev/null
ninja -C "$build" -j2 nimvex-hamon nvx-lab-pair >/dev/null

if ! "$lab" status >/dev/null 2>&1; then
  echo "bringing the lab up"
  "$lab" up >/dev/null
fi
echo "setting the pair up (short management-node timings)"
"$build/bin/nvx-lab-pair" setup --check-interval 1 --check-timeout 2 --check-retries 2 \
  --base-interval 5 --max-interval 10 >/dev/null

x() { "$lab" exec "$@"; }
journal_has() { # NODE SINCE TEXT
  x "$1" journalctl -q -o cat -t nimvex-hamon --since "@$2" | grep -qF -- "$3"
}
wait_for() { # SECONDS COMMAND...: polls every second
  local limit=$1; shift
  for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 1; done
  return 1
}

restore() {
  for n in A B; do
    x "$n" sh -c "iptables -w -D OUTPUT -d $gw -j DROP 2>/dev/null
      for p in 198.51.100.11 198.51.100.12; do iptables -w -D OUTPUT -d \$p -p tcp --dport 3306 -j DROP 2>/dev/null; done
      rm -f $dropin; systemctl daemon-reload
      if [ -f $saved ]; then mv -f $saved $installed; systemctl restart nimvex-ha; fi" \
      >/dev/null 2>&1 || true
  done
}
trap restore EXIT

for n in A B; do
  x "$n" systemctl stop nimvex-ha >/dev/null
  x "$n" sh -c "[ -f $saved ] || cp -p $installed $saved"
  x "$n" sh -c "cat > $installed.new && chmod 0710 $installed.new && mv -f $installed.new $installed" \
    < "$build/bin/nimvex-hamon"
  x "$n" sh -c "rm -rf $logdir && mkdir -p $logdir $(dirname $dropin) && cat > $dropin && systemctl daemon-reload" <<EOF
[Service]
Environment=ASAN_OPTIONS=log_path=$logdir/asan:detect_leaks=1:abort_on_error=0
Environment=UBSAN_OPTIONS=log_path=$logdir/ubsan:print_stacktrace=1:halt_on_error=1
EOF
done
start=$(x A date +%s)
for n in A B; do x "$n" systemctl start nimvex-ha >/dev/null; done
echo "started; waiting for both daemons to watch and both management nodes to run"

holder=""
settled() {
  local h
  h=$("$build/bin/nvx-lab-pair" holder)
  [ "$h" = A ] || [ "$h" = B ] || return 1
  journal_has A "$start" "localOut disk:" && journal_has B "$start" "localOut disk:" || return 1
  journal_has "$h" "$start" "nimvex-server is ready, skip demote..." || return 1
  [ "$h" = "$holder" ] || { holder=$h; return 1; }
}
wait_for 180 settled || { echo "the pair did not settle" >&2; exit 1; }
other=$([ "$holder" = A ] && echo B || echo A)
echo "VIP on $holder"

mark=$(x "$holder" date +%s)
# Cut from its replication source too, the node is isolated and fenced; with
# the database peer in reach it would stay as long as its replica is done.
peer_ip=$([ "$other" = A ] && echo 198.51.100.11 || echo 198.51.100.12)
x "$holder" sh -c "iptables -w -I OUTPUT -d $gw -j DROP && iptables -w -I OUTPUT -d $peer_ip -p tcp --dport 3306 -j DROP"
echo "gateway and replication link cut from $holder; waiting for the fence"
wait_for 180 journal_has "$holder" "$mark" "unreachable, stopping MN." || {
  echo "no fence on $holder" >&2; exit 1; }
wait_for 60 sh -c "[ \"\$('$build/bin/nvx-lab-pair' holder)\" = $other ]" || echo "warning: VIP not on $other"

mark=$(x "$holder" date +%s)
x "$holder" sh -c "iptables -w -D OUTPUT -d $gw -j DROP && iptables -w -D OUTPUT -d $peer_ip -p tcp --dport 3306 -j DROP"
echo "healed; waiting for keepalived to come back on $holder"
wait_for 120 journal_has "$holder" "$mark" "network recovered, restart keepalived" || {
  echo "no recovery on $holder" >&2; exit 1; }
# The management-node watch restarts the management node after the fence.
wait_for 120 journal_has "$holder" "$mark" "nimvex-server down, starting it ..." ||
  echo "warning: no management-node restart on $holder"
sleep 10

mark=$(x A date +%s)
for n in A B; do x "$n" systemctl stop nimvex-ha >/dev/null; done
echo "stopped"

verdict=CLEAN
for n in A B; do
  if ! journal_has "$n" "$mark" "service stopped upon signal: terminated"; then
    echo "node $n: no orderly stop in the journal"; verdict=FOUND
  fi
  if ! journal_has "$n" "$mark" "sanitizer leak check at exit: no leak reported"; then
    echo "node $n: the leak check at exit did not report clean"; verdict=FOUND
  fi
  reports=$(x "$n" sh -c "cat $logdir/* 2>/dev/null" || true)
  if [ -n "$reports" ]; then
    echo "node $n: sanitizer reports:"; echo "$reports"; verdict=FOUND
  else
    echo "node $n: no sanitizer report in $logdir"
  fi
done
echo "verdict: $verdict"
