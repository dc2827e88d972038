/*
 * Opens one X display connection and sends fake pointer motion and button events through XTest,
 * flushing after each request because Xlib could otherwise leave it waiting in its output buffer.
 */
#include "x_pointer.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace varnel_test {

XPointer::XPointer() : display_(XOpenDisplay(nullptr)) {}

XPointer::~XPointer() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void XPointer::move(int x, int y) {
  XTestFakeMotionEvent(static_cast<Display*>(display_), -1, x, y, 0);
  XFlush(static_cast<Display*>(display_));
}

void XPointer::button(int number, bool pressed) {
  XTestFakeButtonEvent(static_cast<Display*>(display_), static_cast<unsigned>(number), pressed ? True : False, 0);
  XFlush(static_cast<Display*>(display_));
}

}  // namespace varnel_test
