#!/usr/bin/env bash
# Times one command over the library transport and over the password-less
# transport against a bare "ssh HOST true", and prints each median and its
# ratio to bare ssh. Goal: the library transport within 1.3x of bare ssh.
#
#   bench/ssh_transport.sh                    a throwaway sshd on loopback (root)
#   bench/ssh_transport.sh USER@HOST[:PORT]   a real peer (the lab's), by key
#
# RUNS (default 10) sets the runs per transport; BUILD_DIR the build
# directory (default build-bench). Against a real peer every transport logs
# in with the current user's key, so key login must already work.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build-bench}"
target="${1:-loopback}"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j2 ssh_transport_bench >/dev/null
# The library transport logs its authentication choices; only timings here.
"$build/bin/ssh_transport_bench" "${RUNS:-10}" "$target" 2> >(grep -v ' authentication\.$' >&2)
