#!/bin/sh
# This file is auto-generated, edit with caution!
PATH=/bin:/usr/bin:/sbin:/usr/sbin:
export PATH

STATE="$1"
VIP="$2"
DEVICE='eth0'
GATEWAY='198.51.100.1'
LOG_FILE=/var/log/nimvex/keepalived_status.log
HOSTS_FILE=/etc/hosts

mkdir -p "${LOG_FILE%/*}"

# The text as an extended regular expression that matches only itself.
ere_quote() {
	printf '%s\n' "$1" | sed -e 's#[][\\.*^$+?(){}|/]#\\&#g'
}

# keepalived drops what the notifier prints: problems go to the system log.
log_warning() {
	logger -t nx-keepalived-notify -p daemon.warning -- "$*" 2>/dev/null || true
}

# Three ARP requests from the VIP to the gateway, so that the gateway learns
# at once where the VIP lives now. The arping programs take different
# options: iputils' one names the interface with -I and the source address
# with -s, Thomas Habets' one takes -i and -S (its -s is a MAC address). Its
# answer to -V tells them apart: iputils prints its version, the other its
# usage with the author's name. Any other arping gets iputils' options,
# which BusyBox's shares.
announce_vip() {
	if ! command -v arping >/dev/null 2>&1; then
		log_warning "no ARP announcement of $VIP: arping is not installed"
		return 0
	fi
	case "$(arping -V 2>&1 </dev/null)" in
	*Habets*)
		set -- -i "$DEVICE" -c 3 -S "$VIP" "$GATEWAY"
		;;
	*)
		set -- -I "$DEVICE" -c 3 -s "$VIP" "$GATEWAY"
		;;
	esac
	ARPING_STATUS=0
	ARPING_OUTPUT=$(arping "$@" 2>&1 </dev/null) || ARPING_STATUS=$?
	if [ "$ARPING_STATUS" -ne 0 ]; then
		log_warning "ARP announcement of $VIP failed: arping $* exited with status $ARPING_STATUS: $(printf '%s\n' "$ARPING_OUTPUT" | sed -e '/^[[:space:]]*$/d' | tail -n 3 | paste -s -d ' ' -)"
	fi
	return 0
}

HOST_NAME=$(hostname)
HOSTS_LINE="^[[:space:]]*$(ere_quote "$VIP")[[:space:]]+$(ere_quote "$HOST_NAME")([[:space:]]|\$)"

case "$STATE" in
MASTER)
	case "$VIP" in
	*:*)
		ip -6 neigh flush dev "$DEVICE" || true
		;;
	*)
		if [ -n "$GATEWAY" ]; then
			announce_vip
		fi
		;;
	esac
	if [ -n "$HOST_NAME" ] && ! grep -Eq -e "$HOSTS_LINE" "$HOSTS_FILE"; then
		printf '%s %s\n' "$VIP" "$HOST_NAME" >>"$HOSTS_FILE"
	fi
	;;
BACKUP)
	if [ -n "$HOST_NAME" ]; then
		sed -i -E -e "/$HOSTS_LINE/d" "$HOSTS_FILE"
	fi
	;;
esac

printf '%s, %s, %s\n' "$(date '+%F %T')" "$VIP" "$STATE" >>"$LOG_FILE"
sync
exit 0
