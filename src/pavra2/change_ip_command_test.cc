#include <gtest/gtest.h>

#include <sstream>

#include "base/system.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"
#include "pavra2/app.h"

namespace nvx::pavra2 {
namespace {

// The command reaches the flow: its first step reads the install record,
// and without one nothing else is done.
TEST(ChangeIpCommandTest, WithoutAnInstalledPairNothingIsDone) {
  testing::TempDir root;
  testing::RootedFileSystem fs(root.path());
  ScopedSystem seams({nullptr, &fs, nullptr, nullptr});
  std::ostringstream out, err;
  GlobalOpt opt;
  opt.out = &out;
  opt.err = &err;
  int status = pavra2::Run({"pavra2", "change-ip", "-slave", "root@198.51.100.13", "-myip",
                    "198.51.100.12", "-gateway", "198.51.100.1", "-db-root-pw", "pw"},
                   opt);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(err.str().find("/etc/pavra2.conf"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("\nfail to recover change-ip args\n"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find("Task 1"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace nvx::pavra2
