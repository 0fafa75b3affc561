#!/usr/bin/env bash
# The monitor daemon at rest on the two lab nodes: its resident memory and
# its share of one core while both daemons watch a healthy pair with the
# default timings. Goals: RSS <= 8 MB and CPU <= 0.5 % of one core, per
# node. The commands the daemon runs (ping, ps, the status script, ssh) are
# shown beside it for information; they are not part of the goal.
#
#   sudo bench/hamon_steady_state.sh [--minutes N] [--every SECONDS]
#
# It measures a Release build without sanitizers (AddressSanitizer's shadow
# memory would swamp the figure): the script builds nimvex-hamon in
# BUILD_DIR (default build-bench, -DCMAKE_BUILD_TYPE=Release, NVX_SANITIZE
# off) and, for the run only, copies it over the daemon that the pair
# installed in each node (/usr/local/pavra2/bin/nimvex-hamon, the node's
# own disk); the lab's shared bin directory is left alone. The installed
# daemon is put back and restarted at the end, also after a failure.
#
# The lab comes up when it is down (with its bin directory, BIN_DIR or the
# lab's default); the pair is set up with the host program nvx-lab-pair of
# the same build. Runs as root; prints, does not fail on a missed goal.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build-bench}"
lab="$top/lab/lab"
minutes=10
every=5
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --every) every="$2"; shift 2 ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }

installed=/usr/local/pavra2/bin/nimvex-hamon
saved=/usr/local/pavra2/bin/.nimvex-hamon.bench-saved

echo "building nimvex-hamon (Release, no sanitizers) in $build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNVX_SANITIZE=OFF >/dev/null
ninja -C "$build" -j2 nimvex-hamon nvx-lab-pair >/dev/null

if ! "$lab" status >/dev/null 2>&1; then
  echo "bringing the lab up"
  if [ -n "${BIN_DIR:-}" ]; then "$lab" up --bin "$BIN_DIR" >/dev/null; else "$lab" up >/dev/null; fi
fi
echo "setting the pair up"
"$build/bin/nvx-lab-pair" setup >/dev/null

restore() {
  for n in A B; do
    "$lab" exec "$n" sh -c "if [ -f $saved ]; then mv -f $saved $installed; systemctl restart nimvex-ha; fi" \
      >/dev/null 2>&1 || true
  done
}
trap restore EXIT

since=$("$lab" exec A date +%s)
for n in A B; do
  "$lab" exec "$n" sh -c "[ -f $saved ] || cp -p $installed $saved" >/dev/null
  "$lab" exec "$n" sh -c "cat > $installed.new && chmod 0710 $installed.new && mv -f $installed.new $installed" \
    < "$build/bin/nimvex-hamon"
  "$lab" exec "$n" systemctl restart nimvex-ha >/dev/null
done

# Steady state begins with the main loop: its disk-use line every round.
for n in A B; do
  for _ in $(seq 1 120); do
    if "$lab" exec "$n" journalctl -q -o cat -t nimvex-hamon --since "@$since" | grep -q '^localOut disk:'; then
      break
    fi
    sleep 1
  done
done
sleep "$every"

# One sample: wall clock, pid, VmRSS in kB, utime stime cutime cstime in
# clock ticks, proportional set size (Pss) and anonymous memory in kB. The
# oldest process of the name is the daemon: a child it is starting carries
# the same name until its exec.
sample() {
  local now line
  now=$(date +%s.%N)
  line=$("$lab" exec "$1" sh -c 'p=$(pgrep -o -x nimvex-hamon) &&
    echo "$p $(awk "/^VmRSS:/{print \$2}" /proc/$p/status) $(cut -d" " -f14-17 /proc/$p/stat)" \
      "$(awk "/^Pss:/{print \$2}" /proc/$p/smaps_rollup) $(awk "/^Anonymous:/{print \$2}" /proc/$p/smaps_rollup)"' \
      2>/dev/null) || return 0
  echo "$now $line"
}

samples=$(mktemp -d)
trap 'rm -rf "$samples"; restore' EXIT
end=$(( $(date +%s) + minutes * 60 ))
echo "sampling both daemons every ${every} s for ${minutes} min"
while [ "$(date +%s)" -lt "$end" ]; do
  for n in A B; do sample "$n" >> "$samples/$n"; done
  sleep "$every"
done
for n in A B; do sample "$n" >> "$samples/$n"; done

hz=$(getconf CLK_TCK)
echo
printf '%-5s %8s %22s %12s %12s %14s %16s\n' node samples "RSS MB min/med/max" "PSS MB med" "anon MB med" "CPU % 1 core" "children CPU %"
for n in A B; do
  f="$samples/$n"
  if [ ! -s "$f" ]; then echo "$n: no samples"; continue; fi
  pids=$(awk '{print $2}' "$f" | sort -u | wc -l)
  rss=$(awk '{print $3}' "$f" | sort -n | awk '{v[NR]=$1} END {
    m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
    printf "%.1f/%.1f/%.1f", v[1]/1024, m/1024, v[NR]/1024}')
  med() { sort -n | awk '{v[NR]=$1} END {m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; printf "%.1f", m/1024}'; }
  pss=$(awk '{print $8}' "$f" | med)
  anon=$(awk '{print $9}' "$f" | med)
  cpu=$(awk -v hz="$hz" 'NR==1 {t0=$1; c0=$4+$5; k0=$6+$7} {t=$1; c=$4+$5; k=$6+$7} END {
    w = t - t0; printf "%.3f %.2f", 100*(c-c0)/hz/w, 100*(k-k0)/hz/w}' "$f")
  printf '%-5s %8s %22s %12s %12s %14s %16s' "$n" "$(wc -l < "$f")" "$rss" "$pss" "$anon" "${cpu% *}" "${cpu#* }"
  [ "$pids" = 1 ] || printf '  (the daemon restarted during the run: %s pids)' "$pids"
  echo
done
echo "goals: RSS <= 8 MB, CPU <= 0.5 % of one core (the daemon's own time, utime+stime)"
echo "RSS counts every shared-library page the daemon has mapped; PSS divides them among the processes sharing them"
