// The application's built-in windows and the access policy for the shell's built-in page functions;
// the product's own values are in config/product.hpp.
#pragma once

#include <array>
#include <string_view>

#include "config/product.hpp"
#include "platform/shell.hpp"

namespace varnel_app::config {

// Window `main`, created when the event loop is ready.
platform::WindowSpec main_window();
// Window `transfers`, created on request.
platform::WindowSpec transfers_window();

// The shell functions the pages of `main` and `transfers` may call (45).
extern const std::array<std::string_view, 45> GRANTED_FUNCTIONS;

// Whether a page of window `label`, served from the application's own files when `own_origin`, may
// call the shell function `fn`.
bool allowed(std::string_view label, bool own_origin, std::string_view fn);

}  // namespace varnel_app::config
