// A private X display (Xvfb) and D-Bus session bus for one test process, both on local sockets and
// stopped when dropped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/harness.hpp"

namespace varnel_test {

class DesktopSession {
 public:
  DesktopSession() {
    // Xvfb picks a free display itself and writes its number to stdout.
    xvfb_ = Process::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {},
                           dir_ / "xvfb.out");
    const auto bus = dir_ / "bus";
    write_file(dir_ / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path=" +
                   bus.string() +
                   "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                   "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    dbus_ = Process::spawn({"dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()}, {},
                           dir_ / "dbus.out");
    for (int i = 0; i < 200 && (display_.empty() || !std::filesystem::exists(bus)); ++i) {
      if (display_.empty()) display_ = display_number(read_file(dir_ / "xvfb.out"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bus_address_ = "unix:path=" + bus.string();
  }

  bool ready() const { return !display_.empty() && std::filesystem::exists(dir_ / "bus"); }
  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }

  // Points this process (and the children it starts) at the display and the bus.
  void enter() const {
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    // Xvfb has no GPU; painting on its software GL driver now and then crashes a web process there.
    ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "WAYLAND_DISPLAY"})
      ::unsetenv(v);
  }

 private:
  // Xvfb's output mixes its messages with the display number, which stands alone on a line.
  static std::string display_number(const std::string& out) {
    std::size_t start = 0;
    while (start < out.size()) {
      const std::size_t end = out.find('\n', start);
      if (end == std::string::npos) break;
      const std::string line = out.substr(start, end - start);
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return ":" + line;
      start = end + 1;
    }
    return {};
  }

  TempDir dir_{"varnel-desktop-"};
  Process xvfb_;
  Process dbus_;
  std::string display_;
  std::string bus_address_;
};

}  // namespace varnel_test
