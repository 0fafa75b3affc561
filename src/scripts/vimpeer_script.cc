/*
 * Fills the user and host into a small sh script that turns its single argument into an absolute
 * path and opens it in vim through an scp URL.
 */
#include "scripts/vimpeer_script.h"

#include "base/shell.h"
#include "scripts/run_template.h"

namespace nvx {
namespace {

constexpr std::string_view kScript = R"SCRIPT(#!/bin/sh
# This file is auto-generated, edit with caution!

PEER_USER={{ExecUser}}
PEER_HOST={{PeerHost}}

if [ $# -ne 1 ]; then
  echo "USAGE: $0 [path]"
  exit 1
fi

case "$1" in
  /*) path="$1" ;;
  *) path="$(cd "$(dirname "$0")" && pwd)/$1" ;;
esac

/usr/bin/vim "scp://$PEER_USER@$PEER_HOST/$path"
exit 0
)SCRIPT";

}  // namespace

Result<std::string> BuildVimpeerScript(const std::string& exec_user, const std::string& peer_ip) {
  TemplateData data;
  // The template puts no quotes around its placeholders, so each value must arrive as one complete
  // shell word.
  data.set("ExecUser", ShellQuote(exec_user));
  data.set("PeerHost", ShellQuote(peer_ip));
  return RunTemplate("vimpeer", kScript, data);
}

}  // namespace nvx
