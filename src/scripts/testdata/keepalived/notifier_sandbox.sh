#!/bin/sh
# Runs the notifier in a sandbox; the caller starts this script under
# "unshare --mount --uts --propagation private". /etc becomes an overlay
# whose changes stay in memory, /var/log an empty directory, ip and logger
# stand-ins that record their arguments, arping as chosen below, and the
# host name is set here.
#
#   notifier_sandbox.sh WORK HOST NOTIFIER STATE VIP [STATE VIP]...
#
# NVX_ARPING chooses arping:
#   iputils, habets  a stand-in that answers "arping -V" word for word like
#                    that flavour (Debian's iputils-arping, arping 2.23) and
#                    records every other call (the default is iputils)
#   other            a stand-in that answers "-V" like an arping that knows
#                    no such option, and records every other call
#   missing          no arping at all
#   installed        the arping installed on this machine, run for real
#   /path/to/arping  that program, run for real in place of the installed one
# A recording arping stand-in exits with NVX_ARPING_STATUS (default 0),
# and prints a line to standard error when that is not 0.
#
# Reads WORK/hosts as /etc/hosts. Writes WORK/calls (one line per stand-in
# call: the tool's name and each argument in brackets), WORK/status (the
# notifier's exit status per call), WORK/hosts.after and WORK/status.log.
set -eu
work=$1
host=$2
notifier=$3
shift 3
arping=${NVX_ARPING:-iputils}
arping_status=${NVX_ARPING_STATUS:-0}

mnt=$work/mnt
mkdir -p "$mnt"
mount -t tmpfs tmpfs "$mnt"
mkdir "$mnt/etc-upper" "$mnt/etc-work" "$mnt/log"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$mnt/etc-upper,workdir=$mnt/etc-work" /etc
cat "$work/hosts" >/etc/hosts
mount --bind "$mnt/log" /var/log

: >"$work/calls"
: >"$work/status"

installed() {
	PATH=/bin:/usr/bin:/sbin:/usr/sbin command -v "$1" || {
		echo "$1 is not installed" >&2
		exit 1
	}
}

# A stand-in for TOOL that records its call; BEFORE is shell text run first
# (it may answer and exit), AFTER the text that ends a recorded call.
stand_in() {
	tool=$1
	before=$2
	after=$3
	cat >"$mnt/$tool" <<EOF
#!/bin/sh
$before
{
	printf '%s' '$tool'
	for a; do printf ' [%s]' "\$a"; done
	echo
} >>'$work/calls'
$after
EOF
	chmod 755 "$mnt/$tool"
	mount --bind "$mnt/$tool" "$(installed "$tool")"
}

for tool in ip logger; do
	stand_in "$tool" "" ""
done

# What each flavour prints for "arping -V", on standard output.
case "$arping" in
iputils)
	cat >"$mnt/arping-version" <<'EOF'
arping from iputils 20221126
libcap: yes, IDN: yes, NLS: no, error.h: yes, getrandom(): yes, __fpending(): yes
EOF
	;;
habets)
	cat >"$mnt/arping-version" <<'EOF'
ARPing 2.23, by Thomas Habets <thomas@habets.se>
usage: arping [ -0aAbdDeFpPqrRuUvzZ ] [ -w <sec> ] [ -W <sec> ] [ -S <host/ip> ]
              [ -T <host/ip ] [ -s <MAC> ] [ -t <MAC> ] [ -c <count> ]
              [ -C <count> ] [ -i <interface> ] [ -m <type> ] [ -g <group> ]
              [ -V <vlan> ] [ -Q <priority> ] <host/ip/MAC | -B>
For complete usage info, use --help or check the manpage.
EOF
	;;
other)
	: >"$mnt/arping-version"
	;;
esac
case "$arping" in
iputils | habets | other)
	version_status=1
	if [ "$arping" = iputils ]; then version_status=0; fi
	version_error=
	case "$arping" in
	habets) version_error="echo \"arping: option requires an argument -- 'V'\" >&2" ;;
	other) version_error="echo \"arping: invalid option -- 'V'\" >&2" ;;
	esac
	stand_in arping "if [ \"\$*\" = -V ]; then
	cat '$mnt/arping-version'
	$version_error
	exit $version_status
fi" "if [ $arping_status -ne 0 ]; then echo 'arping: the stand-in fails' >&2; fi
exit $arping_status"
	;;
missing)
	# Not executable: the shell no longer finds arping.
	: >"$mnt/arping"
	chmod 644 "$mnt/arping"
	mount --bind "$mnt/arping" "$(installed arping)"
	;;
installed) ;;
/*)
	mount --bind "$arping" "$(installed arping)"
	;;
*)
	echo "unknown NVX_ARPING: $arping" >&2
	exit 1
	;;
esac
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
