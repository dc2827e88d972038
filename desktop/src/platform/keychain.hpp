// The system keychain: generic-password items addressed by service and account.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace varnel_app::platform::keychain {

enum class FailureKind {
  Platform,         // anything the keychain reported that has no kind below
  NoStorageAccess,  // no bus, no keychain service, no default collection, a locked collection
  NoEntry,          // no item for this service and account
  BadEncoding,      // the stored data is not UTF-8
};

struct Failure {
  FailureKind kind = FailureKind::Platform;
  std::string message;  // the system's own text
};

using Lookup = std::variant<std::string, Failure>;

// The password of the item, or a failure (NoEntry when there is none).
Lookup find(const std::string& service, const std::string& account);
// Replaces the data of the existing item, else adds one to the default collection.
std::optional<Failure> store(const std::string& service, const std::string& account, const std::string& label,
                             const std::string& password);
// Removes every item of this service and account (NoEntry when there is none).
std::optional<Failure> remove(const std::string& service, const std::string& account);
// Whether the default collection exists and is unlocked.
std::optional<Failure> check_default_collection();

}  // namespace varnel_app::platform::keychain
