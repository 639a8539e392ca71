/*
 * Declares the query for whether socket auto-detection has been enabled.
 */
#pragma once

#include <optional>
#include <string>

namespace tolvane::ipc {
bool socket_auto_detection_enabled();
}  // namespace tolvane::ipc
