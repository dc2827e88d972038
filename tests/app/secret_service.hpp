// A private D-Bus session for this test process, started with dbus-run-session, optionally with
// gnome-keyring's Secret Service unlocked in it. Stopped (the whole process group) when dropped.
#pragma once

#include <memory>

#include "support/harness.hpp"

namespace varnel_test {

class KeyringSession {
 public:
  enum class Mode {
    Unlocked,   // gnome-keyring with an unlocked login collection as the default one
    NoDefault,  // gnome-keyring that was never unlocked: no default collection
    NoService,  // a bus on which no Secret Service runs (nor can be started)
  };
  explicit KeyringSession(Mode mode = Mode::Unlocked);
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  // Locks the default collection (no prompt needed for locking).
  void lock_default();
  // Looks an item up the way secret-tool does (attributes only); empty when there is none.
  std::string lookup(const std::string& service, const std::string& account);
  // Stores raw bytes under the attributes, as another program could.
  void store_raw(const std::string& service, const std::string& account, const std::string& bytes);

 private:
  void start(Mode mode);
  TempDir dir_{"varnel-bus-"};
  Process session_;
};

}  // namespace varnel_test
