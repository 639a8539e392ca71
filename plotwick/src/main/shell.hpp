// The desktop shell: one GTK window holding a WebKitGTK web view that shows
// the embedded page. It is the only code that sees GTK or WebKit.
#pragma once

#include <memory>

namespace tolvane::plotwick {

struct ViewerState;

// Opens the window "main", runs the event loop until the window is closed,
// then stops the design's watcher and removes the viewer's temporary folder.
// Returns the process's exit status: 0 after the window closed, 101 when the
// window or its web view cannot be built (with "error while building
// plotwick: <cause>" on standard error). The state lives until the process
// ends: commands and watch loops still running when the window closes keep
// using it.
int run_viewer_window(std::unique_ptr<ViewerState> state);

}  // namespace tolvane::plotwick
