/*
 * Tests address selection and network checks at two levels. Filters and parsers run on hand-made
 * data, while the kernel side runs against interfaces created in a network namespace of its own,
 * which leaves the host's configuration alone. For that, a forked child sets up the devices, calls
 * the functions and sends "key=value" lines through a pipe, and the parent does the assertions.
 * Results are flattened to text by Show, so values and errors compare the same way.
 */
#include "utils/net_utils.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system.h"

namespace nvx {
namespace {

using ::testing::ElementsAre;

// Dereferences the parse result unchecked, so the literals passed in must be valid addresses. The
// fixed name eth1 is the one expected in the error messages.
InterfaceInfo Iface(std::vector<std::pair<std::string, int>> addresses, bool up = true,
                    bool loopback = false) {
  InterfaceInfo info;
  info.name = "eth1";
  info.up = up;
  info.loopback = loopback;
  for (const auto& [text, length] : addresses) info.addresses.push_back({*IPAddress::Parse(text), length});
  return info;
}

// Joins the addresses with commas and puts "error: " before a failure, so one string comparison
// covers both the outcome and the order.
std::string Show(const Result<std::vector<std::string>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string joined;
  for (const std::string& s : *r) joined += (joined.empty() ? "" : ",") + s;
  return joined;
}

TEST(SelectDeviceAddressesTest, FamiliesAndFilters) {
  // One list holds each kind the filter treats differently: plain, loopback and link-local
  // addresses of both families, and an IPv4-mapped one, which has to count as IPv4.
  InterfaceInfo eth = Iface({{"198.51.100.5", 24},
                             {"127.0.0.9", 8},
                             {"169.254.1.1", 16},
                             {"fd00:1::5", 64},
                             {"::ffff:203.0.113.4", 120},
                             {"fe80::1", 64},
                             {"::1", 128}});
  // Families 0 and 46 are neither 4 nor 6, so both select the two families together. The mapped
  // address then comes last, because the input order is kept and not grouped by family.
  struct Case {
    int family;
    bool with_prefix;
    std::string want;
  } cases[] = {
      {4, false, "198.51.100.5,169.254.1.1,203.0.113.4"},
      {4, true, "198.51.100.5/24,169.254.1.1/16,203.0.113.4/120"},
      {6, false, "fd00:1::5"},
      {6, true, "fd00:1::5/64"},
      {0, false, "198.51.100.5,169.254.1.1,fd00:1::5,203.0.113.4"},
      {46, true, "198.51.100.5/24,169.254.1.1/16,fd00:1::5/64,203.0.113.4/120"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(SelectDeviceAddresses(eth, c.with_prefix, c.family)), c.want)
        << "family " << c.family << " prefix " << c.with_prefix;
  }
}

// The first two interfaces have a usable address, so their state alone causes the failure.
TEST(SelectDeviceAddressesTest, Errors) {
  EXPECT_EQ(Show(SelectDeviceAddresses(Iface({{"198.51.100.5", 24}}, false), false, 4)),
            "error: interface down: eth1");
  EXPECT_EQ(Show(SelectDeviceAddresses(Iface({{"198.51.100.5", 24}}, true, true), false, 4)),
            "error: loopback not allowed: eth1");
  // Both addresses drop out for different reasons: one is link-local, the other is IPv4.
  EXPECT_EQ(Show(SelectDeviceAddresses(Iface({{"fe80::1", 64}, {"198.51.100.5", 24}}), false, 6)),
            "error: IP address not found: eth1");
  EXPECT_EQ(Show(SelectDeviceAddresses(Iface({}), false, 0)), "error: IP address not found: eth1");
}

// Only reads the namespace the test runs in, and expects its loopback interface to be up; a down
// one would give "interface down".
TEST(GetIPAddrByDeviceTest, RootNamespaceReadOnly) {
  EXPECT_EQ(Show(GetIPAddrByDevice("lo", false, 0)), "error: loopback not allowed: lo");
  EXPECT_EQ(Show(GetIPAddrByDevice("nvx-nosuch0", false, 0)),
            "error: no such network interface: nvx-nosuch0");
  // An empty name is refused before any system call, and the message ends right after the colon
  // and blank.
  EXPECT_EQ(Show(GetIPAddrByDevice("", false, 0)), "error: no such network interface: ");
}

// Runs `body` in a child process inside a network namespace of its own and
// returns what it printed, line by line as "key=value".
std::map<std::string, std::string> InOwnNetworkNamespace(
    const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {{"setup", "pipe failed"}};
  // unshare() changes the namespace of the calling process, so it is done in a child and the
  // parent stays where it was.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // A failure is reported under the same key as the setup script's, so the caller's check of
    // "setup" covers both.
    if (::unshare(CLONE_NEWNET) != 0) {
      out = "setup=unshare: " + std::string(std::strerror(errno)) + "\n";
    } else {
      out = body();
    }
    size_t done = 0;
    // write() may accept fewer bytes than asked, so the loop continues from what has been taken.
    while (done < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's copy of the write end is already closed; with it open the read loop would not see
  // end of file. Reading comes before waiting, since a child blocked on a full pipe would never
  // exit.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  std::map<std::string, std::string> results;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first "=", so a value may contain more of them. A line without one becomes a
    // key with an empty value.
    size_t eq = line.find('=');
    results[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return results;
}

// Returns an empty string on success and drops the output; on failure the text includes standard
// error, because the two streams are combined. The commands inherit the caller's network
// namespace.
std::string RunScript(const std::string& script) {
  ExecRequest req;
  req.argv = {"bash", "-c", script};
  req.combine_output = true;
  ExecResult r = ProcessRunner().Run(req);
  return r.error ? r.error->message() + ": " + r.out : "";
}

TEST(GetIPAddrByDeviceTest, InterfacesOfANetworkNamespace) {
  // Creating a network namespace takes privileges an ordinary user lacks, so the test is skipped
  // instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  auto results = InOwnNetworkNamespace([] {
    // Sets up three cases: nvxa is up with addresses of both families, nvxb has an address but
    // stays down, and nvxc is up without IPv4. "nodad" skips duplicate address detection, so the
    // IPv6 addresses are usable at once, and "set -e" stops at the first command that fails.
    std::string setup = RunScript(
        "set -e\n"
        "ip link add nvxa type veth peer name nvxa-p\n"
        "ip addr add 198.51.100.5/24 dev nvxa\n"
        "ip addr add fd00:1::5/64 dev nvxa nodad\n"
        "ip addr add fe80::1/64 dev nvxa nodad\n"
        "ip link set nvxa up\n"
        "ip link add nvxb type veth peer name nvxb-p\n"
        "ip addr add 203.0.113.7/25 dev nvxb\n"
        "ip link add nvxc type veth peer name nvxc-p\n"
        "ip link set nvxc up\n");
    std::string out = "setup=" + setup + "\n";
    // A new namespace starts with its loopback down, so this has to run before the next command
    // brings it up.
    out += "lo-down=" + Show(GetIPAddrByDevice("lo", false, 0)) + "\n";
    RunScript("ip link set lo up");
    out += "lo-up=" + Show(GetIPAddrByDevice("lo", false, 0)) + "\n";
    out += "a4=" + Show(GetIPAddrByDevice("nvxa", false, 4)) + "\n";
    out += "a6=" + Show(GetIPAddrByDevice("nvxa", false, 6)) + "\n";
    out += "a0=" + Show(GetIPAddrByDevice("nvxa", true, 0)) + "\n";
    out += "b=" + Show(GetIPAddrByDevice("nvxb", false, 4)) + "\n";
    out += "c=" + Show(GetIPAddrByDevice("nvxc", false, 4)) + "\n";
    // Turns the result into the same "error: " form as Show, which takes a list and not a single
    // string.
    auto cidr = [](const std::string& ip, const std::string& dev) {
      Result<std::string> r = GetCidr(ip, dev);
      return r ? *r : "error: " + r.error().message();
    };
    out += "cidr4=" + cidr("198.51.100.5", "nvxa") + "\n";
    // The brackets must be stripped before the comparison, as the device's entry has none.
    out += "cidr6=" + cidr("[fd00:1::5]", "nvxa") + "\n";
    out += "cidr-absent=" + cidr("198.51.100.9", "nvxa") + "\n";
    out += "cidr-down=" + cidr("203.0.113.7", "nvxb") + "\n";
    out += "cidr-bad=" + cidr("not-an-ip", "nvxa") + "\n";
    return out;
  });
  // Asserted first: when the setup failed, the other values say nothing about the functions.
  ASSERT_EQ(results["setup"], "");
  EXPECT_EQ(results["lo-down"], "error: interface down: lo");
  EXPECT_EQ(results["lo-up"], "error: loopback not allowed: lo");
  EXPECT_EQ(results["a4"], "198.51.100.5");
  EXPECT_EQ(results["a6"], "fd00:1::5");
  // The link-local address configured on nvxa is missing here, although both families were asked
  // for.
  EXPECT_EQ(results["a0"], "198.51.100.5/24,fd00:1::5/64");
  EXPECT_EQ(results["b"], "error: interface down: nvxb");
  EXPECT_EQ(results["c"], "error: IP address not found: nvxc");
  EXPECT_EQ(results["cidr4"], "198.51.100.5/24");
  EXPECT_EQ(results["cidr6"], "fd00:1::5/64");
  // The address lies in the subnet of nvxa but is not configured on it, so belonging to the
  // network is not enough.
  EXPECT_EQ(results["cidr-absent"], "error: ip '198.51.100.9' not found on device: nvxa");
  // An error from listing the device gets a prefix with its name, while a malformed address below
  // is passed on unchanged.
  EXPECT_EQ(results["cidr-down"], "error: get local device nvxb info: interface down: nvxb");
  EXPECT_EQ(results["cidr-bad"], "error: Invalid IP address: not-an-ip");
}

TEST(IpFamilyTest, Table) {
  struct Case {
    std::string text;
    // 0 marks text that must be refused; the function itself returns 4 or 6.
    int family;
  } cases[] = {{"198.51.100.1", 4}, {" [::ffff:198.51.100.1] ", 4}, {"[fd00::1]", 6}, {"fe80::1", 6},
               {"x", 0},            {"", 0},                        {"198.51.100.1/24", 0}};
  for (const Case& c : cases) {
    Result<int> r = ipFamilyForAddress(c.text);
    if (c.family == 0) {
      ASSERT_FALSE(r) << c.text;
      // The message repeats the input as given, including the empty string and the one with a
      // prefix length.
      EXPECT_EQ(r.error().message(), "Invalid IP address: " + c.text);
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.family) << c.text;
    }
  }
}

TEST(CheckIpNetTest, FirstFailureEndsTheCheck) {
  EXPECT_TRUE(CheckIpNet("198.51.100.0/24", {"198.51.100.1", "198.51.100.254"}));
  EXPECT_TRUE(CheckIpNet("fd00:1::/64", {"fd00:1::1", "fd00:1::2"}));
  EXPECT_TRUE(CheckIpNet("198.51.100.0/24", {}));

  // The second address is outside and the third is no address. Only the second is reported, and
  // the next case reverses the order to show that position decides and not the kind of error.
  Status outside = CheckIpNet("198.51.100.0/24", {"198.51.100.1", "198.51.101.1", "bad"});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "IP 198.51.101.1 not in network 198.51.100.0/24");

  Status invalid = CheckIpNet("198.51.100.0/24", {"bad", "198.51.101.1"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "Invalid IP address: bad");

  // An address of the other family is valid but outside, so it is not reported as invalid.
  Status family = CheckIpNet("198.51.100.0/24", {"fd00:1::1"});
  ASSERT_FALSE(family);
  EXPECT_EQ(family.error().message(), "IP fd00:1::1 not in network 198.51.100.0/24");

  // A network without a prefix length is refused by the parser, whose message comes through
  // unchanged.
  Status network = CheckIpNet("198.51.100.0", {"198.51.100.1"});
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().message(), "invalid CIDR address: 198.51.100.0");
}

TEST(FindCidrForIPTest, ReturnsTheEntryAsWritten) {
  // The order matters: an unparsable entry comes first and must be skipped, and the one ending in
  // .50 precedes the one ending in .5, so a comparison of text beginnings would pick the wrong
  // entry.
  const std::vector<std::string> entries = {"garbage", "198.51.100.50/24", "::ffff:203.0.113.4/120",
                                            "fd00:1::5/64", "198.51.100.5/24"};
  EXPECT_EQ(*findCidrForIP("198.51.100.5", entries), "198.51.100.5/24");
  // Written with brackets and an extra zero group, the address still matches, and the result has
  // the spelling of the entry.
  EXPECT_EQ(*findCidrForIP("[fd00:1:0::5]", entries), "fd00:1::5/64");
  // A plain IPv4 address finds its mapped form, and the entry comes back with the mapped spelling
  // and its length of 120.
  EXPECT_EQ(*findCidrForIP("203.0.113.4", entries), "::ffff:203.0.113.4/120");

  Result<std::string> absent = findCidrForIP("198.51.100.6", entries);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "ip '198.51.100.6' not found on device");
  Result<std::string> bad = findCidrForIP("nope", entries);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid IP address: nope");
}

}  // namespace
}  // namespace nvx
