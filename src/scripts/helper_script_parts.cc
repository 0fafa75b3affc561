/*
 * Supplies the bash text shared by generated scripts and the template data that completes it.
 * HelperScriptHead leaves its fields in double braces, so its text has to be rendered with the
 * data from HelperScriptAccount, which in turn takes the client fields from SetDbClientFields. The
 * colour and address pieces carry no fields.
 */
#include "scripts/helper_script_parts.h"

#include "rt/db_password.h"

namespace nvx {

std::string HelperScriptHead(std::string_view interpreter_line, bool with_admin) {
  std::string head(interpreter_line);
  head += R"SCRIPT(
# This file is auto-generated, edit with caution!

PATH=/bin:/usr/bin:/sbin:/usr/sbin:
export PATH

MYSQL_USER="{{AdmUsername}}"
MYSQL_PASS={{AdmPasswordShellLiteral}}

# The database clients get the password in an option file of their own,
# named first on their command line: it takes in the node's option files and
# names the password last, so that no password of those wins. The shell's
# printf fills it through a pipe: the password stands on no command line,
# lands in no file and reaches no other program. A server that does not
# answer at connect fails the call within 5 seconds.
{{DbPasswordFunction}}
run_mysql() {
  {{MysqlClient}} --connect-timeout=5 -s -u"$MYSQL_USER" "$@"
}
)SCRIPT";
  if (with_admin) {
    head += R"SCRIPT(
run_mysqladmin() {
  {{MysqladminClient}} --connect-timeout=5 -u"$MYSQL_USER" "$@"
}
)SCRIPT";
  }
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
  // This is an ordinary literal, unlike the raw ones around it, so the backslash is doubled to put
  // the same \e into the script.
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
  // The head places the name between double quotes, where a quote, dollar sign or backquote would
  // change the script. The password is not checked here because it must arrive already quoted as a
  // shell literal.
  for (char c : user) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || c == '.' || c == '@';
    if (!plain) return Failf("database user name \"{}\" holds characters a script cannot carry", user);
  }
  TemplateData data;
  data.set("AdmUsername", user);
  data.set("AdmPasswordShellLiteral", password_literal);
  SetDbClientFields(data);
  return data;
}

void SetDbClientFields(TemplateData& data) {
  data.set("DbPasswordFunction", DbPasswordFunction());
  data.set("MysqlClient", DbClientWords("mysql"));
  data.set("MysqladminClient", DbClientWords("mysqladmin"));
}

}  // namespace nvx
