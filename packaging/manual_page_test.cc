// The manual pages and the completion against the programs themselves: the
// option sets the commands and the daemon build, the command table and the
// metrics the daemon exports. A page or a completion that drifts from the
// code fails here.
#include "manual_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/system.h"
#include "hamon/options.h"
#include "metrics/exporter.h"
#include "pavra2/command.h"
#include "pavra2/upgrade_mn_command.h"
#include "fixtures/temp_dir.h"
#include "usage_options.h"

namespace nvx::packaging {
namespace {

using ::testing::IsEmpty;

// A file that cannot be opened fails the expectation with its path, but the test goes on with an
// empty text.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(in.good() || in.eof()) << "read " << path;
  return text.str();
}

std::string Packaging(const std::string& name) { return std::string(NVX_PACKAGING_DIR) + "/" + name; }

// The commands whose handlers build an option set, read from the tool's
// sources: a command that gains options is checked without a list here to
// keep up to date.
std::set<std::string> CommandsWithOptions() {
  std::set<std::string> names;
  // The first argument must be a single identifier and the second a literal of lower-case letters
  // and hyphens: NewCommandFlags(opt, "install-ha") yields install-ha. Since \s also matches line
  // ends, a call broken over two lines is found too.
  static const std::regex call(R"re(NewCommandFlags\(\s*\w+\s*,\s*"([a-z-]+)"\s*\))re");
  std::string dir = std::string(NVX_SOURCE_DIR) + "/src/pavra2";
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    std::string path = file.path().string();
    // Tests and command_flags.cc are passed over, so a call there does not count as a command with
    // options.
    if (path.ends_with("_test.cc") || !path.ends_with(".cc") || path.ends_with("command_flags.cc")) {
      continue;
    }
    std::string source = ReadText(path);
    for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) {
      names.insert((*it)[1]);
    }
  }
  return names;
}

// What a command prints for -h: its usage with the option list. upgrade-mn
// writes its log to a file of the test's own.
std::string CommandHelp(const std::string& command, const testing::TempDir& dir) {
  std::ostringstream out, err;
  pavra2::GlobalOpt opt;
  opt.out = &out;
  opt.err = &err;
  // This command is called directly instead of through the table, because the log path is an
  // argument of its own function.
  if (command == "upgrade-mn") {
    (void)pavra2::RunUpgradeMnCommand(opt, {"-h"}, dir.Join("upgrade-mn.log"), {});
  } else {
    (void)pavra2::FindCommand(command)->handler(opt, {"-h"});
  }
  // Only the error stream is returned; what the command writes to the other stream is captured and
  // dropped.
  return err.str();
}

// The page's option entries of one section, as usage options.
std::map<std::string, PageEntry> PageOptions(const PageSection& section) {
  std::map<std::string, PageEntry> options;
  for (const PageEntry& e : section.entries) {
    // Entries whose tag has no dash are not options and are left out. The dash is cut off so that
    // the keys match those of ReadUsageOptions; if a tag occurs twice, the later entry wins.
    if (e.tag.starts_with("-")) options[e.tag.substr(1)] = e;
  }
  return options;
}

// Every difference between a page's options and a program's, one line each.
std::vector<std::string> Differences(const std::map<std::string, UsageOption>& program,
                                     const std::map<std::string, PageEntry>& page) {
  // The first loop looks up each program option on the page, the second finds page options the
  // program lacks. One option can add several lines, and an empty result means that both sides
  // agree.
  std::vector<std::string> out;
  for (const auto& [name, option] : program) {
    auto it = page.find(name);
    if (it == page.end()) {
      out.push_back("-" + name + ": missing from the page");
      continue;
    }
    const PageEntry& entry = it->second;
    if (entry.takes_value != option.takes_value) {
      out.push_back("-" + name + (option.takes_value ? ": takes a value" : ": is a switch") +
                    ", the page says otherwise");
    }
    // Quotes play no part in the comparison: the usage reader stores (default "abc") as abc, and
    // PlainText removes the quotes from the page, so both sides come to "(default abc)".
    std::string shown = "(default " + option.default_value + ")";
    if (!option.default_value.empty() && entry.text.find(shown) == std::string::npos) {
      out.push_back("-" + name + ": the page lacks " + shown + " in: " + entry.text);
    }
    // The usage list shows no default for a zero value, so the page must not state one either.
    if (option.default_value.empty() && entry.text.find("(default ") != std::string::npos) {
      out.push_back("-" + name + ": has no default, the page gives one: " + entry.text);
    }
  }
  for (const auto& [name, entry] : page) {
    if (!program.contains(name)) out.push_back("-" + name + ": on the page, not in the program");
  }
  return out;
}

// What the completion offers after each of the given command lines, one
// line of words each (bash-completion's own helpers loaded as on a node).
std::vector<std::string> Completions(const std::vector<std::string>& lines) {
  // Each line is split into words the way the shell would hand them to a completion function. A
  // trailing blank adds an empty word, since read drops it: "pavra2 " gives the words "pavra2" and
  // "", so COMP_CWORD is 1 and the previous word is "pavra2". The line "pavra2 install-ha -" gives
  // three words and COMP_CWORD 2.
  std::string script =
      "source /usr/share/bash-completion/bash_completion || exit 1\n"
      "source \"$1\" || exit 1\n"
      "shift\n"
      "for line in \"$@\"; do\n"
      "  read -ra COMP_WORDS <<<\"$line\"\n"
      "  [[ $line == *' ' ]] && COMP_WORDS+=('')\n"
      "  COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line} COMPREPLY=()\n"
      "  _pavra2 pavra2 \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
      "  echo \"${COMPREPLY[*]}\"\n"
      "done\n";
  ExecRequest request;
  // With bash -c the word after the script becomes $0, so the completion file is $1; after the
  // shift, "$@" holds just the command lines.
  request.argv = {"bash", "-c", script, "bash", Packaging("completion/pavra2")};
  request.argv.insert(request.argv.end(), lines.begin(), lines.end());
  ExecResult run = ProcessRunner().Run(request);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> out;
  std::istringstream text(run.out);
  // A command line with no offers still prints an empty line, which keeps the results at the same
  // indexes as the input.
  for (std::string line; std::getline(text, line);) out.push_back(line);
  return out;
}

// A set makes the comparison independent of the order of the words and of repeats.
std::set<std::string> Words(const std::string& line) {
  std::set<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.insert(w);
  return words;
}

// Comparing whole sets catches both a command without a subsection and a subsection left behind by
// a removed command.
TEST(PavraManualPage, HasASubsectionForEveryCommandAndNoOther) {
  std::vector<PageSection> page = ReadManualPage(ReadText(Packaging("man/pavra2.8")));
  std::set<std::string> documented;
  for (const PageSection& s : page) {
    if (s.parent == "COMMANDS") documented.insert(s.name);
  }
  std::set<std::string> commands;
  for (const pavra2::Command& c : pavra2::Commands()) commands.insert(std::string(c.name));
  EXPECT_EQ(documented, commands);
}

// Goes from the command table to the page: each command's own help is parsed and compared with the
// subsection of the same name.
TEST(PavraManualPage, EachCommandsOptionsAndDefaultsAreTheProgramsOwn) {
  testing::TempDir dir;
  std::vector<PageSection> page = ReadManualPage(ReadText(Packaging("man/pavra2.8")));
  std::set<std::string> with_options = CommandsWithOptions();
  // If the source scan found nothing, each option on the page would look unknown to the program,
  // so the test stops here with a clearer message.
  ASSERT_TRUE(with_options.contains("install-ha")) << "the sources were not read";
  for (const pavra2::Command& c : pavra2::Commands()) {
    std::string name(c.name);
    SCOPED_TRACE(name);
    const PageSection* section = FindSection(page, name, "COMMANDS");
    ASSERT_NE(section, nullptr);
    // Stays empty for a command that builds no option set, so an option on its page is then
    // reported as a difference.
    std::map<std::string, UsageOption> program;
    if (with_options.contains(name)) {
      program = ReadUsageOptions(CommandHelp(name, dir));
      // Without this check, a help text the reader cannot parse would agree with a page that lists
      // no options.
      EXPECT_THAT(program, ::testing::Not(IsEmpty())) << "no option list in its help";
    }
    EXPECT_THAT(Differences(program, PageOptions(*section)), IsEmpty());
  }
}

TEST(PavraCompletion, OffersTheCommandsAndEachCommandsOptions) {
  std::set<std::string> with_options = CommandsWithOptions();
  // The first line asks for the command names; each later line ends in a dash to ask for one
  // command's options.
  std::vector<std::string> lines = {"pavra2 "};
  for (const pavra2::Command& c : pavra2::Commands()) {
    lines.push_back("pavra2 " + std::string(c.name) + " -");
  }
  std::vector<std::string> offered = Completions(lines);
  // The results are indexed by line below, so a differing count must end the test here.
  ASSERT_EQ(offered.size(), lines.size());

  std::set<std::string> commands;
  for (const pavra2::Command& c : pavra2::Commands()) commands.insert(std::string(c.name));
  EXPECT_EQ(Words(offered[0]), commands);

  testing::TempDir dir;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string name(pavra2::Commands()[i - 1].name);
    SCOPED_TRACE(name);
    std::set<std::string> want;
    if (with_options.contains(name)) {
      for (const auto& [option, _] : ReadUsageOptions(CommandHelp(name, dir))) {
        want.insert("-" + option);
      }
    }
    // For a command without options the wanted set is empty, and the completion must offer nothing
    // after the dash.
    EXPECT_EQ(Words(offered[i]), want);
  }
}

TEST(HamonManualPage, OptionsAndDefaultsAreTheDaemonsOwn) {
  std::ostringstream help;
  hamon::ParsedOptions parsed = hamon::ParseOptions("nimvex-hamon", {"-h"}, help);
  // Asking for help must yield no options to run with; the usage text lands in the stream instead.
  ASSERT_FALSE(parsed.options.has_value());
  std::map<std::string, UsageOption> program = ReadUsageOptions(help.str());
  // An empty list would leave nothing of the program to check against the page.
  ASSERT_THAT(program, ::testing::Not(IsEmpty()));

  std::vector<PageSection> page = ReadManualPage(ReadText(Packaging("man/nimvex-hamon.8")));
  const PageSection* options = FindSection(page, "OPTIONS");
  ASSERT_NE(options, nullptr);
  EXPECT_THAT(Differences(program, PageOptions(*options)), IsEmpty());
}

// Metrics the page names, and those the alert rules use.
std::set<std::string> PageMetrics() {
  std::vector<PageSection> page = ReadManualPage(ReadText(Packaging("man/nimvex-hamon.8")));
  const PageSection* metrics = FindSection(page, "METRICS");
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded here and the null pointer is handled below.
  EXPECT_NE(metrics, nullptr);
  std::set<std::string> names;
  if (metrics != nullptr) {
    for (const PageEntry& e : metrics->entries) names.insert(e.tag);
  }
  return names;
}

// The check runs one way: each exported or alerted name must be on the page, while a page entry
// beyond those is not reported.
TEST(HamonManualPage, NamesEveryMetricTheDaemonExportsAndEveryOneTheAlertsUse) {
  std::vector<metrics::MetricDesc> described;
  metrics::HaMetrics().Describe(described);
  metrics::mnCollector(metrics::NewStatusQueue(), "").Describe(described);
  ASSERT_THAT(described, ::testing::Not(IsEmpty()));
  std::set<std::string> documented = PageMetrics();
  for (const metrics::MetricDesc& d : described) {
    EXPECT_TRUE(documented.contains(d.name)) << d.name << " is not on the page";
  }

  std::string rules = ReadText(Packaging("alerts/nimvex-ha.rules.yml"));
  // A match runs over lower-case letters and underscores and ends at the first other character, so
  // "nimvex_ha_fenced > 0" yields nimvex_ha_fenced.
  static const std::regex metric(R"(\bnimvex_[a-z_]+)");
  int used = 0;
  for (std::sregex_iterator it(rules.begin(), rules.end(), metric), end; it != end; ++it, ++used) {
    EXPECT_TRUE(documented.contains(it->str())) << it->str() << " in the alert rules is not on the page";
  }
  // Fails if the rules held no metric name at all, in which case the loop above would have checked
  // nothing.
  EXPECT_GT(used, 0);
}

}  // namespace
}  // namespace nvx::packaging
