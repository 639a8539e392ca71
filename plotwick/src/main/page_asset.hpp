// The one page the window shows, carried inside the program, and the rules
// for what the web view may load: only the page itself, under its own scheme.
// No GTK here, so the tests check these without a display.
#pragma once

#include <string>
#include <string_view>

#include "tolvane_platform/error.hpp"

namespace tolvane::plotwick {

// The scheme the page is served under, and the page's full address.
inline constexpr std::string_view kPageScheme = "plotwick";
inline constexpr std::string_view kPageUri = "plotwick://app/index.html";

// The asset at `path` ("/index.html" is the only one): the page's HTML,
// decompressed. Anything else is "not found".
Result<std::string> page_asset(std::string_view path);

// The asset for a full address the web view asks the scheme for: only
// `kPageUri` (a query or fragment is not accepted either).
Result<std::string> page_asset_for_uri(std::string_view uri);

// Whether the web view may navigate to `uri`: only to the page itself (a
// fragment aside). Anything else (a dropped file, a link inside a sheet, a web
// address, another path of the page's scheme, which would only show an error
// page) is refused, so only the embedded page is ever shown.
bool navigation_allowed(std::string_view uri);

// The script that the shell places in the page before any of the page's own
// runs: it defines the page's bridge to the program.
std::string_view bridge_script();

}  // namespace tolvane::plotwick
