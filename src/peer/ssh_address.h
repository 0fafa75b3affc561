// The ways a peer is written: an SSH address (host, or host and port, an
// IPv6 host in square brackets when a port follows), a login (user,
// optional password, "@", SSH address) and the login targets of ssh and
// scp.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nvx {

inline constexpr int kDefaultSshPort = 22;

struct SshAddrInfo {
  std::string host;  // without square brackets
  int port = kDefaultSshPort;
};

// "10.0.0.2" -> (10.0.0.2, 22); "[fd00::2]:2222" -> (fd00::2, 2222);
// "fd00::2" and "[fd00::2]" -> (fd00::2, 22); a port that is not a number
// reads as 22.
SshAddrInfo ParseSshAddrInfo(std::string_view text);

// "host:port", "[v6host]:port" for a host with a colon.
std::string FormatSshAddress(std::string_view host, int port);

// user@host with the host's square brackets removed: the form ssh takes.
std::string FormatSshRemote(std::string_view user, std::string_view host);
// The same, with an IPv6 host (not an IPv4-mapped one) in square
// brackets: the form scp takes.
std::string FormatScpRemote(std::string_view user, std::string_view host);

// A parsed login "user[:password]@address".
struct loginInfo {
  std::string user;
  std::string pass;  // empty when none
  std::string addr;  // always with a port
};

// The user is everything up to the first colon, the password the rest up to
// the last "@" (so it may hold colons and "@"), the address what follows.
// Fails with "invalid format: LOGIN" (password masked) without an "@".
Result<loginInfo> parseLoginInfo(std::string_view login);

// The login as it may be shown: any password replaced by "******".
std::string MaskedLogin(std::string_view login);

}  // namespace nvx
