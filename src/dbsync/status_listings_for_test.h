// Database script output for the tests of this directory: the vertical
// "name: value" listings that the status readers parse.
#pragma once

#include <map>
#include <string>

namespace nvx::testing {

inline std::string Listing(const std::map<std::string, std::string>& fields) {
  std::string text = "*************************** 1. row ***************************\n";
  for (const auto& [name, value] : fields) text += "  " + name + ": " + value + "\n";
  return text;
}

// A slave that has read and executed the peer's log up to FILE:POS.
inline std::map<std::string, std::string> SlaveAt(const std::string& file, int64_t pos) {
  return {{"Master_Log_File", file},       {"Read_Master_Log_Pos", std::to_string(pos)},
          {"Relay_Master_Log_File", file}, {"Exec_Master_Log_Pos", std::to_string(pos)},
          {"Slave_IO_Running", "Yes"},     {"Slave_SQL_Running", "Yes"}};
}

inline std::string MasterAt(const std::string& file, int64_t pos) {
  return Listing({{"File", file}, {"Position", std::to_string(pos)}});
}

}  // namespace nvx::testing
