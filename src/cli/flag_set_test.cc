/*
 * Runs the option parser and the duration functions against tables of inputs and expected results.
 * The sets write to string streams, so a test can check the values seen through the returned
 * pointers as well as the exact text printed. Outcomes of failed parses are read from the returned
 * error: its kind in the continue mode, the exit status it carries in the exit mode. The layout
 * test defines options and prints them without parsing anything.
 */
#include "cli/flag_set.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/exit_request.h"

namespace nvx::cli {
namespace {

using namespace std::chrono_literals;

// A set with one option of every kind, as the commands define them.
struct Fixture {
  // Members are initialised in the order written: the stream must exist before the set takes its
  // address, and the set before the pointers are asked of it. The pointers refer to values the set
  // owns, so they are good only while the fixture lives.
  std::ostringstream out;
  FlagSet fs{"demo", ErrorHandling::kContinue, &out};
  std::string* name = fs.String("name", "", "a name");
  int* port = fs.Int("port", 22, "a port");
  bool* yes = fs.Bool("yes", false, "assume yes");
  std::chrono::nanoseconds* wait = fs.Duration("wait", 5s, "how long");
};

TEST(FlagSetTest, AcceptsEveryWrittenForm) {
  struct Case {
    std::vector<std::string> words;
    std::string name;
    int port;
    bool yes;
    std::vector<std::string> rest;
  };
  // The first equals sign ends the name, so "--name=a=b" stores "a=b". Integers follow their
  // prefix: 0x10 is 16 and 010 is octal, thus 8. When an option is repeated the last value stays,
  // here port 2. "--" is dropped from the positional arguments, while a lone "-" is kept as the
  // first of them.
  const Case cases[] = {
      {{"-name", "a"}, "a", 22, false, {}},
      {{"--name", "a"}, "a", 22, false, {}},
      {{"-name=a"}, "a", 22, false, {}},
      {{"--name=a=b"}, "a=b", 22, false, {}},
      {{"-name="}, "", 22, false, {}},
      {{"-name", "-yes"}, "-yes", 22, false, {}},  // a value may start with a dash
      {{"-port", "2222"}, "", 2222, false, {}},
      {{"-port=0x10"}, "", 16, false, {}},
      {{"-port=010"}, "", 8, false, {}},
      {{"-port=1_000"}, "", 1000, false, {}},
      {{"-port=-1"}, "", -1, false, {}},
      {{"-yes"}, "", 22, true, {}},
      {{"--yes"}, "", 22, true, {}},
      {{"-yes=false"}, "", 22, false, {}},
      {{"-yes=T"}, "", 22, true, {}},
      // A switch never takes the next word.
      {{"-yes", "false"}, "", 22, true, {"false"}},
      {{"-yes", "rest", "-port", "1"}, "", 22, true, {"rest", "-port", "1"}},
      {{"--", "-yes"}, "", 22, false, {"-yes"}},
      {{"-", "-yes"}, "", 22, false, {"-", "-yes"}},
      {{"-port", "1", "-port", "2"}, "", 2, false, {}},
      {{}, "", 22, false, {}},
  };
  for (const Case& c : cases) {
    // A new set for each row, since parsed values stay in the set: port 2222 from one row would
    // otherwise still be there when a later row expects the default 22.
    Fixture f;
    ASSERT_TRUE(f.fs.Parse(c.words)) << ::testing::PrintToString(c.words);
    EXPECT_EQ(*f.name, c.name) << ::testing::PrintToString(c.words);
    EXPECT_EQ(*f.port, c.port) << ::testing::PrintToString(c.words);
    EXPECT_EQ(*f.yes, c.yes) << ::testing::PrintToString(c.words);
    EXPECT_EQ(f.fs.Args(), c.rest) << ::testing::PrintToString(c.words);
    EXPECT_EQ(f.out.str(), "") << ::testing::PrintToString(c.words);
  }
}

TEST(FlagSetTest, RecordsWhichOptionsWereGiven) {
  Fixture f;
  // The value given equals the default on purpose: IsSet must report that the option was written,
  // not that its value changed.
  ASSERT_TRUE(f.fs.Parse({"-port=22", "x"}));
  EXPECT_TRUE(f.fs.IsSet("port"));
  EXPECT_FALSE(f.fs.IsSet("name"));
  EXPECT_EQ(f.fs.NArg(), 1u);
  EXPECT_EQ(f.fs.Arg(0), "x");
  EXPECT_EQ(f.fs.Arg(1), "");
}

TEST(FlagSetTest, ComplainsInOneLineThenPrintsUsage) {
  struct Case {
    std::vector<std::string> words;
    std::string complaint;
  };
  // A complaint about an option names it with one dash however it was written, so "--nope=1" is
  // reported as -nope, but a syntax complaint quotes the whole word. "08" fails because a leading
  // zero means octal, which has no digit 8, and "-wait=5" because a duration other than 0 needs a
  // unit.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---name"}, "bad flag syntax: ---name"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"-port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port=08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-yes=maybe"}, "invalid boolean value \"maybe\" for -yes: parse error"},
      {{"-wait=5"}, "invalid value \"5\" for flag -wait: parse error"},
  };
  for (const Case& c : cases) {
    Fixture f;
    int usage_calls = 0;
    // Returning success leaves the outcome to kContinue, so the error checked below comes from
    // Parse and not from this printer.
    f.fs.SetUsage([&](const FlagSet& fs) {
      ++usage_calls;
      fs.output() << "USAGE\n";
      return Ok();
    });
    Status st = f.fs.Parse(c.words);
    ASSERT_FALSE(st) << ::testing::PrintToString(c.words);
    EXPECT_TRUE(st.error().Is(kBadFlag));
    EXPECT_EQ(st.error().message(), c.complaint);
    // Comparing the whole output also fixes the order: the complaint, a line end, then the usage
    // text.
    EXPECT_EQ(f.out.str(), c.complaint + "\nUSAGE\n");
    EXPECT_EQ(usage_calls, 1);
  }
}

TEST(FlagSetTest, HelpCallsUsageWithoutComplaint) {
  for (const char* word : {"-h", "-help", "--help", "--h", "-h=1"}) {
    Fixture f;
    // Help stops the parse where it stands: the words after it are not read, so port keeps 22.
    Status st = f.fs.Parse({"-yes", word, "-port", "1"});
    ASSERT_FALSE(st) << word;
    EXPECT_TRUE(st.error().Is(kHelpRequested)) << word;
    // No printer was set here, so the default one supplies the heading and the option list.
    EXPECT_EQ(f.out.str(), "Usage of demo:\n" + f.fs.Defaults()) << word;
    EXPECT_EQ(*f.port, 22);
  }
}

TEST(FlagSetTest, DefinedHelpOptionIsAnOrdinarySwitch) {
  std::ostringstream out;
  FlagSet fs("daemon", ErrorHandling::kContinue, &out);
  bool* help = fs.Bool("help", false, "show help info");
  ASSERT_TRUE(fs.Parse({"-help"}));
  EXPECT_TRUE(*help);
  EXPECT_EQ(out.str(), "");
}

TEST(FlagSetTest, ExitModeTurnsHelpIntoZeroAndErrorsIntoTwo) {
  std::ostringstream out;
  FlagSet fs("auto-dbsync", ErrorHandling::kExit, &out);
  fs.Int("errno", 0, "error number");
  // With a printer that succeeds, kExit picks the status: 0 for help, 2 for the malformed number.
  fs.SetUsage([](const FlagSet&) { return Ok(); });
  Status help = fs.Parse({"-help"});
  ASSERT_FALSE(help);
  EXPECT_EQ(RequestedExitStatus(help.error()), 0);
  Status bad = fs.Parse({"-errno=x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(RequestedExitStatus(bad.error()), 2);
}

TEST(FlagSetTest, UsagePrinterMayEndTheProcess) {
  std::ostringstream out;
  FlagSet fs("update-config", ErrorHandling::kExit, &out);
  // The printer's own exit request wins over the 0 or 2 that kExit would have chosen, for help and
  // for an unknown option alike.
  fs.SetUsage([](const FlagSet&) { return Status(Fail(ExitRequest(1))); });
  for (const char* word : {"-h", "-bogus"}) {
    Status st = fs.Parse({word});
    ASSERT_FALSE(st);
    EXPECT_EQ(RequestedExitStatus(st.error()), 1) << word;
  }
}

TEST(FlagSetTest, PrintsDefaultsInTheUsualLayout) {
  std::ostringstream out;
  FlagSet fs("x", ErrorHandling::kContinue, &out);
  fs.String("slave", "", "SSH connection info of slave node (e.g. user[:pass]@host[:port])");
  fs.String("nic", "br_eth0", "the physical interface for VIP, e.g. 'br_eth0', 'eth0'");
  fs.Int("timeout", 600, "Timeout in seconds for DB initial replication");
  fs.Int("peer-ssh-port", 0, "SSH port for peer node");
  fs.Bool("yes", false, "Assumes 'yes' for all prompts");
  fs.Bool("on", true, "starts on");
  fs.Bool("v", false, "increase output verbosity");
  fs.Duration("wait", 90s, "how long to wait");
  fs.Duration("idle", 0s, "idle");
  fs.String("config", "", "read the `file` given\nsecond line");
  fs.String("q", "a\"b", "quoted default");
  fs.PrintDefaults();
  // The options were defined out of order and come back sorted. "q" has a one-letter name but
  // takes a value, so its description still goes on the next line, unlike that of the switch "v".
  // Further description lines get the same indent, and the quote inside a text default is escaped.
  EXPECT_EQ(out.str(),
            "  -config file\n"
            "    \tread the file given\n"
            "    \tsecond line\n"
            "  -idle duration\n"
            "    \tidle\n"
            "  -nic string\n"
            "    \tthe physical interface for VIP, e.g. 'br_eth0', 'eth0' (default \"br_eth0\")\n"
            "  -on\n"
            "    \tstarts on (default true)\n"
            "  -peer-ssh-port int\n"
            "    \tSSH port for peer node\n"
            "  -q string\n"
            "    \tquoted default (default \"a\\\"b\")\n"
            "  -slave string\n"
            "    \tSSH connection info of slave node (e.g. user[:pass]@host[:port])\n"
            "  -timeout int\n"
            "    \tTimeout in seconds for DB initial replication (default 600)\n"
            "  -v\tincrease output verbosity\n"
            "  -wait duration\n"
            "    \thow long to wait (default 1m30s)\n"
            "  -yes\n"
            "    \tAssumes 'yes' for all prompts\n");
}

TEST(DurationTest, ParsesAndFormats) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds value;
    std::string shown;
  };
  // The shown text can differ from the one read: 1s500ms adds up to 1.5s, and 1.5h becomes 1h30m0s
  // with the smaller units written out. Both the Greek mu (CE BC) and the plain "u" are read, but
  // the micro sign (C2 B5) is printed. The last row is the largest count 64 signed bits can hold.
  const Case cases[] = {
      {"0", 0ns, "0s"},
      {"5s", 5s, "5s"},
      {"+5s", 5s, "5s"},
      {"1m30s", 90s, "1m30s"},
      {"1.5h", 90min, "1h30m0s"},
      {"-2s", -2s, "-2s"},
      {"150ms", 150ms, "150ms"},
      {"1.5us", 1500ns, "1.5\xC2\xB5s"},
      {"1\xCE\xBCs", 1us, "1\xC2\xB5s"},
      {"7ns", 7ns, "7ns"},
      {".5s", 500ms, "500ms"},
      {"1s500ms", 1500ms, "1.5s"},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) {
    Result<std::chrono::nanoseconds> d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.value.count()) << c.text;
    EXPECT_EQ(FormatDuration(*d), c.shown) << c.text;
  }
  // The text ending in 808s is one nanosecond above the largest value and must be refused rather
  // than wrap round.
  for (const char* bad : {"", "-", "5", "s", "1.s.", "1x", ".s", "1e3s", "9999999999999999999s",
                          "2562047h47m16.854775808s", " 5s"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

}  // namespace
}  // namespace nvx::cli
