/*
 * Lists the direct children of the display's root window, narrows them down to viewable ones that
 * announce WM_DELETE_WINDOW, and sends the close message only when exactly one is left. The search
 * relies on the main window still being a child of the root, not reparented into a window
 * manager's frame.
 */
#include "close_request.hpp"

#include <X11/Xlib.h>

#include <memory>
#include <vector>

namespace varnel_test {

std::string request_close(const std::string& display) {
  std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(display.c_str()), XCloseDisplay);
  if (!d) return "cannot open display " + display;
  const Atom protocols = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(d.get(), "WM_DELETE_WINDOW", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d.get(), DefaultRootWindow(d.get()), &root, &parent, &children, &count)) return "no window tree";
  std::vector<Window> found;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a{};
    // Menus and tooltips set override_redirect to bypass the window manager, so they are no
    // candidates.
    if (!XGetWindowAttributes(d.get(), children[i], &a) || a.map_state != IsViewable || a.override_redirect) continue;
    Atom* list = nullptr;
    int n = 0;
    bool closable = false;
    if (XGetWMProtocols(d.get(), children[i], &list, &n)) {
      for (int k = 0; k < n; ++k) closable = closable || list[k] == del;
      XFree(list);
    }
    char* name = nullptr;
    const std::string title = XFetchName(d.get(), children[i], &name) && name ? name : "";
    if (name) XFree(name);
    if (closable && title != "Transfers") found.push_back(children[i]);
  }
  if (children) XFree(children);
  // With none or several left the choice would be a guess, so the answer is a text such as "2
  // candidate windows".
  if (found.size() != 1) return std::to_string(found.size()) + " candidate windows";
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = found[0];
  e.xclient.message_type = protocols;
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(del);
  e.xclient.data.l[1] = CurrentTime;
  // An empty event mask sends the event to the client that created the window, whatever events it
  // selected.
  XSendEvent(d.get(), found[0], False, NoEventMask, &e);
  XFlush(d.get());
  return {};
}

}  // namespace varnel_test
