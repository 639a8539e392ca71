// Standard base64 (A-Z a-z 0-9 + /, "=" padding), as image items carry their data.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::core {

std::string base64_encode(std::string_view bytes);

}  // namespace tolvane::core
