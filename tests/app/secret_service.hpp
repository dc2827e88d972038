// A private D-Bus session for this test process, started with dbus-run-session, optionally with
// gnome-keyring's Secret Service unlocked in it. Stopped (the whole process group) when dropped.
#pragma once

#include <memory>

#include "support/harness.hpp"

namespace varnel_test {

class KeyringSession {
 public:
  // with_keyring false: a bus on which no Secret Service runs (nor can be started).
  explicit KeyringSession(bool with_keyring = true);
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
  void start(bool with_keyring);
  TempDir dir_{"varnel-bus-"};
  Process session_;
};

}  // namespace varnel_test
