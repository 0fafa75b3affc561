// The dump file, the backup path, the verdict of a progress line and the
// backup of the peer's databases, with the password kept off every command.
#include "rt/db_backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <deque>

#include "base/shell.h"
#include "base/system.h"
#include "fixtures/fake_clock.h"
#include "fixtures/fake_runner.h"
#include "fixtures/fake_ssh_client.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "rt/db_password.h"

namespace nvx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::FakeClock;
using testing::FakeRunner;
using testing::FakeSshClient;
using testing::ScopedEnv;
using testing::TempDir;

// Hands out the queued numbers, 8 bytes each.
class QueuedRandom : public RandomSource {
 public:
  // Takes the front number, or 0 once the queue is empty, and copies its bytes in memory order,
  // the way RandomNumber reads them back.
  std::string Bytes(size_t n) override {
    uint64_t v = numbers.empty() ? 0 : numbers.front();
    if (!numbers.empty()) numbers.pop_front();
    std::string out(n, '\0');
    std::memcpy(out.data(), &v, std::min(n, sizeof v));
    return out;
  }
  std::deque<uint64_t> numbers;
};

TEST(FinishPrintTest, GreenOkOrRedFailedAndTheResultUnchanged) {
  ::testing::internal::CaptureStdout();
  Status ok = finishPrint(Ok());
  Status failed = finishPrint(Failf("dump master DB failed: x"));
  std::string shown = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "dump master DB failed: x");
  // The reset sequence comes after the line end, because finishPrint passes the line end as part
  // of the coloured text.
  EXPECT_EQ(shown, "\x1b[1;40;32m    [OK]\n\x1b[0m\x1b[1;40;31m   [FAILED]\n\x1b[0m");
}

TEST(GetTempFileTest, NewPrivateFileOpenForReadingAndWriting) {
  TempDir dir;
  QueuedRandom random;
  // The doubled 42 forces a collision: the first call takes 42, the second draws 42 again and then
  // 7, and the third is left with 9.
  random.numbers = {42, 42, 7, 9};
  ScopedSystem scope(System{nullptr, nullptr, nullptr, &random});

  Result<TempFile> first = GetTempFile(dir.path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->path(), dir.Join("nx.mysql.42"));
  // The name is taken: the next number is drawn.
  Result<TempFile> second = GetTempFile(dir.path());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->path(), dir.Join("nx.mysql.7"));
  Result<TempFile> third = GetTempFile(dir.path(), "sql");
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->path(), dir.Join("nx.mysql.9.sql"));

  struct stat st {};
  ASSERT_EQ(::stat(first->path().c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the whole mode has to be
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::write(first->fd(), "dump", 4), 4);
  ASSERT_TRUE(first->Sync());
  EXPECT_EQ(first->Size().value_or(-1), 4);
  // The write left the file offset at 4, the end; without the rewind the read below would find
  // nothing.
  ASSERT_TRUE(first->Rewind());
  FileInput in(first->fd());
  std::string read;
  in >> read;
  EXPECT_EQ(read, "dump");
}

TEST(GetTempFileTest, DefaultsToTmpdirAndRefusesWhatIsNotADirectory) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path());
  Result<TempFile> made = GetTempFile("");
  ASSERT_TRUE(made) << made.error().message();
  // No numbers are queued in this test, so the name can only be checked for its shape.
  EXPECT_THAT(made->path(), MatchesRegex(dir.path() + "/nx\\.mysql\\.[0-9]+"));

  std::string file = dir.Write("plain", "x");
  Result<TempFile> in_file = GetTempFile(file);
  ASSERT_FALSE(in_file);
  EXPECT_EQ(in_file.error().message(), file + " is not a dir");

  Result<TempFile> missing = GetTempFile(dir.Join("none"));
  ASSERT_FALSE(missing);
  // The error of Stat is passed on as it is, so a caller can still tell a missing directory by its
  // kind; the "is not a dir" text is for a path that exists.
  EXPECT_TRUE(missing.error().Is("not-found")) << missing.error().message();
}

TEST(GetDbBackupPathTest, NamesTheBackupByTheTime) {
  // Pins the zone to UTC so that the expected stamp does not hang on where the test runs; tzset
  // makes the C library take up the changed variable.
  ScopedEnv tz("TZ", "UTC");
  ::tzset();
  FakeClock clock;
  ScopedSystem scope(System{nullptr, nullptr, &clock, nullptr});
  EXPECT_EQ(GetDbBackupPath("/var/lib/nimvex/mysql-backup").value_or(""),
            "/var/lib/nimvex/mysql-backup/nimvex-backup-db-2024-05-02T090000Z.gz");
  EXPECT_EQ(GetDbBackupPath("").value_or(""), "/tmp/nimvex-backup-db-2024-05-02T090000Z.gz");
  EXPECT_EQ(GetDbBackupPath("/b/").value_or(""), "/b//nimvex-backup-db-2024-05-02T090000Z.gz");
}

TEST(DbUserTest, FirstNonEmptyNameElseRoot) {
  EXPECT_EQ(DbUser({}), "root");
  EXPECT_EQ(DbUser({""}), "root");
  EXPECT_EQ(DbUser({"nimvex_ha", "x"}), "nimvex_ha");
}

// The single quote, the blank and the dollar sign would each change the password if it met a shell
// without proper quoting.
constexpr char kPassword[] = "s3cr'et $x";

TEST(BackupSlaveDBsTest, DumpsThroughGzipWithThePasswordOnStdinAndShowsTheSize) {
  FakeSshClient client;
  // Only the size query gets a prepared answer; the dump has to succeed on the fake's default.
  client.On("stat -c", FakeSshClient::Exited(0, "12345\n"));

  ::testing::internal::CaptureStdout();
  Status st = BackupSlaveDBs(client, kPassword, "/var/lib/b it.gz", true, {"dumper"});
  std::string shown = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message();

  // User and path stand unquoted here, unlike in the script that runs, since this line is only for
  // reading.
  EXPECT_EQ(shown,
            "mysqldump --all-databases --single-transaction --quick --user=dumper | gzip > "
            "/var/lib/b it.gz    [remote backup: /var/lib/b it.gz, size: 12345 bytes]");
  std::vector<FakeSshClient::Call> calls = client.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].command,
            "sudo bash -c " +
                ShellQuote("set -o pipefail; umask 077\n" + DbPasswordFunction() +
                           "IFS= read -r MYSQL_PASS && mysqldump "
                           "--defaults-file=<(db_password_options) --all-databases "
                           "--single-transaction --quick --user='dumper' | gzip > "
                           "'/var/lib/b it.gz'"));
  // Nothing follows the password line, because the stream behind it is empty.
  EXPECT_EQ(calls[0].input, std::string(kPassword) + "\n");
  // The path is quoted twice, once for the script and once with the whole script for bash -c, so
  // each inner quote turns into '\''.
  EXPECT_EQ(calls[1].command, "sudo bash -c 'stat -c %s '\\''/var/lib/b it.gz'\\'''");
  // Looks for the part before the password's own quote: shell quoting would break up the full
  // text, and a search for that could miss it.
  for (const auto& c : calls) EXPECT_THAT(c.command, Not(HasSubstr("s3cr")));
}

TEST(BackupSlaveDBsTest, FailedDumpOrUnreadableSizeFails) {
  {
    FakeSshClient client;
    client.On("mysqldump", FakeSshClient::Exited(2, "", "mysqldump: Got error: 1045"));
    Status st = BackupSlaveDBs(client, kPassword, "/b.gz", false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "exit status 2: mysqldump: Got error: 1045");
    // A failed dump returns before the size query, so one command is all the peer sees.
    EXPECT_EQ(client.calls().size(), 1u);
    // Without a user list the name falls back to root; its quotes are escaped by the outer quoting
    // of the script.
    EXPECT_THAT(client.calls()[0].command, HasSubstr("--user='\\''root'\\''"));
  }
  {
    FakeSshClient client;
    client.On("stat -c", FakeSshClient::Exited(1, "", "stat: cannot statx"));
    ::testing::internal::CaptureStdout();
    Status st = BackupSlaveDBs(client, kPassword, "/b.gz", false);
    // With print off the command is not shown, and the size line needs a size that could be read,
    // so nothing comes out.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "exit status 1: stat: cannot statx");
  }
}

TEST(BackupSlaveDBsTest, InstallArgsFormBacksUpAsRoot) {
  FakeSshClient client;
  client.On("stat -c", FakeSshClient::Exited(0, "1\n"));
  InstallArgs args;
  args.DbRootPass = kPassword;
  ::testing::internal::CaptureStdout();
  // The size line is written even with print off; the capture keeps it out of the test's own
  // output.
  ASSERT_TRUE(BackupSlaveDBs(args, client, "/b.gz", false));
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(client.calls()[0].command, HasSubstr("--user='\\''root'\\''"));
  EXPECT_EQ(client.calls()[0].input, std::string(kPassword) + "\n");
}

TEST(DumpLocalDatabasesTest, SudoKeepsOnlyThePasswordVariableAndOutputGoesToTheFile) {
  FakeRunner runner;
  ScopedSystem scope(System{&runner, nullptr, nullptr, nullptr});
  ASSERT_TRUE(DumpLocalDatabases("root", kPassword, {"--all-databases", "--quick"}, "/t/d"));
  std::vector<ExecRequest> requests = runner.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].argv,
              ElementsAre("sudo", "--preserve-env=MYSQL_PASS", "bash", "-c",
                          DbPasswordFunction() +
                              "exec mysqldump --defaults-file=<(db_password_options) "
                              "'--all-databases' '--quick' '--user=root'"));
  EXPECT_EQ(requests[0].env.at("MYSQL_PASS"), kPassword);
  EXPECT_EQ(requests[0].stdout_file, "/t/d");
  // Standard error has to stay apart, or mysqldump's messages would end up inside the dump.
  EXPECT_FALSE(requests[0].combine_output);

  runner.On("mysqldump", 2, "", "mysqldump: Got error: 1045: Access denied\n");
  Status st = DumpLocalDatabases("root", kPassword, {}, "/t/d");
  ASSERT_FALSE(st);
  // The line end of the message is trimmed, and the text comes after the run's own error.
  EXPECT_EQ(st.error().message(), "exit status 2: mysqldump: Got error: 1045: Access denied");
}

}  // namespace
}  // namespace nvx
