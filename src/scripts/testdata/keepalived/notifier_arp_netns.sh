#!/bin/sh
# Runs the notifier for MASTER with a real arping on a node wired to a
# gateway: two network namespaces of their own joined by a veth pair and
# linked to nothing else. The node holds 198.51.100.2 and the VIP
# 198.51.100.10 on eth0 (as keepalived has it when it calls the notifier),
# the gateway 198.51.100.1 on gw0 and a stale neighbour entry that puts the
# VIP at 02:00:00:00:00:99. Runs as root.
#
#   notifier_arp_netns.sh WORK NOTIFIER ARPING
#
# ARPING is passed to notifier_sandbox.sh as NVX_ARPING ("installed" or a
# path). Besides what the sandbox writes (WORK/calls, WORK/status, ...),
# writes WORK/arp (the ARP packets that reached the gateway, one per line
# as tcpdump prints them), WORK/gw-neigh (the gateway's neighbour entry for
# the VIP afterwards) and WORK/node-mac (eth0's MAC address).
set -eu
work=$1
notifier=$2
arping=$3
here=$(cd "$(dirname "$0")" && pwd)

node=nvxarp-$$-node
gw=nvxarp-$$-gw
capture=
cleanup() {
	if [ -n "$capture" ]; then
		kill "$capture" 2>/dev/null || true
	fi
	ip netns del "$node" 2>/dev/null || true
	ip netns del "$gw" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

ip netns add "$node"
ip netns add "$gw"
ip -n "$node" link add eth0 type veth peer name gw0 netns "$gw"
ip -n "$node" addr add 198.51.100.2/24 dev eth0
ip -n "$node" addr add 198.51.100.10/24 dev eth0
ip -n "$gw" addr add 198.51.100.1/24 dev gw0
for ns in "$node" "$gw"; do
	ip -n "$ns" link set lo up
done
ip -n "$node" link set eth0 up
ip -n "$gw" link set gw0 up
ip -n "$gw" neigh replace 198.51.100.10 lladdr 02:00:00:00:00:99 dev gw0 nud stale

ip netns exec "$gw" tcpdump -i gw0 -n -l -U arp >"$work/arp" 2>"$work/tcpdump.err" &
capture=$!
tries=0
until grep -q 'listening on' "$work/tcpdump.err"; do
	tries=$((tries + 1))
	if [ "$tries" -gt 100 ] || ! kill -0 "$capture" 2>/dev/null; then
		echo "tcpdump did not start:" >&2
		cat "$work/tcpdump.err" >&2
		exit 1
	fi
	sleep 0.1
done

NVX_ARPING=$arping ip netns exec "$node" \
	unshare --mount --uts --propagation private \
	sh "$here/notifier_sandbox.sh" "$work" nx-node-a "$notifier" MASTER 198.51.100.10

# The last reply is on the wire once arping has returned; give tcpdump a
# moment to print it, then let it finish.
sleep 0.5
kill -INT "$capture"
wait "$capture" || true
capture=

ip -n "$gw" neigh show 198.51.100.10 dev gw0 >"$work/gw-neigh"
ip netns exec "$node" cat /sys/class/net/eth0/address >"$work/node-mac"
