// nvx-lab-pair: the lab's two nodes made into an HA pair (or taken back to
// two nodes with nothing running) from a shell, with the same fixture the
// lab tests use. The lab must be up.
//
//   nvx-lab-pair setup [--dual] [--holder A|B] [--no-daemon]
//                      [--check-interval S] [--check-timeout S] [--check-retries N]
//                      [--base-interval S] [--max-interval S]
//   nvx-lab-pair teardown
//   nvx-lab-pair holder [--ipv6]
//
// A test tool: built beside the programs, never installed.
#include <iostream>
#include <string>
#include <vector>

#include "fixtures/lab.h"
#include "fixtures/lab_pair.h"

namespace {

int Usage() {
  std::cerr << "usage: nvx-lab-pair setup [--dual] [--holder A|B] [--no-daemon] "
               "[--check-interval S] [--check-timeout S] [--check-retries N] "
               "[--base-interval S] [--max-interval S]\n"
               "       nvx-lab-pair teardown\n"
               "       nvx-lab-pair holder [--ipv6]\n";
  return 2;
}

int Setup(const std::vector<std::string>& args) {
  nvx::testing::LabPairOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--dual") {
      options.dual_stack = true;
      continue;
    }
    if (a == "--no-daemon") {
      options.start_daemon = false;
      continue;
    }
    if (i + 1 >= args.size()) return Usage();
    const std::string& value = args[++i];
    if (a == "--holder") {
      options.holder = value;
    } else if (a == "--check-interval") {
      options.check_interval = value;
    } else if (a == "--check-timeout") {
      options.check_timeout = value;
    } else if (a == "--check-retries") {
      options.check_retries = value;
    } else if (a == "--base-interval") {
      options.base_interval = value;
    } else if (a == "--max-interval") {
      options.max_interval = value;
    } else {
      return Usage();
    }
  }
  nvx::Status st = nvx::testing::SetUpLabPair(options);
  if (!st) {
    std::cerr << "nvx-lab-pair setup: " << st.error().message() << "\n";
    return 1;
  }
  std::cout << "pair up, VIP on " << nvx::testing::LabVipHolder() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  nvx::testing::SetLabCommand(NVX_LAB);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  std::string verb = args.front();
  args.erase(args.begin());
  if (verb == "setup") return Setup(args);
  if (verb == "teardown" && args.empty()) {
    nvx::testing::TearDownLabPair();
    return 0;
  }
  if (verb == "holder") {
    std::cout << nvx::testing::LabVipHolder(args.size() == 1 && args[0] == "--ipv6") << "\n";
    return 0;
  }
  return Usage();
}
