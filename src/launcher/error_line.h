// The player's error line: a Russian sentence first, and never the JSON decoder's own words,
// which go to the log instead.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace dv::launcher {

// What the page shows under a failed step for `error`, `context` being the Russian sentence that
// says which step failed (as russianFirst). A decoder's words are replaced by a Russian sentence
// and the whole message is logged.
std::string errorLine(std::string_view context, const Error& error);

}  // namespace dv::launcher
