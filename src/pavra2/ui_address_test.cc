/*
 * Checks how the UI address is put together from an install record and the scheme and port files.
 * Files writes those two into a file system rooted in a temporary directory, and Address reads
 * them back through the system seam under their usual paths. Tests start from DualStack and change
 * the one thing they are about.
 */
#include "pavra2/ui_address.h"

#include <gtest/gtest.h>

#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

class UiAddressTest : public ::testing::Test {
 protected:
  std::string Address(const InstallRecord& record) {
    return getUiAddressFromFiles(record, kUiSchemeFile, kUiPortFile);
  }
  void Files(const std::string& scheme, const std::string& port) {
    fs_.Put(kUiSchemeFile, scheme);
    fs_.Put(kUiPortFile, port);
  }

  testing::TempDir dir_;
  testing::RootedFileSystem fs_{dir_.path()};
  ScopedSystem system_{{nullptr, &fs_, nullptr, nullptr}};
};

// Both sections are enabled with different node addresses, so node_ip alone decides which one
// matches; an address found in neither falls back to the record's VirtualIP.
InstallRecord DualStack(const std::string& node_ip) {
  InstallRecord r;
  r.NodeIp = node_ip;
  r.VirtualIP = "198.51.100.100";
  r.IPv4.emplace();
  r.IPv4->Enabled = true;
  r.IPv4->VirtualIP = "198.51.100.100";
  r.IPv4->NodeIp = "198.51.100.11";
  r.IPv6.emplace();
  r.IPv6->Enabled = true;
  r.IPv6->VirtualIP = "fd00::10";
  r.IPv6->NodeIp = "fd00::11";
  return r;
}

TEST_F(UiAddressTest, SchemeHostAndPortFromTheFiles) {
  // The blanks and line ends around the values are deliberate: they must be trimmed before the
  // scheme and port are checked.
  Files("https\n", " 8443\n");
  EXPECT_EQ(Address(DualStack("fd00::11")), "https://[fd00::10]:8443");
  EXPECT_EQ(Address(DualStack("198.51.100.11")), "https://198.51.100.100:8443");
  Files("http", "80");
  EXPECT_EQ(Address(DualStack("198.51.100.11")), "http://198.51.100.100:80");
}

TEST_F(UiAddressTest, BareHostWhenTheFilesSayNothingUsable) {
  const std::pair<std::string, std::string> cases[] = {
      {"https", "0"}, {"https", "65536"}, {"https", "port"}, {"https", "84 43"},
      {"ftp", "21"},  {"HTTPS", "443"},   {"", "443"},
  };
  // Each pair spoils one of the two values: ports just outside 1 to 65535, text that is not a
  // whole number, and schemes that are unknown, in capitals or empty.
  for (const auto& [scheme, port] : cases) {
    Files(scheme, port);
    EXPECT_EQ(Address(DualStack("fd00::11")), "fd00::10") << scheme << " " << port;
  }
  Files("https", "443");
  ASSERT_TRUE(fs_.Remove(kUiPortFile));
  EXPECT_EQ(Address(DualStack("fd00::11")), "fd00::10") << "no port file";
}

TEST_F(UiAddressTest, HostFromTheSectionThisNodeBelongsTo) {
  Files("https", "443");
  InstallRecord other = DualStack("198.51.100.12");  // neither section is this node's
  // Differs from both sections' addresses, so the result shows that the fallback was used.
  other.VirtualIP = "203.0.113.100";
  EXPECT_EQ(Address(other), "https://203.0.113.100:443");
  InstallRecord disabled = DualStack("198.51.100.11");
  // The IPv4 section still names this node but is disabled, so the search must go on to IPv6,
  // which is given the same node address to match.
  disabled.IPv4->Enabled = false;
  disabled.IPv6->NodeIp = "198.51.100.11";
  EXPECT_EQ(Address(disabled), "https://[fd00::10]:443");
  InstallRecord none;
  EXPECT_EQ(Address(none), "");
}

}  // namespace
}  // namespace nvx
