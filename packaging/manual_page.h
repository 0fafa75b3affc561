// The tagged entries of a manual page's source (man macros): what a test
// compares with the options and metrics the programs really have.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nvx::packaging {

// One ".TP" entry: its tag line and the paragraph under it.
struct PageEntry {
  std::string tag;         // the tag's first word as rendered: "-nic", "nimvex_ha_fenced"
  bool takes_value;        // the tag has more words after the first
  std::string text;        // the paragraph as plain text, fonts and escapes gone
};

// A ".SH" section, or a ".SS" subsection (with its section as `parent`).
struct PageSection {
  std::string name;
  std::string parent;
  std::vector<PageEntry> entries;
};

// The sections of a page's source, in order.
std::vector<PageSection> ReadManualPage(std::string_view source);

// The section or subsection named `name` (under `parent` when given); null
// when the page has none.
const PageSection* FindSection(const std::vector<PageSection>& page, std::string_view name,
                               std::string_view parent = {});

// Text of man macro arguments as rendered: font escapes dropped, "\-" as
// "-", quotes around arguments gone.
std::string PlainText(std::string_view roff);

}  // namespace nvx::packaging
