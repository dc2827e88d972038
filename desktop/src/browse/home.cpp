#include "browse/home.hpp"

#include <cstdlib>
#include <filesystem>

namespace varnel_app {

std::string home_local() {
  if (const char* h = std::getenv("HOME")) return h;
  if (const char* h = std::getenv("USERPROFILE")) return h;
  return "/";
}

std::string expand_home(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  // Path joining: one separator between, a rest that begins with "/" replaces the home value.
  return (std::filesystem::path(home_local()) / path.substr(2)).string();
}

}  // namespace varnel_app
