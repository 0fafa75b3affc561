# Sourced by the lab benchmarks, and by lab/demo for the install-ha pair.
#
# bench_build_lab_and_pair TARGETS...: after the benchmark's option
# parsing, builds TARGETS (Release, no sanitizers) in $build with
# nvx-lab-pair, brings the lab up when it is down (with BIN_DIR when set)
# and sets the pair up with that nvx-lab-pair when no node holds the VIP.
# Needs $top, $build and $lab.
bench_build_lab_and_pair() {
  echo "building $* (Release, no sanitizers) in $build"
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNVX_SANITIZE=OFF >/dev/null
  ninja -C "$build" -j2 "$@" nvx-lab-pair >/dev/null
  if ! "$lab" status >/dev/null 2>&1; then
    echo "bringing the lab up"
    if [ -n "${BIN_DIR:-}" ]; then "$lab" up --bin "$BIN_DIR" >/dev/null; else "$lab" up >/dev/null; fi
  fi
  if [ -z "$("$build/bin/nvx-lab-pair" holder 2>/dev/null)" ]; then
    echo "setting the pair up"
    "$build/bin/nvx-lab-pair" setup >/dev/null
  fi
}

# Makes the lab's two nodes an HA pair the way an operator does: `pavra2
# install-ha -config /root/pair.json -yes` run on node A with the tool the
# lab mounts at /opt/pavra2-dev/bin (B's databases backed up and replaced
# by A's, replication both ways, keepalived and the VIP, the platform
# pointed at the VIP, the suite and the monitor daemon on both nodes).
# The operator's description of the pair is written into that 0600 file
# on A; the database password stays in it, out of every process list.
# Needs $lab; install-ha's output goes to standard output.
bench_install_ha_pair() {
  "$lab" exec A sh -c 'umask 077; cat > /root/pair.json' <<EOF
{
  "interface": "eth0",
  "gateway": "198.51.100.1",
  "virtualIp": "198.51.100.100",
  "myIp": "198.51.100.11",
  "peerIp": "198.51.100.12",
  "peerSshUser": "root",
  "peerSshPass": "",
  "peerSshPort": 22,
  "dbRootPass": "$("$lab" secret db-root-password)",
  "timeServer": "198.51.100.1"
}
EOF
  "$lab" exec A /opt/pavra2-dev/bin/pavra2 install-ha -config /root/pair.json -yes
}
