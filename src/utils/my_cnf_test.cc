/*
 * Checks my.cnf editing on real files in temporary directories, comparing the full resulting text
 * where layout matters. The first tests run the load and save steps in memory, the later ones the
 * complete replacement of a file, including its mode, the refusal of unsuitable files and the
 * cleanup of temporary copies. The last one walks a table of files through the choice of server
 * numbers.
 */
#include "utils/my_cnf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/logger.h"
#include "fixtures/file_text.h"
#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Laid out as packaged my.cnf files are: comments, an include directory,
// a [mysqld_safe] section with lines that are not settings, spacing
// around "=", a bare key, and a log-bin with another name.
constexpr char kPackagedMyCnf[] = R"(# The MariaDB configuration file
#
[client-server]
socket = /run/mysqld/mysqld.sock

[mysqld_safe]
  nice = 0
this line is no setting
  # indented comment

[mysqld]
user            = mysql
log-bin = /var/log/mysql/other-bin
skip-name-resolve
  # keep this comment
datadir	= /var/lib/mysql

# Import all .cnf files from configuration directory
!includedir /etc/mysql/conf.d/
)";

// Expected text for server 2 with relay_log overridden. log-bin changes its value in place, while
// new keys follow the section's last setting, ahead of the blank line and the include directive.
// Blanks around "=" disappear except in [mysqld_safe], whose lines stay as they were.
constexpr char kSavedMyCnf[] = R"(# The MariaDB configuration file
#
[client-server]
socket=/run/mysqld/mysqld.sock

[mysqld_safe]
  nice = 0
this line is no setting
  # indented comment

[mysqld]
user=mysql
log-bin=mysql-bin
skip-name-resolve
  # keep this comment
datadir=/var/lib/mysql
innodb_flush_log_at_trx_commit=1
sync_binlog=1
binlog_format=mixed
auto-increment-increment=2
slave_net_timeout=60
slave_exec_mode=IDEMPOTENT
relay_log=relay-from-table
server_id=2
auto-increment-offset=2
skip-slave-start=

# Import all .cnf files from configuration directory
!includedir /etc/mysql/conf.d/
)";

// Compares the whole output, so a lost comment, a moved line or a duplicated key would show up.
TEST(MyCnfTest, SaveAppliesSettingsAndKeepsEverythingElse) {
  testing::TempDir dir;
  std::string path = dir.Write("my.cnf", kPackagedMyCnf);
  std::string log_path = dir.Join("tool.log");
  // Sends the log to a file so the override message can be read back; the returned function undoes
  // this and is called before the file is examined.
  auto restore = InitializeAndConfigureLogger(log_path);
  ASSERT_TRUE(restore);

  Result<MyCnf> cnf = NewMyCnf(2, 2, path);
  ASSERT_TRUE(cnf) << cnf.error().message();
  // The first entry replaces a recommended value. The second names a key outside the recommended
  // list, so it must appear neither in the output nor in the log.
  std::map<std::string, std::string> precedence = {{"relay_log", "relay-from-table"},
                                                   {"not-recommended", "x"}};
  std::ostringstream out;
  ASSERT_TRUE(cnf->SaveConfigTo(out, &precedence));
  (*restore)();
  EXPECT_EQ(out.str(), kSavedMyCnf);

  std::string log = testing::FileText(log_path);
  EXPECT_THAT(log, HasSubstr("use recommanded value for relay_log: relay-from-table\n"));
  EXPECT_THAT(log, Not(HasSubstr("not-recommended")));

  // Its own output edited again comes out the same: no key is added twice.
  std::string again_path = dir.Write("again.cnf", out.str());
  // Running on its own output shows that an edit can be repeated: keys added the first time are
  // found and set in place the second time.
  Result<MyCnf> again = NewMyCnf(2, 2, again_path);
  ASSERT_TRUE(again);
  std::ostringstream out2;
  ASSERT_TRUE(again->SaveConfigTo(out2, &precedence));
  EXPECT_EQ(out2.str(), out.str());
}

// Covers the bare key and the key with a value; both count as present, so the empty form written
// for a missing key must not appear.
TEST(MyCnfTest, ExistingSkipSlaveStartKeepsItsForm) {
  testing::TempDir dir;
  for (const char* line : {"skip-slave-start", "skip-slave-start=1"}) {
    std::string path = dir.Write("my.cnf", std::string("[mysqld]\n") + line + "\n");
    Result<MyCnf> cnf = NewMyCnf(1, 1, path);
    ASSERT_TRUE(cnf);
    std::ostringstream out;
    // No precedence map is passed, so relay_log gets its recommended value, as checked below.
    ASSERT_TRUE(cnf->SaveConfigTo(out));
    // The surrounding newlines make this match a whole line; the bare key alone would also be
    // found inside "skip-slave-start=1".
    EXPECT_THAT(out.str(), HasSubstr(std::string("\n") + line + "\n"));
    EXPECT_THAT(out.str(), Not(HasSubstr("skip-slave-start=\n")));
    EXPECT_THAT(out.str(), HasSubstr("relay_log=mysql-relay-bin\n"));
  }
}

TEST(MyCnfTest, UpdateReplacesTheFileWithMode0644) {
  testing::TempDir dir;
  std::string path = dir.Write("my.cnf", "[mysqld]\nserver_id=7\n");
  // Starting from 0600 shows that the final 0644 comes from the update and is not simply inherited
  // from the old file.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  Status st = UpdateLocalMyCnf(1, 1, path);
  ASSERT_TRUE(st) << st.error().message();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // server_id is set after the recommended values, yet stands first here because the existing line
  // is changed from 7 to 1 in place, while the missing keys are appended behind it.
  EXPECT_THAT(testing::FileText(path), HasSubstr("[mysqld]\nserver_id=1\ninnodb_flush_log_at_trx_commit=1\n"));
  Result<int> id = GetMyConfServerId(path);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1);
}

// Counts by name prefix, since the rest of a temporary file's name is not known to the test; rfind
// with position 0 matches only at the start of the name.
size_t TempMyCnfCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/tmp")) {
    if (e.path().filename().string().rfind("my.cnf", 0) == 0) ++n;
  }
  return n;
}

// Covers both ways in, loading alone and the full update, which must report the same message
// without an extra prefix.
TEST(MyCnfTest, NoMysqldSectionIsRefusedAndNotRewritten) {
  testing::TempDir dir;
  const std::string original = "[client]\nport = 3306\n";
  std::string path = dir.Write("my.cnf", original);
  size_t temps_before = TempMyCnfCount();

  Result<MyCnf> cnf = NewMyCnf(1, 1, path);
  ASSERT_FALSE(cnf);
  EXPECT_EQ(cnf.error().message(), "[mysqld] section not found in " + path);

  // The update creates its temporary file before it loads the document, so this failure happens
  // with a copy already on disk. An unchanged count shows that the copy was removed.
  Status st = UpdateLocalMyCnf(1, 1, path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[mysqld] section not found in " + path);
  EXPECT_EQ(testing::FileText(path), original);
  EXPECT_EQ(TempMyCnfCount(), temps_before);

  // A file that cannot be read is told apart from one that lacks the section by the start of the
  // message.
  Result<MyCnf> missing = NewMyCnf(1, 1, dir.Join("absent.cnf"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("LoadSources failed, "));
}

// On success one number describes the whole result, because id and offset are equal on each side.
TEST(MyCnfTest, DbConfigStruct) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    bool install;
    const char* content;  // null: no file at all
    bool ok;
    // Expected local server id and offset; the 0 in failing rows is a filler that is not compared.
    int local_id;
  };
  const Case cases[] = {
      {"install ignores the file", true, nullptr, true, 1},
      {"server 1 stays first", false, "[mysqld]\nserver_id = 1\n", true, 1},
      {"server 2 swaps", false, "[mysqld]\nserver_id=2\n", true, 2},
      {"server 3 swaps too", false, "[mysqld]\nserver_id=3\n", true, 2},
      {"missing server_id", false, "[mysqld]\nlog-bin=x\n", false, 0},
      {"server_id not a number", false, "[mysqld]\nserver_id=two\n", false, 0},
      {"no [mysqld]", false, "[client]\n", false, 0},
      {"no file", false, nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without content keep this path, where no file is ever written. Other rows get a file
    // named after the case, so that none reads the content of another.
    std::string path = dir.Join("absent.cnf");
    if (c.content != nullptr) path = dir.Write(std::string(c.name) + ".cnf", c.content);
    Result<dbConfigStruct> got = GetDbConfigStruct(c.install, path);
    ASSERT_EQ(got.has_value(), c.ok);
    // A failed result holds no value, so the loop has to move on before the fields are read.
    if (!c.ok) continue;
    EXPECT_EQ(got->LocalSvrId, c.local_id);
    EXPECT_EQ(got->LocalIncOffset, c.local_id);
    // The two nodes are numbered 1 and 2, so the peer is 3 minus the local number: 1 gives 2, and
    // 2 gives 1.
    EXPECT_EQ(got->RmtSvrId, 3 - c.local_id);
    EXPECT_EQ(got->RmtIncOffset, 3 - c.local_id);
  }
}

}  // namespace
}  // namespace nvx
