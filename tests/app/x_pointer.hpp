// The X server's pointer, driven through its test extension (kept apart: X11's macros clash with C++).
#pragma once

#include <memory>

namespace varnel_test {

class XPointer {
 public:
  XPointer();  // the display of $DISPLAY
  ~XPointer();
  XPointer(const XPointer&) = delete;
  XPointer& operator=(const XPointer&) = delete;
  bool ok() const { return display_ != nullptr; }
  void move(int x, int y);
  void button(int number, bool pressed);

 private:
  void* display_ = nullptr;
};

}  // namespace varnel_test
