#!/usr/bin/env bash
# Completes pavra2 command lines with the completion function, as bash does
# when Tab is pressed at the end of the line, and compares the words offered.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion
# shellcheck source=/dev/null
source "$here/pavra2"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/images"
touch "$work/installer.bin" "$work/pair.json" "$work/notes.txt"
cd "$work" || exit 1

# The words bash makes of the line (an "=" is a word of its own), the
# completion function's answer, sorted, on one line.
complete_line() {
  local line=$1 word
  local -a parts
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMP_WORDS=()
  read -ra parts <<<"$line"
  for word in "${parts[@]}"; do
    if [[ $word == ?*=* ]]; then
      COMP_WORDS+=("${word%%=*}" "=")
      [[ -n ${word#*=} ]] && COMP_WORDS+=("${word#*=}")
    else
      COMP_WORDS+=("$word")
    fi
  done
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _pavra2 pavra2 "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' '
}

failed=0
expect() {
  local line=$1 want=$2 got
  got=$(complete_line "$line")
  if [[ $got != "$want" ]]; then
    printf 'FAIL %q\n  want: %s\n  got:  %s\n' "$line" "$want" "$got"
    failed=1
  fi
}

commands="auto-dbsync change-ip collect-log db-status db-sync demote help install-ha"
commands+=" probe-precheck sample-config show-config start-node status stop-node"
commands+=" update-config upgrade-ha upgrade-mn version"

# Commands and the global options.
expect "pavra2 " "$commands"
expect "pavra2 st" "start-node status stop-node"
expect "pavra2 -" "--help -h"
expect "pavra2 -h st" "start-node status stop-node"
# A command's options, in the spelling the word started with; nothing for
# a command without options.
expect "pavra2 install-ha -s" "-securemode -slave"
expect "pavra2 change-ip --allow" "--allow-management-ip-family-change"
expect "pavra2 db-sync -p" "-p -peerpass"
expect "pavra2 stop-node -keepui -" "-keepui -stopvip"
expect "pavra2 demote -" ""
# Option values: files, directories, codes; nothing where the value is a
# password or an address, and no options there either.
expect "pavra2 install-ha -config " "images pair.json"
expect "pavra2 change-ip --config=" "images pair.json"
expect "pavra2 db-sync -b " "images"
expect "pavra2 auto-dbsync --errno " "1236 1594"
expect "pavra2 auto-dbsync -errno=15" "1594"
expect "pavra2 upgrade-mn -peerpass " ""
expect "pavra2 install-ha -vip -" ""
# The installer after the options of upgrade-mn and probe-precheck; once
# it is given, the words after it are arguments, not options.
expect "pavra2 upgrade-mn -yes -peerpass secret " "images installer.bin notes.txt pair.json"
expect "pavra2 probe-precheck inst" "installer.bin"
expect "pavra2 probe-precheck installer.bin -" ""
# Interfaces for -nic, also joined by "=".
for line in "pavra2 install-ha -nic " "pavra2 change-ip -nic=l"; do
  got=$(complete_line "$line")
  if [[ " $got " != *" lo "* ]]; then
    printf 'FAIL %q\n  want: the interfaces, lo among them\n  got:  %s\n' "$line" "$got"
    failed=1
  fi
done

exit "$failed"
