# Sourced by the lab benchmarks after their option parsing: builds TARGETS
# (Release, no sanitizers) in $build with nvx-lab-pair, brings the lab up
# when it is down (with BIN_DIR when set) and sets the pair up with that
# nvx-lab-pair when no node holds the VIP. Needs $top, $build and $lab.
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
