// The UI sync's copy run for real against a peer that does not answer: the
// copies of a directory wait for each other, so a copy that hung would stop
// the directory's mirroring for good.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/journal.h"
#include "base/system.h"
#include "fixtures/silent_listener.h"
#include "fixtures/temp_dir.h"
#include "hamon/ui_sync.h"
#include "utils/ssh_options.h"

namespace nvx::hamon {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

// Runs everything for real with `bin` first on the PATH, and kills what
// still runs after a minute: a copy without limits of its own fails the
// test rather than hanging it.
// With `io_timeout` the copy line's I/O time-out is cut to that many
// seconds, so that a test of it does not wait the full time.
struct PathRunner : CommandRunner {
  explicit PathRunner(std::string bin, int io_timeout = 0) : bin_(std::move(bin)), io_timeout_(io_timeout) {}
  ExecResult Run(const ExecRequest& request) override {
    ExecRequest bounded = request;
    if (io_timeout_ > 0) {
      const std::string from = "--timeout=" + std::to_string(kRsyncIoTimeoutSeconds);
      for (std::string& word : bounded.argv) {
        for (size_t at = word.find(from); at != std::string::npos; at = word.find(from, at + 1)) {
          word.replace(at, from.size(), "--timeout=" + std::to_string(io_timeout_));
        }
      }
    }
    const char* path = std::getenv("PATH");
    bounded.env["PATH"] = bin_ + ":" + (path ? path : "/usr/bin:/bin");
    bounded.timeout = std::chrono::seconds(60);
    return ProcessRunner().Run(bounded);
  }
  std::string bin_;
  int io_timeout_;
};

// An "ssh" for rsync to start: `body` with the arguments rsync gives it.
void StandInSsh(const testing::TempDir& bin, const std::string& body) {
  std::string path = bin.Write("ssh", "#!/bin/sh\n" + body + "\n");
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

struct Copy {
  std::vector<std::string> journal;
  std::chrono::seconds took;
};

Copy CopyTowards(const testing::TempDir& bin, int io_timeout = 0) {
  testing::TempDir dir;
  dir.Write("theme.css", "body{}\n");
  PathRunner runner(bin.path(), io_timeout);
  ScopedSystem scope({&runner, nullptr, nullptr, nullptr});
  ScopedJournalCapture journal;
  auto start = std::chrono::steady_clock::now();
  doRsyncToRemote(dir.path(), "127.0.0.1", false);
  Copy copy;
  copy.took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  for (const auto& e : journal.entries()) copy.journal.push_back(e.message);
  return copy;
}

// The peer's port takes the connection and never says a word: the real ssh
// gives up after its connect time-out.
TEST(UiSyncCopy, GivesUpOnAPeerThatAcceptsAndNeverAnswers) {
  testing::SilentListener peer;
  ASSERT_NE(peer.port(), 0);
  testing::TempDir bin;
  StandInSsh(bin, "exec /usr/bin/ssh -p " + std::to_string(peer.port()) + " \"$@\"");

  Copy copy = CopyTowards(bin);
  ASSERT_THAT(copy.journal, SizeIs(1));
  EXPECT_THAT(copy.journal[0], HasSubstr("failed: "));
  EXPECT_THAT(copy.journal[0], HasSubstr("timed out during banner exchange"));
  EXPECT_GE(copy.took.count(), kSshConnectTimeoutSeconds - 1);
  EXPECT_LT(copy.took.count(), kSshConnectTimeoutSeconds + 15) << "the copy waited " << copy.took.count() << " s";
}

// The connection stands but the peer's rsync never speaks (a hung peer
// process behind a live SSH server): rsync's own I/O time-out ends it. The
// stand-in takes what rsync sends and ends when rsync hangs up, as ssh does.
TEST(UiSyncCopy, GivesUpWhenThePeersRsyncNeverSpeaks) {
  testing::TempDir bin;
  StandInSsh(bin, "cat >/dev/null");

  constexpr int kCut = 4;
  ASSERT_NE(buildRsyncToRemoteCommand("/d", "p", false).find("--timeout=" + std::to_string(kRsyncIoTimeoutSeconds)),
            std::string::npos);
  Copy copy = CopyTowards(bin, kCut);
  ASSERT_THAT(copy.journal, SizeIs(1));
  EXPECT_THAT(copy.journal[0], HasSubstr("timeout"));
  // After its time-out rsync gives the remote shell half as long again to
  // end before it leaves.
  EXPECT_GE(copy.took.count(), kCut - 1);
  EXPECT_LT(copy.took.count(), 2 * kCut + 10) << "the copy waited " << copy.took.count() << " s";
}

}  // namespace
}  // namespace nvx::hamon
