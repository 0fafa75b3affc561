/*
 * Checks the text the keepalived model renders for a node, mostly by comparing it with golden
 * files for single-stack and dual-stack pairs. Small factories build a KeepalivedAllConf from
 * fixed values, and a table shared by two tests pairs each factory with a golden name. Tests
 * either build the main configuration alone through kc() or call BuildConf() on the whole object
 * and then read the text fields it filled. One object is also rebuilt with the secure flag
 * flipped, so a build must not leave state that spoils the next one.
 */
#include "scripts/keepalived_conf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/golden_file.h"
#include "scripts/keepalived_all_conf.h"
#include "scripts/keepalived_logrotate.h"
#include "scripts/keepalived_notify.h"
#include "scripts/service_check.h"

namespace nvx {
namespace {

using testing::MatchesGolden;

// Derived from the path the compiler recorded for this source, so the source tree must still be
// reachable there when the test runs.
const std::string kGoldenDir =
    (std::filesystem::path(__FILE__).parent_path() / "testdata" / "keepalived").string();

std::string Golden(const std::string& name) { return kGoldenDir + "/" + name; }

// The single quote in the password would end a single-quoted shell string, so generated scripts
// have to escape it.
const BasicCredential kCredential{"nimvex_ha", "db'secret"};
constexpr char kVrrpPassword[] = "Kq7vP3qB3eKl0eOv";

KeepalivedAllConf Ipv4Pair(bool secure) {
  return NewAllConf("198.51.100.10", "198.51.100.11", "eth0", "198.51.100.1", 51, "198.51.100.12",
                    100, kVrrpPassword, secure, kCredential);
}

// Uses EXPECT_TRUE because the fatal ASSERT macros need a function returning void. After a failure
// the object is still returned and the calling test goes on.
KeepalivedAllConf DualStackPair(bool secure) {
  KeepalivedAllConf all = Ipv4Pair(secure);
  Status st = all.SetSecondaryVip("fd12:3456:789a::10", "fd12:3456:789a::11", "eth0",
                                  "fd12:3456:789a::1", "fd12:3456:789a::12", 52);
  EXPECT_TRUE(st) << st.error().message();
  return all;
}

struct ConfCase {
  std::string golden;
  // A factory instead of a ready object: building changes the model, so each test starts from a
  // fresh one.
  std::function<KeepalivedAllConf()> make;
};

std::vector<ConfCase> ConfCases() {
  return {
      {"ipv4.conf", [] { return Ipv4Pair(false); }},
      {"ipv4_secure.conf", [] { return Ipv4Pair(true); }},
      {"ipv6_no_gateway.conf",
       [] {
         // IPv6 as the primary family with an empty gateway, which is the one golden case that has
         // no gateway to check.
         return NewAllConf("fd12:3456:789a::10", "fd12:3456:789a::11", "ens3", "", 52,
                           "fd12:3456:789a::12", 99, kVrrpPassword, false, kCredential);
       }},
      {"dual_stack.conf", [] { return DualStackPair(false); }},
      {"dual_stack_secure.conf", [] { return DualStackPair(true); }},
  };
}

TEST(KeepalivedConfTest, MatchesGoldenFiles) {
  for (const ConfCase& c : ConfCases()) {
    SCOPED_TRACE(c.golden);
    KeepalivedAllConf all = c.make();
    Result<std::string> conf = all.kc().BuildConf();
    // Fatal, because a failed result has no text for the comparison below.
    ASSERT_TRUE(conf) << conf.error().message();
    EXPECT_TRUE(MatchesGolden(Golden(c.golden), *conf));
  }
}

TEST(KeepalivedConfTest, VrrpScriptBlockIsTheBlockInsideTheFile) {
  std::vector<ConfCase> cases = ConfCases();
  // This case has no golden file; its name only labels the trace. The gateway mixes quotes, a
  // space and a closing brace, which could end a shell string or a configuration block early.
  cases.push_back({"hostile gateway", [] {
                     return NewAllConf("198.51.100.10", "198.51.100.11", "eth0", "gw' x\"}", 51,
                                       "198.51.100.12", 100, kVrrpPassword, true, kCredential);
                   }});
  for (const ConfCase& c : cases) {
    SCOPED_TRACE(c.golden);
    KeepalivedAllConf all = c.make();
    Result<std::string> conf = all.kc().BuildConf();
    ASSERT_TRUE(conf) << conf.error().message();
    Result<std::string> block = all.kc().BuildVrrpScript();
    ASSERT_TRUE(block) << block.error().message();

    // The leading newline makes the match start at the beginning of a line. The increment below
    // then skips it, so the comparison begins at the "v" of vrrp_script.
    size_t start = conf->find("\nvrrp_script nimvex {\n");
    ASSERT_NE(start, std::string::npos);
    ++start;
    ASSERT_EQ(conf->compare(start, block->size(), *block), 0) << *block;
    // The block runs to the closing brace and its newline; the two empty
    // lines after it belong to the file.
    EXPECT_EQ(block->substr(block->size() - 3), "\n}\n");
    // 15 is the length of the expected text: two newlines and the 13 characters of
    // "vrrp_instance".
    EXPECT_EQ(conf->substr(start + block->size(), 15), "\n\nvrrp_instance");
  }
}

TEST(KeepalivedConfTest, RebuildFollowsSecureModeInBothInstances) {
  // One object is built secure, then plain, then secure again. The golden files show that
  // authentication leaves and returns in both instances.
  KeepalivedAllConf all = DualStackPair(true);
  ASSERT_TRUE(all.kc().BuildConf());
  all.kc().SecureMode = false;
  Result<std::string> conf = all.kc().BuildConf();
  ASSERT_TRUE(conf);
  EXPECT_TRUE(MatchesGolden(Golden("dual_stack.conf"), *conf));
  // Text kept from the earlier secure build must be gone from the model, not just from the output.
  EXPECT_EQ(all.kc().VrrpAuthentication, "");

  all.kc().SecureMode = true;
  conf = all.kc().BuildConf();
  ASSERT_TRUE(conf);
  EXPECT_TRUE(MatchesGolden(Golden("dual_stack_secure.conf"), *conf));
}

TEST(KeepalivedConfTest, PasswordIsTakenLiterallyInBothInstances) {
  // A password that looks like template syntax or the placeholder itself
  // must neither be expanded nor loop the placeholder replacement.
  for (std::string password : {"a{{AUTH}}b", "{{VipAddress}}", "{{#x}}"}) {
    SCOPED_TRACE(password);
    KeepalivedAllConf all =
        NewAllConf("198.51.100.10", "198.51.100.11", "eth0", "198.51.100.1", 51, "198.51.100.12",
                   100, password, true, kCredential);
    ASSERT_TRUE(all.SetSecondaryVip("fd12:3456:789a::10", "fd12:3456:789a::11", "eth0", "",
                                    "fd12:3456:789a::12", 52));
    Result<std::string> conf = all.kc().BuildConf();
    ASSERT_TRUE(conf) << conf.error().message();
    // The indentation and the newline are part of the search, so the password has to fill the rest
    // of the line unchanged.
    const std::string line = "\t\tauth_pass " + password + "\n";
    size_t first = conf->find(line);
    ASSERT_NE(first, std::string::npos) << *conf;
    size_t second = conf->find(line, first + 1);
    ASSERT_NE(second, std::string::npos) << *conf;
    // Exactly two hits are allowed, one for each instance.
    EXPECT_EQ(conf->find(line, second + 1), std::string::npos);
    // Also fails when the IPv6 header is missing, since find then returns npos, the largest
    // size_t.
    EXPECT_GT(second, conf->find("vrrp_instance nimvex_ipv6 {"));
  }
}

TEST(KeepalivedConfTest, SecondaryInstanceIgnoresGatewayAndCopiesPriority) {
  KeepalivedAllConf all =
      NewAllConf("198.51.100.10", "198.51.100.11", "eth0", "198.51.100.1", 51, "198.51.100.12", 99,
                 kVrrpPassword, false, kCredential);
  // SetSecondaryVip takes no priority, so the 99 found below can only come from the primary. The
  // interface eth6 differs from the primary's eth0 to show which one was used.
  ASSERT_TRUE(all.SetSecondaryVip("fd12:3456:789a::10", "fd12:3456:789a::11", "eth6",
                                  "fd12:3456:789a::1", "fd12:3456:789a::12", 52));
  const std::string& secondary = all.kc().SecondaryInstance;
  // With start position 0, rfind can match only at the very beginning, so this is a prefix check.
  EXPECT_EQ(secondary.rfind("\nvrrp_instance nimvex_ipv6 {\n", 0), 0u) << secondary;
  EXPECT_NE(secondary.find("\tpriority 99\n"), std::string::npos);
  EXPECT_NE(secondary.find("\tinterface eth6\n"), std::string::npos);
  // No build has run yet, so the authentication placeholder is still unresolved here.
  EXPECT_NE(secondary.find("\t{{AUTH}}\n"), std::string::npos);
  // The trailing space keeps the gateway ending in "::1" from matching the addresses that end in
  // "::10", "::11" and "::12".
  EXPECT_EQ(secondary.find("fd12:3456:789a::1 "), std::string::npos);
  EXPECT_EQ(secondary.back(), '}');
  EXPECT_EQ(all.kc().SyncGroup,
            "\nvrrp_sync_group nimvex_dual_stack {\n\tgroup {\n\t\tnimvex\n\t\tnimvex_ipv6\n\t}\n}");
}

TEST(KeepalivedNotifyTest, MatchesGoldenFile) {
  Result<std::string> script = KeepalivedNofity{"eth0", "198.51.100.1"}.BuildConf();
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_TRUE(MatchesGolden(Golden("notifier.sh"), *script));
}

TEST(LogRotateConfTest, MatchesGoldenFile) {
  EXPECT_TRUE(MatchesGolden(Golden("logrotate.conf"), LogRotateConf("198.51.100.10").BuildConf()));
}

TEST(KeepalivedAllConfTest, BuildsTheFourTextsOfTheNode) {
  KeepalivedAllConf all = Ipv4Pair(false);
  // Fills the four text fields compared below, so it has to come first.
  ASSERT_TRUE(all.BuildConf());
  EXPECT_TRUE(MatchesGolden(Golden("ipv4.conf"), all.Etcfile));
  EXPECT_TRUE(MatchesGolden(Golden("notifier.sh"), all.Notifier));
  EXPECT_TRUE(MatchesGolden(Golden("logrotate.conf"), all.LRConf));

  // The checker is compared with a separately built one instead of a golden file. The log path
  // must carry the VIP of Ipv4Pair.
  Result<std::string> checker =
      NewServiceCheckCtx("/var/log/nimvex/nx-vip-198.51.100.10.log", kCredential).BuildConf();
  ASSERT_TRUE(checker) << checker.error().message();
  EXPECT_EQ(all.Checker, *checker);
  // Keeps two empty texts from passing as equal.
  EXPECT_FALSE(all.Checker.empty());

  EXPECT_EQ(all.GetKeepalivedConfPath(), "/etc/keepalived/keepalived.conf");
  EXPECT_EQ(all.GetNotifierScriptPath(), "/usr/local/pavra2/bin/nx-keepalived-notify");
  EXPECT_EQ(all.GetCheckerScriptPath(), "/usr/local/pavra2/bin/pavra2-service-check");
}

}  // namespace
}  // namespace nvx
