#!/bin/bash
# The names that labs picked by NVX_LAB_NAME make on the host: the plain lab
# keeps its names, named labs get names of their own that share nothing with
# it or with each other, and a name that could not stay apart is refused.
# Asks `lab/lab path` and `status` only: needs no root and changes nothing.
set -uo pipefail

LAB="$(cd "$(dirname "$0")/.." && pwd)/lab"
passed=0
failed=0

pass() { echo "PASS  $1"; passed=$((passed + 1)); }
fail() { echo "FAIL  $1"; failed=$((failed + 1)); }

# names LABNAME: "what=name" for every host-level name of that lab.
names() {
  local what
  for what in state lock pair-lock cgroup netns-a netns-b netns-gw netns-sw; do
    printf '%s=%s\n' "$what" "$(NVX_LAB_NAME=$1 NVX_LAB_STATE= "$LAB" path "$what" 2>&1)"
  done
}

cgroot=$(awk '$9 == "cgroup2" {print $5; exit}' /proc/self/mountinfo)
want_plain="state=/srv/nvx-lab
lock=$LAB
pair-lock=/run/lock/nvx-lab-pair.lock
cgroup=$cgroot/nvx-lab
netns-a=nvx-a
netns-b=nvx-b
netns-gw=nvx-gw
netns-sw=nvx-sw"
for unset_or_empty in unset empty; do
  if [ "$unset_or_empty" = unset ]; then
    got=$(unset NVX_LAB_NAME; names "")
  else
    got=$(names "")
  fi
  if [ "$got" = "$want_plain" ]; then
    pass "NVX_LAB_NAME $unset_or_empty: the plain lab's names"
  else
    fail "NVX_LAB_NAME $unset_or_empty: want
$want_plain
got
$got"
  fi
done

# Every name of one lab is used by no other lab; the namespaces of a named
# lab do not even start like the plain lab's ("nvx-"), which other tools
# look for.
all=""
for lab in "" two h1 Z9 12345678; do
  all+=$(names "$lab" | sed "s|^|${lab:-plain} |")$'\n'
done
dups=$(echo "$all" | awk 'NF { print $2 }' | cut -d= -f2- | sort | uniq -d)
if [ -z "$dups" ]; then pass "no two labs share a name"; else fail "names shared by two labs: $dups"; fi
named_ns=$(echo "$all" | awk '$1 != "plain" && $2 ~ /^netns-/' | cut -d= -f2 | grep '^nvx-')
if [ -z "$named_ns" ]; then
  pass "named labs' namespaces do not start with nvx-"
else
  fail "named labs' namespaces starting with nvx-: $named_ns"
fi
if echo "$all" | grep -q '^two state=/srv/nvx-lab-two$'; then
  pass "a named lab's state defaults to /srv/nvx-lab-NAME"
else
  fail "state of lab two: $(echo "$all" | grep '^two state=')"
fi

got=$(NVX_LAB_NAME=two NVX_LAB_STATE=/srv/elsewhere "$LAB" path state)
if [ "$got" = /srv/elsewhere ]; then
  pass "NVX_LAB_STATE overrides a named lab's state"
else
  fail "NVX_LAB_STATE with a name: want /srv/elsewhere, got '$got'"
fi

# Refused before anything is done: a name that is not letters and digits
# (it would make odd or clashing paths) or too long for the names built
# from it.
for bad in a-b a_b a/b ../x 'h 1' 'x;y' 123456789 é; do
  out=$(NVX_LAB_NAME=$bad "$LAB" status 2>&1)
  rc=$?
  if [ "$rc" -ne 0 ] && [[ "$out" == *NVX_LAB_NAME* ]] && [[ "$out" != *"lab: down"* ]]; then
    pass "NVX_LAB_NAME='$bad' refused"
  else
    fail "NVX_LAB_NAME='$bad': exit $rc, '$out'"
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
