/*
 * Edits the [mysqld] section of a my.cnf for one node of a replicating pair and works out which
 * node is which. UpdateLocalMyCnf drives an edit: NewMyCnf loads and checks the document,
 * SaveConfigTo changes it in memory and prints it, and the text goes through a temporary file that
 * replaces the original in the last step. GetDbConfigStruct reads the file back through
 * GetMyConfServerId to recover the numbering an earlier edit stored.
 */
#include "utils/my_cnf.h"

#include <charconv>
#include <sstream>

#include "base/logger.h"
#include "base/paths.h"
#include "base/system.h"
#include "utils/file_ops.h"

namespace nvx {

// Built once and shared by reference. The order shows in the result, since keys the file lacks are
// added in this sequence.
const std::vector<std::pair<std::string, std::string>>& RecommendedMyCnfValues() {
  static const std::vector<std::pair<std::string, std::string>> values = {
      {"innodb_flush_log_at_trx_commit", "1"},
      {"sync_binlog", "1"},
      {"log-bin", "mysql-bin"},
      {"binlog_format", "mixed"},
      {"auto-increment-increment", "2"},
      {"slave_net_timeout", "60"},
      {"slave_exec_mode", "IDEMPOTENT"},
      {"relay_log", "mysql-relay-bin"},
  };
  return values;
}

// Used for both editing and reading server_id, so the two agree on what counts as a valid file.
IniOptions MyCnfIniOptions() {
  IniOptions options;
  options.allow_bare_keys = true;
  options.verbatim_sections = {"mysqld_safe"};
  return options;
}

// Looks up `precedence` for the recommended keys alone: other entries in it are ignored, and so is
// a server_id given there. The changes stay in cfg even when writing to `out` fails.
Status MyCnf::SaveConfigTo(std::ostream& out, const std::map<std::string, std::string>* precedence) {
  for (const auto& [key, recommended] : RecommendedMyCnfValues()) {
    std::string value = recommended;
    if (precedence != nullptr) {
      auto it = precedence->find(key);
      if (it != precedence->end()) {
        value = it->second;
        Logf("use recommanded value for {}: {}", key, value);
      }
    }
    // The first Set settles whether the section exists, which is why the later calls on the same
    // section don't check their result.
    if (!cfg.Set(msqldsec, key, value)) return Failf("[{}] section not found", msqldsec);
  }
  cfg.Set(msqldsec, "server_id", std::to_string(serverId));
  // Together with an increment of 2 this keeps the generated keys apart: offset 1 yields 1, 3, 5
  // and offset 2 yields 2, 4, 6.
  cfg.Set(msqldsec, "auto-increment-offset", std::to_string(incOffset));
  // Added only when absent, so that an existing bare key or "skip-slave-start=1" keeps its form.
  if (!cfg.Get(msqldsec, "skip-slave-start")) cfg.Set(msqldsec, "skip-slave-start", "");
  out << cfg.Text();
  // Flushing first brings out errors of buffered output, which the check below would otherwise
  // miss.
  out.flush();
  if (!out) return Failf("write failed");
  return Ok();
}

Result<MyCnf> NewMyCnf(int server_id, int inc_offset, const std::string& path) {
  Result<IniDocument> doc = IniDocument::Load(path, MyCnfIniOptions());
  if (!doc) return Fail(Error::Wrapf(doc.error(), "LoadSources failed, {}", doc.error()));
  MyCnf cnf;
  cnf.serverId = server_id;
  cnf.incOffset = inc_offset;
  cnf.cfg = std::move(*doc);
  if (!cnf.cfg.HasSection(cnf.msqldsec)) return Failf("[mysqld] section not found in {}", path);
  return cnf;
}

// The whole value must be a number: "2x" parses as 2 but leaves the end pointer short of the end,
// so it is refused, as is a value too large for an int.
Result<int> GetMyConfServerId(const std::string& path) {
  Result<IniDocument> doc = IniDocument::Load(path, MyCnfIniOptions());
  if (!doc) return Fail(doc.error());
  if (!doc->HasSection("mysqld")) return Failf("[mysqld] section not found in {}", path);
  std::optional<std::string> value = doc->Get("mysqld", "server_id");
  if (!value) return Failf("server_id not found in {}", path);
  int id = 0;
  const char* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, id);
  if (value->empty() || ec != std::errc() || ptr != end) {
    return Failf("invalid server_id \"{}\" in {}", *value, path);
  }
  return id;
}

Status UpdateLocalMyCnf(int server_id, int inc_offset, const std::string& path,
                        const std::map<std::string, std::string>* precedence) {
  Result<std::string> temp = sys().fs->MakeTempFile(paths::kTempDir, "my.cnf", 0600);
  if (!temp) return Fail(temp.error());
  // Each failure after the temporary file exists has to leave through here, or the file would stay
  // behind. The result of the removal is ignored so that the caller sees the original error.
  auto discard = [&](Error e) {
    (void)sys().fs->Remove(*temp);
    return Fail(std::move(e));
  };
  Result<MyCnf> cnf = NewMyCnf(server_id, inc_offset, path);
  if (!cnf) return discard(cnf.error());
  std::ostringstream text;
  Status saved = cnf->SaveConfigTo(text, precedence);
  if (!saved) return discard(Error::Wrap("save my.cnf", saved.error()));
  // The text is complete in memory before this point, so a failed edit never reaches the disk. The
  // mode given here is the one the file has after the move.
  Status written = sys().fs->WriteFile(*temp, text.str(), 0644);
  if (!written) return discard(Error::Wrap("save my.cnf", written.error()));
  Status moved = MoveFileByCmd(*temp, path);
  if (!moved) return discard(moved.error());
  return Ok();
}

// An installing node gets the defaults without the file being opened, so the file may be missing
// then. In the other case a missing or malformed server_id is an error and not a guess.
Result<dbConfigStruct> GetDbConfigStruct(bool install, const std::string& path) {
  dbConfigStruct config;
  if (install) return config;
  Result<int> id = GetMyConfServerId(path);
  if (!id) return Fail(id.error());
  // Any id but 1 maps to position 2: with server_id=3 the local side becomes 2/2 and the peer 1/1,
  // and the 3 itself is not carried over.
  if (*id != 1) config = dbConfigStruct{2, 2, 1, 1};
  return config;
}

}  // namespace nvx
