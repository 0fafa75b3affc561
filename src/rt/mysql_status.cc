/*
 * Turns the database's "name: value" listing into status records and writes those records out as
 * ordered JSON. Both parsers hand their text to one line splitter, which passes each name and
 * trimmed value to a callback. The master parser compares names directly, while the replica parser
 * looks them up in a table of setters that is built on first use. A name that matches nothing is
 * dropped, so a whole script report with headings and both listings can go to either parser.
 */
#include "rt/mysql_status.h"

#include <functional>
#include <map>

#include "rt/report_text.h"

namespace nvx {
namespace {

// Calls `take` with the name and the trimmed value of every line that has
// a colon; the name is what stands before the first colon.
void ForEachPair(std::string_view text,
                 const std::function<void(std::string_view, std::string_view)>& take) {
  ForEachReportLine(text, [&](std::string_view raw) {
    std::string_view line = TrimBlanks(raw);
    // Splitting at the first colon keeps values with colons whole: "Master_Host: fd00:5ee::12"
    // gives Master_Host and fd00:5ee::12.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // Blanks before the colon stay in the name, so "Master_Host : y" yields "Master_Host " and
    // matches no field.
    take(line.substr(0, colon), TrimBlanks(line.substr(colon + 1)));
  });
}

// A caller cannot tell an unreadable number from a real zero.
int64_t NumberOrZero(std::string_view value) { return ParseDecimal(value).value_or(0); }

using SlaveSetter = std::function<void(MysqlSlaveStatus&, std::string_view)>;

// Binding a pointer to member lets one table fill fields of different types through the same call.
// The value is copied because the view only borrows the parsed text.
SlaveSetter Text(std::string MysqlSlaveStatus::*field) {
  return [field](MysqlSlaveStatus& s, std::string_view v) { s.*field = std::string(v); };
}
SlaveSetter Int64(int64_t MysqlSlaveStatus::*field) {
  return [field](MysqlSlaveStatus& s, std::string_view v) { s.*field = NumberOrZero(v); };
}
// A 32-bit field keeps the low 32 bits of a larger number.
SlaveSetter Int32(int32_t MysqlSlaveStatus::*field) {
  return [field](MysqlSlaveStatus& s, std::string_view v) {
    // The unsigned casts drop the high bits: 4294967297 is 2^32 + 1 and is stored as 1, and
    // 2147483648 comes out as -2147483648.
    s.*field = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(NumberOrZero(v))));
  };
}

const std::map<std::string_view, SlaveSetter>& SlaveFields() {
  // Built on the first call and never freed, so it stays usable while other statics are destroyed
  // at exit. The keys are views of string literals, which live as long as the program.
  static const auto* fields = new std::map<std::string_view, SlaveSetter>{
      {"Slave_IO_State", Text(&MysqlSlaveStatus::Slave_IO_State)},
      {"Master_Host", Text(&MysqlSlaveStatus::Master_Host)},
      {"Master_User", Text(&MysqlSlaveStatus::Master_User)},
      {"Master_Port", Int64(&MysqlSlaveStatus::Master_Port)},
      {"Connect_Retry", Int64(&MysqlSlaveStatus::Connect_Retry)},
      {"Master_Log_File", Text(&MysqlSlaveStatus::Master_Log_File)},
      {"Read_Master_Log_Pos", Int64(&MysqlSlaveStatus::Read_Master_Log_Pos)},
      {"Relay_Log_File", Text(&MysqlSlaveStatus::Relay_Log_File)},
      {"Relay_Log_Pos", Int64(&MysqlSlaveStatus::Relay_Log_Pos)},
      {"Relay_Master_Log_File", Text(&MysqlSlaveStatus::Relay_Master_Log_File)},
      {"Slave_IO_Running", Text(&MysqlSlaveStatus::Slave_IO_Running)},
      {"Slave_SQL_Running", Text(&MysqlSlaveStatus::Slave_SQL_Running)},
      {"Last_Errno", Int32(&MysqlSlaveStatus::Last_Errno)},
      {"Last_Error", Text(&MysqlSlaveStatus::Last_Error)},
      {"Skip_Counter", Int32(&MysqlSlaveStatus::Skip_Counter)},
      {"Exec_Master_Log_Pos", Int64(&MysqlSlaveStatus::Exec_Master_Log_Pos)},
      {"Relay_Log_Space", Int64(&MysqlSlaveStatus::Relay_Log_Space)},
      {"Seconds_Behind_Master", Int64(&MysqlSlaveStatus::Seconds_Behind_Master)},
      {"Last_IO_Errno", Int32(&MysqlSlaveStatus::Last_IO_Errno)},
      {"Last_IO_Error", Text(&MysqlSlaveStatus::Last_IO_Error)},
      {"Last_SQL_Errno", Int32(&MysqlSlaveStatus::Last_SQL_Errno)},
      {"Last_SQL_Error", Text(&MysqlSlaveStatus::Last_SQL_Error)},
      {"Master_Server_Id", Int64(&MysqlSlaveStatus::Master_Server_Id)},
  };
  return *fields;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const MysqlMasterStatus& s) {
  j = nlohmann::ordered_json::object();
  j["File"] = s.File;
  j["Position"] = s.Position;
}

void to_json(nlohmann::ordered_json& j, const MysqlSlaveStatus& s) {
  // A new object replaces whatever j held, so a left-out error key cannot survive from an earlier
  // value.
  j = nlohmann::ordered_json::object();
  auto text_if_set = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  // The order of these assignments is the order of the keys in the output; moving a line changes
  // the text.
  j["Slave_IO_State"] = s.Slave_IO_State;
  j["Master_Host"] = s.Master_Host;
  j["Master_User"] = s.Master_User;
  j["Master_Port"] = s.Master_Port;
  j["Connect_Retry"] = s.Connect_Retry;
  j["Master_Log_File"] = s.Master_Log_File;
  j["Read_Master_Log_Pos"] = s.Read_Master_Log_Pos;
  j["Relay_Log_File"] = s.Relay_Log_File;
  j["Relay_Log_Pos"] = s.Relay_Log_Pos;
  j["Relay_Master_Log_File"] = s.Relay_Master_Log_File;
  j["Slave_IO_Running"] = s.Slave_IO_Running;
  j["Slave_SQL_Running"] = s.Slave_SQL_Running;
  j["Last_Errno"] = s.Last_Errno;
  text_if_set("Last_Error", s.Last_Error);
  j["Skip_Counter"] = s.Skip_Counter;
  j["Exec_Master_Log_Pos"] = s.Exec_Master_Log_Pos;
  j["Relay_Log_Space"] = s.Relay_Log_Space;
  j["Seconds_Behind_Master"] = s.Seconds_Behind_Master;
  j["Last_IO_Errno"] = s.Last_IO_Errno;
  text_if_set("Last_IO_Error", s.Last_IO_Error);
  j["Last_SQL_Errno"] = s.Last_SQL_Errno;
  text_if_set("Last_SQL_Error", s.Last_SQL_Error);
  j["Master_Server_Id"] = s.Master_Server_Id;
}

MysqlMasterStatus ParseMysqlMasterStatus(std::string_view text) {
  MysqlMasterStatus status;
  ForEachPair(text, [&](std::string_view name, std::string_view value) {
    // Only the whole name counts, so Relay_Log_File does not end up in File. Here an empty value
    // is stored too: a later "File:" line clears the name.
    if (name == "File") {
      status.File = std::string(value);
    } else if (name == "Position") {
      status.Position = NumberOrZero(value);
    }
  });
  return status;
}

MysqlSlaveStatus ParseMysqlSlaveStatus(std::string_view text) {
  MysqlSlaveStatus status;
  const auto& fields = SlaveFields();
  ForEachPair(text, [&](std::string_view name, std::string_view value) {
    // Skipping empty values means a repeated name without a value cannot erase one already read;
    // among non-empty repeats the last wins.
    if (value.empty()) return;
    auto it = fields.find(name);
    if (it != fields.end()) it->second(status, value);
  });
  return status;
}

}  // namespace nvx
