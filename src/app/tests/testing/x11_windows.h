#pragma once
// Finds and closes top-level windows of an X display by title, for tests that must see a
// native window appear.

#include <string>

namespace app::testing {

class X11Windows {
 public:
  explicit X11Windows(const std::string& display);
  ~X11Windows();
  bool ok() const { return display_ != nullptr; }
  // Whether a top-level window has this _NET_WM_NAME.
  bool Find(const std::string& title);
  // Sends WM_DELETE_WINDOW to that window.
  void Close(const std::string& title);

 private:
  unsigned long FindWindow(const std::string& title);
  void* display_ = nullptr;
};

}  // namespace app::testing
