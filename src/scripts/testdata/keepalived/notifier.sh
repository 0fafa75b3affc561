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
			arping -I "$DEVICE" -c 3 -s "$VIP" "$GATEWAY" || true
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
