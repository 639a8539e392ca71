// The refusal that every schematic wiring plan shares when it would join
// nets it was not asked to join: nothing is written, and the client is told
// what was in the way and what to do instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane::core {

// plan_blocked {operation: what, reasons}, message "<what> refused:
// <reasons joined by "; ">. Nothing was written. <hint>".
Error plan_refused(std::string_view what, std::vector<std::string> reasons, std::string_view hint);

// What every wiring tool tells a client whose plan would join two nets that
// carry different names.
inline constexpr std::string_view kNamedShortHint =
    "Two nets with different names stay apart: joined, KiCad would call them by one of the names and ERC would "
    "report the short. Wire to a pin or wire of the same net, or rename a label first if the two are meant to be "
    "one net.";

}  // namespace tolvane::core
