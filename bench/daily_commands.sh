#!/usr/bin/env bash
# The operator's daily commands on an installed lab pair, measured:
#
# 1. `pavra2 status` against its floor, side by side in one run: the floor
#    is what the command cannot avoid, the local status script plus one
#    `ssh PEER true`. Goal: the command's median at most 1.5 times the
#    floor's (10 runs each, alternating). Beside it, for information, the
#    parts the command is made of: the peer's status script run over ssh
#    (the floor leaves it out, though the command shows its report) with
#    the local script beside it, and the SSH access check before it.
# 2. The planned switchover: how long no node answers on the VIP while
#    `pavra2 demote` hands it over, probed every 50 ms from the lab's
#    gateway (the longest gap between two answers). Goal: at most 1.5 s.
#
#   sudo bench/daily_commands.sh [--runs N] [--switchovers N]
#
# The tool is a Release build without sanitizers (BUILD_DIR, default
# build-bench), copied into both nodes for the run as /root/pavra2-bench; the
# pair is the one on the lab, or set up with nvx-lab-pair of that build
# when no node holds the VIP. Runs as root; prints, does not fail on a missed goal.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build-bench}"
lab="$top/lab/lab"
runs=10
switchovers=3
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --switchovers) switchovers="$2"; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }

. "$top/bench/lab_pair.sh"
bench_build_lab_and_pair pavra2
for n in A B; do
  "$lab" exec "$n" sh -c 'cat > /root/pavra2-bench && chmod 0755 /root/pavra2-bench' < "$build/bin/pavra2"
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo
echo "== pavra2 status against its floor ($runs runs each, alternating, on node A)"
peer=$("$lab" exec A sh -c "sed -n 's/.*\"peerip\": *\"\\([^\"]*\\)\".*/\\1/p' /etc/pavra2.conf")
timings=$("$lab" exec A bash -c "
  for i in \$(seq $runs); do
    s=\$(date +%s%N); /root/pavra2-bench status >/dev/null 2>&1 || true; e=\$(date +%s%N)
    echo tool \$(( (e - s) / 1000000 ))
    s=\$(date +%s%N); bash /usr/local/pavra2/bin/pavra2-status >/dev/null 2>&1 || true
    ssh -o BatchMode=yes root@$peer true >/dev/null 2>&1 || true; e=\$(date +%s%N)
    echo floor \$(( (e - s) / 1000000 ))
    s=\$(date +%s%N); bash /usr/local/pavra2/bin/pavra2-status >/dev/null 2>&1 &
    ssh -o BatchMode=yes -q -tt root@$peer sudo bash /usr/local/pavra2/bin/pavra2-status >/dev/null 2>&1 || true
    wait; e=\$(date +%s%N)
    echo both \$(( (e - s) / 1000000 ))
    s=\$(date +%s%N); ssh -o BatchMode=yes root@$peer date >/dev/null 2>&1 || true; e=\$(date +%s%N)
    echo probe \$(( (e - s) / 1000000 ))
  done")
tool=$(echo "$timings" | awk '$1 == "tool" { print $2 }' | median)
floor=$(echo "$timings" | awk '$1 == "floor" { print $2 }' | median)
echo "median: status ${tool} ms, floor ${floor} ms, ratio $(awk -v t="$tool" -v f="$floor" 'BEGIN { printf "%.2f", t / f }') (goal <= 1.50)"
both=$(echo "$timings" | awk '$1 == "both" { print $2 }' | median)
probe=$(echo "$timings" | awk '$1 == "probe" { print $2 }' | median)
echo "parts (median): both scripts side by side, the peer's over ssh ${both} ms; the SSH access check ${probe} ms"

echo
echo "== planned switchover with pavra2 demote ($switchovers runs, VIP probed every 50 ms from the gateway)"
vip=$("$lab" exec A sh -c "sed -n 's/.*\"dbvip\": *\"\\([^\"]*\\)\".*/\\1/p' /etc/pavra2.conf")
for i in $(seq "$switchovers"); do
  holder=""
  for n in A B; do
    if "$lab" exec "$n" sh -c "ip -o addr show | grep -qw '$vip'"; then holder=$n; fi
  done
  [ -n "$holder" ] || { echo "no node holds $vip"; exit 1; }
  log=$(mktemp)
  ip netns exec "$("$lab" path netns-gw)" ping -D -n -i 0.05 -W 1 -w 20 "$vip" > "$log" 2>&1 &
  probe=$!
  sleep 2
  "$lab" exec "$holder" /root/pavra2-bench demote >/dev/null 2>&1 || echo "demote on $holder failed"
  wait "$probe" || true
  gap=$(awk -F'[][]' '/bytes from/ { t = $2 + 0; if (last && t - last > max) max = t - last; last = t }
                      END { printf "%.0f", max * 1000 }' "$log")
  echo "run $i: demote on $holder, longest silence on the VIP ${gap} ms (goal <= 1500)"
  rm -f "$log"
  sleep 10
done
