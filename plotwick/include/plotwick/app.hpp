// What the viewer's core needs of the application around it (the window,
// its page and its threads). The desktop shell implements it; the tests use a
// recording one, so commands and the watch loop run without a window.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tolvane::plotwick {

struct ViewerState;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The one state record of the application. It outlives every watch loop
  // this handle starts.
  virtual ViewerState& state() = 0;

  // Sends a named event with its payload to the page. Called from any thread
  // (watch loops run on their own); returns without waiting for the page, and
  // an event that cannot be delivered is dropped.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Sets the title of the window "main" when that window exists; a failure is
  // ignored.
  virtual void set_title(const std::string& title) = 0;

  // Starts a watch loop's body on a thread of its own that nobody waits for;
  // false when no thread can be started.
  virtual bool start_loop(std::move_only_function<void()> body);
};

}  // namespace tolvane::plotwick
