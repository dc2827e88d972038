// The home-directory rule of the local pane and the expansion of a leading "~/".
#pragma once

#include <string>

namespace varnel_app {

// HOME, else USERPROFILE (a variable that is set counts even when empty), else "/".
std::string home_local();

// "~/rest" becomes the home value joined with rest as a path; any other text is returned unchanged.
std::string expand_home(const std::string& path);

}  // namespace varnel_app
