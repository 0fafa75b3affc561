#!/usr/bin/env bash
# db-sync of a few hundred MB on the lab pair, against the bare copy it
# wraps: `mariadb-dump --databases nimvex nimvex_rest --single-transaction
# --master-data | ssh PEER mariadb` run on the VIP node. Goal: db-sync with
# -k (no backup of the peer, which the bare copy does not make either) at
# most 1.1 times the bare copy (median of N runs each, alternating). Beside
# it, for information, db-sync as an operator runs it, with the peer's
# backup.
#
#   sudo bench/db_sync.sh [--mb N] [--runs N]
#
# The VIP node gets a table of N MB (default 300) that only it holds and
# that every copy carries to the peer. The tool is a Release build without
# sanitizers (BUILD_DIR, default build-bench), copied into the VIP node as
# /root/pavra2-bench; the pair is the one on the lab, or set up with
# nvx-lab-pair of that build when no node holds the VIP. The management
# nodes are stopped for the copies (db-sync refuses to run otherwise) and
# started again at the end. Runs as root; prints, does not fail on a missed
# goal.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build-bench}"
lab="$top/lab/lab"
mb=300
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --mb) mb="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }

. "$top/bench/lab_pair.sh"
bench_build_lab_and_pair pavra2
holder=$("$build/bin/nvx-lab-pair" holder)
peer_node=$([ "$holder" = A ] && echo B || echo A)
"$lab" exec "$holder" sh -c 'cat > /root/pavra2-bench && chmod 0755 /root/pavra2-bench' < "$build/bin/pavra2"
peer=$("$lab" exec "$holder" sh -c "sed -n 's/.*\"peerip\": *\"\\([^\"]*\\)\".*/\\1/p' /etc/pavra2.conf")
db="mariadb --defaults-extra-file=/root/.nvx-lab/db-root.cnf"

echo "filling nimvex.NvxBenchVO on $holder with $mb MB (1 KB rows, this node only)"
"$lab" exec "$holder" $db nimvex -e "SET sql_log_bin=0; DROP TABLE IF EXISTS nimvex.NvxBenchVO;
  CREATE TABLE nimvex.NvxBenchVO (id INT PRIMARY KEY, payload VARCHAR(1024)) ENGINE=InnoDB;
  INSERT INTO nimvex.NvxBenchVO SELECT seq, REPEAT(MD5(seq), 32) FROM seq_1_to_$((mb * 1024))"
for n in A B; do "$lab" exec "$n" /usr/local/bin/pavra2 stop-node -keepui >/dev/null; done

# The root password reaches db-sync in a file of mode 0600 read by the
# shell in the node, never on this host's command lines.
"$lab" exec "$holder" sh -c "umask 077; sed -n 's/^password=//p' /root/.nvx-lab/db-root.cnf |
  sed 's/^\"\\(.*\\)\"$/\\1/; s/\\\\\\(.\\)/\\1/g' > /root/bench-db-password"

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms() { echo $(( ($2 - $1) / 1000000 )); }

timings=""
for i in $(seq "$runs"); do
  s=$(date +%s%N)
  # The peer's slave stopped around the load, and the load kept out of the
  # peer's binary log (this node replicates from it), as db-sync does.
  "$lab" exec "$holder" bash -c "set -o pipefail; ssh -o BatchMode=yes root@$peer \"$db -e 'STOP SLAVE'\" &&
    mariadb-dump --defaults-extra-file=/root/.nvx-lab/db-root.cnf \
      --databases nimvex nimvex_rest --single-transaction --master-data --quick |
    ssh -o BatchMode=yes root@$peer \"$db '--init-command=SET SESSION sql_log_bin=0'\" &&
    ssh -o BatchMode=yes root@$peer \"$db -e 'START SLAVE'\"" >/dev/null || echo "bare copy failed"
  e=$(date +%s%N); timings+="bare $(ms "$s" "$e")"$'\n'
  # The same copy in two steps, as db-sync makes it: the dump into a file
  # (kept as the master's record, and synced), then the file into the peer.
  s=$(date +%s%N)
  "$lab" exec "$holder" bash -c "mariadb-dump --defaults-extra-file=/root/.nvx-lab/db-root.cnf \
      --databases nimvex nimvex_rest --single-transaction --master-data --quick > /tmp/bench-dump.sql && sync /tmp/bench-dump.sql" \
    >/dev/null || echo "dump into a file failed"
  m=$(date +%s%N)
  "$lab" exec "$holder" bash -c "ssh -o BatchMode=yes root@$peer \"$db -e 'STOP SLAVE'\" &&
    ssh -o BatchMode=yes root@$peer \"$db '--init-command=SET SESSION sql_log_bin=0'\" < /tmp/bench-dump.sql &&
    ssh -o BatchMode=yes root@$peer \"$db -e 'START SLAVE'\"; st=\$?; rm -f /tmp/bench-dump.sql; exit \$st" \
    >/dev/null || echo "import of the file failed"
  e=$(date +%s%N); timings+="dump $(ms "$s" "$m")"$'\n'"import $(ms "$m" "$e")"$'\n'
  s=$(date +%s%N)
  "$lab" exec "$holder" bash -c 'cd /tmp && /root/pavra2-bench db-sync -k -p "$(cat /root/bench-db-password)"' \
    >/dev/null 2>&1 || echo "db-sync -k failed"
  e=$(date +%s%N); timings+="nobackup $(ms "$s" "$e")"$'\n'
  s=$(date +%s%N)
  "$lab" exec "$holder" bash -c 'cd /tmp && /root/pavra2-bench db-sync -p "$(cat /root/bench-db-password)"' \
    >/dev/null 2>&1 || echo "db-sync failed"
  e=$(date +%s%N); timings+="full $(ms "$s" "$e")"$'\n'
  "$lab" exec "$peer_node" sh -c 'rm -f /tmp/nimvex-backup-db-*.gz'
  echo "run $i: $(echo "$timings" | tail -n 6 | tr '\n' ' ')"
done
# Ratios within each run (the runs alternate, so a run that shared the
# machine with other work weighs on both sides), and their medians.
ratios=$(echo "$timings" | awk '
  $1 == "bare" { bare = $2 } $1 == "dump" { dump = $2 } $1 == "import" { imp = $2 } $1 == "nobackup" { nb = $2 }
  $1 == "full" { printf "%.3f %.3f %.3f %.3f\n", nb / bare, (dump + imp) / bare, nb / (dump + imp), $2 / bare }')
col() { echo "$ratios" | awk -v c="$1" '{ print $c }' | median; }
echo "median of the runs' ratios: db-sync -k to the bare copy $(col 1) (goal <= 1.10)"
echo "  the same copy in db-sync's two steps (dump into a synced file, then the file into the peer) to the bare copy $(col 2)"
echo "  db-sync -k to those two steps $(col 3): the tool's own steps (node checks, locks, replication stopped and pointed)"
echo "  db-sync with the peer's backup to the bare copy $(col 4)"

for n in A B; do "$lab" exec "$n" sh -c "$db -e 'SET sql_log_bin=0; DROP TABLE IF EXISTS nimvex.NvxBenchVO'; rm -f /root/bench-db-password"; done
for n in "$holder" "$peer_node"; do "$lab" exec "$n" /usr/local/bin/pavra2 start-node >/dev/null || true; done
