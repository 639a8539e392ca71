/*
 * Finds, inspects and operates another program's windows through one Xlib connection, taking the
 * part of a window manager, a drag source and a user with a mouse. The connection is opened by the
 * constructor and used by the other methods, so it must have succeeded before they are called. A
 * drag keeps its state in source_ and target_: drag_over sets both and announces the drag, and
 * drop then finishes it with the same pair. Messages are flushed as soon as they are sent, since
 * the other program acts on them while the caller waits.
 */
#include "x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <thread>

namespace pw_x11 {
namespace {
Display* d(void* p) { return static_cast<Display*>(p); }

// Windows come and go between listing the display's windows and asking about
// one (a viewer that is closing, WebKit's helper windows). Xlib's own handler
// ends the whole program on such a BadWindow; here the request just fails and
// the caller looks at the next window.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

XDisplay::XDisplay() : display_(XOpenDisplay(nullptr)) {
  // The handler applies to the whole process, not to this connection alone, and is installed only
  // when the display could be opened.
  if (display_) XSetErrorHandler(ignore_x_error);
}
XDisplay::~XDisplay() {
  if (!display_) return;
  // The source window must be destroyed before the connection it belongs to is closed.
  if (source_) XDestroyWindow(d(display_), source_);
  XCloseDisplay(d(display_));
}

std::optional<std::string> XDisplay::title(WindowId w) {
  Atom utf8 = XInternAtom(d(display_), "UTF8_STRING", False);
  Atom name = XInternAtom(d(display_), "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // The length counts units of four bytes, so up to 4096 bytes of title are read. A window without
  // the property leaves data null and gives nullopt.
  if (XGetWindowProperty(d(display_), w, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) !=
          Success ||
      !data)
    return std::nullopt;
  // The text is copied out before XFree releases Xlib's buffer; count is in bytes, as the property
  // holds UTF-8.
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
    // Looks at the direct children of the root window only, so a window that a window manager has
    // put inside a frame would not be found.
    if (XQueryTree(d(display_), root, &root, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        // The title must match exactly and the window must be viewable, so a window that exists
        // but is not yet on screen keeps the loop waiting.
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
  // The position in the attributes is relative to the parent window. Translating the window's own
  // corner to the root gives display positions, which match the screenshots and the pointer.
  XTranslateCoordinates(d(display_), w, DefaultRootWindow(d(display_)), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

void XDisplay::close(WindowId w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d(display_), "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  // This asks the window to close, as a window manager does for its close button, so the program
  // goes through its normal shutdown instead of losing its connection.
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d(display_), "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d(display_), w, False, NoEventMask, &e);
  XFlush(d(display_));
}

void XDisplay::send_xdnd(const char* type, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = target_;
  e.xclient.message_type = XInternAtom(d(display_), type, False);
  e.xclient.format = 32;
  // The first field names the source in each of these messages; the target sends its replies to
  // that window.
  e.xclient.data.l[0] = static_cast<long>(source_);
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(d(display_), target_, False, NoEventMask, &e);
  XFlush(d(display_));
}

// Waits for the client message `type` to the source, answering requests for
// the dragged data on the way.
bool XDisplay::wait_client_message(const char* type, std::chrono::seconds limit, long* data,
                                   const std::string* uri_list) {
  Display* dpy = d(display_);
  const Atom wanted = XInternAtom(dpy, type, False);
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // XNextEvent blocks on an empty queue, so the loop checks for events first; otherwise the
    // limit would not hold.
    if (!XPending(dpy)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == SelectionRequest && uri_list) {
      XSelectionRequestEvent& r = e.xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = r.requestor;
      reply.selection = r.selection;
      reply.target = r.target;
      reply.time = r.time;
      // None tells the requestor that the conversion was refused. It stays so for any format but
      // the URI list.
      reply.property = None;
      if (r.target == XInternAtom(dpy, "text/uri-list", False)) {
        // The data has to be in the requestor's property before the notice is sent, because the
        // notice tells it to read there.
        XChangeProperty(dpy, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(uri_list->data()), static_cast<int>(uri_list->size()));
        reply.property = r.property;
      }
      XSendEvent(dpy, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XFlush(dpy);
      continue;
    }
    // Other events are taken off the queue and dropped, so a message that comes ahead of the
    // wanted one is lost to later calls.
    if (e.type == ClientMessage && e.xclient.message_type == wanted) {
      if (data)
        for (int i = 0; i < 5; ++i) data[i] = e.xclient.data.l[i];
      return true;
    }
  }
  return false;
}

bool XDisplay::drag_over(WindowId target, int x, int y, std::chrono::seconds limit) {
  Display* dpy = d(display_);
  // A window of one pixel that is never mapped: it serves as the address for replies and as the
  // owner of the selection, and later drags use it again.
  if (!source_) source_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  target_ = target;
  // Owning the selection is what brings the target's requests for the dragged data to this
  // connection, where drop answers them.
  XSetSelectionOwner(dpy, XInternAtom(dpy, "XdndSelection", False), source_, CurrentTime);
  const long version = 5;
  // The protocol version sits in the top byte, 5 << 24 = 83886080. The low bit stays 0, as the
  // types fit into the message itself.
  send_xdnd("XdndEnter", version << 24, static_cast<long>(XInternAtom(dpy, "text/uri-list", False)), None, None);
  // Both coordinates share one field, x in the high 16 bits: 640, 480 becomes 41943040 + 480 =
  // 41943520.
  send_xdnd("XdndPosition", 0, (static_cast<long>(x) << 16) | y, CurrentTime,
            static_cast<long>(XInternAtom(dpy, "XdndActionCopy", False)));
  long status[5] = {};
  // An answer alone is not enough: bit 0 of the second field must be set, by which the target says
  // it would accept a drop here.
  return wait_client_message("XdndStatus", limit, status, nullptr) && (status[1] & 1);
}

// Needs a drag_over before it, which sets the target and the source. True means the target
// reported the end of the drop, not that it used the data.
bool XDisplay::drop(const std::string& uri_list, std::chrono::seconds limit) {
  send_xdnd("XdndDrop", 0, CurrentTime, 0, 0);
  return wait_client_message("XdndFinished", limit, nullptr, &uri_list);
}

void XDisplay::click(int x, int y) {
  Display* dpy = d(display_);
  // The events pass through the server like those of a real mouse, so they go to whatever window
  // lies at this point of the display. The pauses let the program notice the pointer before the
  // press, and the press before the release.
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XFlush(dpy);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XFlush(dpy);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
}

void XDisplay::leave() { send_xdnd("XdndLeave", 0, 0, 0, 0); }

int XDisplay::screen_width() { return DisplayWidth(d(display_), DefaultScreen(d(display_))); }
int XDisplay::screen_height() { return DisplayHeight(d(display_), DefaultScreen(d(display_))); }

}  // namespace pw_x11
