#!/usr/bin/env bash
# Builds the Debian package from a build directory's programs and checks it:
# its control fields (the version is the programs' own), the files it holds
# and their modes, that the programs in it run, and that lintian finds no
# error in it.
#   deb_test.sh BUILD_DIR
set -u
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  printf 'FAIL %s\n' "$*"
  failed=1
}

# gzip rather than the package's xz: the same package, made in a quarter of
# the time.
if ! cpack -G DEB -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip --config "$build/CPackConfig.cmake" \
  -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack could not build the package"
  exit 1
fi
debs=("$work"/out/*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
  fail "cpack made ${#debs[@]} packages: ${debs[*]}"
  exit 1
fi
deb=${debs[0]}
field() { dpkg-deb --field "$deb" "$1"; }

# Control fields.
version=$("$build/bin/pavra2" version | sed -n 's/^version \([^,]*\),.*/\1/p')
[[ -n $version && $(field Version) == "$version" ]] ||
  fail "Version $(field Version), the programs say '$version'"
[[ $(field Package) == nimvex-ha ]] || fail "Package $(field Package)"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] ||
  fail "Architecture $(field Architecture)"
depends=$(field Depends)
for needed in keepalived mariadb-client rsync openssh-client iptables iproute2 \
  iputils-ping sudo logrotate libssh-4; do
  [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed: $depends"
done
[[ $(basename "$deb") == "nimvex-ha_${version}_$(dpkg --print-architecture).deb" ]] ||
  fail "file name $(basename "$deb")"

# What it holds: mode, owner and path of every file.
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort >"$work/files"
sort >"$work/want" <<'LIST'
-rwxr-xr-x root/root ./usr/sbin/nimvex-hamon
-rwxr-xr-x root/root ./usr/sbin/pavra2
-rw-r--r-- root/root ./usr/share/bash-completion/completions/pavra2
-rw-r--r-- root/root ./usr/share/doc/nimvex-ha/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/nimvex-ha/copyright
-rw-r--r-- root/root ./usr/share/man/man8/nimvex-hamon.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/pavra2.8.gz
-rw-r--r-- root/root ./usr/share/nimvex-ha/prometheus/nimvex-ha.rules.yml
LIST
diff -u "$work/want" "$work/files" || fail "the package's files differ from the list (- wanted, + found)"

# The programs in it run and say the version of the package.
dpkg-deb -x "$deb" "$work/root"
for program in pavra2 nimvex-hamon; do
  case $program in
    pavra2) said=$("$work/root/usr/sbin/pavra2" version 2>&1) ;;
    nimvex-hamon) said=$("$work/root/usr/sbin/nimvex-hamon" -version 2>/dev/null) ;;
  esac
  [[ $said == "version $version, commit "* ]] || fail "$program in the package says: $said"
done

# lintian: no error. Its warnings and notes are shown, not failed on.
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1
status=$?
grep -v '^running with root privileges' "$work/lintian"
[[ $status -eq 0 ]] || fail "lintian exited $status: errors in the package"

exit "$failed"
