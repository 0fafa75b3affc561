/*
 * Checks and steers a management node and its UI through HTTP, command-line tools and system
 * files. The waits repeat single checks with pauses between them, and the combined wait finishes
 * with the node before it turns to the UI. A marker file passes a request between processes: one
 * function writes the caller's process id, another removes the file, and a third honours it only
 * while that id belongs to the expected command. The rest reads settings, disk use and a hardware
 * address, mostly by trimming or splitting the text that comes back.
 */
#include "utils/mn_interaction.h"

#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>
#include <vector>

#include "base/journal.h"
#include "base/paths.h"
#include "base/system.h"
#include "utils/command.h"
#include "utils/nimvex_ctl.h"

namespace nvx {
namespace {

constexpr int kDefaultMnPort = 8080;
// The waits poll every 5 seconds; these counts keep them within the times
// their messages name.
constexpr int kWaitMnChecks = 60;
constexpr int kWaitUiChecks = 30;
constexpr auto kWaitPause = std::chrono::seconds(5);
// A readiness request of the waits that hangs must not hang the wait.
constexpr int kWaitCheckSeconds = 10;
constexpr auto kStatusScriptTimeout = std::chrono::seconds(60);
constexpr auto kKeepalivedRestartTimeout = std::chrono::seconds(90);

std::string_view TrimSpace(std::string_view s) {
  // The cast matters: std::isspace is undefined for negative values, which a plain char can hold.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A run of blanks counts as one separator, so padded columns give no empty fields. The views point
// into line and must not outlive it.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

int MnHttpPort() {
  Result<std::string> port = GetPropertyValue("CloudBus.httpPort");
  if (!port || port->empty()) return kDefaultMnPort;
  int value = 0;
  auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
  // The whole text must be a number from 1 to 65535. "8080x" stops early at the "x" and falls back
  // to the default, as an unreadable or empty property does.
  if (ec != std::errc() || end != port->data() + port->size() || value <= 0 || value > 65535) {
    return kDefaultMnPort;
  }
  return value;
}

}  // namespace

Status Demote() {
  if (!sys().fs->Exists(paths::kHaStatusScript)) return Failf("HA environment not installed");
  ShellCmd status = NewCmd("bash", {paths::kHaStatusScript});
  // TERM=dumb names a terminal without colour or cursor control; the output is matched as plain
  // text below, down to the last two characters of a line.
  status.SetEnv("TERM", "dumb");
  status.SetTimeout(kStatusScriptTimeout);
  Result<std::string> out = status.Output();
  if (!out) return Fail(out.error());
  std::istringstream lines(*out);
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    if (line.find("virtual address") != std::string::npos) {
      found = true;
      // Leaves the matching line in `line`, which the check after the loop reads.
      break;
    }
  }
  if (!found) return Failf("unexpected output of 'pavra2 status'");
  std::string_view answer = TrimSpace(line);
  // Only a trailing "no" stops the demotion; with any other ending the restart goes ahead.
  if (answer.size() >= 2 && answer.substr(answer.size() - 2) == "no") {
    return Failf("VIP not here, run this command in peer node");
  }
  ShellCmd restart = NewCmd("systemctl", {"restart", "keepalived"});
  restart.SetTimeout(kKeepalivedRestartTimeout);
  if (MaybeError e = restart.Run()) return Fail(*e);
  return Ok();
}

Status CheckMnResponseWithTimeoutInSeconds(int seconds) {
  httplib::Client client("localhost", MnHttpPort());
  if (seconds >= 1) {
    // Clipped to the same limit that stands for "no limit" below, so a huge argument can't ask for
    // more.
    seconds = std::min(seconds, kMnResponseLongestSeconds);
    client.set_connection_timeout(seconds, 0);
    client.set_read_timeout(seconds, 0);
    client.set_write_timeout(seconds, 0);
  } else {
    // No limit asked for: a day stands in for none.
    client.set_read_timeout(kMnResponseLongestSeconds, 0);
  }
  httplib::Result res = client.Post(
      "/nimvex/api", R"({"org.nimvex.header.apimediator.APIIsReadyToGoMsg": {}})",
      "application/json");
  // No reply at all (refused, timed out) is reported apart from a reply with the wrong status.
  // Both count as not ready.
  if (!res) return Failf("{}", httplib::to_string(res.error()));
  if (res->status != 200) return Failf("unexpected response: {}", res->status);
  return Ok();
}

Status waitMN() {
  for (int i = 0; i < kWaitMnChecks; ++i) {
    // The pause comes first, so even a node that is already up costs 5 seconds. Sixty pauses make
    // the 300 seconds of the message.
    sys().clock->Sleep(kWaitPause);
    // A failed check is dropped and tried again; the caller sees only the final timeout error.
    if (CheckMnResponseWithTimeoutInSeconds(kWaitCheckSeconds)) return Ok();
  }
  return Failf(
      "wait management node timed out (5 minutes)\n\nHint - probably management node is still "
      "starting:\n- run 'nimvex-ctl taillog' to check what's going on;\n- or, 'nimvex-ctl status' "
      "again to check its status.\n");
}

Status waitUI() {
  for (int i = 0; i < kWaitUiChecks; ++i) {
    sys().clock->Sleep(kWaitPause);
    ShellCmd ui = NewCmd(kNimvexCtl, {"ui_status"});
    ui.SetTimeout(std::chrono::seconds(60));
    PipedOutput run = ui.CombinedOutput();
    // Needs both a successful command and the word in its output, since a status command can
    // succeed while reporting something else.
    if (!run.error && run.output.find("Running") != std::string::npos) return Ok();
  }
  return Failf("wait UI server timed out (150 seconds)");
}

Status waitNimvexUp() {
  // The UI wait starts only once the node has answered, and a node timeout is returned without
  // trying the UI.
  if (Status s = waitMN(); !s) return s;
  return waitUI();
}

UiPropertyValue GetUIPropertyValue(const std::string& key) {
  // The key lands inside an awk pattern on a shell line.
  for (char c : key) {
    // A quote would end the awk program and a slash its pattern, so only letters, digits and these
    // three signs are let through before a command is built.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return {"", Error(fmt::format("invalid property key: \"{}\"", key))};
    }
  }
  Result<std::string> run = PipelineOutputWithSudo(
      fmt::format("{} show_ui_config | awk -F= '/{}/{{print $2}}'", kNimvexCtl, key));
  if (!run) {
    JournalInfo(fmt::format("nimvex ui configuration [{}] not read: {}", key, run.error()));
    return {"", run.error()};
  }
  JournalInfo(fmt::format("nimvex ui configuration [{}]: {}", key, *run));
  // With "=" as separator, a line "x.y = 8" yields " 8" and a newline; trimming leaves "8".
  return {std::string(TrimSpace(*run)), std::nullopt};
}

// The process id lets a reader tell a live request from one left behind by a process that has
// ended. Mode 0600 limits the file to its owner.
Status RequestStartNodeMysqlProcessList() {
  return sys().fs->WriteFile(paths::kStartNodeProcessListMarker,
                             fmt::format("{}\n", static_cast<long>(getpid())), 0600);
}

Status ClearStartNodeMysqlProcessList() {
  Status s = sys().fs->Remove(paths::kStartNodeProcessListMarker);
  // A marker that is already gone counts as cleared, so this can be called repeatedly.
  if (!s && s.error().Is("not-found")) return Ok();
  return s;
}

// Not a pure query: a marker that is malformed or names the wrong process is removed on the way to
// false, and a failed removal is ignored. A marker that can't be read gives false without a
// removal.
bool ShouldCheckStartNodeMysqlProcessList() {
  Result<std::string> content = sys().fs->ReadFile(paths::kStartNodeProcessListMarker);
  if (!content) return false;
  std::string_view text = TrimSpace(*content);
  int pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The number must fill the trimmed text and be positive before it is used to look up a process.
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty() && pid > 0 &&
      isPavra2StartNodeMysqlProcessListProcess(pid)) {
    return true;
  }
  (void)ClearStartNodeMysqlProcessList();
  return false;
}

// Looks at the command line rather than at mere existence, because the system can give an old
// process id to an unrelated program.
bool isPavra2StartNodeMysqlProcessListProcess(int pid) {
  Result<std::string> cmdline = sys().fs->ReadFile(fmt::format("/proc/{}/cmdline", pid));
  if (!cmdline) return false;
  std::string text = *cmdline;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // Kernel threads, for example, have an empty command line. Past this point words[0] is sure to
  // exist.
  if (text.empty()) return false;
  std::vector<std::string> words;
  size_t start = 0;
  // Arguments are separated by NUL bytes. The trailing ones were removed above, so the last word
  // is the one with no NUL after it, and it ends the loop.
  while (true) {
    size_t nul = text.find('\0', start);
    words.push_back(text.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  std::string program = words[0];
  size_t slash = program.rfind('/');
  // Compares the bare name, so "/usr/bin/pavra2" and "pavra2" both match.
  if (slash != std::string::npos) program = program.substr(slash + 1);
  if (program != "pavra2") return false;
  bool start_node = false;
  bool process_list = false;
  // Skips the program name; the two words may stand anywhere among the arguments, in either order.
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "start-node") start_node = true;
    if (words[i] == "--mysql_process_list") process_list = true;
  }
  return start_node && process_list;
}

namespace {

// "df -h PATH" through sudo; `which` names the disk in the error.
Result<std::string> DiskUsePercentage(const std::string& path, const char* which) {
  PipedOutput run = GetPipedOutputWithSudo("", true, "df", {"-h", path});
  if (run.error) {
    return Fail(Error::Wrapf(*run.error, "get {} disk space failed: {}", which, *run.error));
  }
  // A report that can't be split gives an empty string here, not an error, so callers have to
  // expect "".
  return parseUsePercentage(run.output);
}

}  // namespace

Result<std::string> GetLocalDiskUsePercentage() { return DiskUsePercentage("/", "local"); }

Result<std::string> GetDatabaseDiskUsePercentage() {
  return DiskUsePercentage(paths::kDatabaseDataDir, "database");
}

// Takes the fifth column of the second line and keeps the percent sign: "/dev/sda1 50G 20G 30G 40%
// /" below a heading gives "40%". A report with no second line, or with fewer than five columns
// there, gives "".
std::string parseUsePercentage(std::string_view report) {
  size_t first = report.find('\n');
  if (first == std::string_view::npos) return "";
  std::string_view rest = report.substr(first + 1);
  // Without a second newline find returns npos, and substr then takes all that is left.
  std::string_view second = rest.substr(0, rest.find('\n'));
  std::vector<std::string_view> fields = Fields(second);
  if (fields.size() < 5) return "";
  return std::string(fields[4]);
}

Result<std::string> GetDeviceMacAddress(const std::string& interface_name) {
  Result<std::string> content =
      sys().fs->ReadFile(fmt::format("/sys/class/net/{}/address", interface_name));
  if (!content) return Fail(content.error());
  // The kernel ends this file with a newline, which must not become part of the address.
  return std::string(TrimSpace(*content));
}

}  // namespace nvx
