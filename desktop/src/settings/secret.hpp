// Site passwords in the system keychain: one generic-password item per account under the
// application's service. Every operation runs on a short-lived worker thread of its own.
#pragma once

#include <optional>
#include <string>

#include "command/answer.hpp"
#include "platform/keychain.hpp"

namespace varnel_app::secret {

// The account that the diagnostics probe reads; it is never written.
inline constexpr const char* PROBE_ACCOUNT = "yqokkg-mvcylc-tvtnh";

// The keychain service of every item: the application identifier.
const std::string& service();

// The text the user sees for a keychain failure: "The system keychain is unavailable ({})" when the
// keychain could not be reached or failed (kind Unavailable), the failure's own text otherwise.
std::string explain(const Failure& f);

std::optional<std::string> secret_get(const std::string& account);
Status secret_set(const std::string& account, const std::string& password);
// An account without an item counts as success.
Status secret_delete(const std::string& account);
// "OK", "the password keyring crashed" or the explained failure.
std::string health();

Answer secret_get_command(const std::string& account);
Answer secret_set_command(const std::string& account, const std::string& password);
Answer secret_delete_command(const std::string& account);

}  // namespace varnel_app::secret
