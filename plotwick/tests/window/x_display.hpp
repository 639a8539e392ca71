// The X display the window tests run on, kept apart so that Xlib's macros
// never meet the other headers.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace pw_x11 {

using WindowId = unsigned long;

class XDisplay {
 public:
  XDisplay();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  explicit operator bool() const { return display_ != nullptr; }

  // The window's _NET_WM_NAME, as GTK sets it (UTF-8).
  std::optional<std::string> title(WindowId w);

  // The mapped top-level window titled `wanted`, once it is there.
  std::optional<WindowId> wait_for_window(const std::string& wanted,
                                          std::chrono::seconds limit = std::chrono::seconds(60));

  struct Area {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // The window's inside, in display coordinates.
  Area area(WindowId w);

  // Asks the window to close, as a window manager does for its close button.
  void close(WindowId w);

  int screen_width();
  int screen_height();

  // Drags a text/uri-list over the window at (x, y), display coordinates, as
  // a file manager does over XDND: enter, then position. True once the window
  // has answered that it accepts the drop.
  bool drag_over(WindowId target, int x, int y, std::chrono::seconds limit = std::chrono::seconds(30));
  // Drops the dragged list: hands `uri_list` over when the window asks for
  // it; true once the window has said it finished.
  bool drop(const std::string& uri_list, std::chrono::seconds limit = std::chrono::seconds(30));
  // Leaves without dropping.
  void leave();

  // Clicks the first mouse button at (x, y), display coordinates, through
  // the XTEST extension, as a user's mouse would.
  void click(int x, int y);

 private:
  bool wait_client_message(const char* type, std::chrono::seconds limit, long* data, const std::string* uri_list);
  void send_xdnd(const char* type, long l1, long l2, long l3, long l4);

  void* display_;
  unsigned long source_ = 0;  // the drag's source window
  unsigned long target_ = 0;
};

}  // namespace pw_x11
