// The validation script against the real "keepalived -t": the live file and
// the staged candidate always sit at different paths, and keepalived names
// the file (and the line) in what it says about it.
#include "upgrade/keepalived_validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;

std::string Golden(const std::string& name) {
  std::filesystem::path path = std::filesystem::path(__FILE__).parent_path().parent_path() /
                               "scripts" / "testdata" / "keepalived" / name;
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The text with `extra` inserted as a line of its own after "\trise 1\n",
// inside the vrrp_script block.
std::string WithLineInCheck(std::string conf, const std::string& extra) {
  const std::string anchor = "\trise 1\n";
  size_t at = conf.find(anchor);
  if (at != std::string::npos) conf.insert(at + anchor.size(), extra + "\n");
  return conf;
}

class KeepalivedValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::system("command -v keepalived >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "keepalived is not installed";
    }
  }

  testing::TempDir dir_;
  // A quote and blanks in the path must not matter. (keepalived expands
  // glob characters in the path of -f itself.)
  std::string live_ = dir_.Join("it's a live dir/keepalived.conf");
  std::string staged_ = dir_.Join("staged/keepalived.conf.new");
};

struct AcceptedCase {
  const char* name;
  std::string live;
  std::string candidate;
};
void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }

class KeepalivedValidationAcceptTest : public KeepalivedValidationTest,
                                       public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(KeepalivedValidationAcceptTest, Accepts) {
  const AcceptedCase& c = GetParam();
  dir_.Write("it's a live dir/keepalived.conf", c.live);
  dir_.Write("staged/keepalived.conf.new", c.candidate);
  Status st = validateLocalKeepalivedConfig(live_, staged_);
  EXPECT_TRUE(st) << st.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Files, KeepalivedValidationAcceptTest,
    ::testing::Values(
        AcceptedCase{"SameFile", Golden("ipv4.conf"), Golden("ipv4.conf")},
        // keepalived warns that it truncates auth_pass and names the file.
        AcceptedCase{"SameSecureFile", Golden("ipv4_secure.conf"), Golden("ipv4_secure.conf")},
        AcceptedCase{"SameDualStackSecureFile", Golden("dual_stack_secure.conf"),
                     Golden("dual_stack_secure.conf")},
        // A check block that grew by a line moves the warning's line number.
        AcceptedCase{"SecureFileWithLongerCheck", Golden("ipv4_secure.conf"),
                     WithLineInCheck(Golden("ipv4_secure.conf"), "")},
        // A fault of the live file that the candidate keeps is no reason to
        // refuse it.
        AcceptedCase{"SameFaultAsLive", WithLineInCheck(Golden("ipv4.conf"), "\tbogus_kw 1"),
                     WithLineInCheck(Golden("ipv4.conf"), "\tbogus_kw 1")}),
    [](const ::testing::TestParamInfo<AcceptedCase>& param) { return param.param.name; });

TEST_F(KeepalivedValidationTest, RefusesWhatKeepalivedFindsWrongOnlyInTheCandidate) {
  dir_.Write("it's a live dir/keepalived.conf", Golden("ipv4_secure.conf"));
  dir_.Write("staged/keepalived.conf.new",
             WithLineInCheck(Golden("ipv4_secure.conf"), "\tbogus_kw 1"));
  Status st = validateLocalKeepalivedConfig(live_, staged_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("keepalived config test failed (rc="));
  // keepalived's own words about the candidate, with its real path.
  EXPECT_THAT(st.error().message(), HasSubstr("(" + staged_ + ": Line 14) Unknown keyword 'bogus_kw'"));
}

TEST_F(KeepalivedValidationTest, RefusesACandidateWithOneMoreWarning) {
  // The same warning twice where the live file has it once: the outputs
  // differ although each line matches one of the live file's.
  std::string live = Golden("ipv4_secure.conf");
  std::string candidate = live;
  const std::string pass_line = candidate.substr(candidate.find("\t\tauth_pass"));
  candidate.insert(candidate.find("\t\tauth_pass"), pass_line.substr(0, pass_line.find('\n') + 1));
  dir_.Write("it's a live dir/keepalived.conf", live);
  dir_.Write("staged/keepalived.conf.new", candidate);
  Status st = validateLocalKeepalivedConfig(live_, staged_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("Truncating auth_pass"));
}

}  // namespace
}  // namespace nvx
