/*
 * Exercises the unit edit from file to text. Each unit is written to a temporary directory,
 * loaded, saved to a string and compared whole, so a change to the comment, another section or a
 * continued line would show.
 */
#include "utils/nimvex_service.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fixtures/temp_dir.h"

namespace nvx {
namespace {

// Returns the saved text, or a marker for the step that failed, so one call tells a refused load
// from a refused save. The error is copied out if a pointer was passed.
std::string Edit(const std::string& unit, Error* error = nullptr) {
  testing::TempDir dir;
  Result<NimvexService> service = NewNimvexService(dir.Write("nimvex.service", unit));
  if (!service) {
    if (error) *error = service.error();
    return "<load failed>";
  }
  std::ostringstream out;
  Status st = service->SaveConfigTo(out);
  if (!st) {
    if (error) *error = st.error();
    return "<save failed>";
  }
  return out.str();
}

TEST(NimvexServiceTest, AfterOrdersKeepalived) {
  struct Case {
    const char* after_line;
    const char* want;
  };
  // With two rabbitmq entries only the first is replaced. The empty string is a unit without
  // After, which gains one at the end of [Unit].
  const Case cases[] = {
      {"After=network.target rabbitmq-server.service\n", "After=network.target keepalived.service\n"},
      {"After=network.target\n", "After=network.target keepalived.service\n"},
      {"After=network.target keepalived.service\n", "After=network.target keepalived.service\n"},
      {"After = rabbitmq-server.service rabbitmq-server.service\n",
       "After=keepalived.service rabbitmq-server.service\n"},
      {"", "After=keepalived.service\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after_line);
    std::string unit = std::string("# managed by the platform\n[Unit]\nDescription=Nimvex\n") +
                       c.after_line +
                       "\n[Service]\nExecStart=/usr/bin/nimvex-ctl start_node \\\n"
                       "    --timeout 1200\nType=forking\n";
    std::string want = std::string("# managed by the platform\n[Unit]\nDescription=Nimvex\n") +
                       c.want +
                       "\n[Service]\nExecStart=/usr/bin/nimvex-ctl start_node \\\n"
                       "    --timeout 1200\nType=forking\n";
    EXPECT_EQ(Edit(unit), want);
  }
}

TEST(NimvexServiceTest, UnitWithoutUnitSectionIsRefused) {
  Error error("");
  // A file without [Unit] still loads; the save refuses it.
  EXPECT_EQ(Edit("[Service]\nType=simple\n", &error), "<save failed>");
  EXPECT_EQ(error.message(), "[Unit] section not found in nimvex.service");

  // A line without a delimiter already stops the load.
  EXPECT_EQ(Edit("[Unit]\nnot a setting\n", &error), "<load failed>");
  EXPECT_EQ(error.message(), "key-value delimiter not found: not a setting");
}

}  // namespace
}  // namespace nvx
