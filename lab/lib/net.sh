# The lab's network: four namespaces joined by a bridge in the switch
# namespace. No interface of the lab is ever placed in the root namespace, and
# no route leads out of 198.51.100.0/24 and fd00:5ee::/64.

# ns_exists NAME
ns_exists() { [ -e "/run/netns/$1" ]; }

# run_netns_lock / run_netns_unlock: labs side by side take turns at making
# /run/netns (two first `ip netns add`s at once would stack two mounts there,
# one hiding the other's namespaces) and at taking it away. The lock is on
# the directory /run itself: it leaves nothing behind. fd 8 must not stay
# open in what the lab starts, or it would hold the lock.
run_netns_lock() { exec 8</run; flock 8; }
run_netns_unlock() { exec 8<&-; }

net_up() {
  # `ip netns add` mounts /run/netns on first use: remember whether we did, so
  # that teardown can take it away again.
  run_netns_lock
  if [ ! -d /run/netns ]; then
    mkdir -p "$LAB_STATE"
    touch "$LAB_STATE/created-run-netns"
  fi
  printf 'netns add %s\n' "$NS_SW" "$NS_GW" "$NS_A" "$NS_B" | ip -batch -
  run_netns_unlock

  # The switch; each cable's switch end stays there and joins br0, its other
  # end goes straight into its host as eth0.
  ip netns exec "$NS_SW" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$NS_SW" -batch - <<EOF
link set lo up
link add br0 type bridge forward_delay 0 stp_state 0
link set br0 up
link add sw-a type veth peer name eth0 netns $NS_A
link add sw-b type veth peer name eth0 netns $NS_B
link add sw-gw type veth peer name eth0 netns $NS_GW
link set sw-a master br0
link set sw-b master br0
link set sw-gw master br0
link set sw-a up
link set sw-b up
link set sw-gw up
EOF

  # The gateway answers on the lab network and forwards nothing.
  ip netns exec "$NS_GW" sysctl -qw net.ipv4.ip_forward=0 net.ipv6.conf.all.forwarding=0 \
    net.ipv6.conf.eth0.accept_dad=0
  ip -n "$NS_GW" -batch - <<EOF
link set lo up
addr add $ADDR4_GW/24 dev eth0
addr add $ADDR6_GW/64 dev eth0 nodad
link set eth0 up
EOF

  net_node_addresses a
  net_node_addresses b
}

net_node_addresses() {
  local ns
  ns=$(node_ns "$1")
  # Without keep_addr_on_down an IPv6 address vanishes with the link, and the
  # VRRP instance of that family would stay in FAULT after the link returns.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.keep_addr_on_down=1 \
    net.ipv6.conf.default.keep_addr_on_down=1 net.ipv6.conf.eth0.keep_addr_on_down=1 \
    net.ipv6.conf.eth0.accept_dad=0
  ip -n "$ns" -batch - <<EOF
link set lo up
addr replace $(node_addr4 "$1")/24 dev eth0
addr replace $(node_addr6 "$1")/64 dev eth0 nodad
link set eth0 up
route replace default via $ADDR4_GW
route replace default via $ADDR6_GW
EOF
}

# net_cable NODE up|down: the node's cable, as seen from the switch.
net_cable() {
  ip -n "$NS_SW" link set "sw-$1" "$2"
}

# net_nic NODE up|down: the node's own network card.
net_nic() {
  ip -n "$(node_ns "$1")" link set eth0 "$2"
}

net_heal() {
  local port
  for port in sw-a sw-b sw-gw; do
    ip -n "$NS_SW" link set "$port" up
  done
}

# net_down: deletes every lab namespace. The processes inside must be gone
# first, or the kernel keeps the namespace alive after its name is removed.
net_down() {
  local ns
  for ns in "$NS_A" "$NS_B" "$NS_GW" "$NS_SW"; do
    if ns_exists "$ns"; then
      ip netns del "$ns" || log "cannot delete namespace $ns"
    fi
  done
  if [ -e "$LAB_STATE/created-run-netns" ]; then
    run_netns_lock
    if [ -z "$(ls -A /run/netns 2>/dev/null)" ]; then
      while mountpoint -q /run/netns; do umount /run/netns || break; done
      rmdir /run/netns 2>/dev/null || true
    fi
    run_netns_unlock
    rm -f "$LAB_STATE/created-run-netns"
  fi
}

# net_pids NS: every process whose network namespace is NS.
net_pids() {
  ns_exists "$1" && ip netns pids "$1" 2>/dev/null || true
}

# net_node_reset NODE: what a reboot gives a node's network: its own
# addresses only (a VIP held at the crash is gone), default routes, no
# firewall rules, the NIC up. The cable is left as it is.
net_node_reset() {
  local n=$1 ns t
  ns=$(node_ns "$n")
  ip -n "$ns" link set eth0 down
  ip -n "$ns" addr flush dev eth0 scope global
  for t in filter nat mangle raw; do
    ip netns exec "$ns" iptables -w -t "$t" -F 2>/dev/null || true
    ip netns exec "$ns" iptables -w -t "$t" -X 2>/dev/null || true
    ip netns exec "$ns" ip6tables -w -t "$t" -F 2>/dev/null || true
    ip netns exec "$ns" ip6tables -w -t "$t" -X 2>/dev/null || true
  done
  for t in INPUT FORWARD OUTPUT; do
    ip netns exec "$ns" iptables -w -P "$t" ACCEPT 2>/dev/null || true
    ip netns exec "$ns" ip6tables -w -P "$t" ACCEPT 2>/dev/null || true
  done
  net_node_addresses "$n"
}
