#!/bin/sh
# Runs the notifier in a sandbox; the caller starts this script under
# "unshare --mount --uts --propagation private". /etc becomes an overlay
# whose changes stay in memory, /var/log an empty directory, arping and ip
# stand-ins that record their arguments, and the host name is set here.
#
#   notifier_sandbox.sh WORK HOST NOTIFIER STATE VIP [STATE VIP]...
#
# Reads WORK/hosts as /etc/hosts. Writes WORK/calls (one line per stand-in
# call: the tool's name and each argument in brackets), WORK/status (the
# notifier's exit status per call), WORK/hosts.after and WORK/status.log.
set -eu
work=$1
host=$2
notifier=$3
shift 3

mnt=$work/mnt
mkdir -p "$mnt"
mount -t tmpfs tmpfs "$mnt"
mkdir "$mnt/etc-upper" "$mnt/etc-work" "$mnt/log"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$mnt/etc-upper,workdir=$mnt/etc-work" /etc
cat "$work/hosts" >/etc/hosts
mount --bind "$mnt/log" /var/log

: >"$work/calls"
: >"$work/status"
for tool in arping ip; do
	real=$(PATH=/bin:/usr/bin:/sbin:/usr/sbin command -v "$tool") || {
		echo "$tool is not installed" >&2
		exit 1
	}
	cat >"$mnt/$tool" <<EOF
#!/bin/sh
{
	printf '%s' '$tool'
	for a; do printf ' [%s]' "\$a"; done
	echo
} >>'$work/calls'
EOF
	chmod 755 "$mnt/$tool"
	mount --bind "$mnt/$tool" "$real"
done
hostname "$host"

while [ $# -ge 2 ]; do
	rc=0
	sh "$notifier" "$1" "$2" || rc=$?
	echo "$rc" >>"$work/status"
	shift 2
done

cat /etc/hosts >"$work/hosts.after"
if [ -f /var/log/nimvex/keepalived_status.log ]; then
	cat /var/log/nimvex/keepalived_status.log >"$work/status.log"
fi
