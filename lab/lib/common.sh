# Shared settings and helpers of the two-node lab. Sourced by lab/lab and the
# other lab scripts; it defines names and functions only.

LAB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# NVX_LAB_NAME picks one of several labs that may be up side by side on this
# machine. Unset or empty: the lab of the plain names below. A name (letters
# and digits, at most 8, so that any name built from it stays within the 15
# characters of an interface name) gives every name the lab makes on the host
# its own: namespaces, cgroup, state directory, lock files. Inside, the nodes
# of every lab keep the same addresses and host names; their networks never
# meet.
LAB_NAME=${NVX_LAB_NAME:-}
case "$LAB_NAME" in
  *[!A-Za-z0-9]*)
    echo "lab: NVX_LAB_NAME='$LAB_NAME' may hold letters and digits only" >&2
    exit 1 ;;
esac
if [ "${#LAB_NAME}" -gt 8 ]; then
  echo "lab: NVX_LAB_NAME='$LAB_NAME' is longer than 8 characters" >&2
  exit 1
fi

if [ -z "$LAB_NAME" ]; then
  LAB_STATE=${NVX_LAB_STATE:-/srv/nvx-lab}
else
  LAB_STATE=${NVX_LAB_STATE:-/srv/nvx-lab-$LAB_NAME}
fi
# The state directory holds the nodes' disks and is removed whole by `down`:
# it must be a directory of its own, outside what the nodes replace.
case "$LAB_STATE" in
  /etc*|/var*|/usr*|/tmp*|/root*|/home*|/run*|/opt*|/proc*|/sys*|/dev*|/boot*|/bin*|/sbin*|/lib*)
    echo "lab: NVX_LAB_STATE=$LAB_STATE is inside a system directory; use one such as /srv/nvx-lab" >&2
    exit 1 ;;
  /?*/?*|/srv/?*) ;;
  *)
    echo "lab: NVX_LAB_STATE=$LAB_STATE must be a directory of its own, such as /srv/nvx-lab" >&2
    exit 1 ;;
esac

# Network namespaces: the two nodes, the gateway host and the switch. A named
# lab's start "nvxNAME-", never "nvx-": nothing of it looks like the plain
# lab's.
if [ -z "$LAB_NAME" ]; then
  NS_PREFIX=nvx-
else
  NS_PREFIX=nvx$LAB_NAME-
fi
NS_A=${NS_PREFIX}a
NS_B=${NS_PREFIX}b
NS_GW=${NS_PREFIX}gw
NS_SW=${NS_PREFIX}sw

# The lab's cgroup subtree under the host's cgroup v2 root.
LAB_CGROUP=nvx-lab${LAB_NAME:+-$LAB_NAME}

# One change of a lab at a time: the plain lab locks this checkout's lab/lab
# itself (nothing left behind); a named lab a file of its own, removed by its
# `down`.
if [ -z "$LAB_NAME" ]; then
  LAB_LOCK=$LAB_DIR/lab
else
  LAB_LOCK=/run/lock/nvx-lab-$LAB_NAME.lock
fi
# The lock that test programs take turns on while they use the lab's pair
# (tests/fixtures/lab_pair.cc takes it, `lab/lab path pair-lock` names it).
PAIR_LOCK=/run/lock/nvx-lab-pair${LAB_NAME:+-$LAB_NAME}.lock

LAB_NET4=198.51.100
LAB_NET6=fd00:5ee:
ADDR4_A=$LAB_NET4.11
ADDR4_B=$LAB_NET4.12
ADDR4_GW=$LAB_NET4.1
ADDR6_A=${LAB_NET6}:11
ADDR6_B=${LAB_NET6}:12
ADDR6_GW=${LAB_NET6}:1
VIP4=$LAB_NET4.100
VIP6=${LAB_NET6}:100

# Where the lab and the freshly built binaries appear inside each node.
NODE_LAB_DIR=/opt/nvx-lab
NODE_BIN_DIR=/opt/pavra2-dev/bin

# The host's cgroup v2 hierarchy: each node gets a subtree of its own (and a
# cgroup namespace rooted there), so that the node's journal knows which unit
# logged what and its systemctl can end a unit's whole control group.
cgroup2_root() { awk '$9 == "cgroup2" {print $5; exit}' /proc/self/mountinfo; }

# The unprivileged operator account on both nodes (sudo without password).
LAB_USER=nvxadmin

log() { printf 'lab: %s\n' "$*" >&2; }
die() { printf 'lab: %s\n' "$*" >&2; exit 1; }

need_root() {
  [ "$(id -u)" -eq 0 ] || die "must run as root"
}

# node_name A|B -> a|b, refusing anything else.
node_name() {
  case "$1" in
    A|a) echo a ;;
    B|b) echo b ;;
    *) die "unknown node '$1' (A or B)" ;;
  esac
}

node_ns() { [ "$1" = a ] && echo "$NS_A" || echo "$NS_B"; }
node_addr4() { [ "$1" = a ] && echo "$ADDR4_A" || echo "$ADDR4_B"; }
node_addr6() { [ "$1" = a ] && echo "$ADDR6_A" || echo "$ADDR6_B"; }
node_peer() { [ "$1" = a ] && echo b || echo a; }
node_host() { echo "nvx-$1"; }
node_dir() { echo "$LAB_STATE/nodes/$1"; }

# wait_until SECONDS DESCRIPTION COMMAND...: polls every 0.1 s until COMMAND
# succeeds; fails with a message naming DESCRIPTION when time runs out.
wait_until() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      log "timed out after ${limit}s waiting for $what"
      return 1
    fi
    sleep 0.1
  done
}

# proc_stat PID: sets STAT_STATE and STAT_START (state letter and start time
# of the process) from /proc/PID/stat without starting a process; fails when
# there is no such process.
proc_stat() {
  local line rest
  [ -n "$1" ] && read -r line 2>/dev/null < "/proc/$1/stat" || return 1
  rest=${line##*) }
  # shellcheck disable=SC2086
  set -- $rest
  STAT_STATE=$1
  STAT_START=${20}
}

# pid_alive PID: the process exists and is not a zombie.
pid_alive() { proc_stat "$1" && [ "$STAT_STATE" != Z ]; }

pid_gone() { ! pid_alive "$1"; }

# The start time of a process, used with its id so that a recorded process is
# never confused with a later one that got the same id.
pid_start_time() { proc_stat "$1" && echo "$STAT_START"; }

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# seconds_since MS: the time since MS (from now_ms) as seconds with a tenth.
seconds_since() {
  local d=$(($(now_ms) - $1))
  printf '%d.%d' $((d / 1000)) $((d % 1000 / 100))
}
