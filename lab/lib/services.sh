# What runs on the nodes: first-boot provisioning, the SSH trust between the
# two nodes, booting the enabled units, and the readiness checks.

# Units a node starts when it boots, in this order, when they are enabled.
BOOT_UNITS="iptables ssh mariadb keepalived nimvex-ha nimvex"

secret_file() { echo "$LAB_STATE/secrets/$1"; }
secret() { cat "$(secret_file "$1")"; }

# make_secrets: fresh random passwords for this run of the lab, in 0600 files
# on the host (never on a command line).
make_secrets() {
  local name random
  mkdir -p "$LAB_STATE/secrets"
  chmod 0700 "$LAB_STATE/secrets"
  for name in login-password db-root-password db-app-password; do
    random=$(head -c 300 /dev/urandom | LC_ALL=C tr -dc 'A-Za-z0-9')
    (umask 077; printf '%s' "${random:0:20}" > "$(secret_file "$name")")
  done
}

hosts_lines() {
  printf '%s\tnvx-a\n%s\tnvx-b\n%s\tnvx-gw\n%s\tnvx-a\n%s\tnvx-b\n%s\tnvx-gw' \
    "$ADDR4_A" "$ADDR4_B" "$ADDR4_GW" "$ADDR6_A" "$ADDR6_B" "$ADDR6_GW"
}

node_provisioned() { node_exec "$1" test -e /var/lib/nvx-lab/provisioned 2>/dev/null; }

# svc_provision NODE: first boot of a node; output goes to provision.log.
svc_provision() {
  local n=$1 logf
  logf=$(node_dir "$n")/provision.log
  { secret login-password; echo; secret db-root-password; echo; secret db-app-password; echo; } |
    node_exec "$n" env NODE_HOST="$(node_host "$n")" NODE_ADDR4="$(node_addr4 "$n")" \
      NODE_ADDR6="$(node_addr6 "$n")" LAB_USER="$LAB_USER" HOSTS_LINES="$(hosts_lines)" \
      bash "$NODE_LAB_DIR/lib/provision.sh" >"$logf" 2>&1 || {
    log "provisioning node $n failed; the end of $logf:"
    tail -n 20 "$logf" >&2
    return 1
  }
}

# svc_trust: key logins both ways for root and the operator account, and each
# node knows the other's host keys under its addresses and name.
svc_trust() {
  local n p keys_a keys_b
  # Per node: "user key..." lines for both accounts, then "host key..." lines.
  local dump='for u in root '"$LAB_USER"'; do h=$(getent passwd $u | cut -d: -f6); echo "user $u $(cat $h/.ssh/id_ed25519.pub)"; done
    for f in /etc/ssh/ssh_host_*_key.pub; do echo "host $(cut -d" " -f1,2 $f)"; done'
  keys_a=$(node_exec a bash -c "$dump")
  keys_b=$(node_exec b bash -c "$dump")
  for n in a b; do
    p=$(node_peer "$n")
    { echo "$keys_a"; echo "$keys_b"; echo "peer $(node_addr4 "$p"),$(node_addr6 "$p"),$(node_host "$p")"
      [ "$n" = a ] && echo "$keys_b" | sed 's/^host /peerhost /' || echo "$keys_a" | sed 's/^host /peerhost /'
    } | node_exec "$n" bash -c '
      set -e
      lines=$(cat)
      names=$(awk "\$1 == \"peer\" {print \$2}" <<< "$lines")
      for u in root '"$LAB_USER"'; do
        h=$(getent passwd $u | cut -d: -f6)
        awk -v u=$u "\$1 == \"user\" && \$2 == u {print \$3, \$4, \$5}" <<< "$lines" > $h/.ssh/authorized_keys
        awk -v names=$names "\$1 == \"peerhost\" {print names, \$2, \$3}" <<< "$lines" > $h/.ssh/known_hosts
        chmod 0600 $h/.ssh/authorized_keys $h/.ssh/known_hosts
        chown $u:$u $h/.ssh/authorized_keys $h/.ssh/known_hosts
      done'
  done
}

# svc_boot NODE: starts the node's enabled units, as its init would: the
# journal first, the firewall and sshd alongside the database, then what
# needs the database, in the order of BOOT_UNITS.
svc_boot() {
  local n=$1
  node_exec "$n" bash -c '
    enabled() { [ -e "/etc/systemd/system/multi-user.target.wants/$1.service" ]; }
    start() { systemctl start "$1" || { echo "cannot start $1" >&2; return 1; }; }
    rc=0
    if [ -e /sys/fs/cgroup/cgroup.procs ]; then
      systemctl start systemd-journald || echo "no journal on this node" >&2
    fi
    side=()
    for u in iptables ssh; do
      if enabled "$u"; then start "$u" & side+=($!); fi
    done
    for u in '"$BOOT_UNITS"'; do
      case "$u" in iptables|ssh) continue ;; esac
      if enabled "$u"; then start "$u" || rc=1; fi
    done
    for p in "${side[@]}"; do wait "$p" || rc=1; done
    exit $rc' >>"$(node_dir "$n")/boot.log" 2>&1
}

# node_ready NODE: powered on, SSH answering on its address, MariaDB answering.
node_ready() {
  local n=$1
  node_running "$n" || return 1
  node_exec "$n" bash -c '
    systemctl is-active --quiet ssh mariadb &&
    [ -n "$(ss -Hltn "src '"$(node_addr4 "$n")"' and sport = :22")" ] &&
    mariadb-admin --defaults-extra-file=/root/.nvx-lab/db-root.cnf --connect-timeout=2 ping' \
    >/dev/null 2>&1
}

# node_summary NODE: one line about the node for `lab status`.
node_summary() {
  local n=$1 upper
  upper=$(echo "$n" | tr ab AB)
  if ! node_running "$n"; then
    printf '%s %-6s %-14s powered off\n' "$upper" "$(node_host "$n")" "$(node_addr4 "$n")"
    return
  fi
  node_exec "$n" bash -c '
    st() { systemctl is-active "$1" 2>/dev/null || true; }
    mn=$(nimvex-ctl status 2>/dev/null | awk "/^MN status/ {print \$3}")
    vip=no
    ip -o addr show dev eth0 | grep -qw -e '"$VIP4"' -e '"$VIP6"' && vip=yes
    cable=$(cat /sys/class/net/eth0/operstate)
    printf "ssh=%s mariadb=%s keepalived=%s nimvex-ha=%s mn=%s vip=%s link=%s\n" \
      "$(st ssh)" "$(st mariadb)" "$(st keepalived)" "$(st nimvex-ha)" "${mn:-?}" "$vip" "$cable"' |
    sed "s/^/$(printf '%s %-6s %-14s ' "$upper" "$(node_host "$n")" "$(node_addr4 "$n")")/"
}
