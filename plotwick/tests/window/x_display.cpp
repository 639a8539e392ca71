#include "x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <thread>

namespace pw_x11 {
namespace {
Display* d(void* p) { return static_cast<Display*>(p); }
}  // namespace

XDisplay::XDisplay() : display_(XOpenDisplay(nullptr)) {}
XDisplay::~XDisplay() {
  if (display_) XCloseDisplay(d(display_));
}

std::optional<std::string> XDisplay::title(WindowId w) {
  Atom utf8 = XInternAtom(d(display_), "UTF8_STRING", False);
  Atom name = XInternAtom(d(display_), "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d(display_), w, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) !=
          Success ||
      !data)
    return std::nullopt;
  std::string out(reinterpret_cast<char*>(data), count);
  XFree(data);
  return out;
}

std::optional<WindowId> XDisplay::wait_for_window(const std::string& wanted, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    Window root = DefaultRootWindow(d(display_)), parent, *children = nullptr;
    unsigned int n = 0;
    std::optional<WindowId> found;
    if (XQueryTree(d(display_), root, &root, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d(display_), children[i], &a) && a.map_state == IsViewable &&
            title(children[i]) == wanted)
          found = children[i];
      }
      if (children) XFree(children);
    }
    if (found) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

XDisplay::Area XDisplay::area(WindowId w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d(display_), w, &a);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d(display_), w, DefaultRootWindow(d(display_)), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

void XDisplay::close(WindowId w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d(display_), "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d(display_), "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d(display_), w, False, NoEventMask, &e);
  XFlush(d(display_));
}

int XDisplay::screen_width() { return DisplayWidth(d(display_), DefaultScreen(d(display_))); }
int XDisplay::screen_height() { return DisplayHeight(d(display_), DefaultScreen(d(display_))); }

}  // namespace pw_x11
