/*
 * Swaps one named vrrp_script block in a keepalived configuration for new text and copies the
 * bytes around it unchanged. ReplaceVrrpScript asks findVrrpScriptBlocks for the byte ranges and
 * goes on only when there is exactly one. The finder walks the text line by line, carries the
 * brace depth that braceDepthAfter returns, tests for a header only at depth zero and lets
 * matchingBrace look ahead for the block's end. A failure at any stage is passed up as an error,
 * so no partly edited text is returned.
 */
#include "upgrade/vrrp_script_block.h"

#include "scripts/keepalived_conf.h"

namespace nvx {
namespace {

// The carriage return counts as a blank, so with CRLF line ends it is skipped between a closing
// brace and the line feed, and it also ends a word.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsQuote(char c) { return c == '"' || c == '\''; }

// Calls visit(i) for each character of the line outside quotes, until it
// returns false; true when it never did. A line always starts outside
// quotes; within one, a backslash makes the next character ordinary.
template <typename Visit>
bool ForEachUnquoted(std::string_view line, Visit visit) {
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote != 0) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the quoted text.
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (IsQuote(c)) {
      quote = c;
    } else if (!visit(i)) {
      return false;
    }
  }
  return true;
}

// The line up to its first "#" outside quotes.
std::string_view WithoutComment(std::string_view line) {
  size_t end = line.size();
  ForEachUnquoted(line, [&](size_t i) {
    if (line[i] != '#') return true;
    end = i;
    return false;
  });
  return line.substr(0, end);
}

// The word starting at `pos`: it ends at a blank, a brace or the end.
std::string_view WordAt(std::string_view line, size_t pos) {
  size_t end = pos;
  while (end < line.size() && !IsBlank(line[end]) && line[end] != '{' && line[end] != '}') ++end;
  return line.substr(pos, end - pos);
}

size_t SkipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos;
}

}  // namespace

// A line that is no header for `name` gives found = false, not an error. In "  \tvrrp_script
// nimvex{" the keyword starts at offset 3, the name at 15, and the brace is at 21.
Result<vrrpScriptHeader> matchVrrpScriptHeader(std::string_view line, std::string_view name) {
  const std::string_view keyword = "vrrp_script";
  std::string_view code = WithoutComment(line);
  size_t pos = SkipBlanks(code, 0);
  if (WordAt(code, pos) != keyword) return vrrpScriptHeader{};
  pos += keyword.size();
  // Needed because WordAt also stops at a brace: "vrrp_script{" passes the keyword test but has no
  // name.
  if (pos >= code.size() || !IsBlank(code[pos])) return vrrpScriptHeader{};
  pos = SkipBlanks(code, pos);
  if (WordAt(code, pos) != name) return vrrpScriptHeader{};
  pos = SkipBlanks(code, pos + name.size());
  if (pos >= code.size() || code[pos] != '{') {
    return Failf("vrrp_script {} declaration has no opening brace", name);
  }
  return vrrpScriptHeader{true, pos};
}

Result<size_t> matchingBrace(std::string_view conf, size_t open, std::string_view name) {
  int depth = 0;
  char quote = 0;
  bool comment = false;
  for (size_t i = open; i < conf.size(); ++i) {
    char c = conf[i];
    if (comment) {
      if (c == '\n') comment = false;
    } else if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (IsQuote(c)) {
      quote = c;
    } else if (c == '#') {
      comment = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // The brace at `open` is the first one counted and raises depth to 1, so depth is back at 0
      // exactly at its partner.
      if (--depth == 0) return i;
    }
  }
  return Failf("vrrp_script {} block has no closing brace", name);
}

Result<int> braceDepthAfter(std::string_view line, int depth) {
  std::string_view code = WithoutComment(line);
  bool balanced = ForEachUnquoted(code, [&](size_t i) {
    if (code[i] == '{') ++depth;
    if (code[i] == '}') --depth;
    // Stops at the first drop below zero, so "} {" fails from depth 0 although its braces cancel
    // out; from depth 1 it gives 1.
    return depth >= 0;
  });
  if (!balanced) return Failf("unexpected closing brace in keepalived config");
  return depth;
}

Result<std::vector<configBlock>> findVrrpScriptBlocks(std::string_view conf,
                                                      std::string_view name) {
  std::vector<configBlock> blocks;
  int depth = 0;
  size_t line_start = 0;
  while (line_start < conf.size()) {
    size_t line_end = conf.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = conf.size();
    std::string_view line = conf.substr(line_start, line_end - line_start);

    // This is the depth before the line, so a header inside another block is passed over.
    if (depth == 0) {
      Result<vrrpScriptHeader> header = matchVrrpScriptHeader(line, name);
      if (!header) return Fail(header.error());
      if (header->found) {
        Result<size_t> close = matchingBrace(conf, line_start + header->brace, name);
        if (!close) return Fail(close.error());
        // The blanks, a comment and the line end after the brace go with
        // the block; other text after it on that line does not.
        size_t end = SkipBlanks(conf, *close + 1);
        if (end < conf.size() && conf[end] == '#') {
          end = conf.find('\n', end);
          if (end == std::string_view::npos) end = conf.size();
        }
        if (end < conf.size() && conf[end] == '\n') ++end;
        blocks.push_back({line_start, end});
      }
    }

    // The lines of a block just found are counted too, and the scan goes on to the end, so a
    // second block or a stray brace further down is still noticed.
    Result<int> after = braceDepthAfter(line, depth);
    if (!after) return Fail(after.error());
    depth = *after;
    line_start = line_end + 1;
  }
  if (depth > 0) return Failf("keepalived config has {} unclosed block(s)", depth);
  return blocks;
}

// `block` goes in verbatim and should end with its own line feed: the range it replaces includes
// the old one, and the following text would otherwise join its last line.
Result<std::string> ReplaceVrrpScript(std::string_view conf, std::string_view block) {
  const std::string_view name = kVrrpInstanceName;
  Result<std::vector<configBlock>> blocks = findVrrpScriptBlocks(conf, name);
  if (!blocks) return Fail(blocks.error());
  if (blocks->empty()) return Failf("vrrp_script {} block not found", name);
  if (blocks->size() > 1) return Failf("found {} vrrp_script {} blocks", blocks->size(), name);
  const configBlock& found = blocks->front();
  std::string result;
  result.reserve(conf.size() - (found.end - found.start) + block.size());
  result.append(conf.substr(0, found.start));
  result.append(block);
  result.append(conf.substr(found.end));
  return result;
}

}  // namespace nvx
