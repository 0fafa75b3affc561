#!/usr/bin/env bash
# Renders each manual page given as man renders it for a reader, with all
# of groff's warnings on, and fails on any warning or an empty page.
set -u
failed=0
for page in "$@"; do
  out=$(mktemp)
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings=w -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >"$out")
  status=$?
  if [[ $status -ne 0 || -n $warnings || ! -s $out ]]; then
    printf '%s: man exited %d, %d bytes rendered\n%s\n' "$page" "$status" \
      "$(stat -c %s "$out")" "$warnings"
    failed=1
  fi
  rm -f "$out"
done
exit "$failed"
