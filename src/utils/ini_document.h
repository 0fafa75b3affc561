// A small editor of INI-style files (my.cnf, systemd units) that keeps the
// file as the operator wrote it: comments, blank lines, "!include" lines and
// the order of sections and keys survive an edit. Only key lines are
// rewritten, in compact form ("key=value", a bare key as its name, no
// indentation), and only the keys that are set change their value.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nvx {

struct IniOptions {
  // A line without "=" is a key without a value (as in my.cnf); otherwise it
  // is a parse error.
  bool allow_bare_keys = false;
  // Sections whose body is kept line by line as it is, never parsed.
  std::set<std::string> verbatim_sections;
  // A value that ends with a backslash goes on over the next line (as in
  // systemd units).
  bool line_continuation = false;
};

class IniDocument {
 public:
  // Parses the text. Errors: "unclosed section header: LINE" and, without
  // bare keys, "key-value delimiter not found: LINE".
  static Result<IniDocument> Parse(std::string_view text, const IniOptions& options);
  // Reads the file (through sys().fs) and parses it.
  static Result<IniDocument> Load(const std::string& path, const IniOptions& options);

  bool HasSection(std::string_view section) const;
  // The value of the key's last line in the section (the one that counts
  // when a key is repeated); "" for a bare key; none when absent.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // True when the key's last line in the section is a bare key.
  bool IsBareKey(std::string_view section, std::string_view key) const;

  // Sets the key's last line in the section to "key=value", or adds that
  // line after the last key of the section when the key is absent. The
  // section must exist; returns false (and changes nothing) otherwise.
  bool Set(std::string_view section, std::string_view key, std::string_view value);

  // The whole document in compact form.
  std::string Text() const;

 private:
  struct Line {
    enum Kind { kBlank, kComment, kOther, kHeader, kKey, kBareKey };
    Kind kind = kOther;
    // kHeader: the section name; kKey, kBareKey: the key name.
    std::string name;
    // kKey: the value; kBlank, kComment, kOther: the line as read.
    std::string text;
    // Index of the section this line belongs to (its header's position in
    // the order of headers), -1 before the first header.
    int section = -1;
  };

  // Index in lines_ of the key's last line in the section, or -1.
  int FindKey(std::string_view section, std::string_view key) const;

  std::vector<Line> lines_;
  std::vector<std::string> section_names_;
};

}  // namespace nvx
