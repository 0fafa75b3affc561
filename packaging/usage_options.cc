#include "usage_options.h"

#include <regex>
#include <sstream>

namespace nvx::packaging {
namespace {

// A default as the list appends it to a description: a quoted text, or a
// number, duration or switch value.
void TakeDefault(const std::string& description, UsageOption& option) {
  static const std::regex quoted(R"re(\(default "(.*)"\)$)re");
  static const std::regex bare(R"re(\(default ([-+.0-9A-Za-z]+)\)$)re");
  std::smatch m;
  if (std::regex_search(description, m, quoted) || std::regex_search(description, m, bare)) {
    option.default_value = m[1];
  }
}

}  // namespace

std::map<std::string, UsageOption> ReadUsageOptions(std::string_view usage) {
  std::map<std::string, UsageOption> options;
  std::string name;
  std::string description;
  auto finish = [&] {
    if (name.empty()) return;
    TakeDefault(description, options[name]);
  };
  std::istringstream lines{std::string(usage)};
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("  -")) {
      finish();
      // "  -name kind", then the description on the next line; or
      // "  -x\tdescription" for a one-letter switch.
      std::string head = line.substr(3);
      size_t tab = head.find('\t');
      description = tab == std::string::npos ? "" : head.substr(tab + 1);
      head = head.substr(0, tab);
      size_t space = head.find(' ');
      name = head.substr(0, space);
      options[name].takes_value = space != std::string::npos;
    } else if (!name.empty() && line.starts_with("    \t")) {
      if (!description.empty()) description += '\n';
      description += line.substr(5);
    }
  }
  finish();
  return options;
}

}  // namespace nvx::packaging
