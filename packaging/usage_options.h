// The options in a usage text's option list, as the option sets of
// cli/flag_set.h print it (FlagSet::Defaults).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace nvx::packaging {

struct UsageOption {
  bool takes_value = false;
  // The default the list shows, without the quotes of a text; empty when
  // the list shows none (the zero value).
  std::string default_value;
};

// Every option of the list by name (without its dash). Lines before the
// first option (the usage line and the description) are passed over.
std::map<std::string, UsageOption> ReadUsageOptions(std::string_view usage);

}  // namespace nvx::packaging
