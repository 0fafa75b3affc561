# Powering a node on and off, and running commands inside it.
#
# A node is one PID 1 (lab/node-init) in the node's network namespace and in
# mount, UTS, IPC and PID namespaces of its own. Its id and start time are
# recorded in $LAB_STATE/nodes/N/init.pid; everything the node runs descends
# from it and dies with it.

# node_init_pid NODE: prints the recorded PID 1 of the node when it still
# runs (same id, same start time), fails otherwise.
node_init_pid() {
  local pid start
  read -r pid start 2>/dev/null < "$LAB_STATE/nodes/$1/init.pid" || return 1
  pid_alive "$pid" && [ "$STAT_START" = "$start" ] || return 1
  echo "$pid"
}

node_running() { node_init_pid "$1" >/dev/null; }

# node_prepare_disk NODE: the node's persistent directories (its "disk").
node_prepare_disk() {
  local d
  d=$(node_dir "$1")
  mkdir -p "$d"/{usr-local,root,home,tmp,mysql,nimvex}
  chmod 0700 "$d/root"
  chmod 1777 "$d/tmp"
  chown mysql:mysql "$d/mysql"
  chmod 0755 "$d/mysql"
  # NVX_LAB_DB_DISK_MB=N at a node's first power-on: its /var/lib/mysql is
  # a file system of its own of N MB (ext4 in mysql.img on the node's disk,
  # mounted by node-init), which a test can fill up.
  if [ -n "${NVX_LAB_DB_DISK_MB:-}" ] && [ ! -e "$d/mysql.img" ] && [ -z "$(ls -A "$d/mysql")" ]; then
    [[ $NVX_LAB_DB_DISK_MB =~ ^[1-9][0-9]*$ ]] || die "NVX_LAB_DB_DISK_MB must be a number of MB"
    truncate -s "${NVX_LAB_DB_DISK_MB}M" "$d/mysql.img"
    mkfs.ext4 -q -m 0 -F "$d/mysql.img"
  fi
}

# node_power_on NODE BIN_DIR: starts PID 1 and waits until its mounts are in
# place.
node_power_on() {
  local n=$1 bin=$2 d ns upid ipid i cg
  d=$(node_dir "$n")
  ns=$(node_ns "$n")
  node_prepare_disk "$n"
  cg=$(node_cgroup "$n")
  [ -z "$cg" ] || { mkdir -p "$cg" && echo "$cg" > "$d/cgroup"; }
  # setsid: the node must not belong to the caller's session or terminal. The
  # launcher joins the node's cgroup first, so that the cgroup namespace of
  # the node is rooted there.
  setsid bash -c '[ -z "$1" ] || echo $$ > "$1/cgroup.procs"; shift; exec "$@"' _ "$cg" \
    nsenter --net="/run/netns/$ns" -- \
    unshare --mount --uts --ipc --pid --fork --mount-proc --propagation private \
      ${cg:+--cgroup} -- \
    "$LAB_DIR/node-init" "$n" "$d" "$LAB_DIR" "$bin" "$(node_host "$n")" "$LAB_STATE" \
    </dev/null >"$d/init.log" 2>&1 9<&- &
  upid=$!
  # unshare forks PID 1 of the new namespace: find it among its children.
  ipid=
  for i in $(seq 1 100); do
    ipid=$(cat "/proc/$upid/task/$upid/children" 2>/dev/null | awk '{print $1}')
    [ -n "$ipid" ] && break
    pid_alive "$upid" || break
    sleep 0.02
  done
  if [ -z "$ipid" ]; then
    log "node $n: PID 1 did not start; see $d/init.log"
    cat "$d/init.log" >&2 || true
    return 1
  fi
  echo "$upid $(pid_start_time "$upid")" > "$d/unshare.pid"
  echo "$ipid $(pid_start_time "$ipid")" > "$d/init.pid"
  # A busy machine can take more than a few seconds over the overlay mounts.
  if ! wait_until 60 "node $n mounts" nsenter -t "$ipid" -m -- test -e /run/nvx-node-ready; then
    cat "$d/init.log" >&2 || true
    return 1
  fi
}

# node_cgroup NODE: the node's cgroup directory on the host (empty when the
# host has no cgroup v2 hierarchy).
node_cgroup() {
  local root
  root=$(cgroup2_root)
  [ -n "$root" ] && echo "$root/$LAB_CGROUP/$1"
}

# cgroups_remove: the lab's cgroup directories, once their processes are gone.
cgroups_remove() {
  local root
  root=$(cgroup2_root)
  [ -n "$root" ] && [ -d "$root/$LAB_CGROUP" ] || return 0
  find "$root/$LAB_CGROUP" -depth -type d -exec rmdir {} + 2>/dev/null || true
  [ ! -d "$root/$LAB_CGROUP" ] || log "cgroup $root/$LAB_CGROUP is still in use"
}

# node_power_off NODE: SIGKILL of PID 1 ends every process of the node at
# once, as pulling the plug would; then the unshare parent exits.
node_power_off() {
  local n=$1 d pid start ipid
  d=$(node_dir "$n")
  if ipid=$(node_init_pid "$n"); then
    kill -KILL "$ipid" 2>/dev/null || true
  fi
  if [ -r "$d/unshare.pid" ] && read -r pid start < "$d/unshare.pid" &&
     pid_alive "$pid" && [ "$(pid_start_time "$pid")" = "$start" ]; then
    wait_until 10 "node $n to stop" pid_gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$d/init.pid" "$d/unshare.pid"
}

# node_exec NODE CMD...: runs CMD as root inside the node with a clean
# environment, in root's home; standard streams and exit status pass through.
# CMD joins the node's cgroup and cgroup namespace like everything else there.
node_exec() {
  local n=$1 pid cg
  shift
  pid=$(node_init_pid "$n") || { log "node $(echo "$n" | tr ab AB) is not running"; return 125; }
  cg=$LAB_STATE/nodes/$n/cgroup
  read -r cg 2>/dev/null < "$cg" || cg=
  (
    [ -z "$cg" ] || echo "$BASHPID" > "$cg/cgroup.procs"
    # Nothing in the node may hold the lab's lock (fd 9) of the caller.
    exec 9<&-
    exec nsenter -t "$pid" -m -u -i -n -p ${cg:+-C} -- /usr/bin/env -i \
      PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:$NODE_BIN_DIR" \
      HOME=/root USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8 TERM="${TERM:-dumb}" \
      /bin/sh -c 'cd /root 2>/dev/null; exec "$@"' sh "$@"
  )
}
