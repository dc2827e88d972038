// A window's close request as a window manager sends it, for flows that check what closing does.
#pragma once

#include <string>

namespace varnel_test {

// Sends WM_DELETE_WINDOW (what a title bar's close button sends) to the one shown top-level window
// of `display` other than "Transfers": the main window. Answers "" or what went wrong.
std::string request_close(const std::string& display);

}  // namespace varnel_test
