/*
 * Walks the argument words the way the option parser would, decides from the command and the
 * option name whether a value is secret, and overwrites it in place with as many 'x' characters.
 * The caller must have copied the words first, since the original text is gone afterwards.
 */
#include "pavra2/argv_secrets.h"

#include <cstring>
#include <string_view>

namespace nvx::pavra2 {
namespace {

// Options whose whole value is a password.
constexpr std::string_view kPasswordOptions[] = {"db-root-pw"};
// The same for one command only, where the option's name means a password
// there and something else elsewhere.
struct CommandPassword {
  std::string_view command;
  std::string_view option;
};
constexpr CommandPassword kCommandPasswordOptions[] = {{"db-sync", "p"},
                                                       {"db-sync", "peerpass"},
                                                       {"upgrade-ha", "peerpass"},
                                                       {"upgrade-ha", "dbpass"},
                                                       {"upgrade-mn", "peerpass"}};
// Options whose value is a login "user[:password]@host[:port]".
constexpr std::string_view kLoginOptions[] = {"slave"};

enum class Secret { kNone, kWhole, kLogin };

// The command matters for the second table only: "p" is a password under db-sync but an ordinary
// option under status.
Secret SecretKind(std::string_view command, std::string_view name) {
  for (std::string_view n : kPasswordOptions) {
    if (n == name) return Secret::kWhole;
  }
  for (const CommandPassword& c : kCommandPasswordOptions) {
    if (c.command == command && c.option == name) return Secret::kWhole;
  }
  for (std::string_view n : kLoginOptions) {
    if (n == name) return Secret::kLogin;
  }
  return Secret::kNone;
}

void Blank(char* begin, size_t length) { std::memset(begin, 'x', length); }

// The value starts at `value`.
void HideValue(char* value, Secret kind) {
  size_t length = std::strlen(value);
  if (kind == Secret::kWhole) {
    Blank(value, length);
    return;
  }
  std::string_view login(value, length);
  // First colon and last '@', so a password may contain both: in "u:p@s:w@host" the colon is at 1
  // and the '@' at 7, and the five characters between them are blanked. In "root@[fd00::2]:22" the
  // '@' comes before the colon, so there is no password and nothing changes.
  size_t colon = login.find(':');
  size_t at = login.rfind('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || at < colon) return;
  Blank(value + colon + 1, at - colon - 1);
}

}  // namespace

void HideSecretArguments(int argc, char** argv) {
  std::string_view command = argc > 1 ? argv[1] : "";
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--") return;
    if (!word.starts_with("-")) continue;
    word.remove_prefix(word.starts_with("--") ? 2 : 1);
    size_t eq = word.find('=');
    // Without "=", eq is npos and substr gives the whole word as the name.
    Secret kind = SecretKind(command, word.substr(0, eq));
    if (kind == Secret::kNone) continue;
    if (eq != std::string_view::npos) {
      // The pointer difference is the number of dashes removed, 1 or 2.
      HideValue(argv[i] + (word.data() - argv[i]) + eq + 1, kind);
    } else if (i + 1 < argc) {
      // Stepping over the value keeps a password that starts with '-' from being read as an
      // option.
      HideValue(argv[++i], kind);
    }
  }
}

}  // namespace nvx::pavra2
