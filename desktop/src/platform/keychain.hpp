// The system keychain: generic-password items addressed by service and account. Its failures carry
// the keychain's own texts; a missing item has the kind Missing, a keychain that could not be reached
// or failed the kind Unavailable.
#pragma once

#include <string>

#include "text/outcome.hpp"

namespace varnel_app::platform::keychain {

// The failures the keychain reports; `message` is the system's own text.
inline Failure platform_failure(const std::string& message) {
  return {"Platform secure storage failure: " + message, FailureKind::Unavailable};
}
// No bus, no keychain service, no default collection, a locked collection.
inline Failure no_storage_access(const std::string& message) {
  return {"Couldn't access platform secure storage: " + message, FailureKind::Unavailable};
}
inline Failure no_entry() { return {"No matching entry found in secure storage", FailureKind::Missing}; }
inline Failure bad_encoding() { return {"Data is not UTF-8 encoded"}; }

// The password of the item (no_entry when there is none).
Outcome<std::string> find(const std::string& service, const std::string& account);
// Replaces the data of the existing item, else adds one to the default collection.
Status store(const std::string& service, const std::string& account, const std::string& label,
             const std::string& password);
// Removes every item of this service and account (no_entry when there is none).
Status remove(const std::string& service, const std::string& account);
// Whether the default collection exists and is unlocked.
Status check_default_collection();

}  // namespace varnel_app::platform::keychain
