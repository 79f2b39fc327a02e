#include "app/tests/testing/x11_windows.h"

#include <X11/Xlib.h>

namespace app::testing {
namespace {

// The display is shared with other tests' windows, which may go between the listing of the root's
// children and the look at one of them: that BadWindow is no fault of the test, and Xlib's default
// handler would end the process for it.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

X11Windows::X11Windows(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  XSetErrorHandler(IgnoreXErrors);
}

X11Windows::~X11Windows() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

unsigned long X11Windows::FindWindow(const std::string& title) {
  Display* x = static_cast<Display*>(display_);
  Atom net_wm_name = XInternAtom(x, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
  Window root = DefaultRootWindow(x), parent, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (!XQueryTree(x, root, &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
      if (std::string(reinterpret_cast<char*>(data), items) == title) found = children[i];
      XFree(data);
    }
  }
  if (children) XFree(children);
  return found;
}

bool X11Windows::Find(const std::string& title) { return FindWindow(title) != 0; }

void X11Windows::Close(const std::string& title) {
  Display* x = static_cast<Display*>(display_);
  Window w = FindWindow(title);
  if (!w) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, w, False, NoEventMask, &ev);
  XFlush(x);
}

}  // namespace app::testing
