// Finding and replacing the health-check declaration ("vrrp_script NAME
// { ... }") in an installed keepalived.conf without disturbing anything
// else in it: hand edits, comments and the other blocks keep every byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nvx {

// A block as the half-open byte range [start, end) of the text: from the
// beginning of its header line (indentation included) to past the line end
// after its closing brace (with the blanks and comment that follow the
// brace on that line).
struct configBlock {
  size_t start = 0;
  size_t end = 0;
};

// The text with its one "vrrp_script nimvex" block replaced by `block`.
// Errors: the parser's, "vrrp_script nimvex block not found", "found N
// vrrp_script nimvex blocks".
Result<std::string> ReplaceVrrpScript(std::string_view conf, std::string_view block);

// Every top-level "vrrp_script NAME" block, in text order. Errors: a header
// without "{" on its line, a block without its closing brace, a stray "}",
// blocks left open at the end of the text.
Result<std::vector<configBlock>> findVrrpScriptBlocks(std::string_view conf,
                                                      std::string_view name);

// What a line says about a header for NAME.
struct vrrpScriptHeader {
  bool found = false;
  // Offset of the opening brace within the line, when found.
  size_t brace = 0;
};
// Tests one line (without its line feed). A line that starts a declaration
// of NAME but has no "{" after it is an error.
Result<vrrpScriptHeader> matchVrrpScriptHeader(std::string_view line, std::string_view name);

// The offset of the "}" that closes the "{" at `open`, scanning the whole
// text: quotes may run over line ends, "#" comments end at the line feed.
// Error: "vrrp_script NAME block has no closing brace".
Result<size_t> matchingBrace(std::string_view conf, size_t open, std::string_view name);

// The brace depth after one line (without its line feed), starting from
// `depth`; quotes and the comment are left out. Error when it drops below
// zero.
Result<int> braceDepthAfter(std::string_view line, int depth);

}  // namespace nvx
