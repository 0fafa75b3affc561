#include "scripts/helper_script_parts.h"

namespace nvx {

std::string HelperScriptHead(std::string_view interpreter_line, bool with_admin) {
  std::string head(interpreter_line);
  head += R"SCRIPT(
# This file is auto-generated, edit with caution!

PATH=/bin:/usr/bin:/sbin:/usr/sbin:
export PATH

MYSQL_USER="{{AdmUsername}}"
MYSQL_PASS={{AdmPasswordShellLiteral}}
# The clients take the password from their environment, so that it never
# shows on a command line.
export MYSQL_PWD="$MYSQL_PASS"
MYSQL=(mysql -s -u"$MYSQL_USER")
)SCRIPT";
  if (with_admin) head += "MYSQLADMIN=(mysqladmin -u\"$MYSQL_USER\")\n";
  return head;
}

std::string HelperScriptColours(bool with_yellow) {
  std::string text = R"SCRIPT(
GREEN=""
RED=""
)SCRIPT";
  if (with_yellow) text += "YELLOW=\"\"\n";
  text += R"SCRIPT(RESET=""
if command -v tput >/dev/null 2>&1; then
  colours=$(tput colors 2>/dev/null)
  if [[ "$colours" =~ ^[0-9]+$ ]] && [ "$colours" -ge 8 ]; then
    GREEN=$'\e[92m'
    RED=$'\e[91m'
)SCRIPT";
  if (with_yellow) text += "    YELLOW=$'\\e[93m'\n";
  text += R"SCRIPT(    RESET=$'\e[0m'
  fi
fi

good() { printf '%s' "${GREEN}$1${RESET}"; }
bad() { printf '%s' "${RED}$1${RESET}"; }
)SCRIPT";
  return text;
}

std::string HelperScriptAddressCheck() {
  return R"SCRIPT(has_address() {
  ip addr show dev "$1" 2>/dev/null | awk -v want="$2" '
    $1 == "inet" || $1 == "inet6" {
      address = $2
      sub(/\/.*/, "", address)
      if (want != "" && tolower(address) == tolower(want)) found = 1
    }
    END { exit !found }'
}
)SCRIPT";
}

Result<TemplateData> HelperScriptAccount(const std::string& user,
                                         const std::string& password_literal) {
  for (char c : user) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || c == '.' || c == '@';
    if (!plain) return Failf("database user name \"{}\" holds characters a script cannot carry", user);
  }
  TemplateData data;
  data.set("AdmUsername", user);
  data.set("AdmPasswordShellLiteral", password_literal);
  return data;
}

}  // namespace nvx
