/*
 * Pins down the parsing and formatting of peer addresses and logins, mostly with tables of input
 * and expected result. The rows concentrate on the ambiguous spots: colons that may belong to an
 * IPv6 address, a port or a password, and "@" signs inside a password. The masking tests compare
 * whole strings, so a leaked character or a damaged address fails them alike.
 */
#include "peer/ssh_address.h"

#include <gtest/gtest.h>

namespace nvx {
namespace {

TEST(ParseSshAddrInfoTest, HostAndPortForms) {
  struct Case {
    const char* text;
    const char* host;
    int port;
  };
  // A port that is a word, missing or above 65535 gives 22 and leaves the host intact. The bare
  // and the bracketed IPv6 forms must agree.
  const Case cases[] = {
      {"10.0.0.2", "10.0.0.2", 22},
      {"10.0.0.2:2222", "10.0.0.2", 2222},
      {"[fd00::2]:2222", "fd00::2", 2222},
      {"fd00::2", "fd00::2", 22},
      {"[fd00::2]", "fd00::2", 22},
      {"host:abc", "host", 22},
      {"peer.example:2200", "peer.example", 2200},
      {"host:", "host", 22},
      {"host:99999", "host", 22},
      {"[::ffff:10.0.0.2]:23", "::ffff:10.0.0.2", 23},
  };
  // The input is added to each failure message, since the line number alone would not tell which
  // row failed.
  for (const Case& c : cases) {
    SshAddrInfo got = ParseSshAddrInfo(c.text);
    EXPECT_EQ(got.host, c.host) << c.text;
    EXPECT_EQ(got.port, c.port) << c.text;
  }
}

TEST(FormatSshAddressTest, BracketsOnlyAroundHostsWithColons) {
  EXPECT_EQ(FormatSshAddress("fd00::2", 22), "[fd00::2]:22");
  // Brackets already present are not doubled.
  EXPECT_EQ(FormatSshAddress("[fd00::2]", 22), "[fd00::2]:22");
  EXPECT_EQ(FormatSshAddress("10.0.0.2", 2222), "10.0.0.2:2222");
  EXPECT_EQ(FormatSshAddress("peer", 22), "peer:22");
}

TEST(FormatRemoteTest, ScpBracketsIpv6AndSshNever) {
  struct Case {
    const char* host;
    const char* ssh;
    const char* scp;
  };
  // Both spellings of the IPv6 host must give the same pair of targets, so callers need not
  // normalise it first.
  const Case cases[] = {
      {"fd00::2", "root@fd00::2", "root@[fd00::2]"},
      {"[fd00::2]", "root@fd00::2", "root@[fd00::2]"},
      {"10.0.0.2", "root@10.0.0.2", "root@10.0.0.2"},
      // An IPv4-mapped address is an IPv4 address to scp.
      {"::ffff:10.0.0.2", "root@::ffff:10.0.0.2", "root@::ffff:10.0.0.2"},
      {"peer.example", "root@peer.example", "root@peer.example"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatSshRemote("root", c.host), c.ssh) << c.host;
    EXPECT_EQ(FormatScpRemote("root", c.host), c.scp) << c.host;
  }
}

TEST(ParseLoginInfoTest, UserPasswordAndAddress) {
  struct Case {
    const char* login;
    const char* user;
    const char* pass;
    const char* addr;
  };
  // A colon with nothing after it, as in "admin:@host", is accepted and reads the same as no
  // password.
  const Case cases[] = {
      {"root@10.0.0.2", "root", "", "10.0.0.2:22"},
      {"root:secret@10.0.0.2:2222", "root", "secret", "10.0.0.2:2222"},
      // The password runs from the first colon to the last "@".
      {"admin:p:a@s@s:w@fd00::2", "admin", "p:a@s@s:w", "[fd00::2]:22"},
      {"admin:x@[fd00::2]:2222", "admin", "x", "[fd00::2]:2222"},
      {"admin:@host", "admin", "", "host:22"},
  };
  for (const Case& c : cases) {
    Result<loginInfo> got = parseLoginInfo(c.login);
    // ASSERT rather than EXPECT: the lines below dereference the result, which holds no value
    // after a failure.
    ASSERT_TRUE(got) << c.login << ": " << got.error().message();
    EXPECT_EQ(got->user, c.user) << c.login;
    EXPECT_EQ(got->pass, c.pass) << c.login;
    EXPECT_EQ(got->addr, c.addr) << c.login;
  }
}

TEST(ParseLoginInfoTest, LoginWithoutAtFailsWithThePasswordMasked) {
  // Everything after the first colon is hidden as one password, so "top" does not show either.
  Result<loginInfo> got = parseLoginInfo("root:top:secret");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid format: root:******");
  // With no colon there is nothing to hide, and the text is shown whole.
  got = parseLoginInfo("10.0.0.2");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid format: 10.0.0.2");
}

TEST(MaskedLoginTest, HidesOnlyThePassword) {
  // The password equals the port; only the one before the "@" may change.
  EXPECT_EQ(MaskedLogin("root:22@host:22"), "root:******@host:22");
  EXPECT_EQ(MaskedLogin("root:p@ss@[fd00::2]:22"), "root:******@[fd00::2]:22");
  EXPECT_EQ(MaskedLogin("root@host:22"), "root@host:22");
  // Here "1" also ends the user, the host and the port, so replacing by value would spoil all
  // three.
  EXPECT_EQ(MaskedLogin("admin1:1@host1:1"), "admin1:******@host1:1");
}

}  // namespace
}  // namespace nvx
