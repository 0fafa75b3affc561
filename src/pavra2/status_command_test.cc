/*
 * Checks that status, with and without JSON output, ends with status 1 and a single message when
 * the HA status script is absent.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "fixtures/fake_runner.h"
#include "fixtures/rooted_file_system.h"
#include "fixtures/temp_dir.h"
#include "pavra2/app.h"

namespace nvx::pavra2 {
namespace {

TEST(StatusCommandTest, WithoutTheStatusScriptNothingButTheMessage) {
  testing::TempDir dir;
  testing::RootedFileSystem fs(dir.path());
  testing::FakeRunner runner;
  ScopedSystem system{{&runner, &fs, nullptr, nullptr}};
  // The empty string means a plain call and is not passed on, as it would otherwise become an
  // argument of its own.
  for (const char* json : {"", "-json"}) {
    std::ostringstream out, err;
    GlobalOpt opt;
    opt.out = &out;
    opt.err = &err;
    std::vector<std::string> argv = {"pavra2", "status"};
    if (*json) argv.push_back(json);
    EXPECT_EQ(pavra2::Run(argv, opt), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "HA environment not installed\n");
  }
  EXPECT_TRUE(runner.command_lines().empty());
}

}  // namespace
}  // namespace nvx::pavra2
