// The text of the health-check script "pavra2-service-check" before
// rendering. Every string field arrives already quoted as one shell word;
// numbers arrive in decimal.
#pragma once

#include <string_view>

namespace nvx {

std::string_view ServiceCheckTemplate();

}  // namespace nvx
